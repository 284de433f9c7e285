#include "TvnSimpleClient.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <errno.h>
#include <sys/socket.h>

#include <cstdio>

#include "ClientConnector.h"
#include "DomainTreat.h"
#include "v4_error.h"
#include "v4_util.h"

namespace {
// The domain reply is awaited this long; the channel's own reads then block as before.
const int kDomainWaitMs = 5000;
}

CTvnSimpleClient::~CTvnSimpleClient()
{
    Close();
    TvnWriteLog(20000, "Destruct CTvnSimpleClient!");
}

int CTvnSimpleClient::Init(const char* szIP, int nPort, int nDomainType, bool)
{
    if (szIP == nullptr || nPort <= 0 || nPort > 65535) {
        TvnWriteLog(40000, "Init param invalid: szIP=%s, nPort=%d", szIP ? szIP : "", nPort);
        return V4_E_PARAMETER_INVALID;
    }
    Close();
    snprintf(m_szIP, sizeof(m_szIP), "%s", szIP);
    m_pDomainTreat = new CDomainTreat(this, (unsigned char)nDomainType);
    m_pClientConnector = new CClientConnector();
    int ret = V4_E_CONNECT_GATEWAY_FAIL;
    if (m_pClientConnector->Connect(szIP, nPort) == 0) {
        v4_fd_set_recvtimeout(GetFd(), kDomainWaitMs);
        ret = m_pDomainTreat->SendDomainRequest();
        if (ret == 0) {
            ret = m_pDomainTreat->RecvDomainResponse();
        }
        v4_fd_set_recvtimeout(GetFd(), 0);
    }
    delete m_pDomainTreat;
    m_pDomainTreat = nullptr;
    if (ret != 0) {
        Close();
    }
    return ret;
}

int CTvnSimpleClient::WriteData(const char* pData, int nLength)
{
    int fd = GetFd();
    return fd < 0 ? -1 : (int)send(fd, pData, nLength, MSG_NOSIGNAL);
}

int CTvnSimpleClient::ReadData(char* pData, int nLength)
{
    int fd = GetFd();
    return fd < 0 ? -1 : (int)recv(fd, pData, nLength, 0);
}

int CTvnSimpleClient::ReadNData(char* pData, int nLength)
{
    int fd = GetFd();
    return fd >= 0 && RecvN(fd, pData, nLength, 0) ? 1 : 0;
}

int CTvnSimpleClient::WriteNData(const char* pData, int nLength)
{
    int fd = GetFd();
    return fd >= 0 && SendN(fd, pData, nLength, 0) ? 1 : 0;
}

int CTvnSimpleClient::GetSSLErrno(int) { return errno; }

int CTvnSimpleClient::GetFd() { return m_pClientConnector ? m_pClientConnector->GetFd() : -1; }

void CTvnSimpleClient::Close()
{
    delete m_pClientConnector;
    m_pClientConnector = nullptr;
}

int CTvnSimpleClient::IsTimeout() { return m_pClientConnector ? m_pClientConnector->IsTimeout() : 1; }
