// Feeds bytes to the TLCP client as if a server had sent them.
//   first byte even: the bytes answer our ClientHello (record framing and
//                    every handshake message parser);
//   first byte odd:  records under fixed keys (bit 1: GCM, else CBC with
//                    HMAC-SM3), opened by the record layer.
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "TlcpClient.h"
#include "TlcpRecord.h"
#include "qgtls/QgTls.h"

using namespace qgtls;

namespace {

/* A socket whose peer has sent data and closed its side; -1 on failure. */
class CFedSocket {
public:
    CFedSocket(const uint8_t* data, size_t size) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds) != 0)
            return;
        if (size > 0 && write(m_fds[1], data, size) != ssize_t(size))
            return;
        shutdown(m_fds[1], SHUT_WR);
        m_ok = true;
    }
    ~CFedSocket() {
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }
    int Fd() const { return m_ok ? m_fds[0] : -1; }

private:
    int m_fds[2] = {-1, -1};
    bool m_ok = false;
};

void Handshake(const uint8_t* data, size_t size) {
    static CTlsContext* ctx = [] {
        CTlsContext* c = CTlsContext::New(TLS_METHOD_TLCP);
        c->SetCipherList("ECC-SM4-SM3:ECDHE-SM4-SM3");
        c->SetVerify(SSL_VERIFY_NONE, nullptr); // reach the parsers behind the certificate check
        return c;
    }();
    CFedSocket socket(data, size);
    if (socket.Fd() < 0)
        return;
    CTlsConnection* c = CTlsConnection::New(ctx);
    c->SetFd(socket.Fd());
    char buffer[256];
    if (c->Connect() == 1)
        while (c->Read(buffer, sizeof(buffer)) > 0) {
        }
    delete c;
}

void Records(bool gcm, const uint8_t* data, size_t size) {
    CFedSocket socket(data, size);
    if (socket.Fd() < 0)
        return;
    static const uint8_t mac[32] = {1, 2, 3}, key[16] = {4, 5, 6}, iv[4] = {7, 8, 9};
    CTlcpRecordLayer layer;
    layer.SetFd(socket.Fd());
    layer.ReadState().Activate(gcm, gcm ? nullptr : mac, key, iv);
    uint8_t type = 0;
    Bytes payload;
    while (layer.ReadRecord(&type, &payload) == IO_OK) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) // the socket buffer takes it without a reader
        return 0;
    if (data[0] & 1)
        Records((data[0] & 2) != 0, data + 1, size - 1);
    else
        Handshake(data + 1, size - 1);
    ERR_clear_error();
    return 0;
}
