// Login, PIN, certificate, device and settings commands.
#include "HubCall.h"

using namespace enginehub;

extern "C" {

TSE_API int TSE_Login(ENGINE* e, const char* password, int nPwdLen)
{
    if (!e || !password || nPwdLen <= 0) return -1;
    login_st rec;
    BoundedCopy(reinterpret_cast<char*>(rec.pwd), sizeof(rec.pwd), password);
    rec.nPwdLen = nPwdLen;
    int rc = Ctrl(e, TSE_LOGIN, &rec);
    // The record holds a copy of the password on this stack frame. OPENSSL_cleanse is used because
    // a plain memset before return may be optimised away; it runs whether or not the login
    // succeeded.
    OPENSSL_cleanse(&rec, sizeof(rec));
    return rc;
}

// There is no null check here: ENGINE_ctrl itself answers 0 for a null engine, and that 0 is
// returned as is.
TSE_API int TSE_Logout(ENGINE* e)
{
    return Ctrl(e, TSE_LOGOUT, nullptr);
}

// A 0 does not prove that nobody is logged in. The soft engine does not answer this command, so it
// gives 0 even right after a successful login.
TSE_API int TSE_IsLogined(ENGINE* e)
{
    return Ctrl(e, TSE_QUERY_IF_LOGINED, nullptr);
}

TSE_API int TSE_GetPassword(ENGINE* e, void* pwd, int* nPwdLen)
{
    if (!e || !pwd || !nPwdLen) return -1;
    get_password_st rec{pwd, nPwdLen};
    // Normalised folds the engine's answer into two values, so 0 and every negative number reach
    // the caller as -2, while -1 stays reserved for bad arguments.
    return Normalised(Ctrl(e, TSE_GET_PASSWORD, &rec));
}

TSE_API int TSE_ChangePassword(ENGINE* e, const char* pOldPwd, int nOldPwdLen, const char* pNewPwd, int nNewPwdLen)
{
    if (!e || !pOldPwd || !pNewPwd || nOldPwdLen <= 0 || nNewPwdLen <= 0) return -1;
    // The record only points at the caller's strings, unlike the one in TSE_Login, so there is no
    // local copy to wipe. The casts are needed because its fields are not const.
    change_password_st rec{const_cast<char*>(pOldPwd), nOldPwdLen, const_cast<char*>(pNewPwd), nNewPwdLen};
    return Ctrl(e, TSE_CHANGE_PASSWORD, &rec);
}

TSE_API int TSE_UnblockPin(ENGINE* e, const char* adminPin, const char* pNewNuserPwd)
{
    if (!e || !adminPin || !pNewNuserPwd) return -1;
    key_unblock_parameter rec;
    BoundedCopy(rec.adminPin, sizeof(rec.adminPin), adminPin);
    BoundedCopy(rec.userPin, sizeof(rec.userPin), pNewNuserPwd);
    rec.nTryCount = 0;
    int rc = Ctrl(e, TSE_UNBLOCK_PIN, &rec);
    // Wipes both PINs. Anything the engine left in nTryCount goes with them, so the caller sees
    // the return code alone.
    OPENSSL_cleanse(&rec, sizeof(rec));
    return rc;
}

TSE_API int TSE_SetupRemoveHander(ENGINE* e, FSecDvcRemoveHander fHander, void* pParam)
{
    if (!e || !fHander) return -1;
    set_remove_hander_st rec{fHander, pParam};
    // The raw answer is returned, and the RSA device engine answers 0 here. pParam may be null.
    return Ctrl(e, TSE_SET_RM_HANDLER, &rec);
}

TSE_API int TSE_GetCert(ENGINE* e, int nType, char* cert, int* pnCertLen)
{
    if (!e || !cert || !pnCertLen) return TSE_GETCERT_BAD_ARGS;
    get_cert_st rec{nType, cert, *pnCertLen};
    int rc = Ctrl(e, TSE_GET_CERT, &rec);
    // The length is copied back only on success, so after a failure the caller still has its
    // capacity value. With a 10240-byte buffer, 10240 goes in and the certificate's real size
    // comes out.
    if (rc > 0) *pnCertLen = rec.nCertLen;
    return rc;
}

TSE_API int TSE_KeyIsExist(ENGINE* e)
{
    return Ctrl(e, TSE_KEY_IS_EXIST, nullptr);
}

TSE_API int TSE_SetP12File(ENGINE* e, const char* pP12PathAndName, int nP12PathAndNameLen)
{
    if (!pP12PathAndName || nP12PathAndNameLen <= 0) return -1;
    set_p12_file_st rec{nP12PathAndNameLen, const_cast<char*>(pP12PathAndName)};
    // A null engine makes ENGINE_ctrl answer 0, which Exact turns into -1. Bad arguments and a
    // refusal by the engine therefore look the same to the caller.
    return Exact(Ctrl(e, TSE_SET_P12_FILE, &rec));
}

TSE_API int TSE_SetRootcerFile(ENGINE* e, const char* pRootPathAndName, int nRootPathAndNameLen)
{
    if (!pRootPathAndName || nRootPathAndNameLen <= 0) return -1;
    // Shares the record type of TSE_SetP12File; only the command number tells the engine which
    // file is meant.
    set_p12_file_st rec{nRootPathAndNameLen, const_cast<char*>(pRootPathAndName)};
    return Exact(Ctrl(e, TSE_SET_ROOTCER_FILE, &rec));
}

TSE_API int TSE_SetContainerName(ENGINE* e, int nType, const char* pszContainerName, int pszContainerNameLen)
{
    if (!pszContainerName || pszContainerNameLen <= 0) return -1;
    // In this record the length comes before the pointer, the reverse of change_password_st.
    set_container_name_st rec{nType, pszContainerNameLen, const_cast<char*>(pszContainerName)};
    return Exact(Ctrl(e, TSE_SET_CONTAINER_NAME, &rec));
}

TSE_API int TSE_GetContainerName(ENGINE* e, int nType, char* pszContainerName, int* pszContainerNameLen)
{
    if (!pszContainerName || !pszContainerNameLen) return -1;
    set_container_name_st rec{nType, *pszContainerNameLen, pszContainerName};
    int rc = Exact(Ctrl(e, TSE_GET_CONTAINER_NAME, &rec));
    // For a container named "SignBox" and a 64-byte buffer, 64 goes in and 7 comes out.
    if (rc == 1) *pszContainerNameLen = rec.nLen;
    return rc;
}

TSE_API int TSE_SetCertIssue(ENGINE* e, const char* pszCertIssueName, int pszCertIssueNameLen)
{
    if (!pszCertIssueName || pszCertIssueNameLen <= 0) return -1;
    set_cert_issue_st rec{pszCertIssueNameLen, const_cast<char*>(pszCertIssueName)};
    return Exact(Ctrl(e, TSE_SET_CERT_ISSUE, &rec));
}

TSE_API int TSE_SetAndroidContext(ENGINE* e, void* env, void* pContext, const char* pszInPath, int nInPathLen)
{
    if (!env || !pContext || !pszInPath || nInPathLen <= 0) return -1;
    set_android_context_st rec{env, pContext, nInPathLen, const_cast<char*>(pszInPath)};
    return Exact(Ctrl(e, TSE_SET_ANDROID_CONTEXT, &rec));
}

TSE_API int TSE_CheckKeyEvent(ENGINE* e, void* ptype)
{
    if (!e || !ptype) return -1;
    // ptype is handed over as the command's record itself, with no wrapper around it.
    return Exact(Ctrl(e, TSE_KEY_EVENT, ptype));
}

TSE_API int TSE_ResetEngine(ENGINE* e)
{
    return Ctrl(e, TSE_ENGINE_RESET, nullptr);
}

TSE_API int TSE_CreateAppContainer(ENGINE* e)
{
    return Ctrl(e, TSE_CREATE_KEY_APPCONTAINER, nullptr);
}

// Binary files and the device serial are not served through the engines.
TSE_API int TSE_WriteBinFile(ENGINE*, int, int, int, void*)
{
    return 0;
}

TSE_API int TSE_ReadBinFile(ENGINE*)
{
    return 0;
}

TSE_API int TSE_GetDeviceSerial(ENGINE*, void*)
{
    return 0;
}

}  // extern "C"
