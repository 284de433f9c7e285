// The process-wide TLS contexts of the gateway channels: "1" for logins with
// the certificate on the USB key, "2" for every other login type. Both
// verify the gateway.
#ifndef CLIENTCONN_SSLCTXMGR_H
#define CLIENTCONN_SSLCTXMGR_H

#include <qg_lock.h>
#include <qgtls/QgTls.h>

#include <map>
#include <string>

typedef qgtls::CTlsContext SSL_CTX_T;

class CSSLCTXMgr {
public:
    static CSSLCTXMgr* Instance();

    // The context with a reference the caller releases, or null with the
    // reason in *err when one is given.
    SSL_CTX_T* GetSSLCTX(int authType, int* err = nullptr);
    // Forgets both contexts; connections made from them keep theirs alive.
    void ClearSSLCTX();

    // While it lives, the certificate checks of the handshake this thread
    // drives put their verdict (0, or the X.509 error) in *sink: each
    // connection keeps its own, whatever other handshakes run meanwhile.
    class CVerifyScope {
    public:
        explicit CVerifyScope(int* sink);
        ~CVerifyScope();
        CVerifyScope(const CVerifyScope&) = delete;
        CVerifyScope& operator=(const CVerifyScope&) = delete;

    private:
        int* m_outer;
    };

    SSL_CTX_T* CertType_SSL_Init(int* err);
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
};

#endif
