// The SKF (GM/T 0016) entry points both SKF engines bind, as X(name,
// required). Entries one engine needs and the other can do without (its
// fallback paths) take their flag from R.
#ifndef QG_ENGINE_COMMON_SKFENTRIES_H
#define QG_ENGINE_COMMON_SKFENTRIES_H

// Expands X once per entry, so tables generated from this list by different X macros hold the same
// names in the same order. The second argument is 1 for an entry that must be present and 0 for
// one that may be missing; R is replaced by the value the engine passes. If X(name, required)
// produces {#name, required} and R is 0, SKF_SetLabel becomes {"SKF_SetLabel", 0} while
// SKF_EnumDev keeps its 1. Every line except the last needs its trailing backslash, and a //
// comment inside the list would swallow the lines after it.
#define SKF_SHARED_ENTRIES(X, R)                                                                             \
    X(SKF_CreateApplication, 1) X(SKF_EnumApplication, 1) X(SKF_DeleteApplication, 1)                       \
    X(SKF_OpenApplication, 1) X(SKF_CloseApplication, 1) X(SKF_CreateContainer, 1)                          \
    X(SKF_DeleteContainer, 1) X(SKF_OpenContainer, 1) X(SKF_CloseContainer, 1) X(SKF_EnumContainer, 1)      \
    X(SKF_GetContainerType, R) X(SKF_GetConProperty, 0) X(SKF_EnumDev, 1) X(SKF_ConnectDev, 1)              \
    X(SKF_DisConnectDev, 1) X(SKF_GetDevState, 1) X(SKF_SetLabel, R) X(SKF_GetDevInfo, 1) X(SKF_LockDev, R) \
    X(SKF_UnlockDev, R) X(SKF_Transmit, 0) X(SKF_CloseHandle, 1) X(SKF_ExportPublicKey, 1)                  \
    X(SKF_ImportSessionKey, 1) X(SKF_SetSymmKey, 1) X(SKF_EncryptInit, 1) X(SKF_Encrypt, 1)                 \
    X(SKF_EncryptUpdate, 1) X(SKF_EncryptFinal, 1) X(SKF_DecryptInit, 1) X(SKF_Decrypt, 1)                  \
    X(SKF_DecryptUpdate, 1) X(SKF_DecryptFinal, 1) X(SKF_CreateFile, 1) X(SKF_DeleteFile, 1)                \
    X(SKF_EnumFiles, 1) X(SKF_GetFileInfo, R) X(SKF_ReadFile, 1) X(SKF_WriteFile, 1) X(SKF_DigestInit, 1)   \
    X(SKF_Digest, 1) X(SKF_DigestUpdate, 1) X(SKF_DigestFinal, 1) X(SKF_ChangePIN, 1) X(SKF_GetPINInfo, 1)  \
    X(SKF_VerifyPIN, 1) X(SKF_UnblockPIN, 1) X(SKF_ClearSecureState, 1) X(SKF_DevAuth, 1)                   \
    X(SKF_ChangeDevAuthKey, 1) X(SKF_GetDevAuthInfo, 0) X(SKF_GetDevAuthSymmAlgID, 0) X(SKF_GenRandom, 1)   \
    X(SKF_GenExtRSAKey, R) X(SKF_GenRSAKeyPair, R) X(SKF_ImportRSAKeyPair, R) X(SKF_RSASignData, R)         \
    X(SKF_RSAVerify, R) X(SKF_RSAExportSessionKey, R) X(SKF_ExtRSAPubKeyOperation, R)                       \
    X(SKF_ExtRSAPriKeyOperation, R) X(SKF_RSADecrypt, 0) X(SKF_ExtRSAPubKeyOperationEx, 0)                  \
    X(SKF_ExtRSAPriKeyOperationEx, 0) X(SKF_RSAPubKeyEncrypt, 0) X(SKF_RSAPriKeyDecrypt, 0)                 \
    X(SKF_RSAPriKeyEncrypt, 0) X(SKF_RSAPubKeyDecrypt, 0) X(SKF_GenECCKeyPair, 1)                           \
    X(SKF_ImportECCKeyPair, 1) X(SKF_ECCSignData, 1) X(SKF_ECCVerify, 1) X(SKF_ECCExportSessionKey, 1)      \
    X(SKF_ExtECCEncrypt, 1) X(SKF_ExtECCDecrypt, 1) X(SKF_ExtECCSign, 1) X(SKF_ExtECCVerify, 1)             \
    X(SKF_GenerateAgreementDataWithECC, 1) X(SKF_GenerateAgreementDataAndKeyWithECC, 1)                     \
    X(SKF_GenerateKeyWithECC, 1) X(SKF_ImportCertificate, 1) X(SKF_ExportCertificate, 1)                    \
    X(SKF_PrvKeyDecrypt, 0) X(SKF_ECCDecrypt, 0) X(SKF_ECCPrvKeyDecrypt, 0) X(SKF_WaitForDevEvent, 1)       \
    X(SKF_CancelWaitForDevEvent, 0) X(SKF_GenerateAgreementDataAndKeyWithECCEx, 0)                          \
    X(SKF_ECCExportSessionKeyByHandle, 0) X(SKF_ECCExportSessionKeyByHandleEx, 0) X(SKF_ECCPrvKeyDecryptEx, 0)

#endif
