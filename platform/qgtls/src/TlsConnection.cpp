/*
 * Builds a connection around one protocol backend and passes its calls on to it. The context's
 * method picks the backend once, at creation, and it stays until the connection is destroyed. The
 * forwarding calls use the backend without a null check, which holds because New hands out no
 * connection lacking one.
 */
#include <openssl/err.h>

#include "TlcpClient.h"
#include "TlsBackend.h"

namespace qgtls {

CTlsBackend* NewTlcpBackend(CTlsContext* ctx) { return new CTlcpClient(ctx); }

// Null on failure; only a null context raises an error here.
CTlsConnection* CTlsConnection::New(CTlsContext* ctx) {
    if (!ctx) {
        ERR_raise(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    CTlsConnection* c = new CTlsConnection(ctx);
    // Any method other than TLS_METHOD_TLCP gets the standard backend.
    c->m_backend = ctx->Method() == TLS_METHOD_TLCP ? NewTlcpBackend(ctx) : NewStdBackend(ctx);
    if (!c->m_backend) {
        // The destructor copes with the null backend, since deleting null does nothing, and gives
        // back the context reference the constructor took.
        delete c;
        return nullptr;
    }
    return c;
}

CTlsConnection::CTlsConnection(CTlsContext* ctx) : m_ctx(ctx) { m_ctx->Ref(); }

CTlsConnection::~CTlsConnection() {
    // The backend goes first: it was built on the raw context pointer, and Release may drop the
    // last reference.
    delete m_backend;
    m_ctx->Release();
}

int CTlsConnection::SetFd(int fd) { return m_backend->SetFd(fd); }
int CTlsConnection::GetFd() const { return m_backend->GetFd(); }
int CTlsConnection::SetSession(CTlsSession* session) { return m_backend->SetSession(session); }
CTlsSession* CTlsConnection::Get0Session() { return m_backend->Get0Session(); }

// Unlike Get0Session, the caller gets a reference of its own to release; null stays null.
CTlsSession* CTlsConnection::Get1Session() {
    CTlsSession* s = m_backend->Get0Session();
    if (s)
        s->Ref();
    return s;
}

int CTlsConnection::SessionReused() const { return m_backend->SessionReused(); }
// Same entry as DoHandshake, so either may start or continue the handshake.
int CTlsConnection::Connect() { return m_backend->DoHandshake(); }
int CTlsConnection::DoHandshake() { return m_backend->DoHandshake(); }
int CTlsConnection::Read(void* buffer, int length) { return m_backend->Read(buffer, length); }
int CTlsConnection::Write(const void* buffer, int length) { return m_backend->Write(buffer, length); }
int CTlsConnection::Pending() const { return m_backend->Pending(); }
int CTlsConnection::RecordWaiting() const { return m_backend->RecordWaiting(); }
int CTlsConnection::GetError(int result) const { return m_backend->GetError(result); }
int CTlsConnection::Shutdown() { return m_backend->Shutdown(); }
void CTlsConnection::SetShutdown(int mode) { m_backend->SetShutdown(mode); }
long CTlsConnection::GetVerifyResult() const { return m_backend->GetVerifyResult(); }
X509* CTlsConnection::Get1PeerCertificate() const { return m_backend->Get1PeerCertificate(); }
uint16_t CTlsConnection::NegotiatedSuite() const { return m_backend->NegotiatedSuite(); }
const char* CTlsConnection::Version() const { return m_backend->Version(); }

} // namespace qgtls
