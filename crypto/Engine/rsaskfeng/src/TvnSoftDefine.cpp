/*
 * Fills the device context from the settings, loads the SKF library and finds the device,
 * application and container to work with. engine_open_skfcontainer is the way in: it keeps a
 * complete set of handles or calls open_container, which goes through the devices and lets
 * open_dev_container search each one whose name fits. Names are compared by IsMatchRule and the
 * signing certificate's issuer by IssuerMatches. The library must be loaded before any search, and
 * handles must be closed before the context is refilled or the library freed.
 */
#include "TvnSoftDefine.h"

#include "SKFLib.h"

#include <CertUtils.h>
#include <EngineFiles.h>
#include <QGConfig.h>
#include <SkfLibraryPath.h>
#include <SkfNameList.h>
#include <TvnLog.h>

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const ULONG kNameListRoom = 512;
const ULONG kCertRoom = 4096;

// Runs one SKF enumeration and splits its result into names. A failed call gives an empty list, so
// callers see it as nothing found.
std::vector<std::string> EnumNames(ULONG (*fn)(HANDLE, LPSTR, ULONG*), HANDLE h)
{
    char list[kNameListRoom + 1] = {0};
    ULONG size = kNameListRoom;
    if (fn(h, list, &size) != SAR_OK) return {};
    // The reported size is capped at the room given, so a larger value cannot make the split read
    // past the buffer.
    return SplitNameList(list, size < kNameListRoom ? size : kNameListRoom);
}

// Gives EnumNames a plain function of the type it takes; the skfx pointer is read at call time,
// after the library is loaded.
ULONG EnumApps(HANDLE dev, LPSTR list, ULONG* size)
{
    return skfx.m_funSKF_EnumApplication(dev, list, size);
}

ULONG EnumConts(HANDLE app, LPSTR list, ULONG* size)
{
    return skfx.m_funSKF_EnumContainer(app, list, size);
}

// The container's sign certificate names a matching issuer.
bool IssuerMatches(SKFAPI_CTX* ctx, HCONTAINER cont)
{
    // Without a configured issuer the container is accepted unread, even if it holds no
    // certificate.
    if (!ctx->szIssuer[0]) return true;
    std::vector<BYTE> cert(kCertRoom);
    ULONG len = kCertRoom;
    // A length beyond the buffer is refused before it reaches the parser.
    if (skfx.m_funSKF_ExportCertificate(cont, TRUE, cert.data(), &len) != SAR_OK || len > kCertRoom) return false;
    char issuer[256] = {0};
    if (GetCertIssueInfo(cert.data(), static_cast<int>(len), issuer, sizeof(issuer)) != 0) return false;
    return IsMatchRule(ctx->szIssuer, issuer);
}

void CopyText(char* to, size_t room, const char* from)
{
    // Cut to fit, the rest zero-filled.
    memset(to, 0, room);
    // Stops one short of room: a 48-byte field takes at most 47 characters and keeps its NUL.
    size_t n = 0;
    while (n + 1 < room && from[n] != '\0') ++n;
    memcpy(to, from, n);
}

}  // namespace

// Zeroes the whole context first, including handles, login state and bLoaddll. Open handles must
// be closed beforehand, or they are lost without being closed.
int skfapi_ctx_init_conf(SKFAPI_CTX* ctx)
{
    if (!ctx) return -1;
    memset(ctx, 0, sizeof(*ctx));
    QG_SKFModuleInfo conf;
    memset(&conf, 0, sizeof(conf));
    GetSkfEngineConfInfo(&conf);
    // With bFlags 0 the context stays zeroed: no library name, and empty filters that match any
    // name.
    if (conf.bFlags == 0) return 0;
    CopyText(ctx->szDllPath, sizeof(ctx->szDllPath), conf.strSKFFileName);
    CopyText(ctx->szIssuer, sizeof(ctx->szIssuer), conf.strIssuerName);
    CopyText(ctx->szDevName, sizeof(ctx->szDevName), conf.strDevName);
    CopyText(ctx->szAppName, sizeof(ctx->szAppName), conf.strAppName);
    CopyText(ctx->szContName, sizeof(ctx->szContName), conf.strContainerName);
    ctx->certMode = conf.nCertMode;
    ctx->bHardAlg = conf.nUseHardAlog != 0;
    TvnWriteLog(V4LOG_DEBUG, "SKF Engine SKFModule Info  %s %s %s %s %s %d %d", ctx->szDllPath, ctx->szIssuer,
                ctx->szDevName, ctx->szAppName, ctx->szContName, ctx->certMode, ctx->bHardAlg);
    return 0;
}

bool LoadConfiguredLibrary(SKFAPI_CTX* ctx)
{
    // A library already loaded is kept, whatever szDllPath says now. To switch, the caller has to
    // call FreeLib first.
    if (skfx.CheckLib()) return true;
    SettingList settings;
    ReadSettingsFile(std::string(GetCfgDirPath()) + "skfengine.conf", &settings);
    std::vector<std::string> dirs;
    // SkfLibraryDir may appear several times; each value becomes a permitted directory, in file
    // order.
    for (const auto& kv : settings)
        if (kv.first == "SkfLibraryDir") dirs.push_back(kv.second);
    // Wipes the settings once the directories are copied out, as the file may hold other values
    // too.
    CleanseSettings(&settings);
    std::string reason;
    std::string path = ResolveSkfLibraryPath(ctx->szDllPath, dirs, &reason);
    if (path.empty()) {
        TvnWriteLog(V4LOG_ERROR, "SKF library %s refused: %s", ctx->szDllPath, reason.c_str());
        return false;
    }
    return skfx.LoadLib(path.c_str()) == 1;
}

// Matches by prefix, with case: "app" fits "app1" but not "App1". A null or empty template, or one
// starting with '*', fits anything, even a null name. A '*' further on is an ordinary character.
bool IsMatchRule(const char* strNameTemplate, const char* strName)
{
    if (!strNameTemplate || !strNameTemplate[0] || strNameTemplate[0] == '*') return true;
    if (!strName) return false;
    return strncmp(strName, strNameTemplate, strlen(strNameTemplate)) == 0;
}

// Connects to one device and takes the first container whose application, name and issuer all fit.
// Returns 0, -1 if the device cannot be connected, or -3 if nothing fits; on failure the out
// pointers are not written.
int open_dev_container(SKFAPI_CTX* ctx, const char* szDev, DEVHANDLE* phDev, HAPPLICATION* phApp,
                       HCONTAINER* phContainer)
{
    DEVHANDLE dev = nullptr;
    ULONG rc = skfx.m_funSKF_ConnectDev(const_cast<char*>(szDev), &dev);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "open_dev_container SKF_ConnectDev failed, nRet=0x%x", rc);
        return -1;
    }
    HAPPLICATION chosenApp = nullptr;
    HCONTAINER chosenCont = nullptr;
    for (const auto& appName : EnumNames(EnumApps, dev)) {
        HAPPLICATION app = nullptr;
        if (!IsMatchRule(ctx->szAppName, appName.c_str()) ||
            skfx.m_funSKF_OpenApplication(dev, const_cast<char*>(appName.c_str()), &app) != SAR_OK)
            continue;
        for (const auto& contName : EnumNames(EnumConts, app)) {
            HCONTAINER cont = nullptr;
            if (!IsMatchRule(ctx->szContName, contName.c_str()) ||
                skfx.m_funSKF_OpenContainer(app, const_cast<char*>(contName.c_str()), &cont) != SAR_OK)
                continue;
            if (IssuerMatches(ctx, cont)) {
                chosenCont = cont;
                break;
            }
            // Rejected containers and applications are closed as the search goes on, so only the
            // chosen pair is still open at the end.
            skfx.m_funSKF_CloseContainer(cont);
        }
        if (chosenCont) {
            // The application stays open because the chosen container was opened through it.
            chosenApp = app;
            break;
        }
        skfx.m_funSKF_CloseApplication(app);
    }
    if (!chosenCont) {
        skfx.m_funSKF_DisConnectDev(dev);
        return -3;
    }
    // Handles the caller does not take are closed, not leaked.
    if (phContainer) *phContainer = chosenCont; else skfx.m_funSKF_CloseContainer(chosenCont);
    if (phApp) *phApp = chosenApp; else skfx.m_funSKF_CloseApplication(chosenApp);
    if (phDev) *phDev = dev; else skfx.m_funSKF_DisConnectDev(dev);
    return 0;
}

int open_container(SKFAPI_CTX* ctx, DEVHANDLE* hDev, HAPPLICATION* hApp, HCONTAINER* hContainer)
{
    if (!ctx) return -1;
    TvnWriteLog(V4LOG_DEBUG, "=======  open_container App=%s, Cont=%s, Issuer=%s, begin  =======", ctx->szAppName,
                ctx->szContName, ctx->szIssuer);
    char list[257] = {0};
    ULONG size = 256;
    ULONG rc = skfx.m_funSKF_EnumDev(TRUE, list, &size);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "open_container SKF_EnumDev failed, nRet=0x%x", rc);
        return -303;
    }
    TvnWriteLog(V4LOG_DEBUG, "open_container SKF_EnumDev success");
    std::vector<std::string> names = SplitNameList(list, size < 256 ? size : 256);
    if (names.empty()) {
        TvnWriteLog(V4LOG_ERROR, "open_container SKF_EnumDev succeed but DevList is null");
        return -303;
    }
    // Stays -1 if no device name fits; otherwise it is the last device's result. If the first
    // device gives -3 and the second cannot be connected, the caller sees -1.
    int result = -1;
    for (const auto& name : names) {
        if (!IsMatchRule(ctx->szDevName, name.c_str())) continue;
        result = open_dev_container(ctx, name.c_str(), hDev, hApp, hContainer);
        if (result == 0) break;
    }
    TvnWriteLog(V4LOG_DEBUG, "=======  open_container end nRet:%d  =======", result);
    return result;
}

// Returns 0 if the handles are open or could be opened now. Any failure to open, such as -1 or -3
// from open_container, is reported as -303.
int engine_ctx_check(SKFAPI_CTX* ctx)
{
    if (!ctx) return -1;
    if (!ctx->bLoaddll || !skfx.CheckLib()) return -2;
    if (ctx->hDev && ctx->hApp && ctx->hCont) {
        TvnWriteLog(V4LOG_ERROR, "engine_ctx_check: dev has opened");
        return 0;
    }
    return engine_open_skfcontainer(ctx) == 0 ? 0 : -303;
}

int engine_open_skfcontainer(SKFAPI_CTX* ctx)
{
    if (!ctx) return -1;
    if (ctx->hDev && ctx->hApp && ctx->hCont) return 0;
    // A partly filled set is closed first, as open_container would overwrite those handles without
    // closing them.
    CloseHandles(ctx);
    return open_container(ctx, &ctx->hDev, &ctx->hApp, &ctx->hCont);
}

// Closes in the reverse order of opening, container before application before device. Nulling the
// handles makes a second call do nothing. Without a library it returns with the handles unchanged.
void CloseHandles(SKFAPI_CTX* ctx)
{
    if (!skfx.CheckLib()) return;
    if (ctx->hCont) skfx.m_funSKF_CloseContainer(ctx->hCont);
    if (ctx->hApp) skfx.m_funSKF_CloseApplication(ctx->hApp);
    if (ctx->hDev) skfx.m_funSKF_DisConnectDev(ctx->hDev);
    ctx->hCont = nullptr;
    ctx->hApp = nullptr;
    ctx->hDev = nullptr;
}

// Like Cmd_Logout, but returns 0 on success and also resets nSoftCardFlag.
int qg_key_logout(SKFAPI_CTX* ctx)
{
    if (!ctx) return -1;
    TvnWriteLog(V4LOG_DEBUG, "qg_key_logout begin:appname:%s,contname:%s", ctx->szAppName, ctx->szContName);
    if (!ctx->bLoaddll || !skfx.CheckLib()) {
        TvnWriteLog(V4LOG_DEBUG, "qg_key_logout: usbkey/tf dll not load");
        return -1;
    }
    CloseHandles(ctx);
    ctx->bLogin = false;
    ctx->nSoftCardFlag = 0;
    OPENSSL_cleanse(ctx->szPass, sizeof(ctx->szPass));
    TvnWriteLog(V4LOG_DEBUG, "qg_key_logout end:appname=%s,contname=%s", ctx->szAppName, ctx->szContName);
    return 0;
}

// Other codes leave the session as it is, since they do not show that the handles have gone bad.
void qg_handle_errcode(SKFAPI_CTX* ctx, ULONG code)
{
    if (code == SAR_INVALIDHANDLEERR) qg_key_logout(ctx);
}
