/* The flat function interface of the engine utility, for callers that do
 * not hold the class: each function reaches the singleton, checks its
 * pointers and runs one operation. Codes are those of the operations; -1 for
 * a failed pointer check unless noted. */
#ifndef QG_ENGUTIL_QGSMINTERFACE_H
#define QG_ENGUTIL_QGSMINTERFACE_H

#include <engutil/EngineTcUtility.h>
#include <engutil/FileEnc.h>

#include <QGSkfModuleConf.h>

#include <stdint.h>

/* An alias and not a copy, so a record filled for this interface can be given to
   CEngineTcUtility::LoadEngine unchanged. */
typedef ENGINE_INFO QG_EngineInfo;

/* Everything QGSM_Init needs in one record. The three folders are fixed fields of 256 bytes, so a
   path has at most 255 characters and its terminating zero. */
typedef struct _st_qg_initconf {
    char szModuleDir[256];   /* installation folder */
    char szConfFileDir[256]; /* configuration folder */
    char szLogDir[256];
    int nConfigFlag;         /* not read */
    QG_EngineInfo engineInfo;
    QG_SKFModuleInfo skfInfo; /* passed on unchanged */
} QG_InitConf;

/* A parsed certificate; the same fields and widths as the certificate
 * utility library's record. */
typedef struct _st_qg_certInfo {
    /* The order and width of these fields have to change together with the library's record, since
       the two are meant to match field by field. */
    char szUserName[40];
    char szUserID[256];
    char szDNCode[40];
    int nBits;
    int nVersion;
    char szDisName[128];
    char szDNStringAll[256];
    char szIssuerDisName[128];
    char szIssuerDNStringAll[256];
    char szCertSerial[128];
    char szEMail[128];
    char szOrg[128];
    char szOrgUnit[128];
    char szCity[128];
    char szProvince[128];
    char szState[128];
    char szDescption[128];
    char szUniqueId[128];
    /* A fixed 64-bit type keeps the record's layout independent of the width of the platform's
       time_t. */
    int64_t beginTime;
    int64_t endTime;
} QG_CertInfo;

extern "C" {
QG_EXPORT int QGSM_Init(QG_InitConf* pInitConf);
QG_EXPORT int QGSM_Login(const char* szPin, int nLen);
QG_EXPORT int QGSM_LoginNoCheck(const char* szPin, int nLen);
QG_EXPORT int QGSM_Logout();
QG_EXPORT int QGSM_Release();
/* The parameters are those of ImportCertAndKey, and so are the conditions: the engine is loaded
   and logged in, and no part is longer than 4096 bytes. */
QG_EXPORT int QGSM_ImportDoubleCert(int nKeyType, const char* pSignCert, int nSignCertLen, const char* pEncCert,
                                    int nEncCertLen, const char* pEncKey, int nEncKeyLen, const char* pcWorkKey,
                                    int iWKLen);
QG_EXPORT int QGSM_ImportCert(QG_CertImportInfo* pCertImport);
/* *nOutLen is the room of pX509ReqPem on entry and the length of the request on success. The
   operation needs a login. */
QG_EXPORT int QGSM_CreatePKCS10(PKCS10Req* pstReuestInfo, char* pX509ReqPem, int* nOutLen);
/* pOutPubKey must have room for 64 bytes, because the operation does not read the length before it
   writes. */
QG_EXPORT int QGSM_GenKeyPair(char* pOutPubKey, int* pOutPubKeyLen);
QG_EXPORT int QGSM_CreateAppAndContainer(const char* app, const char* container);
/* pErrorInfo holds 256 bytes. */
QG_EXPORT int QGSM_ChangePin(const char* oldPin, const char* newPin, char* pErrorInfo);
QG_EXPORT int QGSM_UnblockPin(const char* adminPin, const char* newPin, char* pErrorInfo);
QG_EXPORT int QGSM_CheckKeyExist();
/* *pnCertLen carries the room in and the size out. If the room is too small for the cached copy,
   the request goes on to the device. */
QG_EXPORT int QGSM_GetSignCert(char* pCert, int* pnCertLen);
QG_EXPORT int QGSM_GetEncCert(char* pCert, int* pnCertLen);
QG_EXPORT int QGSM_GetCertInfo(const char* pCert, size_t pnCertLen, QG_CertInfo* stCertInfo);
QG_EXPORT int QGSM_Signature(char* pDataIn, size_t nInLen, void* pDataOut, int* OutLen);
/* Takes a certificate, whereas the class method takes a key, so the public key has to be read from
   the PEM text before the signature can be checked. */
QG_EXPORT int QGSM_Verify(const char* pCertPem, size_t nCertPem, char* pOriData, size_t nInLen, void* pSignedData,
                          size_t nSignLen);
QG_EXPORT int QGSM_ExtraPubkey(const char* pCertPem, size_t nCertPem, QG_ECCPUBLICKEYBLOB* pPubKey);
QG_EXPORT int QGSM_Hash(const char* inBuf, size_t inLen, void* outBuf, int* outLen);
QG_EXPORT int QGSM_Enc(const char* key, const char* iv, const char* inBuf, size_t inLen, void* outBuf, int* outLen);
QG_EXPORT int QGSM_Dec(const char* key, const char* iv, const char* inBuf, size_t inLen, void* outBuf, int* outLen);
/* There is no IV parameter, as ECB does not use one. Equal 16-byte blocks of input therefore give
   equal blocks of output. */
QG_EXPORT int QGSM_Enc_ECB(const char* key, int keyLen, const char* inBuf, size_t inLen, void* outBuf, int* outLen);
QG_EXPORT int QGSM_Dec_ECB(const char* key, int keyLen, const char* inBuf, size_t inLen, void* outBuf, int* outLen);
QG_EXPORT int QGSM_AsyEnc(const char* pCertPem, size_t nCertPem, const char* inBuf, int inLen, void* outBuf,
                          int* outLen);
/* Unlike QGSM_AsyEnc there is no certificate or key parameter, so the caller cannot choose the key
   used for decryption. */
QG_EXPORT int QGSM_AsyDec(const char* inBuf, size_t inLen, void* outBuf, int* outLen);
/* Returns a handle for the piecewise calls. The order is init, any number of updates, then
   QGSM_Close with the same handle. */
QG_EXPORT void* QGSM_EncInit(const char* pKey, const char* iv);
QG_EXPORT void* QGSM_DecInit(const char* pKey, const char* iv);
QG_EXPORT int QGSM_EncUpdate(void* hkey, const char* inBuf, int inLen, void* outBuf, int* outLen);
QG_EXPORT int QGSM_DecUpdate(void* hkey, const char* inBuf, int inLen, void* outBuf, int* outLen);
/* Serves handles from both QGSM_EncInit and QGSM_DecInit, as there is no separate call for
   decryption. */
QG_EXPORT int QGSM_Close(void* hkey);
QG_EXPORT int QGSM_Enc_WithSKFKey(const char* key, const char* iv, const char* inBuf, size_t inLen, void* outBuf,
                                  int* outLen, int nPadflag);
QG_EXPORT int QGSM_Dec_WithSKFKey(const char* key, const char* iv, const char* inBuf, size_t inLen, void* outBuf,
                                  int* outLen, int nPadflag);
/* nThread and nBlockLen carry the limits of FileEnc.h: at most 10 threads run, and a block has at
   most 512 MiB. */
QG_EXPORT int QGSM_Enc_File(const char* key, const char* iv, const char* inFilePath, const char* outFilePath,
                            int nThread, int nBlockLen);
/* nBlockLen must equal that of the encryption, while nThread may differ. A file written in 1 MiB
   blocks but read in 2 MiB blocks would be chained wrongly at offset 1 MiB, where the encryption
   had started again from the IV. */
QG_EXPORT int QGSM_Dec_File(const char* key, const char* iv, const char* inFilePath, const char* outFilePath,
                            int nThread, int nBlockLen);
QG_EXPORT int QGSM_GetLastError();
QG_EXPORT int QGSM_GetLoginReTryCount();
/* outLen is the size of outDesp, so the caller's buffer limits the text. */
QG_EXPORT int QGSM_GetErrorDesp(int errorCode, char* outDesp, size_t outLen);
/* The log file becomes dirPath followed directly by "qg_sm234.log". */
QG_EXPORT int InitLog(const char* dirPath);
}

#endif
