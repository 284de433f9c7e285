// Standard TLS through libssl: a thin pass-through that keeps sessions in
// the layer's own session type, on a socket BIO whose reads keep within the
// time of one call.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "CallDeadline.h"
#include "RecordArrival.h"
#include "SslLibrary.h"
#include "TlsBackend.h"

namespace qgtls {

namespace {

// libssl's socket BIO writes with write(2): a peer that has gone raises
// SIGPIPE and ends the whole process. Ours sends with MSG_NOSIGNAL and is a
// socket BIO in every other respect.
int SendNoSignal(BIO* bio, const char* data, int length) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    BIO_clear_retry_flags(bio);
    ssize_t n = send(fd, data, size_t(length), MSG_NOSIGNAL);
    if (n <= 0 && BIO_sock_should_retry(int(n)))
        BIO_set_retry_write(bio);
    return int(n);
}

int PutsNoSignal(BIO* bio, const char* text) { return SendNoSignal(bio, text, int(strlen(text))); }

int (*s_socketRead)(BIO*, char*, int) = nullptr;

// Reads take what has arrived at once, and wait only on an empty socket,
// within the time of the connection's current call (its CCallDeadline hangs
// on the BIO): a busy stream then costs one recv a read, not a poll, a read
// and the socket's flags. Flags and result are the socket BIO's.
int ReadWithinCall(BIO* bio, char* out, int length) {
    CCallDeadline* call = static_cast<CCallDeadline*>(BIO_get_app_data(bio));
    if (!call || !out || length <= 0) return s_socketRead(bio, out, length);
    int fd = -1;
    BIO_get_fd(bio, &fd);
    BIO_clear_retry_flags(bio);
    ssize_t n = call->Recv(fd, out, size_t(length));
    if (n == 0)
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    else if (n < 0 && BIO_sock_should_retry(-1))
        BIO_set_retry_read(bio);
    return int(n);
}

const BIO_METHOD* NoSignalSocket() {
    static BIO_METHOD* method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "socket, no SIGPIPE");
        s_socketRead = BIO_meth_get_read(socket);
        if (m && !(BIO_meth_set_write(m, SendNoSignal) && BIO_meth_set_puts(m, PutsNoSignal) &&
                   BIO_meth_set_read(m, ReadWithinCall) &&
                   BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)) &&
                   BIO_meth_set_create(m, BIO_meth_get_create(socket)) &&
                   BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket)))) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

} // namespace

class CStdBackend : public CTlsBackend {
public:
    explicit CStdBackend(CTlsContext* ctx) : m_ssl(Ssl().SSL_new(ctx->m_ssl)) {}
    ~CStdBackend() override {
        if (m_session)
            m_session->Release();
        Ssl().SSL_free(m_ssl);
    }
    bool Valid() const { return m_ssl != nullptr; }

    int SetFd(int fd) override {
        const BIO_METHOD* method = NoSignalSocket();
        BIO* bio = method ? BIO_new(method) : nullptr;
        if (!bio)
            return 0;
        BIO_set_fd(bio, fd, BIO_NOCLOSE);
        BIO_set_app_data(bio, &m_call);
        Ssl().SSL_set_bio(m_ssl, bio, bio);
        m_bio = bio;
        m_arrival.Forget();
        return 1;
    }
    int GetFd() const override { return Ssl().SSL_get_fd(m_ssl); }
    int SetSession(CTlsSession* session) override {
        if (!session || session->Method() != TLS_METHOD_STANDARD || !session->m_ssl)
            return Ssl().SSL_set_session(m_ssl, nullptr);
        return Ssl().SSL_set_session(m_ssl, session->m_ssl);
    }
    CTlsSession* Get0Session() override {
        SSL_SESSION* current = Ssl().SSL_get_session(m_ssl);
        if (!current)
            return nullptr;
        if (!m_session || m_session->m_ssl != current) {
            if (m_session)
                m_session->Release();
            m_session = new CTlsSession(TLS_METHOD_STANDARD);
            Ssl().SSL_SESSION_up_ref(current);
            m_session->m_ssl = current;
        }
        return m_session;
    }
    int SessionReused() const override { return Ssl().SSL_session_reused(m_ssl); }
    int DoHandshake() override {
        m_call.Begin();
        return Ssl().SSL_connect(m_ssl);
    }
    int Read(void* buffer, int length) override {
        m_call.Begin();
        return Ssl().SSL_read(m_ssl, buffer, length);
    }
    int Write(const void* buffer, int length) override {
        m_call.Begin();
        return Ssl().SSL_write(m_ssl, buffer, length);
    }
    int Pending() const override { return Ssl().SSL_pending(m_ssl); }
    int RecordWaiting() const override
    {
        // libssl reads a record's header and then its body, never ahead: what
        // it holds beyond the plaintext is a part of the next record, which
        // the socket cannot complete without telling where it began.
        if (Ssl().SSL_pending(m_ssl) == 0 && Ssl().SSL_has_pending(m_ssl)) return 0;
        if (!m_bio) return 0;
        return m_arrival.WholeRecordArrived(Ssl().SSL_get_fd(m_ssl), nullptr, 0, BIO_number_read(m_bio)) ? 1 : 0;
    }
    int GetError(int result) const override { return Ssl().SSL_get_error(m_ssl, result); }
    int Shutdown() override {
        m_call.Begin();
        return Ssl().SSL_shutdown(m_ssl);
    }
    void SetShutdown(int mode) override { Ssl().SSL_set_shutdown(m_ssl, mode); }
    long GetVerifyResult() const override { return Ssl().SSL_get_verify_result(m_ssl); }
    X509* Get1PeerCertificate() const override { return Ssl().SSL_get1_peer_certificate(m_ssl); }
    uint16_t NegotiatedSuite() const override {
        const SSL_CIPHER* c = Ssl().SSL_get_current_cipher(m_ssl);
        return c ? Ssl().SSL_CIPHER_get_protocol_id(c) : 0;
    }
    const char* Version() const override { return Ssl().SSL_get_version(m_ssl); }

private:
    SSL* m_ssl;
    // Owned by m_ssl; its count of bytes read tells the arrival gauge how
    // far libssl has taken the stream.
    BIO* m_bio = nullptr;
    CTlsSession* m_session = nullptr;
    CCallDeadline m_call;
    mutable CRecordArrival m_arrival;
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
