// The RSA engine's key-file and PKCS#12 helpers (no caller in the engine):
// the key-pair file lives under the installation root.
#ifndef QG_RSASKFENG_KEYREFEAY_H
#define QG_RSASKFENG_KEYREFEAY_H

#include <RsaKeyRecords.h>

#include <string>

std::string TseKeyFilePath();
int ReadPriKey(RSArefPrivateKey1024_st* priKey);
int ReadPubKey(RSArefPublicKey1024_st* pubKey);
int WriteKeyPair(const RSArefPrivateKey1024_st* priKey, const RSArefPublicKey1024_st* pubKey);
int WritePriKey(const RSArefPrivateKey1024_st* priKey);
int WritePubKey(const RSArefPublicKey1024_st* pubKey);
int P12_Parse(const unsigned char* pszP12, int nLen, const char* pszPWD, char** ppRootOut, int* nOutRootLen,
              char** ppCertOut, int* nOutCertLen, EVP_PKEY** pOutKey);

#endif
