// One way of reaching the gateway's TCP port: straight, or through an
// upstream SOCKS4, SOCKS5 or HTTP proxy that opens the tunnel for us.
#ifndef CLIENTCONN_AIMCONNECTBASE_H
#define CLIENTCONN_AIMCONNECTBASE_H

#include <unistd.h>

class CAimConnectBase {
public:
    virtual ~CAimConnectBase() {}
    // 0 with GetFd() a stream to the target, -1 with the socket closed.
    virtual int Connect(const char* szIp, int port) = 0;
    virtual int GetFd() = 0;
    // The target the proxy is to reach; ports are 1 to 65535.
    virtual void SetTreatAddrAndPort(unsigned char ipType, const char* szIp, int nPort) = 0;
    virtual void SetTreatUserAndPwd(const char* szUser, const char* szPwd) = 0;
    virtual void Close() = 0;

    // Replies of the proxies are awaited at most this long.
    static const int kReplyWaitSec = 10;

protected:
    static void CloseFd(int& fd)
    {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
};

// The direct connection.
class CClientConn : public CAimConnectBase {
public:
    ~CClientConn() override { CloseFd(m_fd); }
    int Connect(const char* szIp, int port) override;
    int GetFd() override { return m_fd; }
    void SetTreatAddrAndPort(unsigned char, const char*, int) override {}
    void SetTreatUserAndPwd(const char*, const char*) override {}
    void Close() override { CloseFd(m_fd); }

private:
    int m_fd = -1;
};

#endif
