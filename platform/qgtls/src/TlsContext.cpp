/*
 * Keeps a client's TLS settings behind one class with two backends: an SSL_CTX reached through a
 * table of SSL calls, or TLCP suites, certificates, keys and a trust store held in the object
 * itself. The method is fixed at construction, and the setters branch on it to either forward the
 * call or update members. Contexts and sessions are reference counted and delete themselves on the
 * last Release. The remaining functions translate packed errors into the layer's own reasons and
 * offer SSL_CTX-style entry points for the signing and encryption pairs.
 */
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "SslLibrary.h"
#include "TlcpCrypto.h"
#include "qgtls/QgTls.h"

namespace qgtls {

namespace {

struct SuiteName {
    const char* name;
    uint16_t suites[2];
    // Number of slots in use; the 0 in a single-suite row is filler and is not read.
    size_t count;
};

// The short names pick both record protections of a key exchange, GCM first.
const SuiteName kSuiteNames[] = {
    {"ECC-SM4-SM3", {TLCP_ECC_SM4_GCM_SM3, TLCP_ECC_SM4_CBC_SM3}, 2},
    {"ECDHE-SM4-SM3", {TLCP_ECDHE_SM4_GCM_SM3, TLCP_ECDHE_SM4_CBC_SM3}, 2},
    {"ECC-SM4-CBC-SM3", {TLCP_ECC_SM4_CBC_SM3, 0}, 1},
    {"ECC-SM4-GCM-SM3", {TLCP_ECC_SM4_GCM_SM3, 0}, 1},
    {"ECDHE-SM4-CBC-SM3", {TLCP_ECDHE_SM4_CBC_SM3, 0}, 1},
    {"ECDHE-SM4-GCM-SM3", {TLCP_ECDHE_SM4_GCM_SM3, 0}, 1},
};

} // namespace

// A constructor cannot return failure, so the member that the chosen method depends on is tested
// afterwards: m_ssl for the standard method, m_store for TLCP. If it is null, the half-built
// object is released and the caller gets null.
CTlsContext* CTlsContext::New(ETlsMethod method) {
    // Refused here because the constructor treats everything but the standard method as TLCP.
    if (method != TLS_METHOD_STANDARD && method != TLS_METHOD_TLCP) {
        ERR_raise(ERR_LIB_SSL, SSL_R_NULL_SSL_METHOD_PASSED);
        return nullptr;
    }
    CTlsContext* ctx = new CTlsContext(method);
    if (method == TLS_METHOD_STANDARD ? !ctx->m_ssl : !ctx->m_store) {
        ctx->Release();
        return nullptr;
    }
    return ctx;
}

CTlsContext::CTlsContext(ETlsMethod method) : m_method(method) {
    if (method == TLS_METHOD_STANDARD) {
        const SSslCalls* ssl = SslCalls();
        m_ssl = ssl ? ssl->SSL_CTX_new(ssl->TLS_client_method()) : nullptr;
        // Never below TLS 1.2, whatever the caller asks later.
        if (m_ssl && !ssl->SSL_CTX_ctrl(m_ssl, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr)) {
            // A context whose version floor could not be set is dropped, which New then reports as
            // a failure.
            ssl->SSL_CTX_free(m_ssl);
            m_ssl = nullptr;
        }
        if (m_ssl)
            ssl->SSL_CTX_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
    } else {
        m_store = X509_STORE_new();
        // Gives four suites in this order: ECC GCM, ECC CBC, ECDHE GCM, ECDHE CBC.
        SetCipherList("ECC-SM4-SM3:ECDHE-SM4-SM3");
    }
}

CTlsContext::~CTlsContext() {
    // The SSL calls are looked up only if there is a context to free, so a TLCP object never needs
    // them here. The libcrypto free functions below accept null, which covers slots that were
    // never filled.
    if (m_ssl)
        Ssl().SSL_CTX_free(m_ssl);
    X509_STORE_free(m_store);
    X509_VERIFY_PARAM_free(m_param);
    sk_X509_pop_free(m_extraChain, X509_free);
    for (int i = 0; i < 3; ++i) {
        X509_free(m_cert[i]);
        EVP_PKEY_free(m_key[i]);
    }
}

void CTlsContext::Ref() { m_refs.fetch_add(1); }

void CTlsContext::Release() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (m_refs.fetch_sub(1) == 1)
        delete this;
}

// For TLCP, names separated by a colon, comma or space become suite numbers in the caller's order.
// The result is built in locals and stored only at the end, so a list with one bad name leaves the
// earlier selection in force.
int CTlsContext::SetCipherList(const char* list) {
    if (!list) {
        ERR_raise(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (m_method == TLS_METHOD_STANDARD)
        return Ssl().SSL_CTX_set_cipher_list(m_ssl, list);
    // Four slots are enough: the table holds four distinct suites and the check for repeats stores
    // each once. "ECC-SM4-CBC-SM3:ECC-SM4-SM3" gives CBC, then GCM, because the second CBC is
    // skipped.
    uint16_t suites[4];
    size_t count = 0;
    std::string text(list);
    size_t start = 0;
    // With a trailing separator, start equals the size once: "A:" takes one more pass with an
    // empty name, which is skipped, and start then becomes 3 and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find_first_of(":, ", start);
        if (end == std::string::npos)
            end = text.size();
        std::string name = text.substr(start, end - start);
        start = end + 1;
        if (name.empty())
            continue;
        // Tested before the table lookup so that the error says why the name is refused instead of
        // calling it unknown.
        if (name.find("SM1") != std::string::npos) {
            ERR_raise_data(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, "%s: SM1 has no public cipher", name.c_str());
            return 0;
        }
        const SuiteName* found = nullptr;
        for (const SuiteName& s : kSuiteNames)
            if (name == s.name)
                found = &s;
        if (!found) {
            ERR_raise_data(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, "unknown national cipher %s", name.c_str());
            return 0;
        }
        for (size_t i = 0; i < found->count; ++i) {
            bool seen = false;
            for (size_t j = 0; j < count; ++j)
                seen |= suites[j] == found->suites[i];
            if (!seen)
                suites[count++] = found->suites[i];
        }
    }
    // Reached with an empty list or one made of separators alone.
    if (count == 0) {
        ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
        return 0;
    }
    std::memcpy(m_suites, suites, sizeof(suites));
    m_suiteCount = count;
    return 1;
}

const uint16_t* CTlsContext::Suites(size_t* count) const {
    *count = m_suiteCount;
    return m_suites;
}

// The standard method takes only the single role. TLCP files a single certificate under the
// signing role, so the encryption slot stays as it was.
int CTlsContext::UseCertificate(ETlsRole role, X509* cert) {
    // The role becomes an array index below, so values outside the enum's range must stop here.
    if (!cert || role < TLS_ROLE_SINGLE || role > TLS_ROLE_ENC) {
        ERR_raise(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (m_method == TLS_METHOD_STANDARD)
        return role == TLS_ROLE_SINGLE ? Ssl().SSL_CTX_use_certificate(m_ssl, cert) : 0;
    if (role == TLS_ROLE_SINGLE)
        role = TLS_ROLE_SIGN;
    // The new reference is taken before the old one is dropped; otherwise setting the same
    // certificate again could free it in between. The caller keeps its own reference.
    X509_up_ref(cert);
    X509_free(m_cert[role]);
    m_cert[role] = cert;
    return 1;
}

int CTlsContext::UsePrivateKey(ETlsRole role, EVP_PKEY* key) {
    if (!key || role < TLS_ROLE_SINGLE || role > TLS_ROLE_ENC) {
        ERR_raise(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (m_method == TLS_METHOD_STANDARD)
        return role == TLS_ROLE_SINGLE && Ssl().SSL_CTX_use_PrivateKey(m_ssl, key) == 1 && SuitDeviceKey(key) ? 1 : 0;
    if (role == TLS_ROLE_SINGLE)
        role = TLS_ROLE_SIGN;
    EVP_PKEY_up_ref(key);
    EVP_PKEY_free(m_key[role]);
    m_key[role] = key;
    // A key whose public point cannot be read leaves zeros, so the point of the key it replaces
    // does not linger beside it.
    if (!Sm2PublicPoint(key, m_keyPoint[role]))
        std::memset(m_keyPoint[role], 0, sizeof(m_keyPoint[role]));
    return 1;
}

int CTlsContext::AddExtraChainCert(X509* cert) {
    if (!cert) {
        ERR_raise(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // This reference is meant for the chain. If the certificate is not added, it is given back
    // below, so the caller's own reference is untouched either way.
    X509_up_ref(cert);
    bool added = false;
    if (m_method == TLS_METHOD_STANDARD) {
        // owns the reference on success
        added = Ssl().SSL_CTX_ctrl(m_ssl, SSL_CTRL_EXTRA_CHAIN_CERT, 0, cert) == 1;
    } else {
        if (!m_extraChain)
            m_extraChain = sk_X509_new_null();
        added = m_extraChain && sk_X509_push(m_extraChain, cert) > 0;
    }
    if (!added)
        X509_free(cert);
    return added ? 1 : 0;
}

// A device RSA key signs what it is given with PKCS#1 v1.5 padding and
// nothing else, so PSS (preferred in TLS 1.2, the only choice in 1.3) is
// off the table: the client signature keeps to PKCS#1 v1.5 and the
// connection to TLS 1.2.
bool CTlsContext::SuitDeviceKey(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return true;
    // Engines set their RSA method on the key (and the key method apart from
    // the key's own engine): a method other than OpenSSL's signs elsewhere.
    const RSA* rsa = EVP_PKEY_get0_RSA(key);
    // A key counts as software when no engine is found on it or on its RSA object and its RSA
    // method is OpenSSL's own; such a key needs no limits.
    if (!KeyEngine(key) && !(rsa && (RSA_get0_engine(rsa) || RSA_get_method(rsa) != RSA_PKCS1_OpenSSL())))
        return true;
    const char* sigalgs = "RSA+SHA256:RSA+SHA384:RSA+SHA512";
    return Ssl().SSL_CTX_ctrl(m_ssl, SSL_CTRL_SET_CLIENT_SIGALGS_LIST, 0, const_cast<char*>(sigalgs)) == 1 &&
           Ssl().SSL_CTX_ctrl(m_ssl, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1;
}

// TLCP needs both pairs complete. A context given only a single-role certificate and key has the
// signing pair alone and fails here on the encryption role.
int CTlsContext::CheckPrivateKey() const {
    if (m_method == TLS_METHOD_STANDARD)
        return Ssl().SSL_CTX_check_private_key(m_ssl);
    for (int role = TLS_ROLE_SIGN; role <= TLS_ROLE_ENC; ++role) {
        if (!m_cert[role] || !m_key[role]) {
            ERR_raise(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED);
            return 0;
        }
        // A device key may hold no public half in software; its certificate decides.
        if (!KeyEngine(m_key[role]) && X509_check_private_key(m_cert[role], m_key[role]) != 1)
            return 0;
    }
    return 1;
}

X509_STORE* CTlsContext::GetCertStore() { return m_method == TLS_METHOD_STANDARD ? Ssl().SSL_CTX_get_cert_store(m_ssl) : m_store; }

int CTlsContext::Set1Param(X509_VERIFY_PARAM* param) {
    if (m_method == TLS_METHOD_STANDARD)
        return Ssl().SSL_CTX_set1_param(m_ssl, param);
    // Created on first use, so m_param stays null until a caller sets parameters.
    if (!m_param)
        m_param = X509_VERIFY_PARAM_new();
    return m_param && X509_VERIFY_PARAM_set1(m_param, param) ? 1 : 0;
}

// Both values are kept in the object whatever the method, and an SSL_CTX, if there is one, gets
// them too.
void CTlsContext::SetVerify(int mode, TlsVerifyCallback callback) {
    m_verifyMode = mode;
    m_verifyCallback = callback;
    if (m_ssl)
        Ssl().SSL_CTX_set_verify(m_ssl, mode, callback);
}

CTlsSession::CTlsSession(ETlsMethod method) : m_method(method) {}

CTlsSession::~CTlsSession() {
    if (m_ssl)
        Ssl().SSL_SESSION_free(m_ssl);
    // A plain memset just before the memory is released could be optimized away; OPENSSL_cleanse
    // is not.
    OPENSSL_cleanse(m_masterSecret, sizeof(m_masterSecret));
}

void CTlsSession::Ref() { m_refs.fetch_add(1); }

void CTlsSession::Release() {
    if (m_refs.fetch_sub(1) == 1)
        delete this;
}

// The pointer leads into the SSL_SESSION or into this object, so it is valid only while the
// session is held.
const uint8_t* CTlsSession::Id(size_t* length) const {
    if (m_ssl) {
        unsigned int n = 0;
        const unsigned char* id = Ssl().SSL_SESSION_get_id(m_ssl, &n);
        *length = n;
        return id;
    }
    *length = m_idLength;
    return m_id;
}

// Reason numbers are assigned per library, so only those raised by the SSL library are translated;
// the same number from another library means something else and is returned as it is. Zero means
// no error.
int TlsReasonOf(unsigned long packedError) {
    if (packedError == 0)
        return 0;
    int reason = ERR_GET_REASON(packedError);
    if (ERR_GET_LIB(packedError) != ERR_LIB_SSL)
        return reason;
    switch (reason) {
    case SSL_R_BAD_SIGNATURE:
        return TLS_REASON_SIG_VERIFY_FAILED;
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHER_MATCH:
        return TLS_REASON_NO_CIPHER;
    case SSL_R_WRONG_CERTIFICATE_TYPE:
        return TLS_REASON_ALERT_BAD_CERTIFICATE;
    default:
        return reason;
    }
}

} // namespace qgtls

// Returns an enum value to hand to CTlsContext::New, not a method table as the OpenSSL functions
// of similar name do.
qgtls::ETlsMethod GM_SSL_client_method() { return qgtls::TLS_METHOD_TLCP; }

// A null context gives 0 here and in the three functions below, without an entry in the error
// queue.
int SSL_CTX_use_certificate_sig(qgtls::CTlsContext* ctx, X509* cert) {
    return ctx ? ctx->UseCertificate(qgtls::TLS_ROLE_SIGN, cert) : 0;
}

int SSL_CTX_use_certificate_enc(qgtls::CTlsContext* ctx, X509* cert) {
    return ctx ? ctx->UseCertificate(qgtls::TLS_ROLE_ENC, cert) : 0;
}

int SSL_CTX_use_PrivateKey_sig(qgtls::CTlsContext* ctx, EVP_PKEY* key) {
    return ctx ? ctx->UsePrivateKey(qgtls::TLS_ROLE_SIGN, key) : 0;
}

int SSL_CTX_use_PrivateKey_enc(qgtls::CTlsContext* ctx, EVP_PKEY* key) {
    return ctx ? ctx->UsePrivateKey(qgtls::TLS_ROLE_ENC, key) : 0;
}
