/*
 * Carries a byte channel to the gateway over a single TLS connection. Init drops whatever was open
 * before and runs Connect, which opens the socket, obtains a context, handshakes under a deadline
 * and then exchanges the domain request and response. From then on reads and writes pass through
 * SslRead and SslWrite, which hold m_sslIoLock for one library call at a time. m_IsAuth gates that
 * traffic: it is set when the handshake ends and cleared by Close and Clean. Failure detail is
 * left in m_nErrno, and the socket's receive time-out is kept within what remains of the current
 * exchange.
 */
#include "TvnTlsClient.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "BaseConfigStorage.h"
#include "ClientConnector.h"
#include "DomainTreat.h"
#include "DomainType.h"
#include "IAuthServer.h"
#include "SSLCTXMgr.h"
#include "SSLSessionMg.h"
#include "SigPipeGuard.h"
#include "v4_error.h"
#include "v4_util.h"

namespace {

// Shared by all channels and read once as a handshake starts, so a new value affects later
// handshakes and not one already running.
std::atomic<int> s_handshakeLimitMs{30000};
// Blocked writes in a row, shared by every TLS channel.
std::atomic<int> nReWriteCnt{0};
// Blocked exact writes give up after this many 20 ms waits.
const int kMaxBlockedExactWrites = 1500;
// Exact reads give up after this many receive time-outs (5 s each) in a row.
const int kMaxBlockedExactReads = 6;
// The longest single wait on the socket. ArmWait and the handshake loop pass it on as an upper
// bound and may arrive at a shorter one.
const int kRecvTimeoutMs = 5000;
// libssl's reason codes start here; X.509 verification results stay below.
const int kFirstTlsReason = 100;

// Uses the monotonic clock, so a change of the system time cannot stretch or cut a deadline. For
// example 12 s and 345678901 ns give 12345.
long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// EINTR counts as blocked too: an interrupted call made no progress but did not break the
// connection.
bool IsBlocked(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// How the gateway ended the connection under a failed read: -422 a reset,
// -415 an end of file (in a record or after close_notify), else 0.
int EndedByPeer(int cls, int sockErr, unsigned long e)
{
    // A reset may show up in errno or as a system entry in the error queue, so both are looked at.
    if (sockErr == ECONNRESET || (ERR_SYSTEM_ERROR(e) && ERR_GET_REASON(e) == ECONNRESET)) return V4_E_SSL_PEER_RESET;
    // The second half holds only if errno and the queue were empty before the read. Callers
    // therefore clear both first, or a stale value would hide the end of file.
    if (cls == SSL_ERROR_ZERO_RETURN || (cls == SSL_ERROR_SYSCALL && sockErr == 0 && e == 0))
        return V4_E_SSL_PEER_CLOSE;
    // The library can also report a missing close_notify as a protocol error, where the class
    // alone would look like a broken record.
    if (!ERR_SYSTEM_ERROR(e) && ERR_GET_LIB(e) == ERR_LIB_SSL &&
        ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return V4_E_SSL_PEER_CLOSE;
    // Not an ending by the peer: the caller goes on with its own checks.
    return 0;
}

}  // namespace

void CTvnTlsClient::SetHandshakeTimeLimitMs(int ms) { s_handshakeLimitMs = ms; }

CTvnTlsClient::~CTvnTlsClient()
{
    // Clean keeps the saved session for a later Init, so the destructor has to release that
    // reference itself.
    Clean();
    ReleaseSavedSession();
}

// The argument mixes X.509 results, TLS reason codes and negative service codes. Listed cases are
// decided first and the range test below takes what remains, so a new special case belongs in the
// switch.
int CTvnTlsClient::MapHandshakeError(int e)
{
    switch (e) {
    case 2: return V4_E_SSL_CERT_ISSUER_UNKNOWN;
    case 9: case 10: case 13: case 14: case 1045: return V4_E_SSL_CERT_EXPIRED;
    // The gateway's chain ends at no trusted root (no local issuer, an issuer
    // that is no CA): the gateway's certificate failed, not the user's.
    case 18: case 19: case 20: case 24: return V4_E_SSL_VERIFY_PEER_FAIL;
    // The gateway's unknown-CA alert: it did not trust the user's certificate.
    case 1048: return V4_E_SSL_LOCAL_CA_UNKNOWN;
    case 43: return V4_E_SSL_NO_EXPLICIT_POLICY;
    case 229: return V4_E_SSL_HANDSHAKE_FAILURE;
    case 230: return V4_E_SSL_NO_CIPHER;
    case 753: return V4_E_SSL_SIG_VERIFY_FAILED;
    case 1042: return V4_E_SSL_BAD_USER_CERT;
    case 1044: return V4_E_SSL_CERT_REVOKED;
    case 1046: return V4_E_SSL_CERT_UNKNOWN;
    // These are service codes already and pass through unchanged. A negative value not listed here
    // ends in the general negotiation failure.
    case -412: case -413: case -414: case -415: case -418: case -421: case -422: case -423: return e;
    // The gateway closed before the handshake was done.
    case SSL_R_UNEXPECTED_EOF_WHILE_READING: return V4_E_SSL_PEER_CLOSE;
    // Messages without effect until the handshake gave up on them.
    case SSL_R_TOO_MANY_WARN_ALERTS: case SSL_R_RECORD_TOO_SMALL: return V4_E_SSL_PEER_MESSAGE_STORM;
    // Any other rejected certificate (a signature that fails under a
    // same-named root, a bad chain...): the gateway could not be verified.
    case SSL_R_CERTIFICATE_VERIFY_FAILED: return V4_E_SSL_VERIFY_PEER_FAIL;
    }
    // X.509 verification results are below the TLS reason codes.
    if (e > 0 && e < kFirstTlsReason) {
        // For example 21 has no case of its own and lands here, while 20 was already answered
        // above.
        return V4_E_SSL_VERIFY_PEER_FAIL;
    }
    // Reached by 0, by unlisted negative values and by unlisted reason codes from 100 up.
    return V4_E_SSL_PEER_NEGOTIATE_FAILED;
}

// Clearing the pointer makes a second call harmless, which matters because Close and the
// destructor both call this.
void CTvnTlsClient::ReleaseSavedSession()
{
    if (m_pSaveSSLSession != nullptr) {
        m_pSaveSSLSession->Release();
        m_pSaveSSLSession = nullptr;
    }
}

void CTvnTlsClient::FreeConnection()
{
    delete m_pSSL;
    m_pSSL = nullptr;
}

// Returns the channel to its unconnected state but leaves m_pSaveSSLSession alone. That is what
// lets Init, which calls this first, still resume the earlier session.
void CTvnTlsClient::Clean()
{
    SetDirty();
    m_IsAuth = 0;
    if (m_pSSL != nullptr) {
        std::lock_guard<CSpinThenSleepMutex> g(m_sslIoLock);
        // With both directions flagged as shut down, OpenSSL regards the closing alerts as already
        // exchanged.
        m_pSSL->SetShutdown(SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    if (m_pClientConnector != nullptr) {
        m_pClientConnector->Close();
        delete m_pClientConnector;
        m_pClientConnector = nullptr;
    }
    FreeConnection();
    delete m_pDomainTreat;
    m_pDomainTreat = nullptr;
}

// Returns 0 once the domain handshake is done, else an error code. The arguments are checked
// before Clean, so a call with a null address or a port outside 1 to 65535 leaves an existing
// connection untouched.
int CTvnTlsClient::Init(const char* szIP, int nPort, int nDomainType, bool bReUseSession)
{
    if (szIP == nullptr || nPort <= 0 || nPort > 65535) {
        TvnWriteLog(40000, "Init param invalid: szIP=%s, nPort=%d", szIP ? szIP : "", nPort);
        return V4_E_PARAMETER_INVALID;
    }
    Clean();
    // Holds at most 47 characters. This copy is also the key under which the session is cached, so
    // lookup and storage use the same text.
    snprintf(m_szIp, sizeof(m_szIp), "%s", szIP);
    m_nDomainType = nDomainType;
    // Must exist before Connect, which returns -1 after the TLS handshake if it finds none.
    m_pDomainTreat = new CDomainTreat(this, (unsigned char)nDomainType);
    m_bReuseFlag = bReUseSession;
    // Total connection attempts, not extra ones: these two domain types get a single try.
    m_ReConnTimes = (nDomainType == CDomainType::DOMAIN_TERMINAL_AUTH ||
                     nDomainType == CDomainType::DOMAIN_AD_SERVICEADDR_REQUEST)
                        ? 1
                        : 3;
    // Started ahead of Connect because the handshake loop there already limits its waits by the
    // time left in the exchange.
    BeginExchange();
    int ret = Connect(m_szIp, nPort);
    delete m_pDomainTreat;
    m_pDomainTreat = nullptr;
    if (ret == 0) {
        Active();
    }
    // On success with other domain types the exchange stays open and goes on limiting the reads
    // that follow. Where it ends here, ArmWait refits the receive time-out; after a failed Connect
    // GetFd gives -1 and no socket is touched.
    if (ret != 0 || EndsWithItsSetUp(nDomainType)) {
        EndExchange();
        ArmWait();
    }
    return ret;
}

// Each stage runs only while ret is 0, so the first failure skips the rest and reaches the one
// cleanup block near the end. A new stage should follow the same pattern, or it would leak the
// connector or the connection.
int CTvnTlsClient::Connect(const char* szIP, int nPort)
{
    bool debug2 = IsEnableDebugLevel2();
    if (m_pClientConnector == nullptr) {
        m_pClientConnector = new CClientConnector();
    }
    if (debug2) {
        TvnWriteLog(10000, "TLSClient ssl_connect  ===> %s %d begin!", szIP, nPort);
    }
    int ret = 0;
    int attempt = 0;
    while (m_pClientConnector->Connect(szIP, nPort) != 0) {
        m_pClientConnector->Close();
        // With m_ReConnTimes at 3 there are three attempts with two pauses of 20 ms; with 1 the
        // first failure is final and no pause is made.
        if (++attempt >= m_ReConnTimes) {
            TvnWriteLog(40000, "TLSClient ssl_connect  ===> %s %d sockect connect failed, errno = %d", szIP, nPort,
                        errno);
            ret = V4_E_CONNECT_GATEWAY_FAIL;
            break;
        }
        usleep(20000);
    }
    int fd = GetFd();
    if (ret == 0) {
        if (IsEnableNODelay()) {
            v4_fd_disable_nagle(fd, true);
        }
        v4_fd_set_recvtimeout(fd, kRecvTimeoutMs);
        m_recvTimeoutMs = kRecvTimeoutMs;
    }
    // 0 stands for no usable type. Without an auth server GetAuthType gives 2, so this failure can
    // only come from a server's answer.
    int authType = ret == 0 ? GetAuthType() : 0;
    if (ret == 0 && authType == 0) {
        TvnWriteLog(40000, "Get SSLCTX Failed, have no auth type, szIp:%s", szIP);
        ret = V4_E_SSL_INIT_SSL_CTX_FAILED;
    }
    qgtls::CTlsContext* ctx = nullptr;
    if (ret == 0) {
        int e = 0;
        ctx = CSSLCTXMgr::Instance()->GetSSLCTX(authType, &e);
        if (ctx == nullptr) {
            TvnWriteLog(40000, "Get SSLCTX Failed, AuthType:%d, szIp:%s", authType, szIP);
            // The manager's own reason is preferred; the general code is used only when it gave
            // none.
            ret = e != 0 ? e : V4_E_SSL_INIT_SSL_CTX_FAILED;
        }
    }
    if (ret == 0) {
        qgtls::CTlsSession* session = nullptr;
        // Both branches end with a reference that the Release below gives back, hence the extra
        // Ref on the saved session. With no session from either source the handshake is simply a
        // full one.
        if (m_bReuseFlag && m_pSaveSSLSession != nullptr) {
            session = m_pSaveSSLSession;
            session->Ref();
        } else {
            session = CSSLSessionMg::Instance()->GetSession(szIP);
        }
        ret = SSL_Auth(session, ctx);
        if (session != nullptr) {
            session->Release();
        }
        ctx->Release();
    }
    if (ret == 0) {
        ERR_clear_error();
        // ClassifyHandshake prefers this verdict to the library's error, so one left from an
        // earlier connection would be reported for this one.
        m_verifyErr = 0;
        // Fixed once for the whole loop, so repeated steps share one budget instead of each
        // starting a new one.
        long deadline = NowMs() + s_handshakeLimitMs;
        int r;
        for (;;) {
            // A step waits no longer than what is left of the limit: the TLS
            // layer bounds a whole call by the socket's receive time-out.
            long left = deadline - NowMs();
            // A negative value means no exchange limit applies. With 20000 ms left of the
            // handshake limit and 800 ms of the exchange, left becomes 800.
            const int exchangeLeft = ExchangeLeftMs();
            if (exchangeLeft >= 0 && exchangeLeft < left) {
                left = exchangeLeft;
            }
            if (left <= 0) {
                TvnWriteLog(40000, "SSL_Connect time limit reached: %s %d", szIP, nPort);
                m_nErrno = V4_E_SSL_CONNECTION_TIMEOUT;
                // Takes the form of a failed step, so the time-out goes through the same logging
                // and mapping as a library error.
                r = -2;
                break;
            }
            // With 12000 ms left the slice is asked for at most 5000; with 1200 left, at most
            // 1200.
            v4_fd_set_recvtimeout(fd, ExchangeSliceMs((int)(left < kRecvTimeoutMs ? left : kRecvTimeoutMs)));
            // Only 1, try again, keeps the loop going; 0 is a finished handshake and a negative
            // value a failure.
            if ((r = SSL_Connect()) != 1) {
                break;
            }
        }
        // The loop changed the socket's time-out without recording it. Setting both here makes
        // m_recvTimeoutMs true again; otherwise ArmWait could skip a change that is needed.
        v4_fd_set_recvtimeout(fd, kRecvTimeoutMs);
        m_recvTimeoutMs = kRecvTimeoutMs;
        if (r < 0) {
            TvnWriteLog(40000, "SSL_Connect failed, Ret:%d, errno:%d", r, m_nErrno);
            ret = MapHandshakeError(m_nErrno);
            ERR_clear_error();
        }
    }
    if (ret == 0) {
        // Has to come before the domain exchange, because ReadData and WriteData refuse to work
        // until m_IsAuth is set.
        OnHandshakeDone();
        if (debug2) {
            TvnWriteLog(10000, "TLSClient ssl_connect  ===> %s %d success!", szIP, nPort);
        }
        ret = m_pDomainTreat ? m_pDomainTreat->SendDomainRequest() : -1;
        if (ret != 0) {
            TvnWriteLog(40000, "TLSClient ssl_connect  ===> %s %d, SendDomainResponse failed, Ret:%d", szIP, nPort,
                        ret);
        } else if ((ret = m_pDomainTreat->RecvDomainResponse()) != 0) {
            TvnWriteLog(40000, "TLSClient ssl_connect  ===> %s %d, RecvDomainResponse failed, Ret:%d", szIP, nPort,
                        ret);
        }
    }
    // Also covers a failed domain exchange after a good handshake. The session stored by
    // OnHandshakeDone survives this, so a later attempt can still resume it.
    if (ret != 0) {
        m_IsAuth = 0;
        m_pClientConnector->Close();
        delete m_pClientConnector;
        m_pClientConnector = nullptr;
        FreeConnection();
    }
    if (debug2) {
        TvnWriteLog(10000, "TLSClient ssl_connect  ===> %s %d finished! ret %d", szIP, nPort, ret);
    }
    return ret;
}

// Despite the name nothing is sent here: it creates the connection, ties it to the socket and
// offers the session. The caller keeps its own references to both arguments and releases them
// afterwards.
int CTvnTlsClient::SSL_Auth(qgtls::CTlsSession* session, qgtls::CTlsContext* ctx)
{
    FreeConnection();
    m_pSSL = qgtls::CTlsConnection::New(ctx);
    if (m_pSSL == nullptr || m_pSSL->SetFd(GetFd()) <= 0) {
        TvnWriteLog(40000, "SSL_new Fail");
        TvnWriteLog(40000, "SSL_Auth failed");
        FreeConnection();
        return V4_E_SSL_NEW_SSL_FAILED;
    }
    // The local address is informative only. If it cannot be read, or is not IPv4, this is logged,
    // m_sLocalIp keeps its former value and the set-up continues.
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    char text[INET_ADDRSTRLEN] = {0};
    if (getsockname(GetFd(), (sockaddr*)&local, &len) == 0 && local.sin_family == AF_INET &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr) {
        m_sLocalIp = text;
    } else {
        TvnWriteLog(40000, "SSL Auth ::get local ip addr failed");
    }
    // Must precede the handshake, since a session to resume is offered in the client's first
    // message.
    if (session != nullptr) {
        m_pSSL->SetSession(session);
    }
    return 0;
}

int CTvnTlsClient::ClassifyHandshake(int ret, const char* what)
{
    int cls = m_pSSL->GetError(ret);
    // Copied at once, before the logging and error calls below can overwrite errno.
    int sockErr = errno;
    switch (cls) {
    case SSL_ERROR_NONE:
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
        return 1;
    case SSL_ERROR_SSL: {
        // A rejected gateway certificate is told by its verification error.
        int verifyErr = m_verifyErr;
        unsigned long e = ERR_peek_error();
        // The verdict is more exact than the library's general reason. A verdict of 20, for
        // instance, is stored as 20 and later mapped to V4_E_SSL_VERIFY_PEER_FAIL.
        m_nErrno = verifyErr != 0 ? verifyErr : qgtls::TlsReasonOf(e);
        char text[256] = {0};
        ERR_error_string_n(e, text, sizeof(text));
        TvnWriteLog(40000, "%s failed! code %d ,error:%s", what, m_nErrno, text);
        return -3;
    }
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_ZERO_RETURN: {
        int verifyErr = m_verifyErr;
        if (verifyErr != 0) {
            m_nErrno = verifyErr;
        } else {
            if (cls == SSL_ERROR_SYSCALL) {
                TvnWriteLog(40000, "%s Failed,error =SSL_ERROR_SYSCALL socket error %d:%s", what, sockErr,
                            strerror_linux(sockErr).c_str());
                // An errno of 0 matches none of the named cases and ends as
                // V4_E_SSL_SYSTEM_FAILED.
                m_nErrno = IsBlocked(sockErr)        ? V4_E_SSL_PEER_CLOSE
                           : sockErr == ETIMEDOUT     ? V4_E_SSL_CONNECTION_TIMEOUT
                           : sockErr == ECONNRESET    ? V4_E_SSL_PEER_RESET
                                                      : V4_E_SSL_SYSTEM_FAILED;
            } else {
                m_nErrno = V4_E_SSL_PEER_NEGOTIATE_FAILED;
            }
            const char* file = nullptr;
            int line = 0;
            unsigned long e = ERR_peek_error_line(&file, &line);
            if (e != 0) {
                char text[256] = {0};
                ERR_error_string_n(e, text, sizeof(text));
                TvnWriteLog(40000, "%s negotiate failed! error:%s error file=%s line=%d", what, text,
                            file ? file : "", line);
                // A queue entry without a source file replaces the code chosen above.
                if (file == nullptr || *file == '\0') {
                    m_nErrno = V4_E_SSL_PEER_INIT_FAILED;
                }
            }
        }
        TvnWriteLog(40000, "%s failed! err:%d,nErrno:%d,m_nErrno:%d", what, cls, sockErr, m_nErrno);
        return -2;
    }
    }
    return 0;
}

int CTvnTlsClient::SSL_Connect()
{
    CSigPipeGuard noSigPipe;
    // The error class is worked out from the thread's error queue as well as the return value, so
    // an entry left by another connection would make this step look failed.
    ERR_clear_error();
    errno = 0;
    CSSLCTXMgr::CVerifyScope verdict(&m_verifyErr);
    int r = m_pSSL->Connect();
    return r == 1 ? 0 : ClassifyHandshake(r, "SSL_Connect");
}

// A single handshake step for callers that drive the handshake themselves: 0 done, -5 call again,
// other negative values failed. The reason stays unmapped in m_nErrno.
int CTvnTlsClient::SSL_DoHandShake()
{
    CSigPipeGuard noSigPipe;
    if (m_pSSL == nullptr) {
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    CSSLCTXMgr::CVerifyScope verdict(&m_verifyErr);
    int r = m_pSSL->DoHandshake();
    int c = r == 1 ? 0 : ClassifyHandshake(r, "SSL_DoHandShake");
    return c == 1 ? -5 : c;
}

int CTvnTlsClient::DoHandShake()
{
    int r = SSL_DoHandShake();
    if (r == 0) {
        OnHandshakeDone();
    }
    return r;
}

void CTvnTlsClient::OnHandshakeDone()
{
    m_IsAuth = 1;
    m_bReuseFlag = false;
    // Get1Session hands over a reference, which becomes the saved one. It is taken before the old
    // one is released: if both are the same session, a count of 1 goes to 2 and back to 1 and
    // never reaches 0.
    qgtls::CTlsSession* s = m_pSSL->Get1Session();
    if (s != nullptr && !CSSLSessionMg::Instance()->IsCached(m_szIp, s)) {
        CSSLSessionMg::Instance()->SetSession(m_szIp, s);
    }
    ReleaseSavedSession();
    m_pSaveSSLSession = s;
}

int CTvnTlsClient::SendDomainRequest()
{
    // Created on first use and kept between calls, so a request that returned -5 is continued by
    // the same object, and RecvDomainResponse uses it as well.
    if (m_pDomainTreat == nullptr) {
        m_pDomainTreat = new CDomainTreat(this, (unsigned char)m_nDomainType);
    }
    int r = m_pDomainTreat->SendDomainRequest();
    if (r != 0 && r != -5) {
        TvnWriteLog(40000, "Connect Server %s, SendDomainResponse failed, Ret:%d", m_szIp, r);
    }
    return r;
}

int CTvnTlsClient::RecvDomainResponse()
{
    if (m_pDomainTreat == nullptr) {
        m_pDomainTreat = new CDomainTreat(this, (unsigned char)m_nDomainType);
    }
    int r = m_pDomainTreat->RecvDomainResponse();
    // -5 only means that the answer is not there yet, so it is returned without being logged as an
    // error.
    if (r != 0 && r != -5) {
        TvnWriteLog(40000, "Connect Server %s, RecvDomainResponse failed, Ret:%d", m_szIp, r);
    }
    return r;
}

// Returns the byte count on success. Otherwise GetErrno tells a wait (-5) from a failure, since
// the return value of a blocked read is the library's own and says little.
int CTvnTlsClient::ReadData(char* pData, int nLength)
{
    CSigPipeGuard noSigPipe;
    m_nErrno = 0;
    if (!m_IsAuth || m_pSSL == nullptr) {
        m_nErrno = V4_E_INNER_DATA_ERROR;
        return -1;
    }
    if (!ArmWait()) {
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    int sockErr = 0;
    int cls = 0;
    int r = SslRead(pData, nLength, &sockErr, &cls);
    if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE) {
        m_nErrno = -5;
        return r;
    }
    if (cls == SSL_ERROR_NONE) {
        return r;
    }
    unsigned long e = ERR_peek_error();
    // Comes before the queue check below, because a reset or an end of file may itself sit in the
    // queue and would then be reported as V4_E_INNER_DATA_ERROR.
    if (int ended = EndedByPeer(cls, sockErr, e)) {
        // Never taken for a wait: the exchange ends now, and says why.
        TvnWriteLog(40000, "TlsClient read data failed: connection %s by the gateway (socket %d)",
                    ended == V4_E_SSL_PEER_RESET ? "reset" : "closed", GetFd());
        m_nErrno = ended;
        // -3 as before for a closed peer: the embedded interface's callers
        // take it for that.
        return -3;
    }
    if (e != 0) {
        char text[256] = {0};
        ERR_error_string_n(e, text, sizeof(text));
        TvnWriteLog(40000, "TlsClient read data failed, errorno = %s!!! nError:%d\n", text, cls);
        m_nErrno = V4_E_INNER_DATA_ERROR;
        return -1;
    }
    if (cls == SSL_ERROR_SYSCALL && IsBlocked(sockErr)) {
        m_nErrno = -5;
        return -2;
    }
    TvnWriteLog(sockErr == 0 ? 10000 : 40000, "TlsClient read data failed, SSL Error = %d, socket:%d,SockError=%d!!!",
                cls, GetFd(), sockErr);
    m_nErrno = V4_E_INNER_DATA_ERROR;
    return -3;
}

// Returns what one write accepted, -1 for a closed channel or library error, -2 when blocked too
// long and -3 for a socket error.
int CTvnTlsClient::WriteData(const char* pData, int nLength)
{
    CSigPipeGuard noSigPipe;
    if (!m_IsAuth || m_pSSL == nullptr) {
        return -1;
    }
    if (nLength == 0) {
        return 0;
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int sockErr = 0;
        int cls = 0;
        int r = SslWrite(pData, nLength, &sockErr, &cls);
        if (cls == SSL_ERROR_NONE || cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE) {
            if (r > 0) {
                nReWriteCnt = 0;
                return r;
            }
            // SslWrite reports this when Close cleared m_IsAuth while the writer waited for the
            // lock. Returning ends the loop instead of retrying on a closed connection.
            if (cls == SSL_ERROR_NONE) {
                return -1;
            }
            sockErr = EAGAIN;
        } else if (ERR_peek_error() != 0) {
            char text[256] = {0};
            ERR_error_string_n(ERR_peek_error(), text, sizeof(text));
            TvnWriteLog(40000, "Write Filed, socket=%d, nError=%s", GetFd(), text);
            return -1;
        } else if (!IsBlocked(sockErr)) {
            TvnWriteLog(40000, "Write Socket Error, socket=%d, nError=%d, socket error=%d", GetFd(), cls, sockErr);
            return -3;
        }
        // Blocked: a few short waits, counted across channels.
        if (nReWriteCnt > 5) {
            // Starting from 0 and with no other channel writing, six waits of 10 ms are made and
            // the seventh blocked try gives up. A successful WriteData on any channel sets the
            // count back to 0.
            nReWriteCnt = 0;
            TvnWriteLog(40000, "ssl write blocked, retry over max cnt");
            return -2;
        }
        int cnt = ++nReWriteCnt;
        usleep(10000);
        TvnWriteLog(10000, "ssl write blocked, retry cnt:%d", cnt);
    }
}

// Makes one attempt and never sleeps. 0 means blocked, which is why an empty buffer gives -1 here
// and not 0. After a 0 the same data should be offered again, as OpenSSL expects a blocked write
// to be repeated.
int CTvnTlsClient::TryWriteData(const char* pData, int nLength)
{
    CSigPipeGuard noSigPipe;
    if (!m_IsAuth || m_pSSL == nullptr || nLength <= 0) {
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    int sockErr = 0;
    int cls = 0;
    int r = SslWrite(pData, nLength, &sockErr, &cls);
    if (cls == SSL_ERROR_NONE && r > 0) {
        return r;
    }
    if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE ||
        (cls == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && IsBlocked(sockErr))) {
        return 0;
    }
    TvnWriteLog(40000, "Write Socket Error, socket=%d, nError=%d, socket error=%d", GetFd(), cls, sockErr);
    return -1;
}

// Returns 1 only when all nLength bytes have arrived. On 0 the buffer may already hold the first
// part, and those bytes are gone from the stream.
int CTvnTlsClient::ReadNData(char* pData, int nLength)
{
    CSigPipeGuard noSigPipe;
    if (!m_IsAuth || m_pSSL == nullptr) {
        return 0;
    }
    if (nLength <= 0) {
        return 1;
    }
    int got = 0;
    int blockedWaits = 0;
    while (got < nLength) {
        if (!ArmWait()) {
            TvnWriteLog(40000, "ReadNData: no data within the exchange's limit, %d of %d bytes", got, nLength);
            return 0;
        }
        ERR_clear_error();
        errno = 0;
        int sockErr = 0;
        int cls = 0;
        int r = SslRead(pData + got, nLength - got, &sockErr, &cls);
        if (cls == SSL_ERROR_NONE && r > 0) {
            got += r;
            // Only silence in a row counts, so a slow peer that keeps sending is not given up.
            blockedWaits = 0;
            continue;
        }
        // Within an exchange its deadline ends the waits (checked above).
        const bool blocked = cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE ||
                             (cls == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && IsBlocked(sockErr));
        // Inside an exchange blocked waits are not counted, because ArmWait at the top of the loop
        // ends them.
        if (blocked && ExchangeLeftMs() >= 0) {
            continue;
        }
        if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE) {
            // Each blocked wait ends with the socket's receive time-out; a peer
            // silent for several of them in a row is given up.
            if (IsBlocked(sockErr) && ++blockedWaits > kMaxBlockedExactReads) {
                // Reached on the seventh blocked wait in a row, about 35 s at 5 s each. -5 marks
                // it as silence, unlike the V4_E_RECV_DATA_FAILED of a broken read.
                m_nErrno = -5;
                return 0;
            }
            continue;
        }
        if (cls == SSL_ERROR_ZERO_RETURN) {
            TvnWriteLog(40000, "%s ssl read error ,nError= SSL_ERROR_ZERO_RETURN, nLen=%d", "ReadNData", got);
        } else {
            unsigned long e = ERR_peek_error();
            TvnWriteLog(10000, "%s : ERR_peek_error=%lu, scoket=%d, errornum=%d, nError=%d", "ReadNData", e, GetFd(),
                        sockErr, cls);
            if (e == 0 && IsBlocked(sockErr)) {
                m_nErrno = -5;
                return 0;
            }
            TvnWriteLog(40000, "%s read data failed, nError=%d,socket=%d, socket err=%d nLength=%d nLen=%d",
                        "ReadNData", cls, GetFd(), sockErr, nLength, got);
        }
        m_nErrno = V4_E_RECV_DATA_FAILED;
        return 0;
    }
    return 1;
}

int CTvnTlsClient::WriteNData(const char* pData, int nLength)
{
    CSigPipeGuard noSigPipe;
    if (!m_IsAuth || m_pSSL == nullptr || pData == nullptr || nLength == 0) {
        return 0;
    }
    if (nLength < 0) {
        return 1;
    }
    int sent = 0;
    int blocked = 0;
    while (sent < nLength) {
        if (!ArmWait()) {
            TvnWriteLog(40000, "WriteNData: not sent within the exchange's limit, %d of %d bytes", sent, nLength);
            return 0;
        }
        ERR_clear_error();
        errno = 0;
        int sockErr = 0;
        int cls = 0;
        int r = SslWrite(pData + sent, nLength - sent, &sockErr, &cls);
        if (cls == SSL_ERROR_NONE && r > 0) {
            sent += r;
            continue;
        }
        if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE) {
            continue;
        }
        if (ERR_peek_error() != 0) {
            char text[256] = {0};
            ERR_error_string_n(ERR_peek_error(), text, sizeof(text));
            TvnWriteLog(40000, "WriteNData::read data failed, nError = %s!!!", text);
            return 0;
        }
        // The count covers the whole call and is not reset by progress: 1500 waits of 20 ms make
        // about 30 s. A write refused because of Close carries a socket error of 0, which is not
        // blocked, so it ends here at once.
        if (!IsBlocked(sockErr) || ++blocked > kMaxBlockedExactWrites) {
            TvnWriteLog(40000, "WriteNData::read data failed, nError = %d!!!", sockErr);
            return 0;
        }
        usleep(20000);
        TvnWriteLog(10000, "CTvnTlsClient::WriteNData : write data failed, err = %d", sockErr);
    }
    return 1;
}

int CTvnTlsClient::ReadErrInfo(char* pData, int nLength)
{
    if (pData == nullptr || nLength <= 0) {
        TvnWriteLog(40000, "CTvnTlsClient::ReadErrInfo invalid para");
        return -1;
    }
    // The extra zero byte terminates the text whatever the gateway sent; anything after an earlier
    // zero byte is dropped.
    std::vector<char> raw(nLength + 1, 0);
    if (ReadNData(raw.data(), nLength) != 1) {
        TvnWriteLog(40000, "CTvnTlsClient::ReadErrInfo ReadNData failed");
        return -2;
    }
    std::string text = util::v4_isutf8(raw.data(), nLength) ? std::string(raw.data()) : util::v4_strtoutf8(raw.data());
    // Cut at a character boundary so the caller's buffer holds whole characters.
    size_t n = text.size() < (size_t)nLength ? text.size() : (size_t)nLength;
    // Conversion can lengthen the text. If 4 raw bytes become "ab" plus a three-byte character and
    // nLength is 4, n steps from 4 to 2 and only "ab" is copied.
    while (n > 0 && n < text.size() && ((unsigned char)text[n] & 0xC0) == 0x80) {
        n--;
    }
    // No terminator is added and the length is not returned, so a caller that wants a string must
    // clear its buffer first and keep one byte beyond nLength.
    memcpy(pData, text.data(), n);
    return 0;
}

// The result is errno for a system failure and an SSL_ERROR_ class otherwise; the two ranges
// overlap, so the number alone does not tell which it is.
int CTvnTlsClient::GetSSLErrno(int nRet)
{
    if (m_pSSL == nullptr || !m_IsAuth) {
        return -1;
    }
    int cls = m_pSSL->GetError(nRet);
    if (cls == SSL_ERROR_SYSCALL) {
        TvnWriteLog(40000, "get ssl errno nError = SSL_ERROR_SYSCALL!!!");
        return errno;
    }
    return cls;
}

int CTvnTlsClient::GetFd() { return m_pClientConnector ? m_pClientConnector->GetFd() : -1; }

bool CTvnTlsClient::ArmWait()
{
    if (ExchangeTimedOut()) {
        m_nErrno = V4_E_SSL_CONNECTION_TIMEOUT;
        return false;
    }
    const int ms = ExchangeSliceMs(kRecvTimeoutMs);
    int fd = GetFd();
    // The time-out is set only when it changes, which saves a system call on most waits. The
    // recorded value is atomic because reading and writing threads both come through here.
    if (fd >= 0 && ms != m_recvTimeoutMs) {
        v4_fd_set_recvtimeout(fd, ms);
        m_recvTimeoutMs = ms;
    }
    return true;
}
int CTvnTlsClient::SetBlock(int) { return m_pClientConnector ? 0 : -1; }
int CTvnTlsClient::IsTimeout() { return m_pClientConnector ? m_pClientConnector->IsTimeout() : 1; }
// Counts bytes already decrypted inside the library. The socket no longer signals these, so a loop
// that waits only on the descriptor would miss them.
int CTvnTlsClient::Pending()
{
    if (!m_IsAuth || m_pSSL == nullptr) return 0;
    std::lock_guard<CSpinThenSleepMutex> g(m_sslIoLock);
    return m_pSSL->Pending();
}
int CTvnTlsClient::RecordWaiting()
{
    if (!m_IsAuth || m_pSSL == nullptr) return 0;
    std::lock_guard<CSpinThenSleepMutex> g(m_sslIoLock);
    return m_pSSL->RecordWaiting();
}

// One call of the connection and its error class under the connection's
// lock: the SSL tunnel reads on an event loop while the tunnel's send
// thread writes, and a TLS connection takes one call at a time.
int CTvnTlsClient::SslRead(void* pData, int nLength, int* sockErr, int* cls)
{
    std::lock_guard<CSpinThenSleepMutex> g(m_sslIoLock);
    // Cleared right before the call, so a 0 afterwards really means that no system error occurred.
    // EndedByPeer relies on this to recognise an end of file.
    errno = 0;
    int r = m_pSSL->Read(pData, nLength);
    *sockErr = errno;
    *cls = m_pSSL->GetError(r);
    return r;
}

int CTvnTlsClient::SslWrite(const void* pData, int nLength, int* sockErr, int* cls)
{
    std::lock_guard<CSpinThenSleepMutex> g(m_sslIoLock);
    if (!m_IsAuth) {
        // closed while this writer waited for the lock: its socket is gone
        *sockErr = 0;
        *cls = SSL_ERROR_NONE;
        return 0;
    }
    errno = 0;
    int r = m_pSSL->Write(pData, nLength);
    *sockErr = errno;
    *cls = m_pSSL->GetError(r);
    return r;
}
// Without a server the default 2 selects one of the national TLCP types.
int CTvnTlsClient::GetAuthType() { return m_authServer ? m_authServer->GetAuthType() : 2; }

// Ends the traffic but frees neither the connection nor the connector; Clean does that later. A
// writer still waiting for the lock therefore finds valid objects. The saved session is released,
// so a later Init that asks for reuse falls back to the shared cache.
void CTvnTlsClient::Close()
{
    CSigPipeGuard noSigPipe;
    ReleaseSavedSession();
    // Cleared before the lock is taken, so a writer that gets the lock next sees it in SslWrite
    // and leaves the connection alone.
    m_IsAuth = 0;
    // The tunnel's send thread may be inside a write: the connection and its
    // socket end after it, one call at a time.
    std::lock_guard<CSpinThenSleepMutex> g(m_sslIoLock);
    if (m_pSSL != nullptr) {
        m_pSSL->SetShutdown(SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        m_pSSL->Shutdown();
    }
    if (m_pClientConnector != nullptr) {
        // Done under the lock, so the descriptor cannot be closed, and its number reused, in the
        // middle of a write.
        m_pClientConnector->Close();
    }
}
