// The national algorithms for the user-space ESP code: SM4, SM3, HMAC-SM3
// and SM2 with the device's keys, all through the engine the engine utility
// has loaded. Stateless apart from the loaded flag: callable from several
// threads at once.
#ifndef RUNTIME_SMCRYPTOPROVIDER_H
#define RUNTIME_SMCRYPTOPROVIDER_H

#include <engutil/EngineInfo.h>

#include <openssl/types.h>

#include <atomic>
#include <map>
#include <string>

class CSmCipherContext;
class CSmHmacContext;

class SmCryptoProvider {
public:
    static SmCryptoProvider* inst();
    SmCryptoProvider();  // the process uses inst(); tests their own

    int Init();
    int Release() { return 0; }
    int CheckCurEngine(const _st_qg_engne_info* engine);
    int LoadEngine();
    int Login(char* pin, int len);
    void Logout() {}

    int DoSymm(const EVP_CIPHER* cipher, unsigned char* key, unsigned char* iv, unsigned char* in, int len,
               unsigned char* out, int& outLen, int enc);
    int SM4(unsigned char* key, unsigned char* iv, unsigned char* in, int len, unsigned char* out, int& outLen,
            int enc);
    int SM4Org(unsigned char* key, unsigned char* iv, unsigned char* in, int len, unsigned char* out, int& outLen,
               int enc);
    int SM4Kvq(unsigned char* key, unsigned char* iv, unsigned char* in, int len, unsigned char* out, int& outLen,
               int enc);

    // Contexts kept across calls (one per SA in the ESP code): each keys
    // ctx unless it is keyed already for this direction and the current
    // soft-SM4 setting, with the answers of Init; then ctx.Run or ctx.Mac.
    int SM4Keyed(CSmCipherContext& ctx, const unsigned char* key, int enc);
    int SM4KvqKeyed(CSmCipherContext& ctx, const unsigned char* key, int enc);
    int HmacSM3Keyed(CSmHmacContext& ctx, const unsigned char* key, unsigned long keyLen);

    int SM3(unsigned char* ignored, unsigned ignoredLen, unsigned char* data, unsigned len, unsigned char* digest,
            unsigned* digestLen);
    int Hmac(const EVP_MD* md, const unsigned char* key, unsigned long keyLen, const unsigned char* data,
             unsigned long len, unsigned char* mac, unsigned* macLen);
    int HmacSM3(const unsigned char* key, unsigned long keyLen, const unsigned char* data, unsigned long len,
                unsigned char* mac, unsigned* macLen);

    int SM2Enc(unsigned char* in, int len, unsigned char* out, int& outLen, int enc);
    int SM2Sign(unsigned char* in, int len, unsigned char* sig, int& sigLen);
    int SM2Verify(unsigned char* in, int len, unsigned char* sig, int sigLen);

    // Named by the ESP code's algorithm table but not offered: each answers -1.
    int DES(unsigned char*, unsigned, unsigned char*, unsigned char*, unsigned char*, int);
    int DES3(unsigned char*, unsigned, unsigned char*, unsigned char*, unsigned char*, int);
    int AES(unsigned char*, unsigned, unsigned char*, unsigned char*, unsigned char*, int);
    int MD5(unsigned char*, unsigned, unsigned char*, unsigned, unsigned char*);
    int SHA1(unsigned char*, unsigned, unsigned char*, unsigned, unsigned char*);

    bool Loaded() const { return mInit == 1; }

private:
    int KeyedByOid(const char* oid, CSmCipherContext& ctx, const unsigned char* key, int enc);
    int SymmByOid(const char* oid, unsigned char* key, unsigned char* iv, unsigned char* in, int len,
                  unsigned char* out, int& outLen, int enc);

    std::atomic<int> mInit{0};
    std::map<std::string, std::string> mEncMap;
};

#endif
