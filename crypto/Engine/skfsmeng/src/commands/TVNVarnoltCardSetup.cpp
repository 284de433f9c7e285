// Preparing a device for use: the soft card's set-up, the probe that adopts
// the first container when no rule is set, and the default application and
// container made on an empty device.
#include "EngineSettings.h"
#include "SKFLib.h"
#include "TVNVarnoltDefine.h"

#include <TvnLog.h>

#include <cstring>

namespace {

// Room in bytes for the application and container name lists. Those are read in one call into a
// fixed buffer, unlike the device list, whose size is asked for first, so the size the driver
// hands back is cut to this value before the list is split.
const ULONG kNameListRoom = 512;

// The first listed name that contains the configured one: the engine
// connects with the device's own full name, never with a part of it.
std::string ListedDevice(const std::vector<std::string>& names, const char* devName)
{
    // The match is a case-sensitive substring search and list order decides between several hits:
    // with "Key" configured and "SoftKey A", "SoftKey B" listed, "SoftKey A" is returned. An empty
    // result means no match, which PickDevice turns into -303.
    for (const auto& n : names)
        if (n.find(devName) != std::string::npos) return n;
    return std::string();
}

// Closes in the reverse order of opening: container, then application, then device. A null handle
// means that step was never reached or failed, so callers can pass whatever they have after a stop
// at any point, including three nulls when no device was picked.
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
    // A null buffer makes this a size query; the names come with the second call below.
    ULONG rc = skf->m_funSKF_EnumDev(TRUE, nullptr, &size);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "%s SKF_EnumDev failed ,nRet=0x%x", who, rc);
        return -303;
    }
    TvnWriteLog(V4LOG_DEBUG, "%s SKF_EnumDev success ! DevList size=%u", who, size);
    // The size comes from the driver and decides an allocation, so it is bounded first: 1 to 65536
    // bytes go on, while 0 and anything larger end in -303.
    if (size == 0 || size > 65536) {
        TvnWriteLog(V4LOG_ERROR, "%s SKF_EnumDev success,but namelist is empty!", who);
        return -303;
    }
    // The extra zero byte keeps the list terminated even when the driver fills all of size, which
    // the %s in the log line below depends on.
    std::vector<char> list(size + 1, 0);
    // A separate in/out length keeps the allocated size intact. After the call the smaller of the
    // two is used, so a driver that reports more than was allocated cannot make the split read
    // past the buffer.
    ULONG got = size;
    rc = skf->m_funSKF_EnumDev(TRUE, list.data(), &got);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "%s SKF_EnumDev failed ,nRet=0x%x", who, rc);
        return -303;
    }
    *names = SplitNameList(list.data(), got < size ? got : size);
    TvnWriteLog(V4LOG_DEBUG, "%s SKF_EnumDev succees, DevList=%s", who, list.data());
    // A successful call can still yield no names. Refusing that here gives PickDevice its
    // precondition, since it takes the front of the list without checking.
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
    // An empty szDevName is the "no device rule" case and takes the first listed device. With a
    // rule set there is no fallback: a name that matches nothing is an error, not a reason to use
    // another device.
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

// Opens the first application and container of a device; -303 on failure
// (what was opened is handed back for closing either way).
int ProbeDevice(const SkfLibRef& skf, const std::string& devName, DEVHANDLE* dev, HAPPLICATION* app,
                HCONTAINER* cont)
{
    // Connects, opens the first application, then its first container, writing each handle to its
    // out parameter as it goes. On a later failure the earlier handles stay set, and
    // engine_ctx_check closes them through CloseProbe. A handle whose own open failed is put back
    // to null, so that CloseProbe does not close something that was never opened.
    ULONG rc = skf->m_funSKF_ConnectDev(const_cast<char*>(devName.c_str()), dev);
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
    // The split never goes beyond the buffer: a reported size of 600 is cut to 512, one of 40 is
    // used as it is.
    if (rc == SAR_OK) appNames = SplitNameList(apps, size < kNameListRoom ? size : kNameListRoom);
    // A failed enumeration and an empty list both end here, so the logged code can be 0x0 when the
    // device simply has no application.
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
    // First of two set-up paths, taken when a work directory is configured and the library offers
    // both calls. The order is initialize, log settings, device settings, and the first failure
    // ends it with 199. This path neither reads nor sets nSoftCardFlag, so it runs again on a
    // later engine_ctx_check that finds the session handles unset.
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
        // Clearing the structure first leaves every field not filled in below at zero instead of
        // stack contents.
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
        // The device parameters are optional here: a library without this call still counts as
        // prepared and the function returns 0.
        if (skf->m_funSKFE_SetDevicePara) {
            ConfigParameter_TAG dev;
            memset(&dev, 0, sizeof(dev));
            SafeCopy(dev.LibPath, sizeof(dev.LibPath), ctx->szPelkDevPath);
            SafeCopy(dev.DevClass, sizeof(dev.DevClass), ctx->szPelkDevClass);
            // The call takes an array of pointers with its length, so the single entry is wrapped
            // in an array of one.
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
    // Second path, for a library that has the device parameter call but did not qualify for the
    // first. A library without that call is treated as an ordinary device, and a soft card already
    // set up is not set up twice; both return 0, meaning there is nothing to prepare.
    if (!skf->m_funSKFE_SetDevicePara || ctx->nSoftCardFlag != 0) return 0;
    TvnWriteLog(V4LOG_INFO, "engine_ctx_check szSoftCardPath =%s", ctx->szPelkDevPath);
    // Without a device path there is no soft card to register, which is not an error; the flag
    // stays 0, so a path configured later is still picked up.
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
    // The class is fixed on this path, while the first path takes it from szPelkDevClass.
    SafeCopy(dev.DevClass, sizeof(dev.DevClass), "softdev");
    SafeCopy(dev.LibPath, sizeof(dev.LibPath), ctx->szPelkDevPath);
    ConfigParameter_TAG* list[1] = {&dev};
    ULONG rc = skf->m_funSKFE_SetDevicePara(1, list);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKF_SetDevicePara failed ,nRet=0x%x", rc);
        return 199;
    }
    ULONG size = 0;
    // Only the return code matters here: the enumeration shows that the library answers with the
    // new parameters, and the size is dropped because ReadDeviceList asks for it again.
    rc = skf->m_funSKF_EnumDev(TRUE, nullptr, &size);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check SKF_EnumDev NULL failed ,nRet=0x%x", rc);
        return 199;
    }
    // Set only after every step has succeeded, so a set-up that returned 199 is tried again on the
    // next call.
    ctx->nSoftCardFlag = 1;
    return 0;
}

}  // namespace

// Makes sure a usable device is present and, when no rule is set, adopts its first container for
// the session. Preparation, device list, choice and probe run in that order, each only if the one
// before gave 0. Returns -1 for a null context, -316 without a loaded library, 199 when the soft
// card set-up fails and -303 when no device, application or container can be opened.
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
    // A session is complete only with all three handles; then nothing is probed and the open
    // handles are kept.
    if (ctx->hDev && ctx->hApp && ctx->hCont) return 0;
    int result = PrepareSoftCard(ctx, skf);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cont = nullptr;
    std::vector<std::string> names;
    std::string first, devName;
    if (result == 0) result = ReadDeviceList(skf, "engine_ctx_check", &names, &first);
    if (result == 0) result = PickDevice(ctx, names, "engine_ctx_check", &devName);
    if (result == 0) result = ProbeDevice(skf, devName, &dev, &app, &cont);
    // On this branch the handles pass to ctx, so the function must return before CloseProbe, which
    // would close them under the session. When a rule is set the probe was only a test: its
    // handles are closed below, 0 is still returned, and ctx receives none of them.
    if (result == 0 && !is_open_special_app(ctx)) {
        // No rule: the first device, application and container are the session's.
        ctx->hDev = dev;
        ctx->hApp = app;
        ctx->hCont = cont;
        return 0;
    }
    TvnWriteLog(V4LOG_DEBUG, "engine_ctx_check close temp handle!");
    CloseProbe(skf, cont, app, dev);
    return result;
}

// Walks the same path as the probe, but creates the default application or container where a list
// comes back empty. It stores no handles in ctx: all that it opened is closed at the end, and what
// remains is what was made on the device. Failures from the device list onward return -303,
// whatever code the driver gave.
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
    // Not a real loop: every path through the body ends in a break, so it runs at most once and
    // serves as a common exit to the CloseProbe below. It is skipped entirely when no device was
    // picked.
    while (result == 0) {
        // Failure is assumed first, so each break below leaves -303 without setting it; only the
        // end of the body puts 0 back.
        result = -303;
        ULONG rc = skf->m_funSKF_ConnectDev(const_cast<char*>(devName.c_str()), &dev);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer SKF_ConnectDev failed, nRet=0x%x", rc);
            // A failed open must leave null, because CloseProbe runs on every way out of the loop.
            dev = nullptr;
            break;
        }
        TvnWriteLog(V4LOG_DEBUG, "Cmd_CreateAppAndContainer SKF_ConnectDev success");
        char apps[kNameListRoom] = {0};
        ULONG size = kNameListRoom;
        rc = skf->m_funSKF_EnumApplication(dev, apps, &size);
        std::vector<std::string> appNames;
        if (rc == SAR_OK) appNames = SplitNameList(apps, size < kNameListRoom ? size : kNameListRoom);
        if (appNames.empty()) {
            TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer SKF_EnumApplication failed, nRet=0x%x", rc);
            // dev_create_application copies the name in without being told the buffer size, so
            // this must hold its fixed name: "SKF_DEFAULTAPP" needs 15 bytes with the terminator.
            // The container buffer further down is in the same position, with 14 bytes for
            // "ExchContainer".
            char made[64] = {0};
            int r = dev_create_application(dev, made);
            if (r != 0) {
                TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer SKF_EnumApplication failed, nRet=0x%x", r);
                break;
            }
            TvnWriteLog(V4LOG_INFO, "Cmd_CreateAppAndContainer SKF Create Application success : %s", made);
            // The created name joins the list as its only entry, so the open below works the same
            // for a found and a new application.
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
        if (contNames.empty()) {
            TvnWriteLog(V4LOG_ERROR, "Cmd_CreateAppAndContainer SKF_EnumContainer failed ,nRet=0x%x", rc);
            char made[64] = {0};
            // Needs the application opened above, since the PIN check and the new container both
            // belong to that handle.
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
    CloseProbe(skf, cont, app, dev);
    TvnWriteLog(V4LOG_INFO, "Cmd_CreateAppAndContainer: end! ret %d", result);
    return result;
}

// Authenticates to the device, then creates the default application unless the device already
// lists one. The name goes to pcAppName, which must have room for it, and the new application's
// handle is closed again because the caller opens it by name. Returns 0, -1 without a library or
// name buffer, or the driver's code when creation fails.
int dev_create_application(DEVHANDLE hDev, char* pcAppName)
{
    static const char kApp[] = "SKF_DEFAULTAPP";
    TvnWriteLog(V4LOG_INFO, "soft cipher device create application  %s", kApp);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!skf || !pcAppName) return -1;
    CSkfEngineSettings settings;
    // Must come before the key and the PINs are used below, as all of them are read from this
    // object.
    settings.Load();
    // Device authentication: the device's key over its random number.
    BYTE rnd[16] = {0};
    // Only 8 random bytes are requested; the other 8 stay zero from the initializer. Together they
    // make the 16 bytes, one SM4 block, that are encrypted below as the answer for SKF_DevAuth, so
    // the buffer must not be left uncleared.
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
        // The length is passed on only if it fits the 32-byte buffer; a larger reported value
        // becomes 0, so the driver is never told to read past it.
        skf->m_funSKF_DevAuth(hDev, cipher, cipherLen <= sizeof(cipher) ? cipherLen : 0);
        skf->m_funSKF_CloseHandle(key);
    }
    char list[1024] = {0};
    ULONG size = sizeof(list);
    ULONG rc = skf->m_funSKF_EnumApplication(hDev, list, &size);
    HAPPLICATION app = nullptr;
    // An existing list needs a successful call, a non-zero size and a first byte that is not the
    // terminator; if one is lacking, the application is created. In the first case app stays null
    // and there is nothing to close.
    if (rc == SAR_OK && size != 0 && list[0]) {
        TvnWriteLog(V4LOG_INFO, "SKF_CreateApplication hdev=%ld, %d", reinterpret_cast<long>(hDev), 0);
    } else {
        // Both PINs come from the settings, each with a retry limit of 5. dev_create_container
        // later verifies the same user PIN, so the two must go on using the same setting.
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
    if (app) skf->m_funSKF_CloseApplication(app);
    return 0;
}

// Verifies the user PIN on the open application, then creates the default container and copies its
// name to pcContName, which must have room for it. A failed PIN check gives -1 and a failed
// creation the driver's code; CreateAppAndContainer reports both as -303.
int dev_create_container(HAPPLICATION hApp, char* pcContName)
{
    static const char kCont[] = "ExchContainer";
    TvnWriteLog(V4LOG_INFO, "soft cipher device create container %s", kCont);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!skf || !pcContName) return -1;
    CSkfEngineSettings settings;
    settings.Load();
    ULONG retry = 0;
    // Creating a container needs user rights on the application, so the PIN check has to come
    // first and on the same handle. A wrong PIN in the settings uses up one of the tries, so this
    // must not be repeated in a loop.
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
    // Only the name is handed back; the caller opens the container again by that name, so this
    // handle would otherwise stay open.
    skf->m_funSKF_CloseContainer(cont);
    return 0;
}

