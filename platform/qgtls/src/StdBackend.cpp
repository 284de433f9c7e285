// Standard TLS through libssl: a thin pass-through that keeps sessions in
// the layer's own session type.
#include <openssl/ssl.h>

#include "TlsBackend.h"

namespace qgtls {

class CStdBackend : public CTlsBackend {
public:
    explicit CStdBackend(CTlsContext* ctx) : m_ssl(SSL_new(ctx->m_ssl)) {}
    ~CStdBackend() override {
        if (m_session)
            m_session->Release();
        SSL_free(m_ssl);
    }
    bool Valid() const { return m_ssl != nullptr; }

    int SetFd(int fd) override { return SSL_set_fd(m_ssl, fd); }
    int GetFd() const override { return SSL_get_fd(m_ssl); }
    int SetSession(CTlsSession* session) override {
        if (!session || session->Method() != TLS_METHOD_STANDARD || !session->m_ssl)
            return SSL_set_session(m_ssl, nullptr);
        return SSL_set_session(m_ssl, session->m_ssl);
    }
    CTlsSession* Get0Session() override {
        SSL_SESSION* current = SSL_get_session(m_ssl);
        if (!current)
            return nullptr;
        if (!m_session || m_session->m_ssl != current) {
            if (m_session)
                m_session->Release();
            m_session = new CTlsSession(TLS_METHOD_STANDARD);
            SSL_SESSION_up_ref(current);
            m_session->m_ssl = current;
        }
        return m_session;
    }
    int SessionReused() const override { return SSL_session_reused(m_ssl); }
    int DoHandshake() override { return SSL_connect(m_ssl); }
    int Read(void* buffer, int length) override { return SSL_read(m_ssl, buffer, length); }
    int Write(const void* buffer, int length) override { return SSL_write(m_ssl, buffer, length); }
    int Pending() const override { return SSL_pending(m_ssl); }
    int GetError(int result) const override { return SSL_get_error(m_ssl, result); }
    int Shutdown() override { return SSL_shutdown(m_ssl); }
    void SetShutdown(int mode) override { SSL_set_shutdown(m_ssl, mode); }
    long GetVerifyResult() const override { return SSL_get_verify_result(m_ssl); }
    X509* Get1PeerCertificate() const override { return SSL_get1_peer_certificate(m_ssl); }
    uint16_t NegotiatedSuite() const override {
        const SSL_CIPHER* c = SSL_get_current_cipher(m_ssl);
        return c ? SSL_CIPHER_get_protocol_id(c) : 0;
    }
    const char* Version() const override { return SSL_get_version(m_ssl); }

private:
    SSL* m_ssl;
    CTlsSession* m_session = nullptr;
};

CTlsBackend* NewStdBackend(CTlsContext* ctx) {
    CStdBackend* b = new CStdBackend(ctx);
    if (!b->Valid()) {
        delete b;
        return nullptr;
    }
    return b;
}

} // namespace qgtls
