// Upstream SOCKS4 and SOCKS5 (with the user name and password method)
// proxies asked to connect to the gateway.
#ifndef CLIENTCONN_CLIENTSOCKSCONN_H
#define CLIENTCONN_CLIENTSOCKSCONN_H

#include <stdint.h>

#include "AimConnectBase.h"

// One request and one reply, tracked by m_enumSocks4Step. Close resets the step but keeps the
// target, so Connect can be called again.
class CClientSocks4Conn : public CAimConnectBase {
public:
    enum enumSocks4Step { SOCKS4_INIT = 0, SOCKS4_TREAT = 1 };
    ~CClientSocks4Conn() override;
    int Connect(const char* szIp, int port) override;
    int GetFd() override { return m_fd; }
    void SetTreatAddrAndPort(unsigned char ipType, const char* szIp, int nPort) override;
    // Credentials are ignored: the request carries an empty user id.
    void SetTreatUserAndPwd(const char*, const char*) override {}
    void Close() override;

private:
    // 1 done, 0 go on, -1 failed.
    int Socks4Treat();

    int m_nIsTreatSuceess = 0;
    enumSocks4Step m_enumSocks4Step = SOCKS4_INIT;
    int m_fd = -1;
    // Network byte order, like m_nPort, since both are copied into the request as they are.
    uint32_t m_nIP = 0;
    uint16_t m_nPort = 0;
    bool m_bTargetOk = false;
    char m_szBuf[262] = {0};
};

// Greeting, optional password check, connect request and final reply, one step per Socks5Treat
// call. Close keeps target and credentials for another Connect.
class CClientSocks5Conn : public CAimConnectBase {
public:
    enum enumSocks5Step { SOCKS5_INIT = 0, SOCKS5_USER = 1, SOCKS5_VERIFY = 2, SOCKS5_FINISH = 3 };
    ~CClientSocks5Conn() override;
    int Connect(const char* szIp, int port) override;
    int GetFd() override { return m_fd; }
    void SetTreatAddrAndPort(unsigned char ipType, const char* szIp, int nPort) override;
    void SetTreatUserAndPwd(const char* szUser, const char* szPwd) override;
    void Close() override;

private:
    int Socks5Treat();
    int Socks5TreatUser();
    int Socks5TreatVerifyUser();
    int Socks5TreatFinish();
    int Socks5TreatIp();

    int m_nIsTreatSuceess = 0;
    enumSocks5Step m_enumSocks5Step = SOCKS5_INIT;
    int m_fd = -1;
    // Picks the address form in the request: 1 sends m_nIP, 3 sends m_szIp with a length byte,
    // other values make Socks5TreatIp fail.
    unsigned char m_ipType = 1;
    uint32_t m_nIP = 0;
    uint16_t m_nPort = 0;
    // 262 is the longest final reply: 4 bytes, a length byte, a 255-byte name and the port.
    char m_szBuf[262] = {0};
    // RFC 1929 and 1928 carry one length byte: 255 characters at most.
    char m_szUser[256] = {0};
    char m_szPwd[256] = {0};
    char m_szIp[256] = {0};
    // Steps taken in the current attempt, capped by Connect.
    int m_nRounds = 0;
};

#endif
