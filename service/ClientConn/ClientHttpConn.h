// Upstream HTTP proxy: CONNECT to the gateway, answering a 407 with Basic
// or Digest credentials on a new connection.
#ifndef CLIENTCONN_CLIENTHTTPCONN_H
#define CLIENTCONN_CLIENTHTTPCONN_H

#include <string>

#include "AimConnectBase.h"

class CClientHttpConn : public CAimConnectBase {
public:
    enum enumHttpStep { HTTP_INIT = 0, HTTP_AUTH_REQ = 1, HTTP_RECONNECT = 2, HTTP_FINISH = 3 };
    ~CClientHttpConn() override;

    int Connect(const char* szIp, int port) override;
    int GetFd() override { return m_fd; }
    void SetTreatAddrAndPort(unsigned char ipType, const char* szIp, int nPort) override;
    void SetTreatUserAndPwd(const char* szUser, const char* szPwd) override;
    void Close() override;

    int GetAuthType() const { return m_nAuthType; }

private:
    std::string Target() const;
    int SendRequest(const std::string& extraHeaders);
    // The status of one reply (its header kept in m_reply), -1 on failure.
    int GetServerResponse();
    int DealwithFirstResponse(int status);

    enumHttpStep m_enumHttpStep = HTTP_INIT;
    int m_fd = -1;
    int m_nIsTreatSuceess = 0;
    int m_nPort = 0;
    std::string m_szUser, m_szPwd;
    std::string m_szIp;  // the gateway: IPv4, IPv6 or a host name
    int m_nAuthType = 0;
    std::string m_reply;
};

#endif
