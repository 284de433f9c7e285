// Certificate reading, device presence, SKF error texts, device events and
// the engine reset.
#include "EngineSettings.h"
#include "SKFLib.h"
#include "TVNVarnoltCtrlCmd.h"
#include "TVNVarnoltDefine.h"

#include <CertUtils.h>
#include <QGConfig.h>
#include <TvnLog.h>
#include <Waiter.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Room for one exported DER certificate, and the limit against which the length reported by the
// device is checked.
const ULONG kCertRoom = 16384;

struct SErrorText {
    ULONG code;
    const char* text;
};

// Searched from the top by SkfErrorText. A code without an entry has no text, so new codes need a
// line here.
const SErrorText kErrorTexts[] = {
    {SAR_FAIL, "失败"},
    {SAR_UNKNOWNERR, "失败"},
    {SAR_INVALIDHANDLEERR, "无效的句柄"},
    {SAR_INVALIDPARAMERR, "无效的参数"},
    {SAR_TIMEOUTERR, "超时"},
    {SAR_INDATALENERR, "输入数据长度错误"},
    {SAR_INDATAERR, "输入数据错误"},
    {SAR_GENRANDERR, "生成随机数错误"},
    {SAR_DEVICE_REMOVED, "设备已移除"},
    {SAR_PIN_INCORRECT, "PIN码不正确"},
    {SAR_PIN_LOCKED, "PIN已被锁死"},
    {SAR_PIN_INVALID, "PIN码无效"},
    {SAR_USER_ALREADY_LOGGED_IN, "用户已经登录"},
    {SAR_APPLICATION_NAME_INVALID, "PIN应用名称无效"},
    {SAR_APPLICATION_EXISTS, "应用已经存在码无效"},
    {SAR_USER_NOT_LOGGED_IN, "PIN用户没有登录"},
    {SAR_APPLICATION_NOT_EXISTS, "PIN应用不存在"},
};

// The trust anchor from its fixed root-owned file: -10 missing or unsafe,
// -11 larger than the caller's room, -12 nothing read.
int ReadRootCert(get_cert_st* p)
{
    std::string reason;
    int fd = OpenTrustedFile(RootCertPath(), &reason);
    if (fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert root certificate %s not usable: %s", RootCertPath().c_str(),
                    reason.c_str());
        return -10;
    }
    struct stat st;
    int result;
    // nCertLen holds the caller's room on entry and the byte count on success. Its sign is tested
    // before the sizes are compared. A file of 1800 bytes with room for 1024 gives -11, and
    // nothing is written.
    if (fstat(fd, &st) != 0 || p->nCertLen < 0 || st.st_size > p->nCertLen) {
        result = -11;
    } else {
        ssize_t total = 0, n;
        // read may deliver less than was asked for, so each round appends at total and asks for
        // the rest. The size check above keeps this inside the caller's buffer. An empty file
        // never enters the loop and ends as -12.
        while (total < st.st_size && (n = read(fd, p->cert + total, static_cast<size_t>(st.st_size - total))) > 0)
            total += n;
        if (total <= 0) {
            result = -12;
        } else {
            p->nCertLen = static_cast<int>(total);
            result = 1;
        }
    }
    close(fd);
    return result;
}

// A device certificate as PEM text into the caller's buffer.
int CopyAsPem(const BYTE* der, ULONG len, get_cert_st* p)
{
    X509* x = CertToX509(der, static_cast<int>(len));
    char* pem = nullptr;
    int pemLen = 0;
    // A certificate that does not parse takes the same error path as a failed conversion;
    // X509_free accepts the null pointer.
    int rc = x ? X509ToPEM(x, &pem, &pemLen) : -1;
    X509_free(x);
    if (rc != 0 || !pem) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert certificate of the device is not readable");
        p->nCertLen = 0;
        return -12;
    }
    int result = 1;
    // PEM is longer than the DER it is made from, so the room is compared with the converted
    // length: 1500 characters with room for 1024 give -11. nCertLen then keeps the caller's value,
    // and the needed size appears only in the log.
    if (pemLen > p->nCertLen) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert buffer %d too small for %d", p->nCertLen, pemLen);
        result = -11;
    } else {
        memcpy(p->cert, pem, static_cast<size_t>(pemLen));
        p->nCertLen = pemLen;
    }
    // Reached with and without the copy, so the text from X509ToPEM is released on both paths.
    FreeCFData(pem, 1, pemLen);
    return result;
}

}  // namespace

// The text is a static string: callers must not free it and must expect null for a code outside
// the table.
const char* SkfErrorText(ULONG code)
{
    for (const auto& t : kErrorTexts)
        if (t.code == code) return t.text;
    return nullptr;
}

extern "C" {

// Serves the root certificate from a file and the two user certificates from the device. Success
// is 1. Failures are negative, except that a failed export hands back the SKF code itself.
int Cmd_GetCert(SKFAPI_CTX* ctx, get_cert_st* p)
{
    TvnWriteLog(V4LOG_DEBUG, "SKFENGINE Cmd_GetCert begin!");
    if (!ctx || !p || !p->cert) {
        TvnWriteLog(V4LOG_ERROR, "EngineCtrl GetCert：invalid parameter");
        return -1;
    }
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "EngineCtrl GetCert：no load skf middleware module");
        return -316;
    }
    int result;
    // Needs no device or container, though the library check above applies to this type as well.
    if (p->nType == UIS_CERT_ROOT_VERIFY) {
        result = ReadRootCert(p);
    } else if (p->nType != UIS_CERT_USER_PUBLIC && p->nType != UIS_CERT_USER_VERIFY) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert type %d unknown", p->nType);
        result = -1;
    } else {
        engine_ctx_check(ctx);
        // The result is not used; the three handles decide instead, and if one is missing the
        // caller gets -2 whatever the cause.
        engine_open_skfcontainer(ctx);
        if (!ctx->hDev || !ctx->hApp || !ctx->hCont) {
            TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert para is null");
            return -2;
        }
        bool sign = p->nType == UIS_CERT_USER_VERIFY;
        // The verify certificate is always the signing one. For the public certificate the mode
        // decides: in single mode the flag is 1 and the same signing certificate is exported,
        // otherwise it is 0.
        BOOL flag = sign ? TRUE : IsEngineCertModeSingle(ctx);
        std::vector<BYTE> buf(kCertRoom);
        ULONG len = kCertRoom;
        ULONG rc = skf->m_funSKF_ExportCertificate(ctx->hCont, flag, buf.data(), &len);
        // len goes in as the room and comes back as the size. A size above the room is refused
        // even with SAR_OK, because CopyAsPem would read that many bytes from buf.
        if (rc != SAR_OK || len > kCertRoom) {
            if (sign)
                TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert SKF_ExportCertificate UIS_CERT_USER_VERIFY failed ,cont=%lx,nRet=0x%x\n",
                            reinterpret_cast<unsigned long>(ctx->hCont), rc);
            else
                TvnWriteLog(V4LOG_ERROR, "Cmd_GetCert SKF_ExportCertificate UIS_CERT_USER_PUBLIC failed: sign=%d, cont=%lx, nRet=0x%x\n",
                            flag, reinterpret_cast<unsigned long>(ctx->hCont), rc);
            qg_handle_errcode(ctx, rc);
            return rc != SAR_OK ? static_cast<int>(rc) : -11;
        }
        if (sign)
            TvnWriteLog(V4LOG_DEBUG, "Cmd_GetCert SKF_ExportCertificate UIS_CERT_USER_VERIFY success,ulCertLen=%d",
                        static_cast<int>(len));
        result = CopyAsPem(buf.data(), len, p);
    }
    TvnWriteLog(V4LOG_DEBUG, "SKFENGINE Cmd_GetCert end nRet=%d", result);
    return result;
}

// Finds out by listing the devices and connecting to the first one, not by looking at the
// session's handles. Returns 1 or -303 once the library is there. The query is not passive: its
// outcome is passed on to the session at the end.
int Cmd_KeyIsExist(SKFAPI_CTX* ctx)
{
    TvnWriteLog(V4LOG_DEBUG, "SKFENGINE Cmd_KeyIsExist begin");
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyIsExist: ctx is null");
        return -180;
    }
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyIsExist：usbkey/tf dll not load");
        return -316;
    }
    engine_ctx_check(ctx);
    char list[260] = {0};
    ULONG size = sizeof(list);
    ULONG rc = skf->m_funSKF_EnumDev(TRUE, list, &size);
    std::vector<std::string> names;
    // The reported size is capped at the buffer: if the library reports 300, only the 260 bytes of
    // list are split.
    if (rc == SAR_OK) names = SplitNameList(list, size < sizeof(list) ? size : sizeof(list));
    DEVHANDLE dev = nullptr;
    int result = -303;
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyIsExist SKF_EnumDev failed ,nRet=0x%x", rc);
    } else if (names.empty()) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyIsExist SKF_EnumDev succeed but DevList is null");
    } else if ((rc = skf->m_funSKF_ConnectDev(const_cast<char*>(names[0].c_str()), &dev)) != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyIsExist SKF_ConnectDev failed ,nRet=0x%x", rc);
        // Makes sure the disconnect below is skipped for a connection that was never made.
        dev = nullptr;
    } else {
        result = 1;
    }
    TvnWriteLog(V4LOG_DEBUG, "SKFENGINE Cmd_KeyIsExist end nRet=%d", result);
    // The probe's own connection is closed before the session state is touched. After that a
    // present device leads to engine_ctx_check, and a missing one to qg_key_logout.
    if (dev) skf->m_funSKF_DisConnectDev(dev);
    if (result == 1)
        engine_ctx_check(ctx);
    else
        qg_key_logout(ctx);
    return result;
}

int Cmd_GetErrorInfo(get_error_info_st* p)
{
    if (!p) return -1;
    const char* text = SkfErrorText(static_cast<ULONG>(p->nErrNum));
    // pErrInfo needs room for the whole text and its terminator. A code without a text leaves it
    // unchanged and still returns 1, so a caller who must tell the cases apart has to fill it
    // beforehand.
    if (text && p->pErrInfo) memcpy(p->pErrInfo, text, strlen(text) + 1);
    return 1;
}

// Blocks until the library reports a device event. It waits without the command lock, so other
// commands keep running, and takes the lock only to act on the event.
int Cmd_CheckKeyEvent(SKFAPI_CTX* ctx, UINT32* pulType)
{
    if (!ctx || !pulType) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_CheckKeyEvent: invalid parameter");
        return -1;
    }
    // The reference keeps the library loaded while this thread waits in it.
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_CheckKeyEvent：usbkey/tf dll not load");
        return 0;
    }
    if (!skf->m_funSKF_WaitForDevEvent) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_CheckKeyEvent SKF_WaitForDevEvent is empty!");
        return 0;
    }
    // Tells Cmd_ResetSKF that a thread may be waiting in the library; without it the reset sends
    // no cancel.
    ctx->bEnableCheckDevEvent = true;
    char name[260] = {0};
    ULONG length = sizeof(name);
    ULONG event = 0;
    ULONG rc = skf->m_funSKF_WaitForDevEvent(name, &length, &event);
    name[sizeof(name) - 1] = '\0';
    int result;
    // A cancelled wait that returns an error ends here. The flag is cleared before the wake, so
    // the reset continues with no waiter recorded. The command lock is not needed, as no handle is
    // touched.
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_CheckKeyEvent SKF_WaitForDevEvent failed ,nRet=0x%x\n", rc);
        ctx->bEnableCheckDevEvent = false;
        ctx->pCancelDevEvent->wake();
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(ctx->m_cmdLock);
    // Checked again because a reset may have begun during the wait. The event then belongs to the
    // library being given up and is dropped, with *pulType unwritten.
    if (!ctx->bLoaddll) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_CheckKeyEvent：usbkey/tf dll not load");
        result = -316;
    } else if (event == SKF_DEV_EVENT_INSERTED) {
        printf("[QuillGate]::SKF_WaitForDevEvent szDevName:%s insert\n\n", name);
        TvnWriteLog(V4LOG_INFO, "SKF_WaitForDevEvent szDevName:%s insert", name);
        *pulType = SKF_DEV_EVENT_INSERTED;
        engine_ctx_check(ctx);
        result = 1;
    } else if (event == SKF_DEV_EVENT_REMOVED) {
        printf("[QuillGate]::SKF_WaitForDevEvent szDevName:%s pull out\n\n", name);
        TvnWriteLog(V4LOG_INFO, "SKF_WaitForDevEvent szDevName:%s pull out", name);
        *pulType = SKF_DEV_EVENT_REMOVED;
        qg_key_logout(ctx);
        result = 1;
    } else {
        printf("[QuillGate]::SKF_WaitForDevEvent call failed!\n\n");
        TvnWriteLog(V4LOG_ERROR, "SKF_WaitForDevEvent call failed!");
        result = 1;
    }
    ctx->bEnableCheckDevEvent = false;
    return result;
}

// Logs out, swaps the library if the configured file name differs from the loaded one, then sets
// up the context and opens the container again. These last steps run for an unchanged name too.
// Returns 1, -316 for a failed load, or the code of the failed open.
int Cmd_ResetSKF(SKFAPI_CTX* ctx)
{
    QG_SKFModuleInfo conf;
    memset(&conf, 0, sizeof(conf));
    GetSkfEngineConfInfo(&conf);
    TvnWriteLog(V4LOG_DEBUG, "SKFENGINE Cmd_ResetSKF begin!");
    if (!ctx) return -180;
    conf.strSKFFileName[sizeof(conf.strSKFFileName) - 1] = '\0';
    TvnWriteLog(V4LOG_INFO, "SKFENGINE want to reset skf module from %s to %s!", ctx->szDllPath,
                conf.strSKFFileName);
    {
        // Released again before the cancel below: a waiter whose event has just arrived needs this
        // lock to finish. The logout must come before bLoaddll is cleared, since Cmd_Logout closes
        // nothing once the flag is false.
        std::lock_guard<std::recursive_mutex> g(ctx->m_cmdLock);
        Cmd_Logout(ctx);
    }
    if (strcasecmp(conf.strSKFFileName, ctx->szDllPath) != 0) {
        // Cleared before the unload, so commands that start now turn back with their "not loaded"
        // result.
        ctx->bLoaddll = false;
        SkfLibRef skf = CSkfBinding::Instance().Get();
        // The cancel function may be absent from a library, and without a waiter there is nothing
        // to cancel.
        if (skf && skf->m_funSKF_CancelWaitForDevEvent && ctx->bEnableCheckDevEvent) {
            TvnWriteLog(V4LOG_INFO, "SKFENGINE cancel SKF_WaitForDevEvent %s begin!", ctx->szDllPath);
            skf->m_funSKF_CancelWaitForDevEvent();
            // Woken by the failure branch of Cmd_CheckKeyEvent.
            ctx->pCancelDevEvent->wait(1, 0);
            TvnWriteLog(V4LOG_INFO, "SKFENGINE cancel SKF_WaitForDevEvent %s end!", ctx->szDllPath);
        }
        // A waiter that has not left yet keeps the old library mapped until it does.
        CSkfBinding::Instance().Free();
        ctx->bLoaddll = false;
    }
    // Taken again because the steps below rewrite the context that the other commands read.
    std::lock_guard<std::recursive_mutex> g(ctx->m_cmdLock);
    skfapi_ctx_init_conf(ctx);
    int result;
    if (!engine_load_skf_library(ctx)) {
        TvnWriteLog(V4LOG_INFO, "Engine Cmd ResetSKF:load library %s failed!", ctx->szDllPath);
        result = -316;
    } else {
        int rc = engine_open_skfcontainer(ctx);
        result = rc != 0 ? rc : 1;
    }
    TvnWriteLog(V4LOG_DEBUG, "SKFENGINE Cmd_ResetSKF end!");
    return result;
}

}  // extern "C"
