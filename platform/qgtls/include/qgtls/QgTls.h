/* The TLS layer the gateway channel drives: one context and one connection
 * type with two backends, standard TLS (1.2 and up) over libssl and the
 * national TLCP protocol (wire version 0x0101) of our own.
 *
 * The calls mirror libssl's so that channel code reads the same: results
 * above 0 are success, GetError() gives the libssl error classes, failures
 * queue an entry in OpenSSL's error queue (library ERR_LIB_SSL, libssl's
 * reason numbers), which TlsReasonOf() turns into the reason numbering the
 * channel's error table uses. */
#ifndef QGTLS_QGTLS_H
#define QGTLS_QGTLS_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qg_export.h"

namespace qgtls {

enum ETlsMethod {
    TLS_METHOD_STANDARD = 1, /* TLS 1.2 or newer, libssl */
    TLS_METHOD_TLCP = 2      /* national TLCP 1.1, client only */
};

/* Which certificate or key of a double-certificate identity. */
enum ETlsRole {
    TLS_ROLE_SINGLE = 0, /* standard TLS: the one certificate */
    TLS_ROLE_SIGN = 1,
    TLS_ROLE_ENC = 2
};

/* TLCP cipher suites. */
enum ETlcpSuite : uint16_t {
    TLCP_ECDHE_SM4_CBC_SM3 = 0xE011,
    TLCP_ECC_SM4_CBC_SM3 = 0xE013,
    TLCP_ECDHE_SM4_GCM_SM3 = 0xE051,
    TLCP_ECC_SM4_GCM_SM3 = 0xE053
};

/* Reason numbers of the channel's error table, by meaning. */
enum ETlsReason {
    TLS_REASON_HANDSHAKE_FAILURE = 229,
    TLS_REASON_NO_CIPHER = 230,
    TLS_REASON_SIG_VERIFY_FAILED = 753,
    TLS_REASON_ALERT_BAD_CERTIFICATE = 1042,
    TLS_REASON_ALERT_CERT_REVOKED = 1044,
    TLS_REASON_ALERT_CERT_EXPIRED = 1045,
    TLS_REASON_ALERT_CERT_UNKNOWN = 1046,
    TLS_REASON_ALERT_UNKNOWN_CA = 1048
};

/* Maps a queued OpenSSL error (ours or libssl's) to the reason numbering of
 * the channel's table; numbers without a counterpart there pass unchanged. */
QG_EXPORT int TlsReasonOf(unsigned long packedError);

using TlsVerifyCallback = int (*)(int ok, X509_STORE_CTX* storeCtx);

class CTlsContext;
class CTlsConnection;

/* A resumable session. Reference counted: Get1 hands out a reference the
 * caller releases; Get0 borrows one. */
class QG_EXPORT CTlsSession {
public:
    void Ref();
    void Release();

    ETlsMethod Method() const { return m_method; }
    const uint8_t* Id(size_t* length) const;

private:
    friend class CTlsConnection;
    friend class CTlcpClient;
    friend class CStdBackend;
    explicit CTlsSession(ETlsMethod method);
    ~CTlsSession();

    std::atomic<int> m_refs{1};
    ETlsMethod m_method;
    SSL_SESSION* m_ssl = nullptr; /* standard backend */
    uint8_t m_id[32] = {};
    size_t m_idLength = 0;
    uint16_t m_suite = 0;
    uint8_t m_masterSecret[48] = {};
};

/* A client context. Reference counted like SSL_CTX: connections keep it. */
class QG_EXPORT CTlsContext {
public:
    static CTlsContext* New(ETlsMethod method);
    void Ref();
    void Release();

    ETlsMethod Method() const { return m_method; }

    /* TLCP: "ECC-SM4-SM3", "ECDHE-SM4-SM3", "ECC-SM4-GCM-SM3",
     * "ECDHE-SM4-GCM-SM3", "ECC-SM4-CBC-SM3", "ECDHE-SM4-CBC-SM3", joined by
     * ':'. The SM1 suites fail (no public cipher). Standard: libssl's list. */
    int SetCipherList(const char* list);
    int UseCertificate(ETlsRole role, X509* cert);
    /* Software or engine key. Standard: a device (engine) RSA key limits
     * the context to TLS 1.2 and PKCS#1 v1.5 client signatures. */
    int UsePrivateKey(ETlsRole role, EVP_PKEY* key);
    int CheckPrivateKey() const;
    /* A CA certificate sent after our own certificates, in the order added,
     * so that a gateway trusting only the root can build our chain (a
     * reference is taken, unlike libssl's SSL_CTX_add_extra_chain_cert). */
    int AddExtraChainCert(X509* cert);
    X509_STORE* GetCertStore();
    int Set1Param(X509_VERIFY_PARAM* param);
    /* SSL_VERIFY_PEER (the default) or SSL_VERIFY_NONE. */
    void SetVerify(int mode, TlsVerifyCallback callback);

    /* TLCP suites offered, in order of preference. */
    const uint16_t* Suites(size_t* count) const;

private:
    friend class CTlsConnection;
    friend class CTlcpClient;
    friend class CStdBackend;
    explicit CTlsContext(ETlsMethod method);
    ~CTlsContext();
    /* Limits the standard backend to what a device RSA key can sign. */
    bool SuitDeviceKey(EVP_PKEY* key);

    std::atomic<int> m_refs{1};
    ETlsMethod m_method;
    SSL_CTX* m_ssl = nullptr; /* standard backend */
    X509_STORE* m_store = nullptr;
    X509_VERIFY_PARAM* m_param = nullptr;
    int m_verifyMode = SSL_VERIFY_PEER;
    TlsVerifyCallback m_verifyCallback = nullptr;
    X509* m_cert[3] = {};
    EVP_PKEY* m_key[3] = {};
    STACK_OF(X509)* m_extraChain = nullptr; /* TLCP */
    /* Each key's SM2 point, read once (empty when not an SM2 key). */
    uint8_t m_keyPoint[3][65] = {};
    uint16_t m_suites[4] = {};
    size_t m_suiteCount = 0;
};

class CTlsBackend;

/* One client connection on a socket the caller owns. */
class QG_EXPORT CTlsConnection {
public:
    static CTlsConnection* New(CTlsContext* ctx);
    ~CTlsConnection();

    int SetFd(int fd);
    int GetFd() const;
    /* Offers the session for resumption (a reference is taken). */
    int SetSession(CTlsSession* session);
    CTlsSession* Get0Session();
    CTlsSession* Get1Session();
    int SessionReused() const;

    int Connect();
    int DoHandshake();
    int Read(void* buffer, int length);
    int Write(const void* buffer, int length);
    int Pending() const;
    /* 1 when the next record has wholly arrived beyond the plaintext Pending
     * counts (reading it takes no wait), 0 when it has not or cannot be told. */
    int RecordWaiting() const;
    /* libssl's classes: SSL_ERROR_NONE, _SSL, _WANT_READ, _WANT_WRITE,
     * _WANT_X509_LOOKUP, _SYSCALL, _ZERO_RETURN. */
    int GetError(int result) const;
    int Shutdown();
    void SetShutdown(int mode);

    long GetVerifyResult() const;
    X509* Get1PeerCertificate() const;
    uint16_t NegotiatedSuite() const;
    const char* Version() const;

private:
    explicit CTlsConnection(CTlsContext* ctx);
    CTlsContext* m_ctx;
    CTlsBackend* m_backend = nullptr;
};

} // namespace qgtls

/* The names the context manager uses, mapped onto the layer. */
QG_EXPORT qgtls::ETlsMethod GM_SSL_client_method();
QG_EXPORT int SSL_CTX_use_certificate_sig(qgtls::CTlsContext* ctx, X509* cert);
QG_EXPORT int SSL_CTX_use_certificate_enc(qgtls::CTlsContext* ctx, X509* cert);
QG_EXPORT int SSL_CTX_use_PrivateKey_sig(qgtls::CTlsContext* ctx, EVP_PKEY* key);
QG_EXPORT int SSL_CTX_use_PrivateKey_enc(qgtls::CTlsContext* ctx, EVP_PKEY* key);

/* Record the engine's key-exchange derive reads and writes when the local
 * encryption key lives on a device: hung on the EVP_PKEY_CTX application data
 * before EVP_PKEY_derive, which yields the 48-byte pre-master secret and
 * writes this side's temporary public key into local_tmp_key. */
extern "C" {
typedef struct ssl_gm_keyexchange_st {
    int type;
    EC_KEY* local_enc_key;
    EC_KEY* local_tmp_key;
    EC_KEY* peer_enc_key;
    BIGNUM* peer_tmp_x;
    BIGNUM* peer_tmp_y;
    EC_KEY* peer_tmp_key;
} SSL_GM_KEYEXCHANGE;
}

#endif
