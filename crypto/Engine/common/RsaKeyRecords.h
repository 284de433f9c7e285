// The 1024-bit RSA key records of the RSA engines' key-pair files, their
// conversions to and from OpenSSL keys, the key-pair file itself and the
// PKCS#12 parser. Numbers are big-endian, right-aligned, zero-filled.
#ifndef QG_ENGINE_COMMON_RSAKEYRECORDS_H
#define QG_ENGINE_COMMON_RSAKEYRECORDS_H

#include "KeyPairFile.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#define RSAref_MAX_BITS 1024
#define RSAref_MAX_LEN ((RSAref_MAX_BITS + 7) / 8)
#define RSAref_MAX_PLEN ((RSAref_MAX_BITS / 2 + 7) / 8)

struct RSArefPublicKey1024_st {
    uint32_t bits;
    unsigned char m[RSAref_MAX_LEN];
    unsigned char e[RSAref_MAX_LEN];
};

struct RSArefPrivateKey1024_st {
    uint32_t bits;
    unsigned char m[RSAref_MAX_LEN];
    unsigned char e[RSAref_MAX_LEN];
    unsigned char d[RSAref_MAX_LEN];
    unsigned char prime[2][RSAref_MAX_PLEN];
    unsigned char pexp[2][RSAref_MAX_PLEN];
    unsigned char coef[RSAref_MAX_PLEN];
};

static_assert(sizeof(RSArefPublicKey1024_st) == 260, "public record layout");
static_assert(sizeof(RSArefPrivateKey1024_st) == 708, "private record layout");
#define KEY_PAIR_SIZE (sizeof(RSArefPrivateKey1024_st) + sizeof(RSArefPublicKey1024_st))

bool ref_bn2bin(const BIGNUM* from, unsigned char* to, int max);
// Null for an all-zero field.
BIGNUM* ref_bin2bn(const unsigned char* from, BIGNUM* to, int max);

int PubKey_eay2ref(EVP_PKEY* from, RSArefPublicKey1024_st* to, unsigned int* tolen);
int PriKey_eay2ref(EVP_PKEY* from, RSArefPrivateKey1024_st* to, unsigned int* tolen);
// *to must hold a key object; it receives the RSA key.
int PubKey_ref2eay(const RSArefPublicKey1024_st* from, unsigned int fromlen, EVP_PKEY** to);
int PriKey_ref2eay(const RSArefPrivateKey1024_st* from, unsigned int fromlen, EVP_PKEY** to);

// The key-pair file at path: the private record, then the public one (see
// CKeyPairFile).
class CRsaKeyPairFile {
public:
    explicit CRsaKeyPairFile(std::string path)
        : m_file(std::move(path), sizeof(RSArefPrivateKey1024_st), sizeof(RSArefPublicKey1024_st))
    {
    }
    const std::string& Path() const { return m_file.Path(); }
    int ReadPriKey(RSArefPrivateKey1024_st* priKey) const { return m_file.ReadPrivate(priKey); }
    int ReadPubKey(RSArefPublicKey1024_st* pubKey) const { return m_file.ReadPublic(pubKey); }
    int WriteKeyPair(const RSArefPrivateKey1024_st* priKey, const RSArefPublicKey1024_st* pubKey) const
    {
        return m_file.WriteKeyPair(priKey, pubKey);
    }
    int WritePriKey(const RSArefPrivateKey1024_st* priKey) const { return m_file.WritePrivate(priKey); }
    int WritePubKey(const RSArefPublicKey1024_st* pubKey) const { return m_file.WritePublic(pubKey); }

private:
    CKeyPairFile m_file;
};

// Texts of a parsed PKCS#12 file, made by the caller's certificate library.
struct SP12TextMakers {
    int (*chainToPem)(STACK_OF(X509)*, char**, int*);
    int (*certToPem)(X509*, char**, int*);
};

// Parses DER PKCS#12 with the password: 0; -1 missing argument; -2 not
// PKCS#12; -3 parse failed (a wrong password). The key and the two texts
// belong to the caller.
int P12ParseWith(const SP12TextMakers& makers, const unsigned char* pszP12, int nLen, const char* pszPWD,
                 char** ppRootOut, int* nOutRootLen, char** ppCertOut, int* nOutCertLen, EVP_PKEY** pOutKey);

#endif
