// A plain TCP connection straight to a target: no gateway, no upstream
// proxy, no domain handshake.
#ifndef CLIENTCONN_DIRECTCOMMCLIENT_H
#define CLIENTCONN_DIRECTCOMMCLIENT_H

#include "ChannelBase.h"

// Fills the channel interface with a bare socket. Calls that have no meaning here return fixed
// values, and Init ignores the domain type and the session reuse flag.
class CDirectCommClient : public CChannelBase {
public:
    explicit CDirectCommClient(IAuthServer* server = nullptr) : CChannelBase(server) {}
    ~CDirectCommClient() override;

    int Init(const char* szIP, int nPort, int nDomainType, bool bReUseSession) override;
    int GetServerIP(char* pszServerIP, int nBufferLen) override { return CopyServerIp(m_szIP, pszServerIP, nBufferLen); }
    std::string GetLocalIp() override { return std::string(); }
    using CChannelBase::WriteData;
    // Declaring this overload would hide the base class's other WriteData forms without the using
    // line above.
    int WriteData(const char* pszData, int nLen) override;
    int ReadData(char* pData, int nLength) override;
    // The exact-length calls are not supported and fail whatever the arguments.
    int ReadNData(char*, int) override { return -1; }
    int WriteNData(const char*, int) override { return -1; }
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return 0; }
    int GetSSLErrno(int) override { return 0; }
    int GetFd() override { return m_fd; }
    void Close() override;
    int IsTimeout() override { return 0; }

private:
    // Kept for GetServerIP; Init cuts the text at 47 characters.
    char m_szIP[48] = {0};
    int m_fd = -1;
};

#endif
