// The process-wide TLS contexts of the gateway channels: "1" for logins with
// the certificate on the USB key, "2" for every other login type. Both
// verify the gateway.
#ifndef CLIENTCONN_SSLCTXMGR_H
#define CLIENTCONN_SSLCTXMGR_H

#include <qg_lock.h>
#include <qgtls/QgTls.h>

#include <atomic>
#include <map>
#include <string>

typedef qgtls::CTlsContext SSL_CTX_T;

class CSSLCTXMgr {
public:
    static CSSLCTXMgr* Instance();

    // The context with a reference the caller releases, or null (see GetErrno).
    SSL_CTX_T* GetSSLCTX(int authType);
    // Forgets both contexts; connections made from them keep theirs alive.
    void ClearSSLCTX();
    int GetErrno() const { return m_nErrno; }
    void SetErrno(int e) { m_nErrno = e; }

    SSL_CTX_T* CertType_SSL_Init();
    SSL_CTX_T* UserPwdType_SSL_Init();
    static int ssl_verify_callback(int ok, X509_STORE_CTX* ctx);

private:
    CSSLCTXMgr() = default;
    ~CSSLCTXMgr();
    // The method and cipher list of the engine's algorithm type; null on failure.
    SSL_CTX_T* NewContext(int agrithType, const char* logPrefix);
    int Verify(int ok, X509_STORE_CTX* ctx);

    char m_szVerifyCert[20480] = {0};
    int m_nVerifyCertLen = 0;
    std::map<std::string, SSL_CTX_T*> m_SSLCTXMap;
    CMyMutex m_mutx;
    std::atomic<int> m_nErrno{0};
};

#endif
