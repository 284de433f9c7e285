/*
 * Finds, opens and closes the device, application and container that an engine session works with,
 * through the SKF functions bound in CSkfBinding. The rules in SKFAPI_CTX steer the search:
 * without any, engine_ctx_check keeps the first handles it opens in the context; with one set, it
 * only probes, and open_container does the matching and hands the handles to its caller. Name
 * lists from the device are cut up by SplitNameList. Handles are closed from the inside out,
 * container, application, device, and qg_key_logout does so for the handles in the context.
 */
#include "TVNVarnoltDefine.h"

#include "EngineSettings.h"
#include "SKFLib.h"

#include <CertUtils.h>
#include <TvnLog.h>

#include <cstring>

namespace {

const ULONG kNameListRoom = 512;
const ULONG kCertRoom = 4096;

// The first listed name that contains the configured one: the engine
// connects with the device's own full name, never with a part of it.
std::string ListedDevice(const std::vector<std::string>& names, const char* devName)
{
    // A configured "KEY" picks a listed "USB KEY 01". When several names contain it, the order of
    // the list decides.
    for (const auto& n : names)
        if (n.find(devName) != std::string::npos) return n;
    return std::string();
}

// Issuer rule check on a container's sign certificate; 0 when it matches.
int MatchIssuer(SKFAPI_CTX* ctx, const SkfLibRef& skf, HCONTAINER cont, const char* who, bool* chosen)
{
    // The return value only tells whether the check could be made. A certificate from another
    // issuer also gives 0 and leaves *chosen as it was, so the caller has to preset it to false
    // and read it afterwards.
    std::vector<BYTE> cert(kCertRoom);
    ULONG len = kCertRoom;
    ULONG rc = skf->m_funSKF_ExportCertificate(cont, TRUE, cert.data(), &len);
    if (rc != SAR_OK || len > kCertRoom) {
        TvnWriteLog(V4LOG_ERROR, "%s SKF_ExportCertificate failed ,nRet = 0x%x", who, rc);
        // A device error is passed on as it is; a length beyond the buffer, which comes with
        // SAR_OK, becomes -1.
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
    return 0;
}

// Closes from the inside out and skips null handles, so it can follow a probe that stopped at any
// step.
void CloseProbe(const SkfLibRef& skf, HCONTAINER cont, HAPPLICATION app, DEVHANDLE dev)
{
    if (cont) skf->m_funSKF_CloseContainer(cont);
    if (app) skf->m_funSKF_CloseApplication(app);
    if (dev) skf->m_funSKF_DisConnectDev(dev);
}

// Reads the device list (size first, then the names); -303 on failure.
int ReadDeviceList(const SkfLibRef& skf, const char* who, std::vector<std::string>* names, std::string* first)
{
    ULONG size = 0;
    ULONG rc = skf->m_funSKF_EnumDev(TRUE, nullptr, &size);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "%s SKF_EnumDev failed ,nRet=0x%x", who, rc);
        return -303;
    }
    TvnWriteLog(V4LOG_DEBUG, "%s SKF_EnumDev success ! DevList size=%u", who, size);
    // The size comes from the device and drives the allocation below, so zero and anything above
    // 65536 are turned away.
    if (size == 0 || size > 65536) {
        TvnWriteLog(V4LOG_ERROR, "%s SKF_EnumDev success,but namelist is empty!", who);
        return -303;
    }
    // The extra zero byte ends the text even if the device fills all the room it was offered,
    // which the log call below relies on.
    std::vector<char> list(size + 1, 0);
    ULONG got = size;
    rc = skf->m_funSKF_EnumDev(TRUE, list.data(), &got);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "%s SKF_EnumDev failed ,nRet=0x%x", who, rc);
        return -303;
    }
    *names = SplitNameList(list.data(), got < size ? got : size);
    // The list is printed as a plain string, so the log shows the first name only.
    TvnWriteLog(V4LOG_DEBUG, "%s SKF_EnumDev succees, DevList=%s", who, list.data());
    if (names->empty()) {
        TvnWriteLog(V4LOG_ERROR, "Engine DevList is null.");
        return -303;
    }
    *first = names->front();
    return 0;
}

// The device to connect to under the device rule; -303 when none.
int PickDevice(SKFAPI_CTX* ctx, const std::vector<std::string>& names, const char* who, std::string* dev)
{
    // Without a device rule the first listed device is taken. The list must not be empty here,
    // which ReadDeviceList ensures by returning -303 for an empty one.
    if (!ctx->szDevName[0]) {
        *dev = names.front();
        return 0;
    }
    *dev = ListedDevice(names, ctx->szDevName);
    if (dev->empty()) {
        TvnWriteLog(V4LOG_ERROR, "Engine DevList not find dev name  %s.", ctx->szDevName);
        return -303;
    }
    TvnWriteLog(V4LOG_DEBUG, "%s SKF_EnumDev special dve succees, DevList=%s", who, dev->c_str());
    return 0;
}

}  // namespace

// Cuts a list of zero-ended names, stopping at an empty name or at size. For "A", 0, "B", 0, 0
// with size 5, pos goes 0, 2, 4 and stops there with two names. A last name without its zero byte
// is cut at size instead of being read past.
std::vector<std::string> SplitNameList(const char* list, ULONG size)
{
    std::vector<std::string> names;
    if (!list) return names;
    ULONG pos = 0;
    while (pos < size && list[pos] != '\0') {
        size_t len = strnlen(list + pos, size - pos);
        names.emplace_back(list + pos, len);
        pos += static_cast<ULONG>(len) + 1;
    }
    return names;
}

// A rule is a prefix: "SKF" accepts "SKF_DEFAULTAPP". An empty or null rule, or one that begins
// with '*', accepts everything, even a null name. A star later in the rule is an ordinary
// character, so "AB*" accepts only names that begin with those three characters.
bool IsMatchRule(const char* strNameTemplate, const char* strName)
{
    if (!strNameTemplate || !strNameTemplate[0] || strNameTemplate[0] == '*') return true;
    if (!strName) return false;
    return strncmp(strName, strNameTemplate, strlen(strNameTemplate)) == 0;
}

// The walk ends at an empty name and does not use the size, so the list has to close with two zero
// bytes. The name may match anywhere in an entry, not just at its start.
bool is_exist_dev_name(const char* devList, ULONG, const char* devName)
{
    if (!devList || !devName) return false;
    for (const char* p = devList; *p; p += strlen(p) + 1)
        if (strstr(p, devName)) return true;
    return false;
}

// One filled rule of the four is enough for true. engine_ctx_check keeps its probe handles only on
// false, so a null context, answered with true, does not count as a session without rules.
bool is_open_special_app(SKFAPI_CTX* ctx)
{
    if (!ctx) {
        TvnWriteLog(V4LOG_INFO, "SKFAPI ctx is Null ");
        return true;
    }
    if (ctx->szDevName[0] || ctx->szAppName[0] || ctx->szContName[0] || ctx->szIssuer[0]) {
        TvnWriteLog(V4LOG_INFO, "open special app AppName=%s,ContName=%s, Issuer=%s ", ctx->szAppName,
                    ctx->szContName, ctx->szIssuer);
        return true;
    }
    return false;
}

// Only writes the names to the log, numbered from 1.
void EnumAllContainers(const char* list, ULONG size)
{
    int i = 0;
    for (const auto& n : SplitNameList(list, size))
        TvnWriteLog(V4LOG_INFO, "EnumAllContainers success, Container%d:%s", ++i, n.c_str());
}

// An empty prefix gives 0 here, the opposite of IsMatchRule, where an empty rule accepts every
// name.
int qg_strstartswith(const char* str, const char* p)
{
    if (!str || !p || !*p) return 0;
    return strncmp(str, p, strlen(p)) == 0 ? 1 : 0;
}

// Searches one device depth first, each application and each container in it, and stops at the
// first container that meets all the rules. On success the handles go out through the pointers
// given. On failure the result is -1, the device is disconnected again and the caller's pointers
// are not written.
int open_dev_container(SKFAPI_CTX* ctx, const char* szDev, DEVHANDLE* phDev, HAPPLICATION* phApp,
                       HCONTAINER* phContainer)
{
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!szDev || !ctx || !skf) {
        TvnWriteLog(V4LOG_ERROR, "open_dev_container input parameter invalid");
        return -1;
    }
    // Tested before connecting, so a device that the rule excludes is not touched.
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
    // If the listing fails this stays empty: the loop is skipped and the function leaves through
    // the -1 path, which disconnects the device.
    std::vector<std::string> appNames;
    if (rc != SAR_OK)
        TvnWriteLog(V4LOG_ERROR, "SKF_EnumApplication failed  : ret %0x", rc);
    else
        appNames = SplitNameList(apps, size < kNameListRoom ? size : kNameListRoom);
    HAPPLICATION chosenApp = nullptr;
    HCONTAINER chosenCont = nullptr;
    for (const auto& appName : appNames) {
        TvnWriteLog(V4LOG_INFO, "open_dev_container Open Application: %s  begin!", appName.c_str());
        // The rule is checked before opening, so a skipped application has no handle to close.
        if (!IsMatchRule(ctx->szAppName, appName.c_str())) continue;
        HAPPLICATION app = nullptr;
        rc = skf->m_funSKF_OpenApplication(dev, const_cast<char*>(appName.c_str()), &app);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "open_dev_container SKF_OpenApplication failed, nRet=0x%x", rc);
            continue;
        }
        char conts[kNameListRoom] = {0};
        // size carries the room in and the used length out, so it is set back before each listing.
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
            // Without an issuer rule the first container that opens is taken, and no certificate
            // is read.
            bool chosen = !ctx->szIssuer[0];
            // The result is not needed: a certificate that cannot be read leaves chosen false, and
            // the search goes on with the next container.
            if (!chosen) MatchIssuer(ctx, skf, cont, "open_dev_container", &chosen);
            if (chosen) {
                chosenCont = cont;
                break;
            }
            // A container that was turned down is closed before the next one is opened.
            skf->m_funSKF_CloseContainer(cont);
            TvnWriteLog(V4LOG_INFO, "open_dev_container Open Container : %s  end!", contName.c_str());
        }
        // The application stays open here, because the chosen container was opened through it.
        if (chosenCont) {
            chosenApp = app;
            break;
        }
        TvnWriteLog(V4LOG_INFO, "open_dev_container Open Application: %s  end!", appName.c_str());
        skf->m_funSKF_CloseApplication(app);
    }
    TvnWriteLog(V4LOG_INFO, "open_dev_container Open Device: %s  end!", szDev);
    if (!chosenCont) {
        // The applications and containers tried were closed in the loop, so only the device
        // connection is left.
        skf->m_funSKF_DisConnectDev(dev);
        return -1;
    }
    // Handles the caller does not take are closed, not leaked.
    if (phContainer) *phContainer = chosenCont; else skf->m_funSKF_CloseContainer(chosenCont);
    if (phApp) *phApp = chosenApp; else if (!phContainer) skf->m_funSKF_CloseApplication(chosenApp);
    if (phDev) *phDev = dev; else if (!phApp && !phContainer) skf->m_funSKF_DisConnectDev(dev);
    return 0;
}

// Tries the listed devices in order and returns 0 at the first that holds a matching container.
// -316 means that no library is bound and -303 that no device could be listed. If every device
// fails, the result of the last one is returned.
int open_container(SKFAPI_CTX* ctx, DEVHANDLE* hDev, HAPPLICATION* hApp, HCONTAINER* hContainer)
{
    SkfLibRef skf = CSkfBinding::Instance().Get();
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
    // The device may report more than the buffer holds, so the smaller of the two sizes bounds the
    // split.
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
        TvnWriteLog(V4LOG_ERROR, "open_dev_container fail, nRet = %d", result);
    }
    TvnWriteLog(V4LOG_DEBUG, "=======%s  open_container end nRet:%d  =======", ctx->szDllPath, result);
    return result;
}

// Does the container half of open_dev_container inside an application that the caller has opened.
// hApp stays the caller's and is not closed on any path; only containers opened here are.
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
        return static_cast<int>(rc);
    }
    // Holds the outcome of the latest container that was opened or failed to open. If the first
    // fails to open and the second has another issuer, MatchIssuer sets it back to 0 and the
    // function returns -1.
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
        // Unlike in open_dev_container the result is kept here, so an unreadable certificate can
        // reach the caller as the error code.
        if (!take) last = MatchIssuer(ctx, skf, cont, "open_container_with_apphandle", &take);
        if (take) {
            chosen = cont;
            break;
        }
        skf->m_funSKF_CloseContainer(cont);
        TvnWriteLog(V4LOG_DEBUG, "open_container_with_apphandle Open Container : %s  end!", name.c_str());
    }
    int result = chosen ? 0 : (last != 0 ? last : -1);
    if (chosen) {
        // With a null phCont the call only tests whether a matching container exists, and closes
        // it again.
        if (phCont)
            *phCont = chosen;
        else
            skf->m_funSKF_CloseContainer(chosen);
    }
    TvnWriteLog(V4LOG_DEBUG, "=======  open_container_with_apphandle end nRet:%d  =======", result);
    return result;
}

namespace {

// Opens the first application and container of a device; -303 on failure
// (what was opened is handed back for closing either way).
int ProbeDevice(const SkfLibRef& skf, const std::string& devName, DEVHANDLE* dev, HAPPLICATION* app,
                HCONTAINER* cont)
{
    // The caller's three handles have to start as null. A step that is not reached leaves its
    // handle alone, and engine_ctx_check closes whatever is not null.
    ULONG rc = skf->m_funSKF_ConnectDev(const_cast<char*>(devName.c_str()), dev);
    // The handle is set back to null on failure, whatever the call wrote to it, so that the caller
    // does not close a connection that was not made.
    if (rc != SAR_OK) {
        *dev = nullptr;
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKF_ConnectDev failed, nRet=0x%x", rc);
        return -303;
    }
    TvnWriteLog(V4LOG_DEBUG, "engine_ctx_check SKF_ConnectDev success");
    char apps[kNameListRoom] = {0};
    ULONG size = kNameListRoom;
    rc = skf->m_funSKF_EnumApplication(*dev, apps, &size);
    std::vector<std::string> appNames;
    // A failed listing and an empty one both leave the names empty, so the single test below
    // covers the two cases.
    if (rc == SAR_OK) appNames = SplitNameList(apps, size < kNameListRoom ? size : kNameListRoom);
    if (appNames.empty()) {
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKF_EnumApplication failed, nRet=0x%x", rc);
        return -303;
    }
    TvnWriteLog(V4LOG_DEBUG, "engine_ctx_check SKF_EnumApplication success, appname=%s", appNames[0].c_str());
    rc = skf->m_funSKF_OpenApplication(*dev, const_cast<char*>(appNames[0].c_str()), app);
    if (rc != SAR_OK) {
        *app = nullptr;
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKF_OpenApplication failed ,nRet=0x%x", rc);
        return -303;
    }
    TvnWriteLog(V4LOG_DEBUG, "engine_ctx_check SKF_OpenApplication success, appname=%s", appNames[0].c_str());
    char conts[kNameListRoom] = {0};
    size = kNameListRoom;
    rc = skf->m_funSKF_EnumContainer(*app, conts, &size);
    // The clamped length is kept because the split and the log call both walk the same buffer.
    ULONG used = size < kNameListRoom ? size : kNameListRoom;
    std::vector<std::string> contNames;
    if (rc == SAR_OK) contNames = SplitNameList(conts, used);
    if (contNames.empty()) {
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKF_EnumContainer failed ,nRet=0x%x", rc);
        return -303;
    }
    TvnWriteLog(V4LOG_DEBUG, "engine_ctx_check SKF_EnumContainer success, ulSize=%d", static_cast<int>(size));
    EnumAllContainers(conts, used);
    rc = skf->m_funSKF_OpenContainer(*app, const_cast<char*>(contNames[0].c_str()), cont);
    if (rc != SAR_OK) {
        *cont = nullptr;
        TvnWriteLog(V4LOG_ERROR, "open_dev_container SKF_OpenContainer failed, nRet=0x%x", rc);
        return -303;
    }
    TvnWriteLog(V4LOG_DEBUG, "engine_ctx_check success : appname=%s, contname=%s", appNames[0].c_str(),
                contNames[0].c_str());
    return 0;
}

// Soft-card preparation; 0, or 199 when a vendor call failed.
int PrepareSoftCard(SKFAPI_CTX* ctx, const SkfLibRef& skf)
{
    // There are two routes. With a work folder set and both vendor calls present, the library is
    // initialised, given its log settings and, if it can take them, the device settings. Otherwise
    // a "softdev" entry is registered, once until the next logout. A library without
    // SKFE_SetDevicePara needs nothing on the second route and gets 0.
    if (ctx->szPelkWorkDir[0] && skf->m_funSKFE_Initialize && skf->m_funSKFE_SetLogPara) {
        TvnWriteLog(V4LOG_INFO, "engine_ctx_check pelk init begin");
        ULONG rc = skf->m_funSKFE_Initialize(ctx->szPelkWorkDir);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKFE_Initialize workDir failed ,nRet=0x%x, pelk workpath=%s",
                        rc, ctx->szPelkWorkDir);
            return 199;
        }
        TvnWriteLog(V4LOG_INFO, "engine_ctx_check SKFE_Initialize %s success", ctx->szPelkWorkDir);
        LogPara_Tag log;
        memset(&log, 0, sizeof(log));
        log.LogLevel = ctx->nPelkLogLevel;
        SafeCopy(log.LogPath, sizeof(log.LogPath), ctx->szPelkLogDir);
        rc = skf->m_funSKFE_SetLogPara(&log);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKFE_SetLogPara failed ,nRet=0x%x, pelk log path=%s", rc,
                        ctx->szPelkLogDir);
            return 199;
        }
        TvnWriteLog(V4LOG_INFO, "engine_ctx_check SKFE_SetLogPara %s success", ctx->szPelkLogDir);
        // The device settings are optional on this route: without the call, preparation still ends
        // in 0.
        if (skf->m_funSKFE_SetDevicePara) {
            ConfigParameter_TAG dev;
            memset(&dev, 0, sizeof(dev));
            SafeCopy(dev.LibPath, sizeof(dev.LibPath), ctx->szPelkDevPath);
            SafeCopy(dev.DevClass, sizeof(dev.DevClass), ctx->szPelkDevClass);
            ConfigParameter_TAG* list[1] = {&dev};
            rc = skf->m_funSKFE_SetDevicePara(1, list);
            if (rc != SAR_OK) {
                TvnWriteLog(V4LOG_ERROR,
                            "engine_ctx_check SKFE_SetDevicePara failed ,nRet=0x%x,PelkDevPath=%s, PelkDevClass=%s", rc,
                            ctx->szPelkDevPath, ctx->szPelkDevClass);
                return 199;
            }
            TvnWriteLog(V4LOG_INFO, "engine_ctx_check SKFE_SetDevicePara success, PelkDevPath=%s, PelkDevClass=%s",
                        ctx->szPelkDevPath, ctx->szPelkDevClass);
            TvnWriteLog(V4LOG_INFO, "engine_ctx_check pelk init end");
        }
        return 0;
    }
    // A flag other than 0 means that the soft card is already registered. qg_key_logout clears it,
    // so the first check after a logout registers again.
    if (!skf->m_funSKFE_SetDevicePara || ctx->nSoftCardFlag != 0) return 0;
    TvnWriteLog(V4LOG_INFO, "engine_ctx_check szSoftCardPath =%s", ctx->szPelkDevPath);
    // Without a device path there is nothing to register, which is not an error: the search
    // continues with the devices the library lists by itself.
    if (!ctx->szPelkDevPath[0]) return 0;
    if (skf->m_funSKFE_SetLogPara) {
        LogPara_Tag log;
        memset(&log, 0, sizeof(log));
        log.LogLevel = ctx->nPelkLogLevel;
        SafeCopy(log.LogPath, sizeof(log.LogPath), ctx->szPelkLogDir);
        ULONG rc = skf->m_funSKFE_SetLogPara(&log);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKF_SetLogPara failed ,nRet=0x%x", rc);
            return 199;
        }
    }
    ConfigParameter_TAG dev;
    memset(&dev, 0, sizeof(dev));
    SafeCopy(dev.DevClass, sizeof(dev.DevClass), "softdev");
    SafeCopy(dev.LibPath, sizeof(dev.LibPath), ctx->szPelkDevPath);
    ConfigParameter_TAG* list[1] = {&dev};
    ULONG rc = skf->m_funSKFE_SetDevicePara(1, list);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKF_SetDevicePara failed ,nRet=0x%x", rc);
        return 199;
    }
    // The size is not used. The call only shows whether the library can list devices with the new
    // settings.
    ULONG size = 0;
    rc = skf->m_funSKF_EnumDev(TRUE, nullptr, &size);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKF_EnumDev NULL failed ,nRet=0x%x", rc);
        return 199;
    }
    // Set only after every step has worked, so a failed preparation is tried again at the next
    // check.
    ctx->nSoftCardFlag = 1;
    return 0;
}

}  // namespace

// Returns 0 when a device, application and container could be reached. If no rule is set, they
// also become the session's handles. If one is, the probe is closed and the handles in the context
// stay as they were, so a caller cannot take 0 alone as an open session.
int engine_ctx_check(SKFAPI_CTX* ctx)
{
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check:ctx is null");
        return -1;
    }
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check: usbkey/tf dll not load");
        return -316;
    }
    // A session with all three handles is taken as it stands, with no call to the device. If one
    // is missing, the whole probe runs.
    if (ctx->hDev && ctx->hApp && ctx->hCont) return 0;
    int result = PrepareSoftCard(ctx, skf);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cont = nullptr;
    std::vector<std::string> names;
    std::string first, devName;
    // Each step runs only while the result is 0, so the first error code is the one returned.
    if (result == 0) result = ReadDeviceList(skf, "engine_ctx_check", &names, &first);
    if (result == 0) result = PickDevice(ctx, names, "engine_ctx_check", &devName);
    if (result == 0) result = ProbeDevice(skf, devName, &dev, &app, &cont);
    if (result == 0 && !is_open_special_app(ctx)) {
        // No rule: the first device, application and container are the session's.
        ctx->hDev = dev;
        // From here on the context owns the handles, and qg_key_logout closes them. The early
        // return keeps them away from CloseProbe.
        ctx->hApp = app;
        ctx->hCont = cont;
        return 0;
    }
    // Reached after a failure, and also after a good probe under a rule; in that case the result
    // is still 0.
    TvnWriteLog(V4LOG_DEBUG, "engine_ctx_check close temp handle!");
    CloseProbe(skf, cont, app, dev);
    return result;
}

// Makes sure that the chosen device has an application and a container, creating only what is
// missing, and proves it by opening both. The handles are temporary: they are closed at the end,
// and those in the context are not changed.
int CreateAppAndContainer(SKFAPI_CTX* ctx)
{
    TvnWriteLog(V4LOG_INFO, "Cmd_CreateAppAndContainer: begin!");
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer:ctx is null");
        return -1;
    }
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer: usbkey/tf dll not load");
        return -316;
    }
    const char* who = "Cmd_CreateAppAndContainer";
    std::vector<std::string> names;
    std::string first, devName;
    int result = ReadDeviceList(skf, who, &names, &first);
    if (result == 0) result = PickDevice(ctx, names, who, &devName);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cont = nullptr;
    // Runs at most once. The loop gives every failure a common way out, a break to the CloseProbe
    // call below.
    while (result == 0) {
        // Set in advance, so each break reports -303 unless the last step is reached. The codes of
        // the create calls go to the log only.
        result = -303;
        ULONG rc = skf->m_funSKF_ConnectDev(const_cast<char*>(devName.c_str()), &dev);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer SKF_ConnectDev failed, nRet=0x%x", rc);
            dev = nullptr;
            break;
        }
        TvnWriteLog(V4LOG_DEBUG, "Cmd_CreateAppAndContainer SKF_ConnectDev success");
        char apps[kNameListRoom] = {0};
        ULONG size = kNameListRoom;
        rc = skf->m_funSKF_EnumApplication(dev, apps, &size);
        std::vector<std::string> appNames;
        if (rc == SAR_OK) appNames = SplitNameList(apps, size < kNameListRoom ? size : kNameListRoom);
        // A listing that failed is treated like an empty one: an application is created in both
        // cases.
        if (appNames.empty()) {
            TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer SKF_EnumApplication failed, nRet=0x%x", rc);
            // dev_create_application copies its name without being told the room. "SKF_DEFAULTAPP"
            // takes 15 bytes with its zero, so a longer name there has to stay below these 64.
            char made[64] = {0};
            int r = dev_create_application(dev, made);
            if (r != 0) {
                TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer SKF_EnumApplication failed, nRet=0x%x", r);
                break;
            }
            TvnWriteLog(V4LOG_INFO, "Cmd_CreateAppAndContainer SKF Create Application success : %s", made);
            // A new name joins the list, so the open call below works the same for found and
            // created applications.
            appNames.push_back(made);
        }
        TvnWriteLog(V4LOG_DEBUG, "Cmd_CreateAppAndContainer SKF_EnumApplication success, appname=%s",
                    appNames[0].c_str());
        rc = skf->m_funSKF_OpenApplication(dev, const_cast<char*>(appNames[0].c_str()), &app);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer SKF_OpenApplication failed ,nRet=0x%x", rc);
            app = nullptr;
            break;
        }
        TvnWriteLog(V4LOG_DEBUG, "Cmd_CreateAppAndContainer SKF_OpenApplication success, appname=%s",
                    appNames[0].c_str());
        char conts[kNameListRoom] = {0};
        size = kNameListRoom;
        rc = skf->m_funSKF_EnumContainer(app, conts, &size);
        std::vector<std::string> contNames;
        if (rc == SAR_OK) contNames = SplitNameList(conts, size < kNameListRoom ? size : kNameListRoom);
        // The same rule as for applications: with no container listed, one is created in the
        // application just opened.
        if (contNames.empty()) {
            TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer SKF_EnumContainer failed ,nRet=0x%x", rc);
            char made[64] = {0};
            int r = dev_create_container(app, made);
            if (r != 0) {
                TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer Create Container failed ,nRet=0x%x", r);
                break;
            }
            TvnWriteLog(V4LOG_INFO, "Cmd_CreateAppAndContainer SKF Create Container success : %s", made);
            contNames.push_back(made);
        }
        TvnWriteLog(V4LOG_DEBUG, "Cmd_CreateAppAndContainer SKF_EnumContainer success, ulSize=%d",
                    static_cast<int>(size));
        EnumAllContainers(conts, size < kNameListRoom ? size : kNameListRoom);
        rc = skf->m_funSKF_OpenContainer(app, const_cast<char*>(contNames[0].c_str()), &cont);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer SKF_OpenContainer failed, nRet=0x%x", rc);
            cont = nullptr;
            break;
        }
        TvnWriteLog(V4LOG_INFO, "Cmd_CreateAppAndContainer success : appname=%s, contname=%s", appNames[0].c_str(),
                    contNames[0].c_str());
        result = 0;
        break;
    }
    // Runs after success too, since nothing opened here is handed on.
    CloseProbe(skf, cont, app, dev);
    TvnWriteLog(V4LOG_INFO, "Cmd_CreateAppAndContainer: end! ret %d", result);
    return result;
}

// Authenticates to the device, then creates the default application if none is listed. pcAppName
// needs room for 15 bytes and is written only on success. The application is not left open: the
// caller opens it by name.
int dev_create_application(DEVHANDLE hDev, char* pcAppName)
{
    static const char kApp[] = "SKF_DEFAULTAPP";
    TvnWriteLog(V4LOG_INFO, "soft cipher device create application  %s", kApp);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!skf || !pcAppName) return -1;
    // Holds the PINs and the key for this call only; its destructor wipes them on every return.
    CSkfEngineSettings settings;
    settings.Load();
    // Device authentication: the device's key over its random number.
    BYTE rnd[16] = {0};
    // Only 8 random bytes are asked for and the other 8 stay zero, so that the 16 bytes form one
    // whole block for the ECB encryption below.
    skf->m_funSKF_GenRandom(hDev, rnd, 8);
    HANDLE key = nullptr;
    if (skf->m_funSKF_SetSymmKey(hDev, reinterpret_cast<BYTE*>(&settings.m_softCardDevAuthKey[0]), SGD_SMS4_ECB,
                                 &key) == SAR_OK) {
        BLOCKCIPHERPARAM param;
        memset(&param, 0, sizeof(param));
        skf->m_funSKF_EncryptInit(key, param);
        BYTE cipher[32] = {0};
        ULONG cipherLen = sizeof(cipher);
        skf->m_funSKF_Encrypt(key, rnd, 16, cipher, &cipherLen);
        // A length beyond the 32-byte buffer is passed on as 0, so the device call is not told to
        // read past its end.
        skf->m_funSKF_DevAuth(hDev, cipher, cipherLen <= sizeof(cipher) ? cipherLen : 0);
        skf->m_funSKF_CloseHandle(key);
    }
    char list[1024] = {0};
    ULONG size = sizeof(list);
    ULONG rc = skf->m_funSKF_EnumApplication(hDev, list, &size);
    HAPPLICATION app = nullptr;
    if (rc == SAR_OK && size != 0 && list[0]) {
        TvnWriteLog(V4LOG_INFO, "SKF_CreateApplication hdev=%ld, %d", reinterpret_cast<long>(hDev), 0);
    } else {
        // Each PIN is followed by its number of tries, 5 for the administrator and 5 for the user.
        // The user PIN set here is the one dev_create_container verifies later.
        rc = skf->m_funSKF_CreateApplication(hDev, const_cast<char*>(kApp), &settings.m_softCardAdminPin[0], 5,
                                             &settings.m_softCardUserPin[0], 5, SECURE_USER_ACCOUNT, &app);
        TvnWriteLog(V4LOG_INFO, "SKF_CreateApplication hdev=%ld, %d", reinterpret_cast<long>(hDev),
                    static_cast<int>(rc));
        if (rc != SAR_OK) {
            if (app) skf->m_funSKF_CloseApplication(app);
            return static_cast<int>(rc);
        }
    }
    strcpy(pcAppName, kApp);
    // app is still null if an application was already listed, and then there is nothing to close.
    if (app) skf->m_funSKF_CloseApplication(app);
    return 0;
}

// Creates the default container in an open application, which stays the caller's. pcContName needs
// room for 14 bytes, "ExchContainer" and its zero, and is written only on success.
int dev_create_container(HAPPLICATION hApp, char* pcContName)
{
    static const char kCont[] = "ExchContainer";
    TvnWriteLog(V4LOG_INFO, "soft cipher device create container %s", kCont);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!skf || !pcContName) return -1;
    CSkfEngineSettings settings;
    settings.Load();
    ULONG retry = 0;
    // The user PIN comes first, because creating a container needs the user's rights in the
    // application. A refused PIN ends the call with -1 before anything is created.
    ULONG rc = skf->m_funSKF_VerifyPIN(hApp, USER_TYPE, &settings.m_softCardUserPin[0], &retry);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "dev_create_container:verify pin failed : %d", static_cast<int>(rc));
        return -1;
    }
    HCONTAINER cont = nullptr;
    rc = skf->m_funSKF_CreateContainer(hApp, const_cast<char*>(kCont), &cont);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "dev_create_container:CreateContainer failed! ecode %d", static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    TvnWriteLog(V4LOG_ERROR, "dev_create_container:CreateContainer %s success! ", kCont);
    strcpy(pcContName, kCont);
    // Only the name goes back, so the handle is closed here and the caller opens the container
    // again.
    skf->m_funSKF_CloseContainer(cont);
    return 0;
}

// Asks for the length first and then reads the key. The result names the step that failed: -1 for
// a missing argument or library, -2 for the length query, -3 for the export itself.
int ExportPublicKey(HCONTAINER hCont, BOOL type, ECCPUBLICKEYBLOB* pkey)
{
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!hCont || !skf || !pkey) return -1;
    ULONG len = sizeof(ECCPUBLICKEYBLOB);
    if (skf->m_funSKF_ExportPublicKey(hCont, type, nullptr, &len) != SAR_OK) return -2;
    // The query may have changed len, so it is set back to the real size of the caller's structure
    // before the device writes there.
    len = sizeof(ECCPUBLICKEYBLOB);
    if (skf->m_funSKF_ExportPublicKey(hCont, type, reinterpret_cast<BYTE*>(pkey), &len) != SAR_OK) return -3;
    return 0;
}

// Closes whichever handles are open and sets each to null, so a second call finds nothing left to
// close. Without a loaded library it returns -316 before changing anything, which leaves the
// handles and the login flag as they were.
int qg_key_logout(SKFAPI_CTX* ctx)
{
    TvnWriteLog(V4LOG_DEBUG, "qg_key_logout begin!");
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "qg_key_logout: ctx is null");
        return -1;
    }
    TvnWriteLog(V4LOG_DEBUG, "qg_key_logout  appname=%s,contname=%s", ctx->szAppName, ctx->szContName);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "qg_key_logout: usbkey/tf dll not load");
        return -316;
    }
    // The container goes first and the device last, because each was opened through the next one
    // down.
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
    ctx->bLogin = false;
    // Clearing the flag makes the next engine_ctx_check prepare the soft card again.
    ctx->nSoftCardFlag = 0;
    TvnWriteLog(V4LOG_DEBUG, "qg_key_logout end!");
    return 0;
}

// Only an invalid handle ends the session; other codes leave it open. The logout clears the stale
// handles, so the next engine_ctx_check probes the device again instead of returning early on
// them.
void qg_handle_errcode(SKFAPI_CTX* ctx, ULONG err)
{
    if (err != SAR_INVALIDHANDLEERR) return;
    TvnWriteLog(V4LOG_INFO, "qg_handle_err, qg key logout");
    qg_key_logout(ctx);
}
