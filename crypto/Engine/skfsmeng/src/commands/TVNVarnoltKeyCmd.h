// Key commands: the software key pair, device key pairs, PKCS#10 requests,
// certificate and key import, and device session keys.
#ifndef QG_SKFSMENG_KEYCMD_H
#define QG_SKFSMENG_KEYCMD_H

#include "TVNVarnoltEngine.h"

#include <engine/TseCmd.h>
#include <smalgo.h>

#include <openssl/x509.h>

extern "C" {
QG_EXPORT int Cmd_GetBasicKey(basickey_st* p);
QG_EXPORT int Cmd_DestroyBasicKey(basickey_st* p);
QG_EXPORT int Cmd_GenKeyPair();
QG_EXPORT int Cmd_GenKeyPairCard(SKFAPI_CTX* ctx, unsigned char* p);
QG_EXPORT int Cmd_CreateP10ReqHard(SKFAPI_CTX* ctx, CMDMakeP10REQ* p);
QG_EXPORT int Cmd_ImportCert(SKFAPI_CTX* ctx, QG_CertImportInfo* p);
QG_EXPORT int Cmd_ImportPriKey(SKFAPI_CTX* ctx, const unsigned char* pEncKey, int nEncKeyLen,
                               const unsigned char* pPubKey, int iPubKeyLen, const unsigned char* pcWorkKey,
                               int iWorkKeyLen);
QG_EXPORT int Cmd_KeyToSKFSessionKey(SKFAPI_CTX* ctx, key_to_skfsessionkey_st* p);
QG_EXPORT int Cmd_FreeSKFSessionKey(SKFAPI_CTX* ctx, QG_SessionKey* p);
QG_EXPORT int GetSeesionKeyFromkey(const unsigned char* key, int nKeyLen, QG_SessionKey* pSessionkey);
QG_EXPORT int MakeCertRequest(X509_REQ** req, EVP_PKEY* pPubKey, EVP_PKEY* pPriKey, PKCS10Req* reqInfo,
                              const EVP_MD* md);
QG_EXPORT int X509ReqToPem(X509_REQ* x, char** pszPemOut, int* nOutLen);
QG_EXPORT int Export_SigPubPriKey(SKFAPI_CTX* ctx, EVP_PKEY* ppub, EVP_PKEY** priv);
QG_EXPORT int skf_pubkey_to_sm13pubkey(const ECCPUBLICKEYBLOB* pkey, SM13_ECC_PUBLIC_KEY* pksm13);
// The same for a session key of a given SM4 mode (SGD_SMS4_ECB or _CBC).
int ImportSessionKeyFor(const unsigned char* key, int nKeyLen, ULONG alg, QG_SessionKey* pSessionkey);
}

#endif
