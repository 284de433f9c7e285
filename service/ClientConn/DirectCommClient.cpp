/*
 * Carries bytes over one plain TCP socket: Init connects, WriteData and ReadData use m_fd, and
 * Close ends it.
 */
#include "DirectCommClient.h"

#include <TcpUtils.h>
#include <unistd.h>

#include <cstdio>

#include "v4_error.h"

CDirectCommClient::~CDirectCommClient() { Close(); }

int CDirectCommClient::Init(const char* szIP, int nPort, int, bool)
{
    if (szIP == nullptr || nPort <= 0 || nPort > 65535) {
        return V4_E_PARAMETER_INVALID;
    }
    // Runs after the argument check, so invalid arguments leave an open connection untouched.
    Close();
    snprintf(m_szIP, sizeof(m_szIP), "%s", szIP);
    if (!ConnectHost(&m_fd, szIP, (unsigned short)nPort, 1)) {
        m_fd = -1;
        return V4_E_CONNECT_GATEWAY_FAIL;
    }
    return 0;
}

int CDirectCommClient::WriteData(const char* pszData, int nLen)
{
    if (m_fd < 0 || pszData == nullptr || nLen < 0) {
        return -1;
    }
    return SendN(m_fd, pszData, nLen, 0) ? nLen : -1;
}

int CDirectCommClient::ReadData(char* pData, int nLength)
{
    if (m_fd < 0 || pData == nullptr || nLength <= 0) {
        return -1;
    }
    int n = RecvTm(m_fd, pData, nLength, 0);
    // A result of 0 is reported as -1 too, so callers see either data or failure.
    return n > 0 ? n : -1;
}

void CDirectCommClient::Close()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
    // The -1 makes a repeated Close harmless, such as the destructor's after an explicit one;
    // otherwise a reused descriptor number could be closed.
    m_fd = -1;
}
