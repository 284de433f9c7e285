// Run-time binding of an SKF library: one function pointer per entry point.
#ifndef QG_SKFSMENG_SKFLIB_H
#define QG_SKFSMENG_SKFLIB_H

#include <skf/skfapi.h>

#include <memory>
#include <mutex>

// The entry points the engine binds, in member order; 1 marks the ones a
// library must export to be accepted.
#define SKF_ENGINE_ENTRIES(X)                                                                                \
    X(SKF_CreateApplication, 1) X(SKF_EnumApplication, 1) X(SKF_DeleteApplication, 1)                       \
    X(SKF_OpenApplication, 1) X(SKF_CloseApplication, 1) X(SKF_CreateContainer, 1)                          \
    X(SKF_DeleteContainer, 1) X(SKF_OpenContainer, 1) X(SKF_CloseContainer, 1) X(SKF_EnumContainer, 1)      \
    X(SKF_GetContainerType, 0) X(SKF_GetConProperty, 0) X(SKF_EnumDev, 1) X(SKF_ConnectDev, 1)              \
    X(SKF_DisConnectDev, 1) X(SKF_GetDevState, 1) X(SKF_SetLabel, 0) X(SKF_GetDevInfo, 1) X(SKF_LockDev, 0) \
    X(SKF_UnlockDev, 0) X(SKF_Transmit, 0) X(SKF_CloseHandle, 1) X(SKF_ExportPublicKey, 1)                  \
    X(SKF_ImportSessionKey, 1) X(SKF_SetSymmKey, 1) X(SKF_EncryptInit, 1) X(SKF_Encrypt, 1)                 \
    X(SKF_EncryptUpdate, 1) X(SKF_EncryptFinal, 1) X(SKF_DecryptInit, 1) X(SKF_Decrypt, 1)                  \
    X(SKF_DecryptUpdate, 1) X(SKF_DecryptFinal, 1) X(SKF_CreateFile, 1) X(SKF_DeleteFile, 1)                \
    X(SKF_EnumFiles, 1) X(SKF_GetFileInfo, 0) X(SKF_ReadFile, 1) X(SKF_WriteFile, 1) X(SKF_DigestInit, 1)   \
    X(SKF_Digest, 1) X(SKF_DigestUpdate, 1) X(SKF_DigestFinal, 1) X(SKF_ChangePIN, 1) X(SKF_GetPINInfo, 1)  \
    X(SKF_VerifyPIN, 1) X(SKF_UnblockPIN, 1) X(SKF_ClearSecureState, 1) X(SKF_DevAuth, 1)                   \
    X(SKF_ChangeDevAuthKey, 1) X(SKF_GetDevAuthInfo, 0) X(SKF_GetDevAuthSymmAlgID, 0) X(SKF_GenRandom, 1)   \
    X(SKF_GenExtRSAKey, 0) X(SKF_GenRSAKeyPair, 0) X(SKF_ImportRSAKeyPair, 0) X(SKF_RSASignData, 0)         \
    X(SKF_RSAVerify, 0) X(SKF_RSAExportSessionKey, 0) X(SKF_ExtRSAPubKeyOperation, 0)                       \
    X(SKF_ExtRSAPriKeyOperation, 0) X(SKF_RSADecrypt, 0) X(SKF_ExtRSAPubKeyOperationEx, 0)                  \
    X(SKF_ExtRSAPriKeyOperationEx, 0) X(SKF_RSAPubKeyEncrypt, 0) X(SKF_RSAPriKeyDecrypt, 0)                 \
    X(SKF_RSAPriKeyEncrypt, 0) X(SKF_RSAPubKeyDecrypt, 0) X(SKF_GenECCKeyPair, 1)                           \
    X(SKF_ImportECCKeyPair, 1) X(SKF_ECCSignData, 1) X(SKF_ECCVerify, 1) X(SKF_ECCExportSessionKey, 1)      \
    X(SKF_ExtECCEncrypt, 1) X(SKF_ExtECCDecrypt, 1) X(SKF_ExtECCSign, 1) X(SKF_ExtECCVerify, 1)             \
    X(SKF_GenerateAgreementDataWithECC, 1) X(SKF_GenerateAgreementDataAndKeyWithECC, 1)                     \
    X(SKF_GenerateKeyWithECC, 1) X(SKF_ImportCertificate, 1) X(SKF_ExportCertificate, 1)                    \
    X(SKF_PrvKeyDecrypt, 0) X(SKF_ECCDecrypt, 0) X(SKF_ECCPrvKeyDecrypt, 0) X(SKF_WaitForDevEvent, 1)       \
    X(SKF_CancelWaitForDevEvent, 0) X(SKF_GenerateAgreementDataAndKeyWithECCEx, 0)                          \
    X(SKF_ECCExportSessionKeyByHandle, 0) X(SKF_ECCExportSessionKeyByHandleEx, 0)                           \
    X(SKF_ECCPrvKeyDecryptEx, 0) X(SKFE_SetLogPara, 0) X(SKFE_SetDevicePara, 0) X(SKFE_ECCDecrypt, 0)       \
    X(SKFE_Initialize, 0) X(SKF_DecryptUpdateWithIvEx, 0) X(SKF_EncryptUpdateWithIvEx, 0)                   \
    X(SKF_EncryptUpdateMultiEx, 0) X(SKF_DecryptUpdateMultiEx, 0)

#define SKFLIB_PATH_SIZE 260

// One loaded library and its entry points; no virtual operations.
class CKeySKFX {
public:
    CKeySKFX();
    ~CKeySKFX();
    CKeySKFX(const CKeySKFX&) = delete;
    CKeySKFX& operator=(const CKeySKFX&) = delete;

    void Init();
    // Loads and binds the library; a library already loaded stays.
    bool LoadLib(const char* lpczLibPath);
    void FreeLib();
    bool CheckLib();

    char libName[SKFLIB_PATH_SIZE];
    void* m_hDllLib;
#define SKFLIB_MEMBER(name, required) dll_##name m_fun##name;
    SKF_ENGINE_ENTRIES(SKFLIB_MEMBER)
#undef SKFLIB_MEMBER
};

using SkfLibRef = std::shared_ptr<CKeySKFX>;

// The process's binding. Callers hold a reference for as long as they are
// inside the library: a library that is replaced or freed is unloaded only
// when the last such caller has left it (a blocked event wait included).
class CSkfBinding {
public:
    static CSkfBinding& Instance();

    // The loaded library, or null.
    SkfLibRef Get();
    // Loads path unless a library is loaded already (that one stays).
    bool Load(const char* path);
    // Drops the process's reference.
    void Free();

private:
    std::mutex m_lock;
    SkfLibRef m_lib;
};

#endif
