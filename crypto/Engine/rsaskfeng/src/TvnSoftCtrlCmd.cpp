/*
 * Carries out the control commands an application sends to the RSA engine: login, logout, PIN
 * change, certificate export, device presence and events, and library reset. engine_ctrl picks a
 * handler by command number and hands the device handlers the shared context g_pstSKFCtx, whose
 * handles, login flag and cached PIN they read and change. They check Loaded before calling
 * through skfx, because its function pointers need a loaded library. A reset logs out first, since
 * closing handles needs the library it may then unload. Work-key commands go to the key-with-IV
 * functions without the context.
 */
#include "TvnSoftCtrlCmd.h"

#include "SKFLib.h"

#include <CertUtils.h>
#include <EngineFiles.h>
#include <QGConfig.h>
#include <KeyWithIvCmds.h>
#include <TvnLog.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both must hold: bLoaddll is the context's own record, which skfapi_ctx_init_conf zeroes, while
// CheckLib asks the shared library object.
bool Loaded(SKFAPI_CTX* ctx)
{
    return ctx->bLoaddll && skfx.CheckLib();
}

// Turns a failed PIN check into a TSE result. A wrong PIN carries the tries left inside the
// result: with 3 left it is TSE_RESULT_PIN_TRIES_BASE + 3. A locked PIN has its own code, so
// retries is ignored there.
int MapPinResult(ULONG code, ULONG retries)
{
    if (code == SAR_PIN_LOCKED) return TSE_RESULT_PIN_LOCKED;
    if (code == SAR_PIN_INCORRECT || code == SAR_PIN_INVALID)
        return TSE_RESULT_PIN_TRIES_BASE + static_cast<int>(retries);
    // The callers read TSE_RESULT_LOGIN_FAILED as a wrong PIN; a check the
    // device could not carry out is a device failure.
    return TSE_RESULT_NO_DEVICE;
}

// Returns 1 on success. If opening fails, the code of engine_open_skfcontainer is passed on, such
// as -303 when no device is listed; if the PIN check fails, the result comes from MapPinResult.
int Cmd_Login(SKFAPI_CTX* ctx, login_st* rec)
{
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_Login begin");
    if (!ctx || !rec) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_Login：invalid para");
        return -1;
    }
    if (!Loaded(ctx)) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_Login：usbkey/tf dll not load");
        return TSE_RESULT_NOT_LOADED;
    }
    char pin[64] = {0};
    // The last byte of pin stays zero, so SKF_VerifyPIN gets a terminated string even when all 63
    // copied bytes are in use.
    memcpy(pin, rec->pwd, sizeof(pin) - 1);
    engine_ctx_check(ctx);
    // Returns 0 at once if engine_ctx_check has just opened the handles; otherwise it tries again,
    // and this attempt's code is the one reported.
    int result = engine_open_skfcontainer(ctx);
    if (result != 0) {
        TvnWriteLog(V4LOG_ERROR, "SKFENGINE Cmd_Login engine_open_skfcontainer failed nRet=%d", result);
    } else {
        ULONG retry = 0;
        ULONG rc = skfx.m_funSKF_VerifyPIN(ctx->hApp, USER_TYPE, pin, &retry);
        if (rc == SAR_OK) {
            size_t n = rec->nPwdLen > 0 ? static_cast<size_t>(rec->nPwdLen) : 0;
            // szPass has 48 bytes, so at most 47 are kept and the zero fill before the copy leaves
            // a terminating NUL.
            if (n > sizeof(ctx->szPass) - 1) n = sizeof(ctx->szPass) - 1;
            memset(ctx->szPass, 0, sizeof(ctx->szPass));
            memcpy(ctx->szPass, pin, n);
            ctx->nPassLen = static_cast<int>(n);
            ctx->bLogin = true;
            result = 1;
        } else {
            TvnWriteLog(V4LOG_ERROR, "Cmd_Login SKF_VerifyPIN  failed ,nRet=0x%x\n", rc);
            result = MapPinResult(rc, retry);
        }
    }
    // OPENSSL_cleanse rather than memset: a compiler may drop a memset on a local that is not read
    // again, leaving the PIN on the stack.
    OPENSSL_cleanse(pin, sizeof(pin));
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_Login end nRet=%d", result);
    // A failed login closes every handle: the next operation opens afresh.
    if (result != 1) Cmd_Logout(ctx);
    return result;
}

// Needs no earlier login, as the device checks the old PIN itself. It borrows the session's
// application handle when there is one and otherwise opens a device just for this call.
int Cmd_ChangePassword(SKFAPI_CTX* ctx, change_password_st* rec)
{
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_ChangePassword begin");
    if (!ctx || !rec || !rec->pOldPwd || !rec->pNewPwd) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_ChangePassword：invalid para");
        return -1;
    }
    if (!Loaded(ctx)) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_ChangePassword：usbkey/tf dll not load");
        return TSE_RESULT_NOT_LOADED;
    }
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = ctx->hApp;
    if (!app) {
        // With null for the container, open_dev_container closes the one it matched, so only dev
        // and app are left to close here.
        int rc = open_container(ctx, &dev, &app, nullptr);
        if (rc != 0) {
            TvnWriteLog(V4LOG_ERROR, "SKFENGINE Cmd_ChangePassword open_container fail, nRet=%d", rc);
            return TSE_RESULT_NO_DEVICE;
        }
    }
    ULONG retries = 0;
    ULONG rc = skfx.m_funSKF_ChangePIN(app, USER_TYPE, rec->pOldPwd, rec->pNewPwd, &retries);
    int result = 1;
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_ChangePassword SKF_ChangePIN failed ,nRet=0x%x\n", rc);
        // A new PIN of unacceptable length is reported apart from a wrong old PIN, which costs a
        // try and goes through MapPinResult. Any other code means the change itself failed.
        if (rc == SAR_PIN_LEN_RANGE)
            result = TSE_RESULT_PIN_LEN_RANGE;
        else if (rc == SAR_PIN_LOCKED || rc == SAR_PIN_INCORRECT || rc == SAR_PIN_INVALID)
            result = MapPinResult(rc, retries);
        else
            result = TSE_RESULT_PIN_CHANGE_FAILED;
    }
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_ChangePassword end");
    // dev is set only when this call opened the device. A borrowed session handle must stay open,
    // or ctx->hApp would go stale.
    if (dev) {
        skfx.m_funSKF_CloseApplication(app);
        skfx.m_funSKF_DisConnectDev(dev);
    }
    return result;
}

// nCertLen is the buffer size on entry and the text length, without the NUL, on success. A 64-byte
// buffer therefore takes at most 63 characters; on -11 the record is left unchanged.
int CopyText(get_cert_st* rec, const char* text, int len)
{
    // The text and its NUL must fit the caller's buffer.
    if (len < 0 || len >= rec->nCertLen) return -11;
    memcpy(rec->cert, text, static_cast<size_t>(len));
    rec->cert[len] = '\0';
    rec->nCertLen = len;
    return 1;
}

// The trust anchor, a trusted file in the configuration folder.
int RootCertificate(get_cert_st* rec)
{
    std::string text;
    // The buffer size is passed as the size limit, and the later memcpy relies on it. No NUL is
    // added, so the caller must go by nCertLen.
    int rc = ReadTrustedFile(std::string(GetCfgDirPath()) + "tvnrootcer.pem", static_cast<size_t>(rec->nCertLen),
                             &text);
    if (rc == -1) return -10;
    if (rc != 0) return -11;
    if (text.empty()) return -12;
    memcpy(rec->cert, text.data(), text.size());
    rec->nCertLen = static_cast<int>(text.size());
    return 1;
}

// Writes the requested certificate as PEM into the caller's buffer and returns 1. Failures are
// small negative numbers, except that a failed export returns the device's SAR code as it is.
int Cmd_GetCert(SKFAPI_CTX* ctx, get_cert_st* rec)
{
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_GetCert begin");
    if (!ctx || !rec || !rec->cert || rec->nCertLen <= 0) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert：invalid para");
        return -1;
    }
    if (!Loaded(ctx)) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert：usbkey/tf dll not load");
        return -1;
    }
    // Answered before any handle is opened: the root comes from a file and needs the library
    // loaded but no device present.
    if (rec->nType == UIS_CERT_ROOT_VERIFY) return RootCertificate(rec);
    if (rec->nType != UIS_CERT_USER_PUBLIC && rec->nType != UIS_CERT_USER_VERIFY) return -1;
    // The result is not needed, because the handle check that follows catches a failed open.
    engine_open_skfcontainer(ctx);
    if (!ctx->hDev || !ctx->hApp || !ctx->hCont) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert para is null");
        return -2;
    }
    // Picks the certificate to export. UIS_CERT_USER_VERIFY takes the signing one in either mode;
    // UIS_CERT_USER_PUBLIC takes it only in single mode (1) and the encryption one in double mode
    // (0).
    bool sign = rec->nType == UIS_CERT_USER_VERIFY || ctx->certMode == E_CERT_MODE_SINGLE;
    std::vector<BYTE> cert(4096);
    // Holds the room on entry and the DER length after the export.
    ULONG len = static_cast<ULONG>(cert.size());
    ULONG rc = skfx.m_funSKF_ExportCertificate(ctx->hCont, sign ? TRUE : FALSE, cert.data(), &len);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert SKF_ExportCertificate %s failed ,nRet=0x%x\n",
                    rec->nType == UIS_CERT_USER_VERIFY ? "UIS_CERT_USER_VERIFY" : "UIS_CERT_USER_PUBLIC", rc);
        // An invalid handle ends the session here, so the next command opens fresh handles instead
        // of failing on the same ones.
        qg_handle_errcode(ctx, rc);
        return static_cast<int>(rc);
    }
    X509* x = DerToX509(cert.data(), static_cast<int>(len));
    char* pem = nullptr;
    int pemLen = 0;
    // The && keeps a null x away from X509ToPEM. Failed parsing or conversion gives -3, a PEM too
    // long for the buffer gives -11 from CopyText.
    int result = x && X509ToPEM(x, &pem, &pemLen) == 0 ? CopyText(rec, pem, pemLen) : -3;
    X509_free(x);
    FreeCFData(pem, 0, pemLen);
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_GetCert end nRet=%d", result);
    return result;
}

int Cmd_KeyIsExist(SKFAPI_CTX* ctx)
{
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyIsExist: ctx is null");
        return -1;
    }
    if (!Loaded(ctx)) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyIsExist：usbkey/tf dll not load");
        return TSE_RESULT_NOT_LOADED;
    }
    // One byte more than the size told to the library, so the list ends in a NUL even if all 256
    // bytes are filled.
    char list[257] = {0};
    ULONG size = 256;
    ULONG rc = skfx.m_funSKF_EnumDev(TRUE, list, &size);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyIsExist SKF_EnumDev failed ,nRet=0x%x\n", rc);
        return TSE_RESULT_NO_DEVICE;
    }
    if (!list[0]) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyIsExist SKF_EnumDev succeed but DevList is null");
        return TSE_RESULT_NO_DEVICE;
    }
    DEVHANDLE dev = nullptr;
    // The list holds names separated by NULs, so passing its start connects to the first device
    // only. The connection is a probe and is closed again at once, leaving the context's handles
    // alone.
    rc = skfx.m_funSKF_ConnectDev(list, &dev);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyIsExist SKF_ConnectDev failed ,nRet=0x%x\n", rc);
        return TSE_RESULT_NO_DEVICE;
    }
    skfx.m_funSKF_DisConnectDev(dev);
    return 1;
}

// SKF_WaitForDevEvent blocks until a device is plugged in or pulled out, so the calling thread
// waits here.
int Cmd_CheckKeyEvent(SKFAPI_CTX* ctx, unsigned* type)
{
    if (!ctx || !type) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_CheckKeyEvent: invalid para");
        return -1;
    }
    if (!Loaded(ctx)) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_CheckKeyEvent：usbkey/tf dll not load");
        return -1;
    }
    char name[261] = {0};
    ULONG size = 260;
    ULONG event = 0;
    ULONG rc = skfx.m_funSKF_WaitForDevEvent(name, &size, &event);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_CheckKeyEvent SKF_WaitForDevEvent failed ,nRet=0x%x\n", rc);
        return -2;
    }
    if (event == 1) {
        printf("[QuillGate]::SKF_WaitForDevEvent szDevName:%s insert\n\n", name);
        TvnWriteLog(V4LOG_INFO, "SKF_WaitForDevEvent szDevName:%s insert", name);
        *type = 1;
        // Opens the matching container on the new device right away; the result is not checked, as
        // login and export open it again if needed.
        engine_ctx_check(ctx);
    } else if (event == 2) {
        printf("[QuillGate]::SKF_WaitForDevEvent szDevName:%s pull out\n\n", name);
        TvnWriteLog(V4LOG_INFO, "SKF_WaitForDevEvent szDevName:%s pull out", name);
        *type = 2;
        // The handles belong to a device that is gone, so they are dropped together with the login
        // and cached PIN.
        qg_key_logout(ctx);
    } else {
        printf("[QuillGate]::SKF_WaitForDevEvent call failed!\n\n");
        TvnWriteLog(V4LOG_ERROR, "SKF_WaitForDevEvent call failed!");
    }
    return 1;
}

// Reloads the library the settings name now: 1 when one is loaded after
// the reset, TSE_RESULT_NOT_LOADED when none could be.
int Cmd_ResetSKF(SKFAPI_CTX* ctx)
{
    if (!ctx) return -1;
    QG_SKFModuleInfo conf;
    memset(&conf, 0, sizeof(conf));
    GetSkfEngineConfInfo(&conf);
    conf.strSKFFileName[sizeof(conf.strSKFFileName) - 1] = '\0';
    // Must come before FreeLib and before the context is refilled: closing needs the library's
    // functions, and the refill zeroes the handles.
    Cmd_Logout(ctx);
    // The library is unloaded only if its name changed, ignoring case. With the same name it
    // stays, and LoadConfiguredLibrary returns true at once.
    if (strcasecmp(conf.strSKFFileName, ctx->szDllPath) != 0) {
        skfx.FreeLib();
        ctx->bLoaddll = false;
    }
    skfapi_ctx_init_conf(ctx);
    // The refill has zeroed bLoaddll, so it must be set again even if the library was never
    // unloaded.
    ctx->bLoaddll = LoadConfiguredLibrary(ctx);
    return ctx->bLoaddll ? 1 : TSE_RESULT_NOT_LOADED;
}

}  // namespace

// Ends the session and returns 1, also when nobody was logged in. Without a loaded library it
// returns -1 and leaves the context as it is.
int Cmd_Logout(SKFAPI_CTX* ctx)
{
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_Logout begin");
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_Logout：ctx is null");
        return -1;
    }
    if (!Loaded(ctx)) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_Logout：usbkey/tf dll not load");
        return -1;
    }
    CloseHandles(ctx);
    ctx->bLogin = false;
    OPENSSL_cleanse(ctx->szPass, sizeof(ctx->szPass));
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_Logout end nRet=%d", 1);
    return 1;
}

int Cmd_SetPassword()
{
    return 0;
}

// The callback behind ENGINE_ctrl. p is cast according to cmd without a check of its type, so the
// caller must pass the struct that belongs to the command. Returns 0 while there is no context.
int engine_ctrl(ENGINE*, int cmd, long, void* p, void (*)(void))
{
    SKFAPI_CTX* ctx = g_pstSKFCtx;
    if (!ctx) return 0;
    switch (cmd) {
    case TSE_LOGIN: return Cmd_Login(ctx, static_cast<login_st*>(p));
    case TSE_LOGOUT: return Cmd_Logout(ctx);
    case TSE_CHANGE_PASSWORD: return Cmd_ChangePassword(ctx, static_cast<change_password_st*>(p));
    // These commands do nothing here and answer 0, the same value an unknown command gets.
    case TSE_GET_PASSWORD:
    case TSE_READ_BINFILE:
    case TSE_WRITE_BINFILE:
    case TSE_GET_DEVICE_SERIAL:
    case TSE_SET_RM_HANDLER:
    case TSE_DESTROY_BASICKEY: return 0;
    case TSE_GET_CERT: return Cmd_GetCert(ctx, static_cast<get_cert_st*>(p));
    case TSE_GEN_KEY_WITH_IV: return Cmd_GenKeyWithIV(static_cast<gen_key_iv_st*>(p));
    case TSE_GET_BASICKEY: return 1;
    case TSE_IMPORT_KEY_WITH_IV: return Cmd_ImportKeyWithIV(static_cast<import_key_with_iv_st*>(p));
    case TSE_EXPORT_KEY_WITH_IV: return Cmd_ExportKeyWithIV(static_cast<export_key_with_iv_st*>(p));
    case TSE_SYN_KEY:
    case TSE_CHECK_PUB_KEY:
    case TSE_GEN_KEY_PAIR: return -1;
    case TSE_DESTROY_KEY_WITH_IV: return Cmd_DestroyKeyWithIV(static_cast<gen_key_iv_st*>(p));
    case TSE_DESTROY_IMPORTKEY_WITH_IV: return Cmd_DestroyKeyByImportKey(static_cast<import_key_with_iv_st*>(p));
    case TSE_DESTROY_KEK_WITH_IV: return Cmd_DestroyKeyByKEK(static_cast<export_key_with_iv_st*>(p));
    case TSE_KEY_IS_EXIST: return Cmd_KeyIsExist(ctx);
    case TSE_KEY_EVENT: return Cmd_CheckKeyEvent(ctx, static_cast<unsigned*>(p));
    case TSE_QUERY_IF_LOGINED: return ctx->bLogin ? 1 : 0;
    case TSE_ENGINE_RESET: return Cmd_ResetSKF(ctx);
    default:
        printf("invalid ctrl command.cmd is:%d \n", cmd);
        return 0;
    }
}
