// Run-time binding of the SKF library of the RSA engine: one function
// pointer per entry point, and the vendor's show_error.
#ifndef QG_RSASKFENG_SKFLIB_H
#define QG_RSASKFENG_SKFLIB_H

#include <skf/skfapi.h>

typedef ULONG (*dll_show_error)(ULONG);

// The entry points bound, in member order; 1 marks the required ones.
#define RSA_SKF_ENTRIES(X)                                                                                   \
    X(SKF_CreateApplication, 1) X(SKF_EnumApplication, 1) X(SKF_DeleteApplication, 1)                       \
    X(SKF_OpenApplication, 1) X(SKF_CloseApplication, 1) X(SKF_CreateContainer, 1)                          \
    X(SKF_DeleteContainer, 1) X(SKF_OpenContainer, 1) X(SKF_CloseContainer, 1) X(SKF_EnumContainer, 1)      \
    X(SKF_GetContainerType, 1) X(SKF_GetConProperty, 0) X(SKF_EnumDev, 1) X(SKF_ConnectDev, 1)              \
    X(SKF_DisConnectDev, 1) X(SKF_GetDevState, 1) X(SKF_SetLabel, 1) X(SKF_GetDevInfo, 1) X(SKF_LockDev, 1) \
    X(SKF_UnlockDev, 1) X(SKF_Transmit, 0) X(SKF_CloseHandle, 1) X(SKF_ExportPublicKey, 1)                  \
    X(SKF_ImportSessionKey, 1) X(SKF_SetSymmKey, 1) X(SKF_EncryptInit, 1) X(SKF_Encrypt, 1)                 \
    X(SKF_EncryptUpdate, 1) X(SKF_EncryptFinal, 1) X(SKF_DecryptInit, 1) X(SKF_Decrypt, 1)                  \
    X(SKF_DecryptUpdate, 1) X(SKF_DecryptFinal, 1) X(SKF_CreateFile, 1) X(SKF_DeleteFile, 1)                \
    X(SKF_EnumFiles, 1) X(SKF_GetFileInfo, 1) X(SKF_ReadFile, 1) X(SKF_WriteFile, 1) X(SKF_DigestInit, 1)   \
    X(SKF_Digest, 1) X(SKF_DigestUpdate, 1) X(SKF_DigestFinal, 1) X(SKF_ChangePIN, 1) X(SKF_GetPINInfo, 1)  \
    X(SKF_VerifyPIN, 1) X(SKF_UnblockPIN, 1) X(SKF_ClearSecureState, 1) X(SKF_DevAuth, 1)                   \
    X(SKF_ChangeDevAuthKey, 1) X(SKF_GetDevAuthInfo, 0) X(SKF_GetDevAuthSymmAlgID, 0) X(SKF_GenRandom, 1)   \
    X(SKF_GenExtRSAKey, 1) X(SKF_GenRSAKeyPair, 1) X(SKF_ImportRSAKeyPair, 1) X(SKF_RSASignData, 1)         \
    X(SKF_RSAVerify, 1) X(SKF_RSAExportSessionKey, 1) X(SKF_ExtRSAPubKeyOperation, 1)                       \
    X(SKF_ExtRSAPriKeyOperation, 1) X(SKF_RSADecrypt, 0) X(SKF_ExtRSAPubKeyOperationEx, 0)                  \
    X(SKF_ExtRSAPriKeyOperationEx, 0) X(SKF_RSAPubKeyEncrypt, 0) X(SKF_RSAPriKeyDecrypt, 0)                 \
    X(SKF_RSAPriKeyEncrypt, 0) X(SKF_RSAPubKeyDecrypt, 0) X(SKF_GenECCKeyPair, 1)                           \
    X(SKF_ImportECCKeyPair, 1) X(SKF_ECCSignData, 1) X(SKF_ECCVerify, 1) X(SKF_ECCExportSessionKey, 1)      \
    X(SKF_ExtECCEncrypt, 1) X(SKF_ExtECCDecrypt, 1) X(SKF_ExtECCSign, 1) X(SKF_ExtECCVerify, 1)             \
    X(SKF_GenerateAgreementDataWithECC, 1) X(SKF_GenerateAgreementDataAndKeyWithECC, 1)                     \
    X(SKF_GenerateKeyWithECC, 1) X(SKF_ImportCertificate, 1) X(SKF_ExportCertificate, 1)                    \
    X(SKF_PrvKeyDecrypt, 0) X(SKF_ECCDecrypt, 0) X(SKF_ECCPrvKeyDecrypt, 0)                                 \
    X(SKF_GenerateAgreementDataAndKeyWithECCEx, 0) X(SKF_ECCExportSessionKeyByHandle, 0)                    \
    X(SKF_ECCExportSessionKeyByHandleEx, 0) X(SKF_ECCPrvKeyDecryptEx, 0) X(SKF_WaitForDevEvent, 1)          \
    X(SKF_CancelWaitForDevEvent, 0) X(show_error, 0)

class CKeySKFX {
public:
    CKeySKFX();
    ~CKeySKFX();
    CKeySKFX(const CKeySKFX&) = delete;
    CKeySKFX& operator=(const CKeySKFX&) = delete;

    // 1 when loaded (a library already loaded stays); 0 otherwise.
    int LoadLib(const char* path);
    void FreeLib();
    bool CheckLib() const { return m_hDllLib != nullptr; }

    void* m_hDllLib;
#define RSA_SKF_MEMBER(name, required) dll_##name m_fun##name;
    RSA_SKF_ENTRIES(RSA_SKF_MEMBER)
#undef RSA_SKF_MEMBER

private:
    void Clear();
};

extern CKeySKFX skfx;

#endif
