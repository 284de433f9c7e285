// Plain TCP to the gateway (optionally through the upstream proxy) with the
// domain handshake, without TLS.
#ifndef CLIENTCONN_TVNSIMPLECLIENT_H
#define CLIENTCONN_TVNSIMPLECLIENT_H

#include "ChannelBase.h"

class CClientConnector;
class CDomainTreat;

class CTvnSimpleClient : public CChannelBase {
public:
    explicit CTvnSimpleClient(IAuthServer* server = nullptr) : CChannelBase(server) {}
    ~CTvnSimpleClient() override;

    int Init(const char* szIP, int nPort, int nDomainType, bool bReUseSession) override;
    int GetServerIP(char* pszServerIP, int nBufferLen) override { return CopyServerIp(m_szIP, pszServerIP, nBufferLen); }
    std::string GetLocalIp() override { return std::string(); }
    using CChannelBase::WriteData;
    int WriteData(const char* pData, int nLength) override;
    int ReadData(char* pData, int nLength) override;
    int ReadNData(char* pData, int nLength) override;
    int WriteNData(const char* pData, int nLength) override;
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return m_nErrno; }
    int GetSSLErrno(int) override;
    int GetFd() override;
    void Close() override;
    int IsTimeout() override;

private:
    // As the TLS channel's: false (the time-out code set) once the exchange
    // has run out, else the receive time-out fits what is left of it.
    bool ArmWait();

    char m_szIP[48] = {0};
    int m_nErrno = 0;
    // The receive time-out last given to the socket (0: none).
    int m_recvTimeoutMs = -1;
    CDomainTreat* m_pDomainTreat = nullptr;
    CClientConnector* m_pClientConnector = nullptr;
};

#endif
