// The TCP connection of a gateway channel, direct or through the upstream
// proxy that the settings name at the moment of Connect.
#ifndef CLIENTCONN_CLIENTCONNECTOR_H
#define CLIENTCONN_CLIENTCONNECTOR_H

#include "AimConnectBase.h"

class CClientConnector {
public:
    CClientConnector() = default;
    ~CClientConnector();
    CClientConnector(const CClientConnector&) = delete;
    CClientConnector& operator=(const CClientConnector&) = delete;

    int Connect(const char* szIp, int port);
    int GetFd();
    void Close();
    // 0 when the socket became readable within 30 seconds, else 1.
    int IsTimeout();
    int SetBlock(int) { return 0; }
    // Dotted IPv4 text for an address or host name: 1, or 0 when not found.
    static int ParseDomainName(const char* pAddr, char* pIPAdrr, int outLen);

private:
    CAimConnectBase* m_pAimConnBase = nullptr;
};

#endif
