// What a connection asks of its protocol implementation.
#ifndef QGTLS_TLSBACKEND_H
#define QGTLS_TLSBACKEND_H

#include "qgtls/QgTls.h"

namespace qgtls {

// The calls a CTlsConnection forwards, one implementation per protocol. The owning connection
// keeps the reference on the context and drops it only after deleting its backend.
class CTlsBackend {
public:
    // Virtual because the connection deletes its backend through this base pointer.
    virtual ~CTlsBackend() = default;
    virtual int SetFd(int fd) = 0;
    virtual int GetFd() const = 0;
    virtual int SetSession(CTlsSession* session) = 0;
    // May be null. The pointer comes without a reference for the caller;
    // CTlsConnection::Get1Session adds one.
    virtual CTlsSession* Get0Session() = 0;
    virtual int SessionReused() const = 0;
    virtual int DoHandshake() = 0;
    virtual int Read(void* buffer, int length) = 0;
    virtual int Write(const void* buffer, int length) = 0;
    virtual int Pending() const = 0;
    virtual int RecordWaiting() const = 0;
    virtual int GetError(int result) const = 0;
    virtual int Shutdown() = 0;
    virtual void SetShutdown(int mode) = 0;
    virtual long GetVerifyResult() const = 0;
    virtual X509* Get1PeerCertificate() const = 0;
    virtual uint16_t NegotiatedSuite() const = 0;
    virtual const char* Version() const = 0;
};

// The caller owns the result and frees it with delete; CTlsConnection::New takes null as failure.
CTlsBackend* NewStdBackend(CTlsContext* ctx);
CTlsBackend* NewTlcpBackend(CTlsContext* ctx);

} // namespace qgtls

#endif
