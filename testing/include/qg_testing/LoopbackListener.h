// A TCP socket listening on a free loopback port for the life of the
// object: an address that connects (address selection probes it), with no
// server behind it.
#ifndef QG_TESTING_LOOPBACKLISTENER_H
#define QG_TESTING_LOOPBACKLISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qg_testing {

class CLoopbackListener {
public:
    CLoopbackListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_fd, 64) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~CLoopbackListener()
    {
        if (m_fd >= 0) close(m_fd);
    }
    CLoopbackListener(const CLoopbackListener&) = delete;
    CLoopbackListener& operator=(const CLoopbackListener&) = delete;
    // 0 when the socket could not be set up.
    uint16_t Port() const { return m_port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The listening socket, for a test that accepts on it itself.
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace qg_testing

#endif
