// The process-wide way to the crypto device: owns the loaded OpenSSL engine,
// the device login state and the cached device certificates, and turns the
// engine hub's answers into the system's codes and user texts.
#ifndef QG_ENGUTIL_ENGINETCUTILITY_H
#define QG_ENGUTIL_ENGINETCUTILITY_H

#include <engutil/EngineInfo.h>
#include <engutil/EngineTcErrors.h>

#include <enginehub/TseEngine.h>
#include <qg_lock.h>

#include <openssl/types.h>

#include <stddef.h>


// Coordinates are right-aligned in their 64 bytes. For a 256-bit key, BitLen is 256, bytes 0 to 31
// of each field are zero and bytes 32 to 63 hold the number, most significant byte first.
typedef struct Struct_ECCPUBLICKEYBLOB_ {
    unsigned int BitLen;
    unsigned char XCoordinate[64];
    unsigned char YCoordinate[64];
} QG_ECCPUBLICKEYBLOB;

// Keeps only a reference, so the mutex has to outlive the guard. Copying is deleted because two
// guards must not stand for the same lock.
class QG_EXPORT EngineUtilityLock_Guard {
public:
    explicit EngineUtilityLock_Guard(CMyMutex& lock);
    ~EngineUtilityLock_Guard();
    EngineUtilityLock_Guard(const EngineUtilityLock_Guard&) = delete;
    EngineUtilityLock_Guard& operator=(const EngineUtilityLock_Guard&) = delete;

private:
    CMyMutex& mlock;
};

// The constructor is private, so Instance() is the way to the one object. The hub reports success
// as 1, while the certificate and key methods here turn that into 0. The P12, root certificate,
// container name, issuer and Android setters are different: they return the hub's answer as it is.
class QG_EXPORT CEngineTcUtility {
public:
    static CEngineTcUtility* Instance();

    // Loading and state.
    int LoadEngine(const ENGINE_INFO* pEngineInfo, bool force);
    int LoadEngine(const char* pszEnginePath, const char* pszEngineID, bool force);
    int ResetEngine();
    int Release();
    bool IsSKFApiEngine();
    void UpdateEngineStatus(bool flag);
    const char* GetErrorDesp(char* sError, size_t Len);
    // The pointer is lent. The engine stays with this object, so callers must not free it.
    ENGINE* GetEngine() const { return m_pEngine; }
    bool IsLoadEngine() const { return m_bLoadEngine; }
    int GetErrorCode() const { return m_nErrorCode; }
    void SetErrorCode(int code) { m_nErrorCode = code; }
    int GetTryCount() const { return m_nLoginReTryCount; }
    void SetLoginState(bool login) { m_bLogin = login; }
    // Also lent, and valid only until SetSignPubKey or CleanCachedPubKey replaces or frees the
    // key. LoadCert does so too, and therefore a successful ImportCert while logged in.
    EVP_PKEY* GetSignPubKey() const { return m_bSigPubKey; }

    // Device login and PIN.
    int LoginDev(const char* pPwd, int nPwdLen);
    int LoginNoCheck(const char* pPwd, int nPwdLen);
    int Login(const char* pPwd, int nPwdLen);
    void Logout();
    void LogoutEX();
    bool IsLogined();
    int CheckKeyExist();
    unsigned int CheckKeyEvent();  // 32-bit, all bits set on failure
    int ChangePin(const char* oldPassword, const char* newPassword, char* pErrorInfo);
    int UnblockPin(const char* adminPin, const char* userPin, char* pErrorInfo);
    int CheckKeyPin(const char* pPwd);
    int CreateAppAndContainer(const char* app, const char* container);

    // Certificates, keys, signatures and requests.
    int LoadCert();
    // nType 0 is the encryption certificate and 1 the signing certificate. *pnCertLen must hold
    // the room of pCert on entry and holds the certificate's size on success.
    int GetCert(int nType, char* pCert, int* pnCertLen);
    int GetUserName(char* pszUserName, size_t nLen);
    int CreatePKCS10(PKCS10Req* pstReuestInfo, char* pX509ReqPem, int* nOutLen);
    // Each of the four parts may be up to 4096 bytes. A part with a length of 0 or less counts as
    // absent.
    int ImportCertAndKey(int nType, const char* pSignCert, int nSignCertLen, const char* pEncCert, int nEncCertLen,
                         const char* pEncKey, int nEncKeyLen, const char* pcWorkKey, int iWKLen);
    int ImportCert(QG_CertImportInfo* pstCerts);
    // Makes the pair on the device and writes 64 raw bytes of public key. *pOutPubKeyLen is not
    // read, so the caller must provide that room without being checked.
    int GenKeyPair(char* pOutPubKey, int* pOutPubKeyLen);
    // Makes the engine's software pair, which GetBasicKey reads back. It does not touch the key
    // kept by the other overload.
    int GenKeyPair();
    int GetBasicKey(int nType, int nIndex, EVP_PKEY** pKey);
    int Signature(const void* pDataIn, int nInLen, void* pDataOut, int* OutLen);
    int Signature_impl(const void* pDataIn, int nInLen, void* pDataOut, int* OutLen, bool bEcdsaSig);
    int Verify(void* pOriData, int nInLen, void* pSignedData, int nSignLen, EVP_PKEY* pevpPubKey);
    int PrivateKeyCalc(void* pDataIn, int nInLen, void* pDataOut, int* OutLen);
    int PublicKeyCalc(void* pDataIn, int nInLen, void* pDataOut, int* OutLen, EVP_PKEY* pPublicEvpKey);
    int SM2Enc(const char* inBuf, int inLen, void* outBuf, int* outLen, int flag);
    int SM2Enc(const char* pCertPem, size_t nCertPem, const char* inBuf, int inLen, void* outBuf, int* outLen);
    int ExtraPubkey(const char* pCertPem, size_t nCertPem, QG_ECCPUBLICKEYBLOB* pPubKey);
    // Takes 64 raw bytes, X then Y, and writes 91 bytes of binary DER, not text. nInLen is not
    // used.
    int PubKeyToPem(const char* ucPubKey, int nInLen, char* pPemOut, int* nOutLen);
    int SetP12Location(const char* pszP12Location, int nLen);
    int SetRootcertLocation(const char* pszRootcerLocation, int nLen);
    int SetContainerName(int nType, const char* pszContainerName, int nLen);
    int GetContainerName(int nType, char* pszContainerName, int* pnLen);
    int SetCertIssue(const char* pszCertIssue, int nLen);
    int SetAndroidContext(void* env, void* pContext, const char* pszInPath);
    void CleanCachedPubKey();
    // Takes ownership of pkey. The caller must not free it afterwards, and null just clears the
    // stored key.
    void SetSignPubKey(EVP_PKEY* pkey);

    // Digests, ciphers and session keys. SM4 is CBC with an IV, ECB without;
    // flag 1 encrypts. The output buffer must hold the result (inLen bytes,
    // up to inLen + 16 with padding); *outLen is an output only.
    int SM3(const char* pInData, int nInLen, void* pDataOut, int* pOutLen);
    int SM4(const char* key, const char* iv, const char* inBuf, int inLen, void* outBuf, int* outLen, int flag,
            int nSKFkeyflag);
    int SM4_Padding(const char* key, const char* iv, const char* inBuf, int inLen, void* outBuf, int* outLen,
                    int enFlag, int nSKFkeyflag);
    int pkcs5padding(const char* inBuf, size_t inLen);
    int pkcs5unpadding(const char* inBuf, size_t inLen);
    void* EncInit(bool flag, const char* pKey, const char* iv);
    int EncUpdate(void* hkey, const char* inBuf, int inLen, void* outBuf, int* outLen);
    int EncFinal(void* hkey);
    int ImportSessionKey(const char* pkey, size_t nKeyLen, QG_SessionKey* pOutKey);
    int CloseSessionKey(QG_SessionKey* pSessionKey);
    void DumpBufPrint(const char* tip, const char* buf, int len);

    CEngineTcUtility(const CEngineTcUtility&) = delete;
    CEngineTcUtility& operator=(const CEngineTcUtility&) = delete;

private:
    CEngineTcUtility();
    ~CEngineTcUtility();
    int LoginSequence(const char* pPwd, int nPwdLen, bool checkFirst);
    void FreeCertCache();
    const EVP_MD* SignDigest() const;

    ENGINE* m_pEngine;
    static CEngineTcUtility* m_pThis;
    // LoadCert reads szAsym from this record to decide whether the device must hold an RSA key.
    ENGINE_INFO m_EngineInfo;
    ENGINE_INFO m_TempEngineInfo;
    bool m_bLogin;
    bool m_bLoadEngine;
    EVP_PKEY* m_bSigPubKey;
    // Both cached certificates carry a zero byte after their last byte, which the length next to
    // them does not count.
    unsigned char* m_pSignCert;
    int m_nSignCertLen;
    unsigned char* m_pEncCert;
    int m_nEncCertLen;
    // The OpenSSL base id of the signing key, set by LoadCert once that key has been read.
    int m_asym_type;
    // The 64 raw bytes of the public key that the device made last.
    unsigned char m_acPubKey[64];
    char m_szErrorInfo[1024];
    char m_szEngineId[260];
    int m_nErrorCode;
    int m_nLoginReTryCount;
    CMyMutex m_UKeyLock;
};

#endif
