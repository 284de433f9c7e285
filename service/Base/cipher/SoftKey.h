// A key pair generated in software and kept in memory, of the algorithm of
// the selected engine: RSA-1024 with SHA-1, or SM2 with SM3.
#ifndef BASE_SOFTKEY_H
#define BASE_SOFTKEY_H

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <smalgo.h>

enum { SOFTKEY_RSA1024 = 1, SOFTKEY_SM2 = 2 };

class CSoftKey {
public:
    static CSoftKey* Instance();

    int GenKeyPair();
    // PEM public key into buf: 0, the text's length when buf is too small,
    // -6 or -7 when it cannot be made.
    int GetPubKey(char* buf, unsigned size);
    int Sign(unsigned char* data, int len, unsigned char* sig, int* sigLen);
    int GenRandom(unsigned char* buf, int len);
    int CheckArithType();

    int m_arithType = SOFTKEY_RSA1024;
    EVP_PKEY* m_pRSAKey = nullptr;
    SM13_ECC_PUBLIC_KEY m_ecPubKey = {};
    SM13_ECC_PRIVATE_KEY m_ecPriKey = {};

private:
    CSoftKey() = default;
    int GenRsa();
    int GenSm2();
    int SignRsa(const unsigned char* data, int len, unsigned char* sig, int* sigLen);
    int SignSm2(const unsigned char* data, int len, unsigned char* sig, int* sigLen);
    static CSoftKey* m_pSelf;
};

// Conversions between OpenSSL keys and the fixed-size reference records:
// SM2 public key x|y (64 bytes), SM2 private key (32 bytes), RSA public key
// bits|modulus|exponent (4 + 128 + 128 bytes). 1 on success.
int SM2_PubKey_eay2ref(EVP_PKEY* key, void* out, unsigned* len);
int SM2_PubKey_ref2eay(void* ref, int len, EVP_PKEY** key);
int SM2_PriKey_eay2ref(EVP_PKEY* key, void* out, unsigned* len);
int SM2_PriKey_ref2eay(void* ref, int len, EVP_PKEY** key);
int PubKey_eay2ref(EVP_PKEY* key, void* out, unsigned* len);
// PEM EC public key from memory: 0, -1 bad arguments or no buffer, -2 not a key.
int SM2_PublicKey_pem2eay(unsigned char* pem, unsigned len, EC_KEY** key);

#endif
