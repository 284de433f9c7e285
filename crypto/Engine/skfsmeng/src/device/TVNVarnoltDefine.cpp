/*
 * Finds the device, application and container that fit the rules in an engine context, and closes
 * the session again at logout. open_container lists the devices and passes each name to
 * open_dev_container, which walks applications and containers until one passes the name rules and,
 * when one is set, the issuer rule. The searches never store handles in the context: they hand
 * them back through pointers, and the caller keeps them. Logout is the reverse path and works on
 * the handles the context holds. The exported functions that call the device take their own
 * library reference from CSkfBinding first and give up without one.
 */
#include "TVNVarnoltDefine.h"

#include "SKFLib.h"

#include <CertUtils.h>
#include <TvnLog.h>

#include <cstring>

namespace {

// Room for one enumerated name list, in bytes. The size a device reports is capped to it before
// SplitNameList runs, so a larger figure cannot lead the split past the buffer.
const ULONG kNameListRoom = 512;
const ULONG kCertRoom = 4096;

// Issuer rule check on a container's sign certificate; 0 when it matches.
int MatchIssuer(SKFAPI_CTX* ctx, const SkfLibRef& skf, HCONTAINER cont, const char* who, bool* chosen)
{
    std::vector<BYTE> cert(kCertRoom);
    ULONG len = kCertRoom;
    ULONG rc = skf->m_funSKF_ExportCertificate(cont, TRUE, cert.data(), &len);
    // A length above the room counts as a failure even when the call succeeded, because
    // GetCertIssueInfo would otherwise be told to read past the buffer: SAR_OK with a length of
    // 5000 returns -1.
    if (rc != SAR_OK || len > kCertRoom) {
        TvnWriteLog(V4LOG_ERROR, "%s SKF_ExportCertificate failed ,nRet = 0x%x", who, rc);
        return rc != SAR_OK ? static_cast<int>(rc) : -1;
    }
    char issuer[256] = {0};
    int r = GetCertIssueInfo(cert.data(), static_cast<int>(len), issuer, sizeof(issuer));
    if (r != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s GetCertIssueInfo failed, nRet = %d", who, r);
        return r;
    }
    if (IsMatchRule(ctx->szIssuer, issuer)) {
        TvnWriteLog(V4LOG_ERROR, "%s Cert User:Issuer %s ", who, issuer);
        *chosen = true;
    }
    // Reached on a mismatch too, with *chosen left as the caller set it. The flag, not the return
    // value, tells whether the container fits.
    return 0;
}

}  // namespace

// Case-sensitive prefix test: the rule "TVN" accepts "TVN01" and rejects "tvn01" and "TV".
bool IsMatchRule(const char* strNameTemplate, const char* strName)
{
    // An absent or empty rule accepts everything, even a null name. Only the first character is
    // checked for the star, so "*abc" accepts every name as well.
    if (!strNameTemplate || !strNameTemplate[0] || strNameTemplate[0] == '*') return true;
    if (!strName) return false;
    return strncmp(strName, strNameTemplate, strlen(strNameTemplate)) == 0;
}

bool is_open_special_app(SKFAPI_CTX* ctx)
{
    // A null context answers true like a context with rules, so a true answer alone does not allow
    // the caller to use ctx.
    if (!ctx) {
        TvnWriteLog(V4LOG_INFO, "SKFAPI ctx is Null ");
        return true;
    }
    // One filled field is enough. A field that holds just "*" counts as set here, although
    // IsMatchRule lets every name through for it.
    if (ctx->szDevName[0] || ctx->szAppName[0] || ctx->szContName[0] || ctx->szIssuer[0]) {
        TvnWriteLog(V4LOG_INFO, "open special app AppName=%s,ContName=%s, Issuer=%s ", ctx->szAppName,
                    ctx->szContName, ctx->szIssuer);
        return true;
    }
    return false;
}

void EnumAllContainers(const char* list, ULONG size)
{
    int i = 0;
    for (const auto& n : SplitNameList(list, size))
        TvnWriteLog(V4LOG_INFO, "EnumAllContainers success, Container%d:%s", ++i, n.c_str());
}

// Returns 0 or -1 only; the device's own error codes go to the log. The out pointers are written
// only after a container was chosen, so a failed call leaves them untouched.
int open_dev_container(SKFAPI_CTX* ctx, const char* szDev, DEVHANDLE* phDev, HAPPLICATION* phApp,
                       HCONTAINER* phContainer)
{
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!szDev || !ctx || !skf) {
        TvnWriteLog(V4LOG_ERROR, "open_dev_container input parameter invalid");
        return -1;
    }
    // Tested before connecting, so a device the rule excludes is never connected to.
    if (!IsMatchRule(ctx->szDevName, szDev)) {
        TvnWriteLog(V4LOG_INFO, "open_dev_container dev name match failed,cur dev %s,neet %s", szDev, ctx->szDevName);
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "open_dev_container Open Device: %s  begin!", szDev);
    DEVHANDLE dev = nullptr;
    ULONG rc = skf->m_funSKF_ConnectDev(const_cast<char*>(szDev), &dev);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "open_dev_container dev %s SKF_ConnectDev failed, nRet=0x%x", szDev, rc);
        return -1;
    }
    char apps[kNameListRoom] = {0};
    ULONG size = kNameListRoom;
    rc = skf->m_funSKF_EnumApplication(dev, apps, &size);
    // Stays empty when the enumeration fails. The loop below then does nothing, and the exit for
    // "no container chosen" disconnects the device.
    std::vector<std::string> appNames;
    if (rc != SAR_OK)
        TvnWriteLog(V4LOG_ERROR, "SKF_EnumApplication failed  : ret %0x", rc);
    else
        appNames = SplitNameList(apps, size < kNameListRoom ? size : kNameListRoom);
    HAPPLICATION chosenApp = nullptr;
    // Doubles as the found flag: non-null ends the outer loop and selects the success path.
    HCONTAINER chosenCont = nullptr;
    for (const auto& appName : appNames) {
        TvnWriteLog(V4LOG_INFO, "open_dev_container Open Application: %s  begin!", appName.c_str());
        // Skipping here needs no clean-up, since the application has not been opened yet.
        if (!IsMatchRule(ctx->szAppName, appName.c_str())) continue;
        HAPPLICATION app = nullptr;
        rc = skf->m_funSKF_OpenApplication(dev, const_cast<char*>(appName.c_str()), &app);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "open_dev_container SKF_OpenApplication failed, nRet=0x%x", rc);
            continue;
        }
        char conts[kNameListRoom] = {0};
        // The size goes in as room and comes back as length, so it has to be reset for each
        // application; the last list's length would otherwise limit this one.
        size = kNameListRoom;
        rc = skf->m_funSKF_EnumContainer(app, conts, &size);
        std::vector<std::string> contNames;
        if (rc != SAR_OK)
            TvnWriteLog(V4LOG_ERROR, "open_dev_container SKF_EnumContainer failed  : ret %0x", rc);
        else
            contNames = SplitNameList(conts, size < kNameListRoom ? size : kNameListRoom);
        for (const auto& contName : contNames) {
            TvnWriteLog(V4LOG_INFO, "open_dev_container Open Container : %s  begin!", contName.c_str());
            if (!IsMatchRule(ctx->szContName, contName.c_str())) continue;
            HCONTAINER cont = nullptr;
            rc = skf->m_funSKF_OpenContainer(app, const_cast<char*>(contName.c_str()), &cont);
            if (rc != SAR_OK) {
                TvnWriteLog(V4LOG_ERROR, "open_dev_container SKF_OpenContainer failed, nRet=0x%x", rc);
                continue;
            }
            // Without an issuer rule the first container that opens is taken and its certificate
            // is not read.
            bool chosen = !ctx->szIssuer[0];
            // The return value is dropped on purpose of the search: a container whose certificate
            // cannot be read leaves chosen false, is closed, and the search goes on with the next
            // one.
            if (!chosen) MatchIssuer(ctx, skf, cont, "open_dev_container", &chosen);
            if (chosen) {
                chosenCont = cont;
                break;
            }
            skf->m_funSKF_CloseContainer(cont);
            TvnWriteLog(V4LOG_INFO, "open_dev_container Open Container : %s  end!", contName.c_str());
        }
        // The application stays open together with its chosen container; one without a match is
        // closed below before the next is tried.
        if (chosenCont) {
            chosenApp = app;
            break;
        }
        TvnWriteLog(V4LOG_INFO, "open_dev_container Open Application: %s  end!", appName.c_str());
        skf->m_funSKF_CloseApplication(app);
    }
    TvnWriteLog(V4LOG_INFO, "open_dev_container Open Device: %s  end!", szDev);
    // Applications and containers opened on the way have been closed inside the loops, so the
    // device connection is the only thing left to release.
    if (!chosenCont) {
        skf->m_funSKF_DisConnectDev(dev);
        return -1;
    }
    // Handles the caller does not take are closed, not leaked.
    if (phContainer) *phContainer = chosenCont; else skf->m_funSKF_CloseContainer(chosenCont);
    // A parent is closed only if nothing beneath it was handed out. With all three pointers null,
    // the container, the application and the device are closed in that order.
    if (phApp) *phApp = chosenApp; else if (!phContainer) skf->m_funSKF_CloseApplication(chosenApp);
    if (phDev) *phDev = dev; else if (!phApp && !phContainer) skf->m_funSKF_DisConnectDev(dev);
    return 0;
}

// Tries the devices in the order they are listed and stops at the first that yields a container.
// It returns -316 without a usable library, -303 when the list fails or is empty, and otherwise
// the result of the last device tried.
int open_container(SKFAPI_CTX* ctx, DEVHANDLE* hDev, HAPPLICATION* hApp, HCONTAINER* hContainer)
{
    SkfLibRef skf = CSkfBinding::Instance().Get();
    // Logged before the null check on ctx, which is why each argument carries its own test.
    TvnWriteLog(V4LOG_DEBUG, "=======%s  open_container App=%s, Cont=%s, Issuer=%s, begin  =======",
                ctx ? ctx->szDllPath : "", ctx ? ctx->szAppName : "", ctx ? ctx->szContName : "",
                ctx ? ctx->szIssuer : "");
    if (!ctx) return -1;
    if (!skf || !skf->m_funSKF_EnumDev) {
        TvnWriteLog(V4LOG_ERROR, "%s open_container SKF_EnumDev is NULL", ctx->szDllPath);
        return -316;
    }
    char list[256] = {0};
    ULONG size = sizeof(list);
    ULONG rc = skf->m_funSKF_EnumDev(TRUE, list, &size);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "%s open_container SKF_EnumDev failed, nRet=0x%x", ctx->szDllPath, rc);
        return -303;
    }
    TvnWriteLog(V4LOG_DEBUG, "open_container %s SKF_EnumDev success", ctx->szDllPath);
    std::vector<std::string> names = SplitNameList(list, size < sizeof(list) ? size : sizeof(list));
    if (names.empty()) {
        TvnWriteLog(V4LOG_ERROR, "%s open_container SKF_EnumDev succeed but DevList is null", ctx->szDllPath);
        return -303;
    }
    int result = -1;
    int index = 0;
    for (const auto& name : names) {
        ++index;
        TvnWriteLog(V4LOG_DEBUG, "*******DevIndex:%d, Dev:%s*******", index, name.c_str());
        result = open_dev_container(ctx, name.c_str(), hDev, hApp, hContainer);
        if (result == 0) {
            TvnWriteLog(V4LOG_DEBUG, "*******DevIndex:%d, Dev:%s success*******", index, name.c_str());
            break;
        }
        // A failing device does not end the search; its result survives only if no later device
        // succeeds.
        TvnWriteLog(V4LOG_ERROR, "open_dev_container fail, nRet = %d", result);
    }
    TvnWriteLog(V4LOG_DEBUG, "=======%s  open_container end nRet:%d  =======", ctx->szDllPath, result);
    return result;
}

// The same container search as in open_dev_container, but under an application that is already
// open.
int open_container_with_apphandle(SKFAPI_CTX* ctx, HAPPLICATION hApp, HCONTAINER* phCont)
{
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx || !hApp || !skf) {
        TvnWriteLog(V4LOG_INFO, "open_container_with_apphandle input parameter invalid");
        return -1;
    }
    TvnWriteLog(V4LOG_DEBUG, "=======%s  open_container_with_apphandle Cont=%s, Issuer=%s, begin  =======",
                ctx->szDllPath, ctx->szContName, ctx->szIssuer);
    char conts[kNameListRoom] = {0};
    ULONG size = kNameListRoom;
    ULONG rc = skf->m_funSKF_EnumContainer(hApp, conts, &size);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "open_container_with_apphandle SKF_EnumContainer failed  : ret %0x", rc);
        // The device's code is passed on here, while open_dev_container turns the same failure
        // into -1.
        return static_cast<int>(rc);
    }
    // Holds the latest open or issuer result. Containers skipped by name leave it alone.
    int last = 0;
    HCONTAINER chosen = nullptr;
    for (const auto& name : SplitNameList(conts, size < kNameListRoom ? size : kNameListRoom)) {
        TvnWriteLog(V4LOG_DEBUG, "open_container_with_apphandle Open Container : %s  begin!", name.c_str());
        if (!IsMatchRule(ctx->szContName, name.c_str())) continue;
        HCONTAINER cont = nullptr;
        rc = skf->m_funSKF_OpenContainer(hApp, const_cast<char*>(name.c_str()), &cont);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "open_container_with_apphandle SKF_OpenContainer failed, nRet=0x%x", rc);
            last = static_cast<int>(rc);
            continue;
        }
        bool take = !ctx->szIssuer[0];
        // This also overwrites an earlier failure: if one container fails to open and the next
        // merely has another issuer, last is 0 again and the function returns -1.
        if (!take) last = MatchIssuer(ctx, skf, cont, "open_container_with_apphandle", &take);
        if (take) {
            chosen = cont;
            break;
        }
        skf->m_funSKF_CloseContainer(cont);
        TvnWriteLog(V4LOG_DEBUG, "open_container_with_apphandle Open Container : %s  end!", name.c_str());
    }
    int result = chosen ? 0 : (last != 0 ? last : -1);
    // With a null phCont the call only answers whether a fitting container exists, and closes the
    // one it opened.
    if (chosen) {
        if (phCont)
            *phCont = chosen;
        else
            skf->m_funSKF_CloseContainer(chosen);
    }
    TvnWriteLog(V4LOG_DEBUG, "=======  open_container_with_apphandle end nRet:%d  =======", result);
    return result;
}

// Returns -1 for missing input or library, -2 when the length query fails and -3 when the export
// itself fails.
int ExportPublicKey(HCONTAINER hCont, BOOL type, ECCPUBLICKEYBLOB* pkey)
{
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!hCont || !skf || !pkey) return -1;
    ULONG len = sizeof(ECCPUBLICKEYBLOB);
    if (skf->m_funSKF_ExportPublicKey(hCont, type, nullptr, &len) != SAR_OK) return -2;
    // The query above may have changed len. Setting it back tells the device the room that pkey
    // really has.
    len = sizeof(ECCPUBLICKEYBLOB);
    if (skf->m_funSKF_ExportPublicKey(hCont, type, reinterpret_cast<BYTE*>(pkey), &len) != SAR_OK) return -3;
    return 0;
}

int qg_key_logout(SKFAPI_CTX* ctx)
{
    TvnWriteLog(V4LOG_DEBUG, "qg_key_logout begin!");
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "qg_key_logout: ctx is null");
        return -1;
    }
    TvnWriteLog(V4LOG_DEBUG, "qg_key_logout  appname=%s,contname=%s", ctx->szAppName, ctx->szContName);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    // Leaves before any handle or flag is touched, because nothing can be closed without the
    // library.
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "qg_key_logout: usbkey/tf dll not load");
        return -316;
    }
    // Handles are closed from the inside out: container, application, device. Each is set to null
    // afterwards, so a second logout skips it and engine_open_skfcontainer searches afresh.
    if (ctx->hCont) {
        skf->m_funSKF_CloseContainer(ctx->hCont);
        ctx->hCont = nullptr;
        TvnWriteLog(V4LOG_DEBUG, "qg_key_logout SKF_CloseContainer success");
    }
    if (ctx->hApp) {
        // The device forgets the verified PIN with the session.
        skf->m_funSKF_ClearSecureState(ctx->hApp);
        skf->m_funSKF_CloseApplication(ctx->hApp);
        ctx->hApp = nullptr;
        TvnWriteLog(V4LOG_DEBUG, "qg_key_logout SKF_CloseApplication success");
    }
    if (ctx->hDev) {
        skf->m_funSKF_DisConnectDev(ctx->hDev);
        ctx->hDev = nullptr;
        TvnWriteLog(V4LOG_DEBUG, "qg_key_logout SKF_DisConnectDev success");
    }
    // Reset even when no handle was open.
    ctx->bLogin = false;
    ctx->nSoftCardFlag = 0;
    TvnWriteLog(V4LOG_DEBUG, "qg_key_logout end!");
    return 0;
}

void qg_handle_errcode(SKFAPI_CTX* ctx, ULONG err)
{
    // Only an invalid handle ends the session, since the stored handles are then of no more use.
    // Other errors, such as a failed export, leave the login as it is.
    if (err != SAR_INVALIDHANDLEERR) return;
    TvnWriteLog(V4LOG_INFO, "qg_handle_err, qg key logout");
    qg_key_logout(ctx);
}
