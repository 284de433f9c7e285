// The soft engine's key-pair file and PKCS#12 parsing.
#ifndef QG_SOFTRSAENG_KEYREFEAY_H
#define QG_SOFTRSAENG_KEYREFEAY_H

#include <RsaKeyRecords.h>

int ReadPubKey(RSArefPublicKey1024_st* pubKey);
int ReadPriKey(RSArefPrivateKey1024_st* priKey);
int WriteKeyPair(const RSArefPrivateKey1024_st* priKey, const RSArefPublicKey1024_st* pubKey);
int WritePriKey(const RSArefPrivateKey1024_st* priKey);
int WritePubKey(const RSArefPublicKey1024_st* pubKey);

// Texts are released with FreeCFData.
int P12_Parse(const unsigned char* pszP12, int nLen, const char* pszPWD, char** ppRootOut, int* nOutRootLen,
              char** ppCertOut, int* nOutCertLen, EVP_PKEY** pOutKey);

#endif
