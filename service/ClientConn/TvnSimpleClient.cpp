/*
 * Opens a TCP connection, performs the domain request and response over it, and then serves plain
 * reads and writes. Init starts a timed exchange, and while it runs ArmWait fits the socket's
 * receive timeout to the time left before reads. Once the exchange has ended, reads wait without
 * limit.
 */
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
    // Drops the connection of an earlier Init, so the object can be used again.
    Close();
    snprintf(m_szIP, sizeof(m_szIP), "%s", szIP);
    BeginExchange();
    m_pDomainTreat = new CDomainTreat(this, (unsigned char)nDomainType);
    m_pClientConnector = new CClientConnector();
    // A new socket has no timeout from ArmWait yet; -1 makes the remembered value differ from 0 or
    // a positive wait.
    m_recvTimeoutMs = -1;
    int ret = V4_E_CONNECT_GATEWAY_FAIL;
    if (m_pClientConnector->Connect(szIP, nPort) == 0) {
        ret = m_pDomainTreat->SendDomainRequest();
        if (ret == 0) {
            ret = m_pDomainTreat->RecvDomainResponse();
        }
    }
    delete m_pDomainTreat;
    m_pDomainTreat = nullptr;
    if (ret != 0) {
        Close();
    }
    if (ret != 0 || EndsWithItsSetUp(nDomainType)) {
        // Reads of a tunnel block as long as the peer is silent.
        EndExchange();
        // After a failure GetFd gives -1, and no socket is touched.
        ArmWait();
    }
    return ret;
}

bool CTvnSimpleClient::ArmWait()
{
    if (ExchangeTimedOut()) {
        m_nErrno = V4_E_SSL_CONNECTION_TIMEOUT;
        return false;
    }
    const int ms = ExchangeLeftMs() >= 0 ? ExchangeSliceMs(0) : 0;
    int fd = GetFd();
    // The option is set only when the value changes, which saves a system call per read.
    if (fd >= 0 && ms != m_recvTimeoutMs) {
        v4_fd_set_recvtimeout(fd, ms);
        m_recvTimeoutMs = ms;
    }
    return true;
}

int CTvnSimpleClient::WriteData(const char* pData, int nLength)
{
    int fd = GetFd();
    return fd < 0 ? -1 : (int)send(fd, pData, nLength, MSG_NOSIGNAL);
}

int CTvnSimpleClient::ReadData(char* pData, int nLength)
{
    m_nErrno = 0;
    int fd = GetFd();
    if (fd < 0 || !ArmWait()) {
        return -1;
    }
    int r = (int)recv(fd, pData, nLength, 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // Marks a read that may be tried again, unlike other errors, which leave m_nErrno at 0.
        m_nErrno = -5;
    }
    return r;
}

// Returns 1 only when all nLength bytes arrived. With 30 of 100 read, the next recv asks for 70.
int CTvnSimpleClient::ReadNData(char* pData, int nLength)
{
    m_nErrno = 0;
    int fd = GetFd();
    if (fd < 0) {
        return 0;
    }
    if (ExchangeLeftMs() < 0) {
        ArmWait();
        return RecvN(fd, pData, nLength, 0) ? 1 : 0;
    }
    int got = 0;
    while (got < nLength) {
        if (!ArmWait()) {
            TvnWriteLog(40000, "ReadNData: no data within the exchange's limit, %d of %d bytes", got, nLength);
            return 0;
        }
        int r = (int)recv(fd, pData + got, nLength - got, 0);
        if (r > 0) {
            got += r;
            continue;
        }
        // A wait that ran out is waited again until the exchange's deadline.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        // Reached on a socket error and also when the peer closes early, as recv then returns 0.
        m_nErrno = V4_E_RECV_DATA_FAILED;
        return 0;
    }
    return 1;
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

// Without a connection the answer is 1, as for a timeout.
int CTvnSimpleClient::IsTimeout() { return m_pClientConnector ? m_pClientConnector->IsTimeout() : 1; }
