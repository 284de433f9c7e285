// Symmetric cipher wrapper over OpenSSL's EVP interface. EncryptPwd and
// DecryptPwd do the real cipher work (AES-128-CBC with the default key and
// IV unless told otherwise); Encrypt and Decrypt hand the bytes on unchanged.
#ifndef BASE_CIPHER_H
#define BASE_CIPHER_H

#include <openssl/evp.h>

// The default key and IV: a 12-byte prefix followed by one fill byte
// repeated to the cipher's key or IV length. Key and IV share the material.
// It is a process-wide setting so that a deployment can change it; peers
// (the desktop program) must carry the same value.
struct CipherKeyMaterial {
    unsigned char prefix[12];
    unsigned char fill;
};

class CCipher {
public:
    CCipher();
    ~CCipher();
    CCipher(const CCipher&) = delete;
    CCipher& operator=(const CCipher&) = delete;

    int Init(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv);
    int Encrypt(const unsigned char* in, int len, unsigned char* out, int* outLen);
    int Decrypt(const unsigned char* in, int len, unsigned char* out, int* outLen);
    int EncryptPwd(const unsigned char* in, int len, unsigned char* out, int* outLen);
    int DecryptPwd(const unsigned char* in, int len, unsigned char* out, int* outLen);
    int GetErrorInfo(char* buf, int size) const;
    int GetBlockLen() const;

    // The material Init uses when no key or IV is given; affects objects
    // initialised afterwards.
    static void SetDefaultKeyMaterial(const CipherKeyMaterial& material);
    static CipherKeyMaterial GetDefaultKeyMaterial();
    static CipherKeyMaterial BuiltinKeyMaterial();

private:
    int Crypt(const unsigned char* in, int len, unsigned char* out, int* outLen, int enc);
    unsigned char* MakeDefaultBytes(int length);

    const EVP_CIPHER* m_pCipher;
    int m_nSelfAllocKey;
    int m_nSelfAllocIV;
    unsigned char* m_pIV;
    unsigned char* m_pKey;
    char m_szErrorInfo[1024];
};

#endif
