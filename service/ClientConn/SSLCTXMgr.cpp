#include "SSLCTXMgr.h"

#include "AtomicFileWriter.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "CertFields.h"
#include "EngineManagement.h"
#include "EngineTcUtility.h"
#include "LockGuard.h"
#include "ServerCertPins.h"
#include "v4_error.h"

namespace {

const char* CipherListOf(int agrithType)
{
    switch (agrithType) {
    case 2: return "ECC-SM4-SM3";
    case 3: return "ECC-SM1-SM3";
    case 4: return "ECDHE-SM4-SM3";
    case 5: return "ECDHE-SM1-SM3";
    }
    return nullptr;
}

bool IsNational(int agrithType) { return agrithType >= 2 && agrithType <= 5; }

// The gateway's own certificate, as DER, pinned in either trusted list.
bool IsPinned(X509* leaf)
{
    unsigned char* der = nullptr;
    int n = i2d_X509(leaf, &der);
    bool pinned = IsPinnedServerCert(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    return pinned;
}

void SaveServerCert(X509* cert)
{
    std::string pem = X509PemText(cert);
    if (pem.empty()) {
        return;
    }
    char dir[1024];
    snprintf(dir, sizeof(dir), "%s", GetLogDirPath());
    std::string path = std::string(dir) + "server.cer";
    // A new file renamed over the name: a link placed there is replaced,
    // never written through.
    if (CAtomicFileWriter::WriteWhole(path.c_str(), pem.data(), pem.size(), 0644) != 0)
        TvnWriteLog(V4LOG_WARN, "the gateway certificate could not be kept in %s", path.c_str());
}

// The certificates between the signing certificate and its root, taken from
// the key's root chain, go out with it: a gateway that trusts only the root
// can then check it. 0, or -1 when one could not be added.
int SendIssuers(SSL_CTX_T* ctx, X509* leaf, STACK_OF(X509)* chain)
{
    X509* current = leaf;
    // Each step climbs one issuer; the chain's size bounds a loop of names.
    for (int depth = 0; depth < sk_X509_num(chain); ++depth) {
        X509* issuer = nullptr;
        for (int i = 0; i < sk_X509_num(chain) && issuer == nullptr; ++i) {
            X509* c = sk_X509_value(chain, i);
            if (c != current && X509_check_issued(c, current) == X509_V_OK) issuer = c;
        }
        if (issuer == nullptr || X509_check_issued(issuer, issuer) == X509_V_OK) return 0;
        if (ctx->AddExtraChainCert(issuer) != 1) return -1;
        current = issuer;
    }
    return 0;
}

// The signing key never leaves its device: the device's engine hands out a
// key that signs through it. OpenSSL 3 marks the engine API deprecated, and
// the devices have no other way in.
EVP_PKEY* LoadUserVerifyKey(ENGINE* device)
{
    if (device == nullptr) return nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return ENGINE_load_private_key(device, "user verify", nullptr, nullptr);
#pragma GCC diagnostic pop
}

// The verdict sink of the handshake this thread drives: the verify callback
// is called with no argument of ours, on the thread of the handshake.
thread_local int* t_verifySink = nullptr;

void SetVerdict(int e)
{
    if (t_verifySink != nullptr) *t_verifySink = e;
}

}  // namespace

CSSLCTXMgr::CVerifyScope::CVerifyScope(int* sink) : m_outer(t_verifySink) { t_verifySink = sink; }

CSSLCTXMgr::CVerifyScope::~CVerifyScope() { t_verifySink = m_outer; }

CSSLCTXMgr* CSSLCTXMgr::Instance()
{
    static CSSLCTXMgr* s_this = new CSSLCTXMgr();
    return s_this;
}

CSSLCTXMgr::~CSSLCTXMgr() { ClearSSLCTX(); }

SSL_CTX_T* CSSLCTXMgr::GetSSLCTX(int authType, int* err)
{
    std::string key = authType == 1 ? "1" : "2";
    int unused = 0;
    int* reason = err != nullptr ? err : &unused;
    *reason = 0;
    V4Lock_Guard lock(m_mutx);
    auto it = m_SSLCTXMap.find(key);
    SSL_CTX_T* ctx = it != m_SSLCTXMap.end() ? it->second : nullptr;
    if (ctx == nullptr) {
        ctx = key == "1" ? CertType_SSL_Init(reason) : UserPwdType_SSL_Init();
        if (ctx == nullptr) {
            return nullptr;
        }
        m_SSLCTXMap[key] = ctx;
    }
    // The caller's own reference: a clear meanwhile cannot free it under its connection.
    ctx->Ref();
    return ctx;
}

void CSSLCTXMgr::ClearSSLCTX()
{
    V4Lock_Guard lock(m_mutx);
    for (auto& e : m_SSLCTXMap) {
        e.second->Release();
    }
    m_SSLCTXMap.clear();
}

SSL_CTX_T* CSSLCTXMgr::NewContext(int agrithType, const char* logPrefix)
{
    bool national = IsNational(agrithType);
    SSL_CTX_T* ctx = SSL_CTX_T::New(national ? GM_SSL_client_method() : qgtls::TLS_METHOD_STANDARD);
    if (ctx == nullptr) {
        TvnWriteLog(40000, "%s SSL_CTX_new failed ,AgrithType :%d", logPrefix, agrithType);
        return nullptr;
    }
    if (national) {
        const char* list = CipherListOf(agrithType);
        TvnWriteLog(20000, "%s SSL Cipher:%s", logPrefix, list);
        if (ctx->SetCipherList(list) != 1) {
            char err[4096] = {0};
            ERR_error_string_n(ERR_peek_error(), err, sizeof(err));
            TvnWriteLog(40000, "SSLCTXMgr SSL_CTX_set_cipher_list failed ,error :%s", err);
            ctx->Release();
            return nullptr;
        }
    }
    X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
    if (param != nullptr) {
        ctx->Set1Param(param);
        X509_VERIFY_PARAM_free(param);
    }
    X509_STORE* store = ctx->GetCertStore();
    if (store == nullptr) {
        ctx->Release();
        return nullptr;
    }
    // The system's trust anchors, the key's root chain (certificate logins)
    // and the trusted-certificate list decide together.
    X509_STORE_set_default_paths(store);
    ctx->SetVerify(SSL_VERIFY_PEER, ssl_verify_callback);
    return ctx;
}

SSL_CTX_T* CSSLCTXMgr::CertType_SSL_Init(int* err)
{
    std::shared_ptr<_st_qg_engne_info> engine = CEngineManagement::Instance()->GetEngineInfo();
    if (!engine) {
        *err = V4_E_NO_ENGINE;
        TvnWriteLog(40000, "SSL Init failed, Ret = %d ##################################", V4_E_NO_ENGINE);
        return nullptr;
    }
    int type = engine->nAgrithType;
    TvnWriteLog(20000, "Cert Type SSL Init, AgrithType:%d", type);
    SSL_CTX_T* ctx = NewContext(type, "SSLCTXMgr");
    if (ctx == nullptr) {
        *err = V4_E_SSL_INIT_SSL_CTX_FAILED;
        TvnWriteLog(40000, "SSL Init failed, Ret = %d ##################################", -1);
        return nullptr;
    }
    CEngineTcUtility* eng = CEngineTcUtility::Instance();
    memset(m_szVerifyCert, 0, sizeof(m_szVerifyCert));
    m_nVerifyCertLen = sizeof(m_szVerifyCert);
    STACK_OF(X509)* roots = nullptr;
    if (eng->GetCert(2, m_szVerifyCert, &m_nVerifyCertLen) == 0) {
        TvnWriteLog(20000, "SSLCTXMgr Get root.cer Success");
        roots = CertToChain(m_szVerifyCert, m_nVerifyCertLen);
        for (int i = 0; i < sk_X509_num(roots); ++i) X509_STORE_add_cert(ctx->GetCertStore(), sk_X509_value(roots, i));
    }
    int step = 0;
    std::vector<char> buf(10240);
    int len = (int)buf.size();
    X509* sign = nullptr;
    X509* enc = nullptr;
    EVP_PKEY* key = nullptr;
    if (eng->GetCert(1, buf.data(), &len) != 0) {
        TvnWriteLog(40000, "SSL init get user sig cert failed!");
        *err = V4_E_KEY_GET_CERT_FAIL;
        step = -9;
    } else if ((sign = CertToX509(buf.data(), len)) == nullptr) {
        step = -10;
    } else if ((key = LoadUserVerifyKey(eng->GetEngine())) == nullptr) {
        step = -11;
    } else if (ctx->Method() == qgtls::TLS_METHOD_TLCP) {
        len = (int)buf.size();
        if (SSL_CTX_use_certificate_sig(ctx, sign) <= 0) {
            step = -13;
        } else if (eng->GetCert(0, buf.data(), &len) != 0) {
            TvnWriteLog(40000, "SSL init get enc cert failed!");
            *err = V4_E_KEY_GET_CERT_FAIL;
            step = -14;
        } else if ((enc = CertToX509(buf.data(), len)) == nullptr) {
            step = -15;
        } else if (SSL_CTX_use_certificate_enc(ctx, enc) <= 0) {
            step = -16;
        } else if (SSL_CTX_use_PrivateKey_sig(ctx, key) <= 0) {
            step = -17;
        } else if (SSL_CTX_use_PrivateKey_enc(ctx, key) <= 0) {
            step = -18;
        }
    } else if (ctx->UseCertificate(qgtls::TLS_ROLE_SINGLE, sign) <= 0) {
        step = -19;
    } else if (ctx->UsePrivateKey(qgtls::TLS_ROLE_SINGLE, key) <= 0) {
        step = -20;
    } else if (ctx->CheckPrivateKey() <= 0) {
        step = -21;
    }
    if (step == 0 && SendIssuers(ctx, sign, roots) != 0) {
        step = -22;
    }
    sk_X509_pop_free(roots, X509_free);
    X509_free(sign);
    X509_free(enc);
    EVP_PKEY_free(key);
    if (step != 0) {
        TvnWriteLog(40000, "SSL Init failed, Ret = %d ##################################", step);
        ctx->Release();
        return nullptr;
    }
    TvnWriteLog(10000, "cert ctx init  OK!");
    return ctx;
}

SSL_CTX_T* CSSLCTXMgr::UserPwdType_SSL_Init()
{
    std::shared_ptr<_st_qg_engne_info> engine = CEngineManagement::Instance()->GetEngineInfo();
    if (!engine) {
        return nullptr;
    }
    TvnWriteLog(10000, "UserPwd Type SSL Init, AgrithType:%d", engine->nAgrithType);
    return NewContext(engine->nAgrithType, "UserPwd Type SSL Init");
}

int CSSLCTXMgr::ssl_verify_callback(int ok, X509_STORE_CTX* ctx) { return Instance()->Verify(ok, ctx); }

int CSSLCTXMgr::Verify(int ok, X509_STORE_CTX* ctx)
{
    SetVerdict(0);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    if (cert != nullptr) {
        SaveServerCert(cert);
    }
    int err = X509_STORE_CTX_get_error(ctx);
    if (!ok) {
        // An untrusted chain passes only when the gateway's own certificate
        // is pinned; every other failure stands.
        bool untrusted = err == 18 || err == 19 || err == 20 || err == 21 || err == 27 || err == 2;
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
        X509* leaf = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : X509_STORE_CTX_get0_cert(ctx);
        if (untrusted && leaf != nullptr && IsPinned(leaf)) {
            return 1;
        }
        TvnWriteLog(40000, "verify error:num=%d:%s", err, X509_verify_cert_error_string(err));
        SetVerdict(err != 0 ? err : 19);
        return 0;
    }
    return 1;
}
