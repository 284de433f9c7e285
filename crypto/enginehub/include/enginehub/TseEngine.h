/* The engine hub: loads an OpenSSL engine and drives it through the
 * numbered control commands of engine/TseCmd.h, one function per command. */
#ifndef QG_ENGINEHUB_TSEENGINE_H
#define QG_ENGINEHUB_TSEENGINE_H

#include <engine/TseCmd.h>

#include <stddef.h>

/* Keeps the hub functions exported even when the library is built with hidden symbols by default. */
#define TSE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct engine_st ENGINE;

/* Records of commands the shared header does not carry. */
typedef struct get_password_st {
    /* TSE_GetPassword puts the caller's own pointers in this record, so an engine that answers
       writes straight into the caller's memory. */
    void* pwd;
    int* pwdLen;
} GET_PASSWORD;

typedef void* (*FSecDvcRemoveHander)(void*);
typedef struct set_remove_hander_st {
    FSecDvcRemoveHander pfnRemoveHandler;
    void* pParam;
} SET_REMOVE_HANDER;

typedef struct set_android_context_st {
    void* env;
    void* pContext;
    int nLen;
    char* pszInPath;
} SET_ANDROID_CONTEXT;

#define TSE_BASIC_PUBLIC_KEY 1
#define TSE_BASIC_PRIVATE_KEY 2
#define TSE_PUBLIC_KEY 1
#define TSE_PRIVATE_KEY 2
#define TSE_ASYM_KEY_COM 1
#define TSE_ASYM_KEY_SIGN 2
#define TSE_OK 1
/* TSE_GetCert returns this for missing arguments, where its neighbours return -1. */
#define TSE_GETCERT_BAD_ARGS (-180)

TSE_API ENGINE* TSE_EngineLoad(const char* esopath, const char* eid);

/* Only 1 means logged in. A wrong password comes back as the engine's own number: -2 from the soft
   engine, an offset from TSE_RESULT_PIN_TRIES_BASE from the RSA device and PKCS#11 engines. */
TSE_API int TSE_Login(ENGINE* e, const char* password, int nPwdLen);
TSE_API int TSE_Logout(ENGINE* e);
TSE_API int TSE_IsLogined(ENGINE* e);
TSE_API int TSE_GetPassword(ENGINE* e, void* pwd, int* nPwdLen);
TSE_API int TSE_ChangePassword(ENGINE* e, const char* pOldPwd, int nOldPwdLen, const char* pNewPwd, int nNewPwdLen);
TSE_API int TSE_UnblockPin(ENGINE* e, const char* adminPin, const char* pNewNuserPwd);
TSE_API int TSE_SetupRemoveHander(ENGINE* e, FSecDvcRemoveHander fHander, void* pParam);
/* pnCertLen carries the buffer's capacity in and, on success only, the certificate's length out. */
TSE_API int TSE_GetCert(ENGINE* e, int nType, char* cert, int* pnCertLen);
/* The key and iv handed out here go back through TSE_DestroyKeyWithIV. */
TSE_API int TSE_GenerateKeyWithIV(ENGINE* e, EVP_CIPHER* cipher, void** key, unsigned char** iv);
TSE_API int TSE_GetBasicKey(ENGINE* e, int nType, int nIndex, EVP_PKEY** pKey);
/* The wk and iv received here go back through TSE_DestroyKeyByImportKeyWithIV, which sends a
   different command and record than TSE_DestroyKeyWithIV. */
TSE_API int TSE_ImportKeyWithIV(ENGINE* e, EVP_CIPHER* cipher, unsigned int nMode, EVP_PKEY* pKey, unsigned char* kek,
                                int nKek, unsigned char* keiv, int nkeiv, void** wk, unsigned char** iv);
/* kek and keiv are outputs, released together by TSE_DestroyKEKWithIV. pKey may be null in a mode
   that wraps under no key, such as TSE_SYM_KEK_NULL. */
TSE_API int TSE_ExportKeyWithIV(ENGINE* e, EVP_CIPHER* cipher, unsigned int nMode, EVP_PKEY* pKey, void* wk,
                                unsigned char* iv, unsigned char** kek, int* nKeK, unsigned char** keiv, int* nIvLen);
TSE_API int TSE_SynCertKey(ENGINE* e, EVP_PKEY* pkey, char* pszCert, int nCertLen, bool bForce);
TSE_API int TSE_CheckPubKey(ENGINE* e, char* pszCert, int nLen);
TSE_API int TSE_GenKeyPair(ENGINE* e);
TSE_API int TSE_GenKeyPairCard(ENGINE* e, char* pcPubKey);
TSE_API int TSE_DestroyBasicKey(ENGINE* e, EVP_PKEY* pKey);
TSE_API int TSE_DestroyKeyWithIV(ENGINE* e, EVP_CIPHER* cipher, void* wk, unsigned char* iv);
TSE_API int TSE_DestroyKeyByImportKeyWithIV(ENGINE* e, EVP_CIPHER* cipher, void* wk, unsigned char* iv);
TSE_API int TSE_DestroyKEKWithIV(ENGINE* e, unsigned char* kek, unsigned char* keiv);
TSE_API int TSE_KeyIsExist(ENGINE* e);
TSE_API int TSE_SetP12File(ENGINE* e, const char* pP12PathAndName, int nP12PathAndNameLen);
TSE_API int TSE_SetRootcerFile(ENGINE* e, const char* pRootPathAndName, int nRootPathAndNameLen);
TSE_API int TSE_SetContainerName(ENGINE* e, int nType, const char* pszContainerName, int pszContainerNameLen);
/* Set *pszContainerNameLen to the buffer's capacity before the call; on success it holds the
   name's length. */
TSE_API int TSE_GetContainerName(ENGINE* e, int nType, char* pszContainerName, int* pszContainerNameLen);
TSE_API int TSE_SetCertIssue(ENGINE* e, const char* pszCertIssueName, int pszCertIssueNameLen);
TSE_API int TSE_SetAndroidContext(ENGINE* e, void* env, void* pContext, const char* pszInPath, int nInPathLen);
TSE_API int TSE_CheckKeyEvent(ENGINE* e, void* ptype);
/* *x509req must already point at the output buffer: the call reads that pointer and does not
   replace it. */
TSE_API int TSE_MakeP10Req(ENGINE* e, PKCS10Req* req, void** x509req, size_t* nreqLen);
TSE_API int TSE_ImportCert(ENGINE* e, QG_CertImportInfo* pcert);
TSE_API int TSE_ResetEngine(ENGINE* e);
/* pSessionKey is read as well as written, so it has to be filled in before the call. */
TSE_API int TSE_KeyToSKFSessionKey(ENGINE* e, const char* key, size_t nkeylen, QG_SessionKey* pSessionKey);
TSE_API int TSE_FreeSKFSessionKey(ENGINE* e, QG_SessionKey* pSessionKey);
TSE_API int TSE_CreateAppContainer(ENGINE* e);
/* This function and the two after it return 0, which is not TSE_OK, and leave their arguments
   untouched. */
TSE_API int TSE_WriteBinFile(ENGINE* e, int nFileID, int nOffset, int nDataLen, void* dataout);
TSE_API int TSE_ReadBinFile(ENGINE* e);
TSE_API int TSE_GetDeviceSerial(ENGINE* e, void* serial);

#ifdef __cplusplus
}
#endif

#endif
