/*
 * Runs the client side of a TLCP connection as a state machine that can stop whenever the socket
 * would block and go on at the next call. DoHandshake flushes queued output, then lets Step fetch
 * one message through NextMessage and pass it to the handler for the current state; a handler
 * queues replies and sets the next state. NextMessage and AddHandshake keep the transcript that
 * the CertificateVerify and Finished messages depend on. Read and Write finish the handshake first
 * if need be, and failures end in Fail or FromIo, which set the error that GetError reports.
 */
#include "TlcpClient.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "TlcpAlerts.h"
#include "TlcpCertCache.h"
#include "TlcpChainCheck.h"
#include "TlcpCodec.h"

namespace qgtls {

namespace {

enum EHandshakeType : uint8_t {
    HT_HELLO_REQUEST = 0,
    HT_CLIENT_HELLO = 1,
    HT_SERVER_HELLO = 2,
    HT_CERTIFICATE = 11,
    HT_SERVER_KEY_EXCHANGE = 12,
    HT_CERTIFICATE_REQUEST = 13,
    HT_SERVER_HELLO_DONE = 14,
    HT_CERTIFICATE_VERIFY = 15,
    HT_CLIENT_KEY_EXCHANGE = 16,
    HT_FINISHED = 20
};

constexpr uint8_t kCcsMarker = 0xFF;
// Passed to Fail when the peer is to be sent nothing, for example because it has sent a fatal
// alert itself.
constexpr uint8_t kNoAlert = 0xFF;
// Limits the body of one message; the buffer may hold four bytes more, for the message header.
constexpr size_t kMaxHandshakeMessage = 256 * 1024;
// As libssl: a peer may send a few records that carry nothing or that we
// ignore, but a stream of them is an attack on our time.
constexpr int kMaxEmptyRecords = 32;
// The count must stay below this, so the fifth ignored message in a row ends the connection.
constexpr int kMaxIgnoredMessages = 5;
constexpr uint8_t kCurveNamed = 3;
constexpr uint16_t kCurveSm2 = 41;

// Picks the alert for a failed chain check: time problems become certificate_expired, a missing or
// untrusted issuer unknown_ca, and anything else bad_certificate.
uint8_t AlertForVerifyError(long error) {
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return ALERT_CERTIFICATE_EXPIRED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
        return ALERT_UNKNOWN_CA;
    default:
        return ALERT_BAD_CERTIFICATE;
    }
}

// One of the wanted bits is enough, and a certificate without the extension may be used for
// anything.
bool KeyUsageAllows(X509* cert, uint32_t wanted) {
    if (!(X509_get_extension_flags(cert) & EXFLAG_KUSAGE))
        return true;
    return (X509_get_key_usage(cert) & wanted) != 0;
}

} // namespace

// The context stays referenced for the client's whole life, as its suites, keys and certificates
// are read during the handshake.
CTlcpClient::CTlcpClient(CTlsContext* ctx) : m_ctx(ctx) { m_ctx->Ref(); }

// m_offered and m_session may be the same object after a resumption; each then has its own
// reference, so both are released.
CTlcpClient::~CTlcpClient() {
    if (m_offered)
        m_offered->Release();
    if (m_session)
        m_session->Release();
    sk_X509_pop_free(m_peerChain, X509_free);
    SecureClear(m_masterSecret, sizeof(m_masterSecret));
    m_ctx->Release();
}

int CTlcpClient::SetFd(int fd) {
    m_record.SetFd(fd);
    return 1;
}

// Works only before the handshake starts. A null session, or one of another method, leaves nothing
// to offer and still returns 1, so a full handshake follows.
int CTlcpClient::SetSession(CTlsSession* session) {
    if (m_state != ST_START)
        return 0;
    if (m_offered)
        m_offered->Release();
    m_offered = nullptr;
    if (session && session->Method() == TLS_METHOD_TLCP) {
        session->Ref();
        m_offered = session;
    }
    return 1;
}

X509* CTlcpClient::Get1PeerCertificate() const {
    if (!m_peerChain || sk_X509_num(m_peerChain) == 0)
        return nullptr;
    // Entry 0 is the gateway's signing certificate; the caller gets a reference of its own and
    // must free it.
    X509* cert = sk_X509_value(m_peerChain, 0);
    X509_up_ref(cert);
    return cert;
}

// Like Ecdhe, this has a meaning only once OnServerHello has set m_suite.
bool CTlcpClient::Gcm() const { return m_suite == TLCP_ECC_SM4_GCM_SM3 || m_suite == TLCP_ECDHE_SM4_GCM_SM3; }

bool CTlcpClient::Ecdhe() const { return m_suite == TLCP_ECDHE_SM4_CBC_SM3 || m_suite == TLCP_ECDHE_SM4_GCM_SM3; }

// As with SSL_get_error, the argument is what the last call returned; for 0 or less the answer is
// the error that call recorded.
int CTlcpClient::GetError(int result) const { return result > 0 ? SSL_ERROR_NONE : m_lastError; }

// Ends the connection. It always returns STEP_FAILED, so a handler can return its result directly.
CTlcpClient::EStep CTlcpClient::Fail(int reason, uint8_t alert) {
    // Ours must be the first queued error: the channel reads that one.
    ERR_clear_error();
    ERR_raise(ERR_LIB_SSL, reason);
    m_lastError = SSL_ERROR_SSL;
    // Only the first failure sends an alert. Sending is a single attempt whose result is ignored,
    // since the connection is over either way.
    if (m_state != ST_FAILED && alert != kNoAlert) {
        uint8_t body[2] = {ALERT_FATAL, alert};
        if (m_record.Queue(RT_ALERT, body, 2))
            m_record.Flush();
    }
    m_state = ST_FAILED;
    return STEP_FAILED;
}

// Turns a record layer result into a step result and sets m_lastError. The two WANT results leave
// the state as it is, so the same call can be repeated; the other failures move to ST_FAILED.
CTlcpClient::EStep CTlcpClient::FromIo(EIo io) {
    switch (io) {
    case IO_OK:
        return STEP_NEXT;
    case IO_WANT_READ:
        m_lastError = SSL_ERROR_WANT_READ;
        return STEP_BLOCKED;
    case IO_WANT_WRITE:
        m_lastError = SSL_ERROR_WANT_WRITE;
        return STEP_BLOCKED;
    case IO_EOF:
        // An end of stream after close_notify is an orderly close; without one it counts as an
        // error, since the data may have been cut short.
        if (m_closeReceived) {
            m_lastError = SSL_ERROR_ZERO_RETURN;
            m_state = ST_FAILED;
            return STEP_FAILED;
        }
        return Fail(SSL_R_UNEXPECTED_EOF_WHILE_READING, kNoAlert);
    case IO_SYSCALL:
        m_lastError = SSL_ERROR_SYSCALL;
        m_state = ST_FAILED;
        errno = m_record.SavedErrno();
        return STEP_FAILED;
    case IO_FATAL:
        break;
    }
    // A record layer alert of 0 means there is none to send, so it becomes kNoAlert.
    int reason = m_record.Reason();
    uint8_t alert = m_record.AlertToSend();
    return Fail(reason, alert ? alert : kNoAlert);
}

// For callers that return an int: records the error through FromIo and always gives -1. The errno
// is set last, so that nothing called in between can change what the caller sees.
int CTlcpClient::Result(EIo io) {
    int saved = m_record.SavedErrno();
    FromIo(io);
    if (io == IO_SYSCALL)
        errno = saved;
    return -1;
}

// The transcript is kept twice: CertificateVerify signs the raw bytes, while the Finished messages
// need only the running hash.
void CTlcpClient::AppendTranscript(const uint8_t* data, size_t length) {
    m_transcript.insert(m_transcript.end(), data, data + length);
    m_transcriptHash.Update(data, length);
}

// Puts the type and a 3-byte length before the body, so a 12-byte Finished becomes 14 00 00 0C and
// 16 bytes in all. The message joins the transcript when it is queued, so the order of calls here
// is the order that gets hashed; DoHandshake does the sending.
void CTlcpClient::AddHandshake(uint8_t type, const Bytes& body, bool send) {
    Bytes raw;
    raw.push_back(type);
    PutInt(&raw, uint32_t(body.size()), 3);
    raw.insert(raw.end(), body.begin(), body.end());
    AppendTranscript(raw.data(), raw.size());
    if (send)
        m_record.Queue(RT_HANDSHAKE, raw.data(), raw.size());
}

// Allows 32 empty records in a row; the 33rd fails the connection. The caller gets IO_FATAL with
// the error already set by Fail.
EIo CTlcpClient::CountEmptyRecord() {
    if (++m_emptyRecords <= kMaxEmptyRecords)
        return IO_OK;
    Fail(SSL_R_RECORD_TOO_SMALL, ALERT_UNEXPECTED_MESSAGE);
    return IO_FATAL;
}

EIo CTlcpClient::CountIgnoredMessage() {
    if (++m_ignoredMessages < kMaxIgnoredMessages)
        return IO_OK;
    Fail(SSL_R_TOO_MANY_WARN_ALERTS, ALERT_UNEXPECTED_MESSAGE);
    return IO_FATAL;
}

// Called when something useful has arrived, so the two limits apply to unbroken runs and not to
// the connection's whole life.
void CTlcpClient::CountProgress() {
    m_emptyRecords = 0;
    m_ignoredMessages = 0;
}

// Alerts and stray records met while a handshake message is awaited.
EIo CTlcpClient::HandleRecord(uint8_t type, const Bytes& payload) {
    switch (type) {
    case RT_HANDSHAKE:
        if (payload.empty())
            return CountEmptyRecord();
        // Only this counter is reset here. HelloRequests arrive in handshake records too, so
        // resetting m_ignoredMessages as well would let an endless run of them through.
        m_emptyRecords = 0;
        // Keep only what is still to be read, so the limit covers all we hold.
        if (m_handshakePos > 0) {
            m_handshakeBuffer.erase(m_handshakeBuffer.begin(), m_handshakeBuffer.begin() + long(m_handshakePos));
            m_handshakePos = 0;
        }
        if (m_handshakeBuffer.size() + payload.size() > kMaxHandshakeMessage + 4) {
            Fail(SSL_R_EXCESSIVE_MESSAGE_SIZE, ALERT_ILLEGAL_PARAMETER);
            return IO_FATAL;
        }
        m_handshakeBuffer.insert(m_handshakeBuffer.end(), payload.begin(), payload.end());
        return IO_OK;
    case RT_CHANGE_CIPHER_SPEC:
        // The body must be the single byte 1, and no partly received handshake message may be
        // waiting: the keys change at this point, so a message must not lie across it.
        if (payload.size() != 1 || payload[0] != 1 || m_handshakeBuffer.size() != m_handshakePos) {
            Fail(SSL_R_BAD_CHANGE_CIPHER_SPEC, ALERT_UNEXPECTED_MESSAGE);
            return IO_FATAL;
        }
        // NextMessage turns this flag into a message of its own, so Step can check that it comes
        // in the right state.
        m_pendingCcs = true;
        CountProgress();
        return IO_OK;
    case RT_ALERT:
        if (payload.size() != 2) {
            Fail(SSL_R_BAD_LENGTH, ALERT_DECODE_ERROR);
            return IO_FATAL;
        }
        // A close_notify counts as such at either alert level.
        if (payload[1] == ALERT_CLOSE_NOTIFY) {
            m_closeReceived = true;
            return IO_EOF;
        }
        if (payload[0] == ALERT_FATAL) {
            // The reason is libssl's offset of 1000 plus the alert number, so handshake_failure
            // (40) is reported as 1040. The peer has ended the connection, so no alert goes back.
            Fail(SSL_AD_REASON_OFFSET + payload[1], kNoAlert);
            return IO_FATAL;
        }
        m_emptyRecords = 0;
        return CountIgnoredMessage(); // warnings are informational
    default:
        Fail(SSL_R_UNEXPECTED_RECORD, ALERT_UNEXPECTED_MESSAGE);
        return IO_FATAL;
    }
}

// Gives the next whole handshake message, or kCcsMarker for a ChangeCipherSpec. Messages are cut
// from m_handshakeBuffer, because one record may hold several and one message may span several.
// What is incomplete stays buffered when the socket would block, so a later call picks up there.
// Except for an ignored HelloRequest, the message is in the transcript before the handler sees it.
EIo CTlcpClient::NextMessage(uint8_t* type, Bytes* body) {
    for (;;) {
        size_t have = m_handshakeBuffer.size() - m_handshakePos;
        if (have >= 4) {
            const uint8_t* p = m_handshakeBuffer.data() + m_handshakePos;
            // The length is 24 bits, high byte first: 00 01 02 is 258, so the message is complete
            // once 262 bytes are there. A length over the limit is refused at once, without
            // waiting for the body.
            size_t length = size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
            if (length > kMaxHandshakeMessage) {
                Fail(SSL_R_EXCESSIVE_MESSAGE_SIZE, ALERT_ILLEGAL_PARAMETER);
                return IO_FATAL;
            }
            if (have >= 4 + length) {
                *type = p[0];
                body->assign(p + 4, p + 4 + length);
                m_handshakePos += 4 + length;
                if (m_handshakePos == m_handshakeBuffer.size()) {
                    m_handshakeBuffer.clear();
                    m_handshakePos = 0;
                }
                if (*type == HT_HELLO_REQUEST && length == 0) {
                    // Not part of the transcript, and we do not renegotiate.
                    EIo io = CountIgnoredMessage();
                    if (io != IO_OK)
                        return io;
                    continue;
                }
                CountProgress();
                // The server's Finished covers what came before it.
                if (*type == HT_FINISHED)
                    m_transcriptHash.Peek(m_beforeServerFinished);
                // The header is built again from the type and length, since the buffer it came
                // from may have been cleared above.
                const uint8_t header[4] = {*type, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
                AppendTranscript(header, 4);
                AppendTranscript(body->data(), body->size());
                return IO_OK;
            }
        }
        // Reached only when no complete message is left in the buffer, so messages that came
        // before the ChangeCipherSpec are handed out first.
        if (m_pendingCcs) {
            m_pendingCcs = false;
            *type = kCcsMarker;
            body->clear();
            return IO_OK;
        }
        uint8_t recordType = 0;
        Bytes payload;
        EIo io = m_record.ReadRecord(&recordType, &payload);
        if (io != IO_OK)
            return io;
        io = HandleRecord(recordType, payload);
        if (io != IO_OK)
            return io;
    }
}

// Returns 1 when the handshake is done, 0 when the peer closed it with close_notify, and -1
// otherwise. After a WANT_READ or WANT_WRITE error the caller calls again, and the saved state and
// buffers let the loop go on from there.
int CTlcpClient::DoHandshake() {
    if (m_state == ST_DONE)
        return 1;
    // The call's first wait (for the gateway's hello on a blocking socket) is
    // a blocking recv; later ones poll within what is left of its time.
    m_record.BeginCall(true);
    for (;;) {
        // A failed connection stays failed; calling again only repeats the error.
        if (m_state == ST_FAILED) {
            if (m_lastError == SSL_ERROR_NONE)
                m_lastError = SSL_ERROR_SSL;
            return -1;
        }
        // What the last step queued must go out before the next step waits for an answer, or both
        // sides would wait for each other.
        if (m_record.OutputPending()) {
            EIo io = m_record.Flush();
            if (io != IO_OK)
                return Result(io);
            // Having just answered, the socket acknowledges lazily; a gateway
            // that writes its ChangeCipherSpec and Finished apart (Nagle on)
            // would hold the Finished until our delayed ACK, ~40 ms later.
            if (m_state == ST_SERVER_CCS)
                m_record.AckPromptly();
        }
        // ST_FLUSH_FINAL is checked after the flush, so a resumed handshake counts as done only
        // when our own Finished has been written out.
        if (m_state == ST_FLUSH_FINAL) {
            m_state = ST_DONE;
            m_lastError = SSL_ERROR_NONE;
            return 1;
        }
        EStep step = Step();
        if (step == STEP_BLOCKED)
            return -1;
        if (step == STEP_FAILED)
            return m_lastError == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
}

CTlcpClient::EStep CTlcpClient::Step() {
    if (m_state == ST_START)
        return SendClientHello();
    uint8_t type = 0;
    Bytes body;
    EIo io = NextMessage(&type, &body);
    // If the state is already ST_FAILED, Fail has recorded the precise error, and going through
    // FromIo would overwrite it.
    if (io != IO_OK)
        return m_state == ST_FAILED ? STEP_FAILED : FromIo(io);
    switch (m_state) {
    case ST_SERVER_HELLO:
        if (type == HT_SERVER_HELLO)
            return OnServerHello(body);
        break;
    case ST_CERTIFICATE:
        if (type == HT_CERTIFICATE)
            return OnCertificate(body);
        break;
    case ST_KEY_EXCHANGE:
        if (type == HT_SERVER_KEY_EXCHANGE)
            return OnKeyExchange(body);
        break;
    case ST_REQUEST_OR_DONE:
    case ST_HELLO_DONE:
        // A CertificateRequest is accepted once, directly after the key exchange; in ST_HELLO_DONE
        // only ServerHelloDone will do.
        if (type == HT_SERVER_HELLO_DONE || (type == HT_CERTIFICATE_REQUEST && m_state == ST_REQUEST_OR_DONE))
            return OnRequestOrDone(type, body);
        break;
    case ST_SERVER_CCS:
        if (type == kCcsMarker) {
            // The server's half of the key block. GCM has its key at 16 and its 4-byte IV at 36;
            // CBC has its MAC key at 32 and its cipher key at 80. The client's parts, used by
            // ActivateWrite, lie before each of these.
            const uint8_t* kb = m_keyBlock;
            bool ok = Gcm() ? m_record.ReadState().Activate(true, nullptr, kb + 16, kb + 36)
                            : m_record.ReadState().Activate(false, kb + 32, kb + 80, nullptr);
            if (!ok)
                return Fail(ERR_R_INTERNAL_ERROR, ALERT_INTERNAL_ERROR);
            m_state = ST_SERVER_FINISHED;
            return STEP_NEXT;
        }
        break;
    case ST_SERVER_FINISHED:
        if (type == HT_FINISHED)
            return OnServerFinished(body);
        break;
    default:
        break;
    }
    return Fail(SSL_R_UNEXPECTED_MESSAGE, ALERT_UNEXPECTED_MESSAGE);
}

// Offers the context's suites, no compression and no extensions, plus the id of a session to
// resume if there is one. A failure here sends no alert, as nothing has been sent to the peer yet.
CTlcpClient::EStep CTlcpClient::SendClientHello() {
    size_t count = 0;
    const uint16_t* suites = m_ctx->Suites(&count);
    if (count == 0)
        return Fail(SSL_R_NO_CIPHERS_AVAILABLE, kNoAlert);
    if (!m_record.Random(m_clientRandom, 32))
        return Fail(ERR_R_INTERNAL_ERROR, kNoAlert);
    Bytes body;
    PutInt(&body, kTlcpVersion, 2);
    body.insert(body.end(), m_clientRandom, m_clientRandom + 32);
    size_t idLength = 0;
    const uint8_t* id = m_offered ? m_offered->Id(&idLength) : nullptr;
    // Without an offered session this writes a zero length byte, which asks for a full handshake.
    PutVector(&body, 1, id, idLength);
    // The length is in bytes and each suite takes two, so three suites give 6.
    PutInt(&body, uint32_t(count * 2), 2);
    for (size_t i = 0; i < count; ++i)
        PutInt(&body, suites[i], 2);
    body.push_back(1); // one compression method: none
    body.push_back(0);
    AddHandshake(HT_CLIENT_HELLO, body, true);
    m_state = ST_SERVER_HELLO;
    return STEP_NEXT;
}

// Checks the server's choices and decides between resumption and a full handshake. The whole
// message is parsed before any of it is stored.
CTlcpClient::EStep CTlcpClient::OnServerHello(const Bytes& body) {
    CReader r(body.data(), body.size());
    uint32_t version = 0, suite = 0, compression = 0;
    const uint8_t* random = nullptr;
    CReader id(nullptr, 0);
    if (!r.U16(&version) || !r.Bytes(32, &random) || !r.Vector(1, &id) || id.Left() > 32 || !r.U16(&suite) ||
        !r.U8(&compression))
        return Fail(SSL_R_LENGTH_MISMATCH, ALERT_DECODE_ERROR);
    // An extension block may follow. Its length must fit exactly, but its contents are not looked
    // at.
    if (!r.Empty()) {
        CReader extensions(nullptr, 0);
        if (!r.Vector(2, &extensions) || !r.Empty())
            return Fail(SSL_R_LENGTH_MISMATCH, ALERT_DECODE_ERROR);
    }
    if (version != kTlcpVersion)
        return Fail(SSL_R_WRONG_SSL_VERSION, ALERT_PROTOCOL_VERSION);
    if (compression != 0)
        return Fail(SSL_R_UNSUPPORTED_COMPRESSION_ALGORITHM, ALERT_ILLEGAL_PARAMETER);
    size_t count = 0;
    const uint16_t* suites = m_ctx->Suites(&count);
    bool offered = false;
    // The server may pick only from the list that SendClientHello offered.
    for (size_t i = 0; i < count; ++i)
        offered |= suites[i] == suite;
    if (!offered)
        return Fail(SSL_R_WRONG_CIPHER_RETURNED, ALERT_ILLEGAL_PARAMETER);
    std::memcpy(m_serverRandom, random, 32);
    m_suite = uint16_t(suite);
    m_sessionId.assign(id.Data(), id.Data() + id.Left());

    size_t offeredLength = 0;
    const uint8_t* offeredId = m_offered ? m_offered->Id(&offeredLength) : nullptr;
    // The server resumes by echoing the offered id. The length must be above zero, so that an
    // empty id on both sides is not taken for a resumption.
    if (offeredLength > 0 && offeredLength == m_sessionId.size() &&
        std::memcmp(offeredId, m_sessionId.data(), offeredLength) == 0) {
        // The stored master secret belongs to one suite, so a resumed session must keep it.
        if (m_offered->m_suite != m_suite)
            return Fail(SSL_R_OLD_SESSION_CIPHER_NOT_RETURNED, ALERT_ILLEGAL_PARAMETER);
        m_resumed = true;
        // The keys come from the old master secret and the new random values, so they differ on
        // each connection. Certificates and key exchange are skipped; the server's
        // ChangeCipherSpec is next, and ours goes out only after its Finished.
        std::memcpy(m_masterSecret, m_offered->m_masterSecret, 48);
        m_session = m_offered;
        m_session->Ref();
        DeriveKeyBlock();
        m_state = ST_SERVER_CCS;
        return STEP_NEXT;
    }
    m_state = ST_CERTIFICATE;
    return STEP_NEXT;
}

// Reads the gateway's certificates, of which the first must be for signing and the second for
// encryption. Any others serve as intermediates in VerifyServerChain.
CTlcpClient::EStep CTlcpClient::OnCertificate(const Bytes& body) {
    CReader r(body.data(), body.size());
    CReader list(nullptr, 0);
    if (!r.Vector(3, &list) || !r.Empty())
        return Fail(SSL_R_LENGTH_MISMATCH, ALERT_DECODE_ERROR);
    m_peerChain = sk_X509_new_null();
    while (!list.Empty()) {
        CReader one(nullptr, 0);
        if (!list.Vector(3, &one))
            return Fail(SSL_R_CERT_LENGTH_MISMATCH, ALERT_DECODE_ERROR);
        X509* cert = ParseCertificate(one.Data(), one.Left());
        if (!cert)
            return Fail(SSL_R_CERT_LENGTH_MISMATCH, ALERT_DECODE_ERROR);
        // One certificate is already in the chain, so this is the second. Its exact bytes are kept
        // because the ECC key exchange signature covers them.
        if (sk_X509_num(m_peerChain) == 1)
            m_encCertDer.assign(one.Data(), one.Data() + one.Left());
        // The chain takes over the reference from ParseCertificate; the destructor frees it.
        sk_X509_push(m_peerChain, cert);
    }
    if (sk_X509_num(m_peerChain) < 2)
        return Fail(SSL_R_WRONG_CERTIFICATE_TYPE, ALERT_BAD_CERTIFICATE);
    X509* sign = sk_X509_value(m_peerChain, 0);
    X509* enc = sk_X509_value(m_peerChain, 1);
    // Both keys must be SM2. The signing point checks the ServerKeyExchange signature, and the
    // encryption point is used for the pre-master secret.
    if (!CertificatePoint(sign, m_serverSignPoint) || !CertificatePoint(enc, m_serverEncPoint))
        return Fail(SSL_R_WRONG_CERTIFICATE_TYPE, ALERT_UNSUPPORTED_CERTIFICATE);
    if (!KeyUsageAllows(sign, KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION) ||
        !KeyUsageAllows(enc, KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT))
        return Fail(SSL_R_WRONG_CERTIFICATE_TYPE, ALERT_BAD_CERTIFICATE);
    // The check runs even when the verify mode does not demand it, so m_verifyResult is filled in
    // either way; only with SSL_VERIFY_PEER does a failure end the handshake.
    if (!VerifyServerChain() && (m_ctx->m_verifyMode & SSL_VERIFY_PEER))
        return Fail(SSL_R_CERTIFICATE_VERIFY_FAILED, AlertForVerifyError(m_verifyResult));
    m_state = ST_KEY_EXCHANGE;
    return STEP_NEXT;
}

// The trusted certificates get the default SM2 identity too (the gateway's
// have it from parsing).
static void SetDefaultSm2Ids(X509_STORE* store) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (!store || !X509_STORE_lock(store))
        return;
    // The store stays locked while its list is walked. Entries can also be CRLs, for which
    // X509_OBJECT_get0_X509 gives null, and certificates that already have an identity are left
    // alone.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert)
            SetDefaultSm2Id(cert);
    }
    X509_STORE_unlock(store);
}

// Checks the signing and the encryption certificate as two separate leaves, with the received list
// as untrusted helpers. It stops at the first failure, so m_verifyResult belongs to the last
// certificate checked.
bool CTlcpClient::VerifyServerChain() {
    SetDefaultSm2Ids(m_ctx->GetCertStore());
    for (int i = 0; i < 2; ++i) {
        X509_STORE_CTX* store = X509_STORE_CTX_new();
        bool ok = store && X509_STORE_CTX_init(store, m_ctx->GetCertStore(), sk_X509_value(m_peerChain, i),
                                               m_peerChain) == 1;
        // The parameters must be set before ChainStepApplies, which reads their flags to decide
        // whether CheckChainStep may be installed.
        if (ok && m_ctx->m_param)
            X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(store), m_ctx->m_param);
        if (ok && m_ctx->m_verifyCallback)
            X509_STORE_CTX_set_verify_cb(store, m_ctx->m_verifyCallback);
        if (ok && ChainStepApplies(store))
            X509_STORE_CTX_set_verify(store, CheckChainStep);
        ok = ok && X509_verify_cert(store) > 0;
        m_verifyResult = store ? X509_STORE_CTX_get_error(store) : X509_V_ERR_OUT_OF_MEM;
        // A failure may leave no error code, for example when the context could not be set up;
        // without this the result would read X509_V_OK.
        if (!ok && m_verifyResult == X509_V_OK)
            m_verifyResult = X509_V_ERR_UNSPECIFIED;
        X509_STORE_CTX_free(store);
        if (!ok)
            return false;
    }
    return true;
}

// Checks the server's signature over client random, server random and the key exchange data. The
// random values tie it to this connection, so a signature from an earlier one does not fit.
CTlcpClient::EStep CTlcpClient::OnKeyExchange(const Bytes& body) {
    CReader r(body.data(), body.size());
    Bytes signedData(m_clientRandom, m_clientRandom + 32);
    signedData.insert(signedData.end(), m_serverRandom, m_serverRandom + 32);
    if (Ecdhe()) {
        uint32_t curveType = 0, curve = 0;
        CReader point(nullptr, 0);
        const uint8_t* params = r.Data();
        if (!r.U8(&curveType) || !r.U16(&curve) || !r.Vector(1, &point))
            return Fail(SSL_R_LENGTH_MISMATCH, ALERT_DECODE_ERROR);
        // Only a named curve, SM2 and an uncompressed point are accepted: a leading 4 and two
        // 32-byte coordinates, 65 bytes in all.
        if (curveType != kCurveNamed || curve != kCurveSm2 || point.Left() != 65 || point.Data()[0] != 4)
            return Fail(SSL_R_BAD_ECPOINT, ALERT_ILLEGAL_PARAMETER);
        std::memcpy(m_serverTemp, point.Data(), 65);
        // The signed parameters are the raw bytes as received: curve type (1), curve (2), point
        // length (1) and point (65), 69 in all.
        signedData.insert(signedData.end(), params, params + 4 + 65);
    } else {
        // The ECC suites send no key here. The signature covers the encryption certificate with a
        // 3-byte length before it, which ties that certificate to the holder of the signing key.
        PutInt(&signedData, uint32_t(m_encCertDer.size()), 3);
        signedData.insert(signedData.end(), m_encCertDer.begin(), m_encCertDer.end());
    }
    CReader sig(nullptr, 0);
    if (!r.Vector(2, &sig) || !r.Empty())
        return Fail(SSL_R_LENGTH_MISMATCH, ALERT_DECODE_ERROR);
    if (!Sm2Verify(m_serverSignPoint, signedData.data(), signedData.size(), sig.Data(), sig.Left()))
        return Fail(SSL_R_BAD_SIGNATURE, ALERT_DECRYPT_ERROR);
    m_state = ST_REQUEST_OR_DONE;
    return STEP_NEXT;
}

// Handles both messages that can follow the key exchange. A request is only noted, and its types
// and authorities are checked for form but do not affect which certificate is sent;
// ServerHelloDone triggers the client's flight.
CTlcpClient::EStep CTlcpClient::OnRequestOrDone(uint8_t type, const Bytes& body) {
    if (type == HT_CERTIFICATE_REQUEST) {
        CReader r(body.data(), body.size());
        CReader types(nullptr, 0), authorities(nullptr, 0);
        if (!r.Vector(1, &types) || types.Empty() || !r.Vector(2, &authorities) || !r.Empty())
            return Fail(SSL_R_LENGTH_MISMATCH, ALERT_DECODE_ERROR);
        m_certRequested = true;
        m_state = ST_HELLO_DONE;
        return STEP_NEXT;
    }
    if (!body.empty())
        return Fail(SSL_R_LENGTH_MISMATCH, ALERT_DECODE_ERROR);
    // The ECDHE exchange binds both sides' encryption keys, so the server must ask for ours.
    if (Ecdhe() && !m_certRequested)
        return Fail(SSL_R_SSL_HANDSHAKE_FAILURE, ALERT_HANDSHAKE_FAILURE);
    return SendClientFlight();
}

// GCM needs 2 x 16 key bytes and 2 x 4 IV bytes, 40 in all; CBC needs 2 x 32 MAC key bytes and 2 x
// 16 cipher key bytes, 96 in all. The server's random comes first here, while the master secret
// takes the client's first.
void CTlcpClient::DeriveKeyBlock() {
    Sm3Prf(m_masterSecret, 48, "key expansion", m_serverRandom, 32, m_clientRandom, 32, m_keyBlock,
           Gcm() ? 40 : 96);
}

// Takes the client's half of the key block, so DeriveKeyBlock must have run before.
bool CTlcpClient::ActivateWrite() {
    const uint8_t* kb = m_keyBlock;
    return Gcm() ? m_record.WriteState().Activate(true, nullptr, kb, kb + 32)
                 : m_record.WriteState().Activate(false, kb, kb + 64, nullptr);
}

// Gives the 12 check bytes of a Finished message. The label differs by side, so one side's value
// cannot be sent back as the other's.
void CTlcpClient::FinishedData(const char* label, const uint8_t digest[32], uint8_t out[12]) const {
    Sm3Prf(m_masterSecret, 48, label, digest, 32, nullptr, 0, out, 12);
}

// Queues everything the client sends after ServerHelloDone: Certificate if asked for,
// ClientKeyExchange, CertificateVerify, ChangeCipherSpec and Finished. The order matters, since
// each message enters the transcript that the later ones sign or hash.
CTlcpClient::EStep CTlcpClient::SendClientFlight() {
    EVP_PKEY* signKey = m_ctx->m_key[TLS_ROLE_SIGN];
    EVP_PKEY* encKey = m_ctx->m_key[TLS_ROLE_ENC];
    X509* signCert = m_ctx->m_cert[TLS_ROLE_SIGN];
    X509* encCert = m_ctx->m_cert[TLS_ROLE_ENC];
    bool sendVerify = false;
    if (m_certRequested) {
        // ECC suites authenticate the client by its signing certificate; the
        // ECDHE exchange also binds its encryption certificate. The CA
        // certificates of the chain follow.
        std::vector<X509*> certs;
        // Without a signing certificate the list stays empty, and an empty Certificate message
        // still answers the request. A null m_extraChain is fine, as sk_X509_num then gives -1.
        if (signCert) {
            certs.push_back(signCert);
            if (Ecdhe() && encCert)
                certs.push_back(encCert);
            for (int i = 0; i < sk_X509_num(m_ctx->m_extraChain); ++i)
                certs.push_back(sk_X509_value(m_ctx->m_extraChain, i));
        }
        Bytes list;
        for (X509* cert : certs) {
            unsigned char* der = nullptr;
            int n = i2d_X509(cert, &der);
            if (n <= 0)
                return Fail(ERR_R_INTERNAL_ERROR, ALERT_INTERNAL_ERROR);
            PutVector(&list, 3, der, size_t(n));
            OPENSSL_free(der);
        }
        Bytes body;
        PutVector(&body, 3, list.data(), list.size());
        AddHandshake(HT_CERTIFICATE, body, true);
        // CertificateVerify proves that we hold the key of the certificate just sent, so it needs
        // both.
        sendVerify = signCert && signKey;
    }
    // The ECDHE exchange uses our encryption key and the server requires our signature, so all
    // four must be configured.
    if (Ecdhe() && !(encCert && encKey && signCert && signKey))
        return Fail(SSL_R_SSL_HANDSHAKE_FAILURE, ALERT_HANDSHAKE_FAILURE);

    uint8_t preMaster[48];
    Bytes exchange;
    if (Ecdhe()) {
        uint8_t ownTemp[65];
        // Combines our encryption key and a temporary key with the server's two points. It fills
        // in the pre-master secret and our temporary point, which goes to the server.
        if (!Sm2KeyExchange(encKey, m_ctx->m_keyPoint[TLS_ROLE_ENC], m_serverEncPoint, m_serverTemp, ownTemp,
                            preMaster))
            return Fail(SSL_R_BAD_ECPOINT, ALERT_HANDSHAKE_FAILURE);
        // The same layout as the server's parameters: 3, 0, 41, 65 and then the point.
        exchange = {kCurveNamed, uint8_t(kCurveSm2 >> 8), uint8_t(kCurveSm2), 65};
        exchange.insert(exchange.end(), ownTemp, ownTemp + 65);
    } else {
        // In the ECC suites the client chooses the secret: two version bytes and 46 random ones,
        // 48 in all, encrypted to the server's encryption certificate.
        preMaster[0] = uint8_t(kTlcpVersion >> 8);
        preMaster[1] = uint8_t(kTlcpVersion);
        if (!m_record.Random(preMaster + 2, 46) || !Sm2Encrypt(m_serverEncPoint, preMaster, 48, &exchange))
            return Fail(ERR_R_INTERNAL_ERROR, ALERT_INTERNAL_ERROR);
    }
    Bytes body;
    PutVector(&body, 2, exchange.data(), exchange.size());
    AddHandshake(HT_CLIENT_KEY_EXCHANGE, body, true);
    // From here on only the master secret is needed, so the pre-master secret is wiped at once.
    Sm3Prf(preMaster, 48, "master secret", m_clientRandom, 32, m_serverRandom, 32, m_masterSecret, 48);
    SecureClear(preMaster, sizeof(preMaster));

    if (sendVerify) {
        Bytes sig;
        // The signature covers every handshake message up to and including ClientKeyExchange. It
        // must be made before AddHandshake appends the CertificateVerify itself.
        if (!Sm2Sign(signKey, m_ctx->m_keyPoint[TLS_ROLE_SIGN], m_transcript.data(), m_transcript.size(), &sig))
            return Fail(ERR_R_INTERNAL_ERROR, ALERT_INTERNAL_ERROR);
        Bytes verify;
        PutVector(&verify, 2, sig.data(), sig.size());
        AddHandshake(HT_CERTIFICATE_VERIFY, verify, true);
    }
    DeriveKeyBlock();
    if (!SendChangeCipherAndFinished())
        return STEP_FAILED;
    m_state = ST_SERVER_CCS;
    return STEP_NEXT;
}

// Ends the client's side of the handshake; in a full handshake it runs before the server's
// Finished, in a resumed one after it.
bool CTlcpClient::SendChangeCipherAndFinished() {
    static const uint8_t ccs = 1;
    // The ChangeCipherSpec is queued before ActivateWrite and the Finished after it, so the
    // Finished is the first message under the new keys.
    m_record.Queue(RT_CHANGE_CIPHER_SPEC, &ccs, 1);
    if (!ActivateWrite()) {
        Fail(ERR_R_INTERNAL_ERROR, ALERT_INTERNAL_ERROR);
        return false;
    }
    uint8_t digest[32], verify[12];
    // Taken before AddHandshake, as our Finished must not cover itself. In a resumed handshake the
    // server's Finished is already included.
    m_transcriptHash.Peek(digest);
    FinishedData("client finished", digest, verify);
    AddHandshake(HT_FINISHED, Bytes(verify, verify + 12), true);
    return true;
}

// Checks that the server saw the same handshake and holds the same master secret, then finishes
// our side.
CTlcpClient::EStep CTlcpClient::OnServerFinished(const Bytes& body) {
    uint8_t expected[12];
    FinishedData("server finished", m_beforeServerFinished, expected);
    // The size is checked first, so the comparison never reads past the body. CRYPTO_memcmp takes
    // the same time wherever the bytes differ.
    if (body.size() != 12 || CRYPTO_memcmp(expected, body.data(), 12) != 0)
        return Fail(SSL_R_DIGEST_CHECK_FAILED, ALERT_DECRYPT_ERROR);
    if (m_resumed) {
        if (!SendChangeCipherAndFinished())
            return STEP_FAILED;
    } else {
        // A full handshake makes a new session for later use with SetSession. If the server gave
        // no id, its length is 0 and OnServerHello will never treat it as resumed.
        m_session = new CTlsSession(TLS_METHOD_TLCP);
        m_session->m_idLength = m_sessionId.size();
        if (!m_sessionId.empty())
            std::memcpy(m_session->m_id, m_sessionId.data(), m_sessionId.size());
        m_session->m_suite = m_suite;
        std::memcpy(m_session->m_masterSecret, m_masterSecret, 48);
    }
    // Both directions are active by now, in a resumed handshake only after
    // SendChangeCipherAndFinished, so the key block can be wiped.
    SecureClear(m_keyBlock, sizeof(m_keyBlock));
    m_transcript.clear();
    m_state = ST_FLUSH_FINAL;
    return STEP_NEXT;
}

// Returns the number of bytes read, 0 after the peer's close_notify, or -1 with the cause in
// GetError. It completes the handshake first if that has not been done.
int CTlcpClient::Read(void* buffer, int length) {
    // Reading application data, the first wait is a blocking recv: one system
    // call per record where a poll and two recvs were (the handshake begins
    // its own call).
    m_record.BeginCall(m_state == ST_DONE);
    if (m_state != ST_DONE) {
        int r = DoHandshake();
        if (r <= 0)
            return r;
    }
    if (length <= 0) {
        m_lastError = SSL_ERROR_SSL;
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        return -1;
    }
    // Repeats until a record with application data arrives; empty records, warnings and
    // HelloRequests are passed over within their limits.
    while (m_appPos >= m_appData.size()) {
        // Data received before the close is handed out first, since this is reached only when the
        // buffer is used up.
        if (m_closeReceived) {
            m_lastError = SSL_ERROR_ZERO_RETURN;
            return 0;
        }
        uint8_t type = 0;
        Bytes& payload = m_recordPayload;
        EIo io = m_record.ReadRecord(&type, &payload);
        if (io == IO_EOF && !m_closeReceived) {
            m_state = ST_DONE; // stays usable for the close, as libssl leaves it
            ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
            m_lastError = SSL_ERROR_SSL;
            return -1;
        }
        if (io != IO_OK)
            return Result(io);
        if (type == RT_APPLICATION_DATA) {
            if (payload.empty()) {
                if (CountEmptyRecord() != IO_OK)
                    return -1;
                continue;
            }
            CountProgress();
            // Swapping avoids a copy and leaves the old buffer in m_recordPayload for the next
            // record.
            m_appData.swap(payload);
            m_appPos = 0;
            continue;
        }
        if (type == RT_HANDSHAKE && payload == Bytes{HT_HELLO_REQUEST, 0, 0, 0}) {
            if (CountIgnoredMessage() != IO_OK)
                return -1;
            continue; // we do not renegotiate; the request may be ignored
        }
        if (type != RT_ALERT) {
            Fail(SSL_R_UNEXPECTED_RECORD, ALERT_UNEXPECTED_MESSAGE);
            return -1;
        }
        // Only alerts get here. A result other than IO_OK or IO_EOF means that Fail has already
        // recorded the error.
        io = HandleRecord(type, payload);
        if (io == IO_EOF) {
            m_lastError = SSL_ERROR_ZERO_RETURN;
            return 0;
        }
        if (io != IO_OK)
            return -1;
    }
    // What does not fit stays for the next call: with 1000 bytes buffered and a length of 600,
    // this call gives 600 and the next one 400, without touching the socket.
    size_t n = m_appData.size() - m_appPos;
    if (n > size_t(length))
        n = size_t(length);
    std::memcpy(buffer, m_appData.data() + m_appPos, n);
    m_appPos += n;
    if (m_appPos == m_appData.size()) {
        m_appData.clear();
        m_appPos = 0;
    }
    m_lastError = SSL_ERROR_NONE;
    return int(n);
}

// Queues the data as a whole and reports success only once all of it has been flushed, so a short
// count is never returned.
int CTlcpClient::Write(const void* buffer, int length) {
    if (m_state != ST_DONE) {
        int r = DoHandshake();
        if (r <= 0)
            return r;
    }
    if (m_shutdown & SSL_SENT_SHUTDOWN) {
        ERR_raise(ERR_LIB_SSL, SSL_R_PROTOCOL_IS_SHUTDOWN);
        m_lastError = SSL_ERROR_SSL;
        return -1;
    }
    // After a blocked write the data is already queued, so a repeated call ignores its buffer and
    // length, only flushes, and returns the length of the first call. Queuing again would send the
    // data twice.
    if (m_pendingWrite == 0) {
        if (length <= 0) {
            m_lastError = SSL_ERROR_SSL;
            ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
            return length == 0 ? 0 : -1;
        }
        if (!m_record.Queue(RT_APPLICATION_DATA, static_cast<const uint8_t*>(buffer), size_t(length))) {
            Fail(ERR_R_INTERNAL_ERROR, kNoAlert);
            return -1;
        }
        m_pendingWrite = length;
    }
    EIo io = m_record.Flush();
    if (io != IO_OK)
        return Result(io);
    int written = m_pendingWrite;
    m_pendingWrite = 0;
    m_lastError = SSL_ERROR_NONE;
    return written;
}

// Returns 1 when the peer has closed too, 0 when only our side has, and -1 if the flush did not
// finish. It does not wait for the peer's close_notify.
int CTlcpClient::Shutdown() {
    // The flag is set before the flush, so a repeated call sends what is left and does not queue a
    // second close_notify. Before the handshake is done, none is queued at all.
    if (!(m_shutdown & SSL_SENT_SHUTDOWN)) {
        m_shutdown |= SSL_SENT_SHUTDOWN;
        if (m_state == ST_DONE) {
            uint8_t body[2] = {ALERT_WARNING, ALERT_CLOSE_NOTIFY};
            m_record.Queue(RT_ALERT, body, 2);
        }
    }
    if (m_record.OutputPending()) {
        EIo io = m_record.Flush();
        if (io != IO_OK)
            return Result(io);
    }
    return (m_closeReceived || (m_shutdown & SSL_RECEIVED_SHUTDOWN)) ? 1 : 0;
}

} // namespace qgtls
