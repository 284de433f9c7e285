/*
 * Ties the shared key-pair file class and PKCS#12 parser to this engine: the file operations get
 * its path, the parser its two text makers.
 */
#include "KeyRefEay.h"

#include "SoftEngineSettings.h"

#include <CryptoFun.h>

namespace {

// Built anew for each call, so no file object outlives one read or write and the path is worked
// out each time.
CRsaKeyPairFile KeyFile()
{
    return CRsaKeyPairFile(KeyPairPath());
}

}  // namespace

int ReadPubKey(RSArefPublicKey1024_st* pubKey)
{
    return KeyFile().ReadPubKey(pubKey);
}

int ReadPriKey(RSArefPrivateKey1024_st* priKey)
{
    return KeyFile().ReadPriKey(priKey);
}

int WriteKeyPair(const RSArefPrivateKey1024_st* priKey, const RSArefPublicKey1024_st* pubKey)
{
    return KeyFile().WriteKeyPair(priKey, pubKey);
}

int WritePriKey(const RSArefPrivateKey1024_st* priKey)
{
    return KeyFile().WritePriKey(priKey);
}

int WritePubKey(const RSArefPublicKey1024_st* pubKey)
{
    return KeyFile().WritePubKey(pubKey);
}

int P12_Parse(const unsigned char* pszP12, int nLen, const char* pszPWD, char** ppRootOut, int* nOutRootLen,
              char** ppCertOut, int* nOutCertLen, EVP_PKEY** pOutKey)
{
    static const SP12TextMakers makers = {ChainToPEM, X509ToPEM};
    return P12ParseWith(makers, pszP12, nLen, pszPWD, ppRootOut, nOutRootLen, ppCertOut, nOutCertLen, pOutKey);
}
