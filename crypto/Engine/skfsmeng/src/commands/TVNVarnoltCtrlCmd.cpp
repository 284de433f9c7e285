// Dispatch of the control commands, and login, logout and PIN handling.
#include "TVNVarnoltCtrlCmd.h"

#include "SKFLib.h"
#include "TVNVarnoltDefine.h"
#include "TVNVarnoltKeyCmd.h"

#include <TvnLog.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

namespace {

// A PIN copy that is wiped when it goes out of scope.
class CPinCopy {
public:
    // Takes at most maxChars characters and at most 63, so the last byte of m_buf stays zero and
    // Get() yields a terminated string. A maxChars of 63 is used as it is; 64 or more becomes 63.
    // A null src gives an empty string.
    CPinCopy(const char* src, size_t maxChars)
    {
        memset(m_buf, 0, sizeof(m_buf));
        if (src) memcpy(m_buf, src, strnlen(src, maxChars < sizeof(m_buf) ? maxChars : sizeof(m_buf) - 1));
    }
    // OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised
    // away.
    ~CPinCopy() { OPENSSL_cleanse(m_buf, sizeof(m_buf)); }
    CPinCopy(const CPinCopy&) = delete;
    CPinCopy& operator=(const CPinCopy&) = delete;
    // The pointer is good only while the object lives; the destructor wipes the bytes behind it.
    char* Get() { return m_buf; }

private:
    char m_buf[64];
};

}  // namespace

// Turns an SKF code into the engine's result. The first four checks apply to every PIN call; only
// the codes left over depend on call. SAR_DEVICE_REMOVED, for example, gives TSE_RESULT_NO_DEVICE
// for a login, -328 for a change or an unblock, and -302 for the administrator check.
int MapPinResult(ULONG code, ULONG retries, EPinCall call)
{
    if (code == SAR_OK) return 1;
    if (code == SAR_PIN_LOCKED) return -301;
    // The remaining tries travel inside the result: with 3 left it is TSE_RESULT_PIN_TRIES_BASE +
    // 3, so the count is the result minus the base.
    if (code == SAR_PIN_INCORRECT || code == SAR_PIN_INVALID) return TSE_RESULT_PIN_TRIES_BASE + static_cast<int>(retries);
    if (code == SAR_PIN_LEN_RANGE) return -313;
    if (call == kPinChange || call == kPinUnblock) return -328;
    // The callers read -302 as a wrong PIN. A login check the device could
    // not carry out is a device failure, so the user is not told to retype
    // a PIN that may be right.
    return call == kPinLogin ? TSE_RESULT_NO_DEVICE : -302;
}

int IsEngineCertModeSingle(SKFAPI_CTX* ctx)
{
    return (ctx && ctx->certMode == E_CERT_MODE_SIGNLE) ? 1 : 0;
}

extern "C" {

// Also the clean-up step of a failed Cmd_Login, of Cmd_UnblockPin and of Cmd_ResetSKF. Closed
// handles are set to null, so a second call skips them and still returns 1.
int Cmd_Logout(SKFAPI_CTX* ctx)
{
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_Logout  begin");
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_Logout：ctx is null");
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "SKFENGINE clean  skf module  %s resources", ctx->szDllPath);
    int result = 1;
    SkfLibRef skf = CSkfBinding::Instance().Get();
    // Closing needs the library's own functions, so without it the handles and bLogin are left as
    // they are.
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "SKFENGINE Cmd_Logout：usbkey/tf dll not load");
        result = -316;
    } else {
        // Closed from the inside out: the container lives in the application, the application on
        // the device. The codes of the close calls are ignored, so the context is cleared even
        // when the device no longer answers.
        if (ctx->hCont) skf->m_funSKF_CloseContainer(ctx->hCont);
        ctx->hCont = nullptr;
        if (ctx->hApp) {
            // Logging out ends the device's verified state, not only the handles.
            skf->m_funSKF_ClearSecureState(ctx->hApp);
            skf->m_funSKF_CloseApplication(ctx->hApp);
        }
        ctx->hApp = nullptr;
        if (ctx->hDev) skf->m_funSKF_DisConnectDev(ctx->hDev);
        ctx->hDev = nullptr;
        ctx->bLogin = false;
    }
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_Logout end！ nRet=%d", result);
    return result;
}

// Opens device, application and container, verifies the user PIN, then opens the container again.
// Returns 1 only when all of that worked; any other result ends in Cmd_Logout, so no half-open
// session remains.
int Cmd_Login(SKFAPI_CTX* ctx, login_st* p)
{
    TvnWriteLog(V4LOG_DEBUG, "SKFENGINE Cmd_Login begin");
    int result;
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx || !p) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_Login：invalid para");
        result = -1;
    } else if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_Login：usbkey/tf dll not load");
        result = -316;
    } else {
        // Lives only in this branch, so the PIN is wiped before the closing log line and the
        // logout below.
        CPinCopy pin(reinterpret_cast<const char*>(p->pwd), 63);
        engine_ctx_check(ctx);
        result = engine_open_skfcontainer(ctx);
        // The open helpers report success as 0, the commands as 1. Their errors go to the caller
        // unchanged.
        if (result != 0) {
            TvnWriteLog(V4LOG_ERROR, "SKFENGINE Cmd_Login engine_open_skfcontainer failed nRet=%d", result);
        } else {
            ULONG retries = 0;
            ULONG rc = skf->m_funSKF_VerifyPIN(ctx->hApp, USER_TYPE, pin.Get(), &retries);
            if (rc != SAR_OK) {
                TvnWriteLog(V4LOG_ERROR, "Cmd_Login SKF_VerifyPIN  failed ,nRet=0x%x\n", rc);
                result = MapPinResult(rc, retries, kPinLogin);
            } else {
                // Set before the container is reopened; if that fails, the logout at the end takes
                // it back together with the device's verified state.
                ctx->bLogin = true;
                // The container opened before the PIN check is given up for one opened after it
                // through the same application. hCont is null in between, so a failed reopen
                // leaves no stale handle for Cmd_Logout to close twice.
                if (ctx->hCont) skf->m_funSKF_CloseContainer(ctx->hCont);
                ctx->hCont = nullptr;
                HCONTAINER cont = nullptr;
                int r = open_container_with_apphandle(ctx, ctx->hApp, &cont);
                if (r == 0) {
                    ctx->hCont = cont;
                    result = 1;
                } else {
                    TvnWriteLog(V4LOG_ERROR, "Cmd_Login open_container_with_apphandle failed");
                    result = r;
                }
            }
        }
    }
    TvnWriteLog(V4LOG_DEBUG, "SKFENGINE Cmd_Login end nRet=%d", result);
    // A wrong PIN also ends a session that was open before this call. A null ctx gets here too;
    // Cmd_Logout turns it away, and its own result is dropped so the caller sees the first error.
    if (result != 1) Cmd_Logout(ctx);
    return result;
}

int Cmd_GetPassword(void*)
{
    return 1;
}

namespace {

// The application to work in: the session's, or a temporary one that
// *tmpDev / *tmpApp hold for closing.
int PinApplication(SKFAPI_CTX* ctx, const char* who, DEVHANDLE* tmpDev, HAPPLICATION* tmpApp, HAPPLICATION* app)
{
    // The session's application is only borrowed: *tmpDev and *tmpApp stay null, so CloseTemporary
    // leaves it open.
    if (ctx->hApp) {
        *app = ctx->hApp;
        return 0;
    }
    // The helper's own code is only logged; callers get -303 whatever the cause. They run
    // CloseTemporary after a failure as well, which covers a handle that was already set.
    int rc = open_container(ctx, tmpDev, tmpApp, nullptr);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "SKFENGINE %s open_container fail, nRet=%d", who, rc);
        return -303;
    }
    *app = *tmpApp;
    return 0;
}

// Skips null handles, so callers can run it on each path that follows PinApplication. The
// application goes before its device.
void CloseTemporary(const SkfLibRef& skf, DEVHANDLE dev, HAPPLICATION app)
{
    if (app) skf->m_funSKF_CloseApplication(app);
    if (dev) skf->m_funSKF_DisConnectDev(dev);
}

}  // namespace

// Works with or without a login, since SKF_ChangePIN checks the old PIN itself. The session's
// handles and bLogin are not changed.
int Cmd_ChangePassword(SKFAPI_CTX* ctx, change_password_st* p)
{
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_ChangePassword begin");
    if (!ctx || !p || !p->pOldPwd || !p->pNewPwd) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_ChangePassword：invalid para");
        return -1;
    }
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_ChangePassword：usbkey/tf dll not load");
        return -316;
    }
    DEVHANDLE dev = nullptr;
    HAPPLICATION tmpApp = nullptr, app = nullptr;
    int result = PinApplication(ctx, "Cmd_ChangePassword", &dev, &tmpApp, &app);
    if (result == 0) {
        CPinCopy oldPin(p->pOldPwd, 63), newPin(p->pNewPwd, 63);
        ULONG retries = 0;
        ULONG rc = skf->m_funSKF_ChangePIN(app, USER_TYPE, oldPin.Get(), newPin.Get(), &retries);
        if (rc != SAR_OK) TvnWriteLog(V4LOG_ERROR, "Cmd_ChangePassword SKF_ChangePIN failed ,nRet=0x%x\n", rc);
        // Replaces the 0 of PinApplication, so success leaves here as 1. A retry count in the
        // result refers to the old PIN.
        result = MapPinResult(rc, retries, kPinChange);
    }
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_ChangePassword end");
    CloseTemporary(skf, dev, tmpApp);
    return result;
}

int Cmd_UnblockPin(SKFAPI_CTX* ctx, key_unblock_parameter* p)
{
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_UnblockPin begin");
    if (!ctx || !p) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_UnblockPin：invalid para");
        return -1;
    }
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_UnblockPin：usbkey/tf dll not load");
        return -316;
    }
    // Ends the user's session first. With ctx->hApp then null, PinApplication opens a temporary
    // application, and the administrator's login never touches session handles.
    Cmd_Logout(ctx);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr, tmpApp = nullptr;
    int result = PinApplication(ctx, "Cmd_UnblockPin", &dev, &tmpApp, &app);
    if (result == 0) {
        // The limits come from the fields themselves, less one byte for the terminator; CPinCopy
        // still caps them at 63.
        CPinCopy admin(p->adminPin, sizeof(p->adminPin) - 1), user(p->userPin, sizeof(p->userPin) - 1);
        ULONG retries = 0;
        // Checked on its own before the unblock, so a wrong or locked administrator PIN is
        // reported with its own retry count and the user PIN is left alone.
        ULONG rc = skf->m_funSKF_VerifyPIN(app, ADMIN_TYPE, admin.Get(), &retries);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "Cmd_UnblockPin SKF_VerifyPIN  failed ,nRet=0x%x\n", rc);
            result = MapPinResult(rc, retries, kPinUnblockAdmin);
        } else {
            // Cleared so that a count left by the first call cannot end up in the second call's
            // result.
            retries = 0;
            rc = skf->m_funSKF_UnblockPIN(app, admin.Get(), user.Get(), &retries);
            if (rc != SAR_OK) TvnWriteLog(V4LOG_ERROR, "Cmd_UnblockPin failed ,nRet=0x%x\n", rc);
            result = MapPinResult(rc, retries, kPinUnblock);
            // The administrator's verified state is not left behind.
            skf->m_funSKF_ClearSecureState(app);
        }
    }
    TvnWriteLog(V4LOG_INFO, "SKFENGINE Cmd_UnblockPin end");
    CloseTemporary(skf, dev, tmpApp);
    return result;
}

// Answers from the flag that Cmd_Login sets and Cmd_Logout clears; the device is not asked.
int Cmd_IsLogined(SKFAPI_CTX* ctx)
{
    return (ctx && ctx->bLogin) ? 1 : 0;
}

int Cmd_CreateAppAndContainer(SKFAPI_CTX* ctx)
{
    return CreateAppAndContainer(ctx);
}

}  // extern "C"

// Works on the one global context and returns 0 without it. p is untyped: each command casts it to
// its own structure, so the caller must pass the type that belongs to cmd.
int engine_ctrl(ENGINE*, int cmd, long, void* p, void (*)(void))
{
    SKFAPI_CTX* ctx = g_pstSKFCtx;
    if (!ctx) return 0;
    // The event wait blocks in the library and the reset ends it: both take
    // the command lock themselves, around their handle work only.
    if (cmd == TSE_KEY_EVENT) return Cmd_CheckKeyEvent(ctx, static_cast<UINT32*>(p));
    if (cmd == TSE_ENGINE_RESET) return Cmd_ResetSKF(ctx);
    // Held for the whole handler, so commands from several threads cannot close or replace handles
    // under each other.
    std::lock_guard<std::recursive_mutex> g(ctx->m_cmdLock);
    switch (cmd) {
    case TSE_LOGIN: return Cmd_Login(ctx, static_cast<login_st*>(p));
    case TSE_LOGOUT: return Cmd_Logout(ctx);
    case TSE_GET_PASSWORD: return Cmd_GetPassword(p);
    case TSE_CHANGE_PASSWORD: return Cmd_ChangePassword(ctx, static_cast<change_password_st*>(p));
    case TSE_GET_CERT: return Cmd_GetCert(ctx, static_cast<get_cert_st*>(p));
    case TSE_KEY_IS_EXIST: return Cmd_KeyIsExist(ctx);
    case TSE_GET_ERRINFO: return Cmd_GetErrorInfo(static_cast<get_error_info_st*>(p));
    case TSE_QUERY_IF_LOGINED: return Cmd_IsLogined(ctx);
    case TSE_UNBLOCK_PIN: return Cmd_UnblockPin(ctx, static_cast<key_unblock_parameter*>(p));
    case TSE_CREATE_KEY_APPCONTAINER: return Cmd_CreateAppAndContainer(ctx);
    case TSE_GET_BASICKEY: return Cmd_GetBasicKey(static_cast<basickey_st*>(p));
    case TSE_GEN_KEY_PAIR: return Cmd_GenKeyPair();
    case TSE_MAKE_P10_REQ: return Cmd_CreateP10ReqHard(ctx, static_cast<CMDMakeP10REQ*>(p));
    case TSE_MAKE_IMPORT_CERT: return Cmd_ImportCert(ctx, static_cast<QG_CertImportInfo*>(p));
    case TSE_GEN_KEY_PAIR_CARD: return Cmd_GenKeyPairCard(ctx, static_cast<unsigned char*>(p));
    case TSE_KEY_TO_SKFSESSIONKEY: return Cmd_KeyToSKFSessionKey(ctx, static_cast<key_to_skfsessionkey_st*>(p));
    case TSE_FREE_SKFSESSIONKEY: return Cmd_FreeSKFSessionKey(ctx, static_cast<QG_SessionKey*>(p));
    // Accepted without the console message, but the result is the same 0 that an unknown command
    // gets.
    case CASE_CMD_CREATE_SESSION:
    case CASE_CMD_CLOSE_SESSION: return 0;
    default: printf("invalid ctrl command.cmd is:%d \n", cmd); return 0;
    }
}
