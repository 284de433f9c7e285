/*
 * Wraps the peer's C library as a client that keeps one context and at most one connection at a
 * time. The constructor prepares the context and records whether that worked, which callers check
 * through Ok() before connecting. Connect replaces the previous connection, Send and Receive move
 * exact lengths over the current one, and Close returns the object to its unconnected state, ready
 * for another Connect.
 */
#include "PeerClient.h"

#include <unistd.h>

#include <cstdlib>

extern "C" {
#include <gmssl/tls.h>
}

namespace {

// The peer's structures change size with its build options, which its
// header does not carry: give them room enough and touch no field.
constexpr size_t kRoom = 1 << 20;

int SuiteId(EPeerSuite s) {
    switch (s) {
    case PEER_ECDHE_CBC:
        return TLS_cipher_ecdhe_sm4_cbc_sm3;
    case PEER_ECC_GCM:
        return TLS_cipher_ecc_sm4_gcm_sm3;
    default:
        return TLS_cipher_ecc_sm4_cbc_sm3;
    }
}

} // namespace

CPeerClient::CPeerClient(EPeerSuite suite, const std::string& caFile, const std::string& clientCerts,
                         const std::string& clientKeys, const char* password)
    : m_ctx(calloc(1, kRoom)) {
    TLS_CTX* ctx = static_cast<TLS_CTX*>(m_ctx);
    int suites[] = {SuiteId(suite)};
    // The chain stops at the first step that fails, a failed allocation included, and leaves m_ok
    // false. Empty clientCerts skips the last step and counts as success.
    m_ok = ctx && tls_ctx_init(ctx, TLS_protocol_tlcp, TLS_client_mode) == 1 &&
           tls_ctx_set_cipher_suites(ctx, suites, 1) == 1 &&
           tls_ctx_set_ca_certificates(ctx, caFile.c_str(), 5) == 1 &&
           (clientCerts.empty() || tls_ctx_set_tlcp_client_certificate_and_keys(ctx, clientCerts.c_str(),
                                                                                 clientKeys.c_str(), password) == 1);
}

CPeerClient::~CPeerClient() {
    Close();
    if (m_ctx)
        tls_ctx_cleanup(static_cast<TLS_CTX*>(m_ctx));
    free(m_ctx);
}

bool CPeerClient::Connect(int fd) {
    // Ends an earlier connection first, so one object can serve many handshakes in a row with the
    // same context.
    Close();
    TLS_CONNECT* conn = static_cast<TLS_CONNECT*>(calloc(1, kRoom));
    m_conn = conn;
    // Stored before anything can fail, so that Close also closes the caller's socket on each error
    // path.
    m_fd = fd;
    if (!conn || tls_init(conn, static_cast<TLS_CTX*>(m_ctx)) != 1 || tls_set_socket(conn, fd) != 1) {
        Close();
        return false;
    }
    int r;
    // Both "again" results mean the handshake is unfinished, so it is called again at once; other
    // results end the loop, and only 1 is success.
    while ((r = tls_do_handshake(conn)) == TLS_ERROR_RECV_AGAIN || r == TLS_ERROR_SEND_AGAIN) {
    }
    if (r != 1) {
        Close();
        return false;
    }
    return true;
}

bool CPeerClient::Send(const uint8_t* data, size_t length) {
    TLS_CONNECT* conn = static_cast<TLS_CONNECT*>(m_conn);
    for (size_t sent = 0; sent < length;) {
        size_t n = 0;
        if (!conn || tls_send(conn, data + sent, length - sent, &n) != 1)
            return false;
        sent += n;
    }
    return true;
}

bool CPeerClient::Receive(uint8_t* data, size_t length) {
    TLS_CONNECT* conn = static_cast<TLS_CONNECT*>(m_conn);
    for (size_t got = 0; got < length;) {
        size_t n = 0;
        int r = conn ? tls_recv(conn, data + got, length - got, &n) : -1;
        if (r == TLS_ERROR_RECV_AGAIN)
            continue;
        // Success with no bytes also ends the read, because it would bring `got` no nearer to
        // `length`.
        if (r != 1 || n == 0)
            return false;
        got += n;
    }
    return true;
}

// Resetting both members makes a repeated call do nothing, which the destructor and Connect rely
// on. The library's state is cleaned up before its socket is closed.
void CPeerClient::Close() {
    if (m_conn) {
        tls_cleanup(static_cast<TLS_CONNECT*>(m_conn));
        free(m_conn);
        m_conn = nullptr;
    }
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}
