/*
 * Reads and writes the RSA key pair through a CRsaKeyPairFile built afresh for each call on one
 * fixed path, so no state is kept between calls, and hands PKCS#12 parsing to a shared parser.
 */
#include "KeyRefEay.h"

#include <CertUtils.h>
#include <QGConfig.h>

std::string TseKeyFilePath()
{
    // The relative part has no leading slash, so the module directory must end in one.
    return std::string(GetModuleDirPath()) + "hsm/etc/.r1.tvn";
}

int ReadPriKey(RSArefPrivateKey1024_st* priKey)
{
    return CRsaKeyPairFile(TseKeyFilePath()).ReadPriKey(priKey);
}

int ReadPubKey(RSArefPublicKey1024_st* pubKey)
{
    return CRsaKeyPairFile(TseKeyFilePath()).ReadPubKey(pubKey);
}

int WriteKeyPair(const RSArefPrivateKey1024_st* priKey, const RSArefPublicKey1024_st* pubKey)
{
    return CRsaKeyPairFile(TseKeyFilePath()).WriteKeyPair(priKey, pubKey);
}

int WritePriKey(const RSArefPrivateKey1024_st* priKey)
{
    return CRsaKeyPairFile(TseKeyFilePath()).WritePriKey(priKey);
}

int WritePubKey(const RSArefPublicKey1024_st* pubKey)
{
    return CRsaKeyPairFile(TseKeyFilePath()).WritePubKey(pubKey);
}

int P12_Parse(const unsigned char* pszP12, int nLen, const char* pszPWD, char** ppRootOut, int* nOutRootLen,
              char** ppCertOut, int* nOutCertLen, EVP_PKEY** pOutKey)
{
    // Supplies the parser's PEM conversions: the chain maker first, then the single-certificate
    // one.
    static const SP12TextMakers makers = {XChainToPEM, X509ToPEM};
    return P12ParseWith(makers, pszP12, nLen, pszPWD, ppRootOut, nOutRootLen, ppCertOut, nOutCertLen, pOutKey);
}
