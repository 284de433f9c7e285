#include "ServiceLifecycle.h"

#include "../IPProxy/TunnelMgr.h"
#include "EngineTcUtility.h"
#include "AuthClientService.h"
#include "../VelMarCoreService.h"
#include "BaseConfigStorage.h"
#include "ChannelBase.h"
#include "ConfigFile.h"
#include "ConfigWiring.h"
#include "CrashHandler.h"
#include "EngineManagement.h"
#include "IAuthServer.h"
#include "LoginQueue.h"
#include "UsbKeyCheckService.h"
#include "NetCatch.h"
#include "NetUtils.h"
#include "ServerLibraries.h"
#include "ServiceFolders.h"
#include "SessionWiring.h"
#include "SingleInstance.h"
#include "StopSignals.h"
#include "TerminalInfo.h"
#include "TvnUasSdk.h"
#include "ssl_thread_lock.h"
#include "v4_thread.h"
#include "v4_util.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <ctime>
#include <string>

int g_IsReSetAppPktName = 0;
char g_app_pkt_name[256] = {0};

namespace {

const int kLogMinLevel = V4LOG_INFO;
// Local peers choose what the service logs: each place in the code writes at
// most 60 lines in 10 s, a message is cut to 2 KiB, and no burst deletes a
// log written within the last hour.
const int kLogPlaceLines = 60;
const int kLogPlaceWindowSec = 10;
const int kLogMessageBytes = 2048;
const int kLogKeepYoungSec = 3600;

void StopOnSignal(int signal) { qg_handlesig(signal); }

void SetUpLogging()
{
    V4LOG_SetFloodGuard(kLogPlaceLines, kLogPlaceWindowSec, kLogMessageBytes, kLogKeepYoungSec);
    char path[260] = {0};
    if (V4LOG_IsLog4Cxx()) {
        snprintf(path, sizeof(path), "%s%s", GetCfgDirPath(), "qg_log4cxx.properties");
        printf("[QuillGate]::load config file %s\n", path);
        V4LOG_LoadConfigFile(path);
        TvnWriteLog(V4LOG_INFO, "Load Log Config End, File:%s", path);
        printf("[QuillGate]::load config end, load openssl start\n");
        return;
    }
    snprintf(path, sizeof(path), "%s%s", GetLogDirPath(), "VelMarServiceRunLog.txt");
    V4LOG_SetLogPath(path);
    V4LOG_SetLogLevel(kLogMinLevel);
    TvnWriteLog(V4LOG_INFO, "LogPath:%s", path);
}

void SetUpOpenSSL()
{
    CRYPTO_thread_setup();
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
}

void InitVirtualInterface()
{
    VirtualNetInterfaceCardInfo vnic;
    CConfigFile::Instance()->ReadCurVnicConf(&vnic);
    // No gateway is made up for an interface without an address.
    if (qgnet::ip2int(vnic.Ip) != qgnet::ip2int("255.255.255.255")) {
        snprintf(vnic.Gateway, sizeof(vnic.Gateway), "%s", qgnet::Ip2GwStr(vnic.Ip, 24).c_str());
    }
    TvnWriteLog(V4LOG_INFO, " Service init:init vnic");
    if (TunnelMgr::Instance()->InitVNC(nullptr, &vnic, true) != 0) {
        TvnWriteLog(V4LOG_ERROR, "***********************  QuillGate Init vnc failed!  ***********************");
    }
}

// A stop during the start leaves the rest of it undone: the stop waits for
// the start to return.
bool StopCameBefore(const char* phase)
{
    if (!IAuthServer::LoginsClosed()) return false;
    TvnWriteLog(V4LOG_INFO, "AuthServiceInit: the service stops, %s left undone", phase);
    return true;
}

void TryAutoLogin()
{
    UserCredentialPTR cred = CConfigFile::Instance()->GetAutoLoginUserCred();
    if (!cred) return;
    CAuthClientService::Instance()->AutoLogin(cred);
    if (CAuthClientService::Instance()->m_bAuthed) CSessionTimeoutTrigger::Instance()->m_nProxyTime = time(nullptr);
}

}  // namespace

int LoadEngine()
{
    TvnWriteLog(V4LOG_DEBUG, "LoadEngine:load engine begin!");
    std::shared_ptr<_st_qg_engne_info> engine = CEngineManagement::Instance()->GetEngineInfo();
    int ret = CEngineTcUtility::Instance()->LoadEngine(engine.get(), false);
    if (ret == 0) {
        TvnWriteLog(V4LOG_INFO, "LoadEngine:Load Engine succeed");
    } else {
        TvnWriteLog(V4LOG_ERROR, "LoadEngine: EngineTcUtility Load Engine failed");
        if (ret == V4_E_ENGINE_SKF_LOAD) {
            ShowMsgNotify("算法引擎加载密码中间件失败！请确认系统已正确安装USBKEY驱动!");
        }
        const char* file = "";
        const char* data = "";
        int line = 0;
        int flags = 0;
        ERR_peek_error_all(&file, &line, nullptr, &data, &flags);
        unsigned long err = ERR_get_error();
        const char* reason = ERR_reason_error_string(err);
        TvnWriteLog(V4LOG_ERROR, "load engine err, reason:%s\n", reason ? reason : "");
        printf("[QuillGate]::load engine faied file %s line %d data %s\n\n", file ? file : "", line,
               data ? data : "");
    }
    TvnWriteLog(V4LOG_DEBUG, "LoadEngine:load engine end, nEngineRet=%d", ret);
    return ret;
}

int AuthServiceInit()
{
    printf("[%s:%d]::AuthServiceInit call!\n", __func__, __LINE__);
    v4_init_network();
    // Before the stop-signal thread: a stop during start-up reads them.
    InstallConfigHooks();
    InstallSessionKinds();
    InstallSessionListeners();
    InstallSessionHooks();
    if (StartStopSignalWaiter(StopOnSignal) != 0) {
        printf("[QuillGate]::stop signals cannot be watched, SIGINT and SIGTERM end the process at once\n");
    }
    GenMiniDump();
    GetModulePath();
    // Folders a host program gave (qg_init) are not derived again.
    if ((IsKeepSetDirPaths() ? MakeKeptClientPath() : ResetClientPath()) != 0) {
        fprintf(stderr, "[QuillGate] start ended: the installation folders cannot be made\n");
        EndStopSignalWaiter();
        return -2;
    }
    printf("[%s:%d]::Start load config\n", __func__, __LINE__);
    int running = vpn_already_running();
    if (running != 0) {
        if (running < 0) printf("[QuillGate]::pid file %sTvnAuthService.pid cannot be locked\n", GetCfgDirPath());
        EndStopSignalWaiter();
        return running > 0 ? -1 : -2;
    }
    SetUpLogging();
    InstallNotificationSender();
    SetUpOpenSSL();
    TvnWriteLog(V4LOG_INFO, "--------AuthServiceInit begin--------");
    CNetCatch::Instance()->ClearAllItem();
    printf("[QuillGate]::int openssl end, now load engine start!\n");
    if (CConfigFile::Instance()->LoadJsonConfFile() != 0) CConfigFile::Instance()->RestoreDefaultJsonConfFile();
    if (CBaseConfigStorage::Instance()->IsEnableConsoleOutputLog()) V4LOG_ConsoleOutput(1);
    if (LoadEngine() != 0) {
        std::string stars(32, '*');
        TvnWriteLog(V4LOG_ERROR, "%s", stars.c_str());
        TvnWriteLog(V4LOG_ERROR, "quillgate service meet fatal error! load engine failed!");
        TvnWriteLog(V4LOG_ERROR, "%s", stars.c_str());
    }
    TvnUasSdkInit();
    CV4TermianlInfo::Instance()->GetTerminalInfo();
    CAuthClientService* client = CAuthClientService::Instance();
    if (!client->m_bEnableQGTLS) {
        printf("[QuillGate]::load policy config start\n");
        if (!StopCameBefore("the policy hashes")) CConfigFile::Instance()->LoadHashXml();
        printf("[QuillGate]::load policy config end\n");
        // Also after a stop: the isolation's permits follow the whole list.
        if (CAuthServiceState::Instance()->IsWorkModeNetIsolation()) CDevCtl::CloseDevAccess();
        printf("[QuillGate]::CAuthClientService start\n");
        if (!StopCameBefore("the client service")) client->Start();
    }
    if (!StopCameBefore("the virtual interface and the automatic login")) {
        InitVirtualInterface();
        TryAutoLogin();
    }
    TvnWriteLog(V4LOG_INFO, "--------AuthServiceInit end--------");
    return 0;
}

void AuthServiceJoin()
{
    bool loops = CAuthClientService::Instance()->m_bEnableEventLoop;
    TvnWriteLog(V4LOG_INFO, "VelMarCoreService eventloop %s!", loops ? "true" : "false");
    if (loops) CVelMarCoreService::Instance()->Join();
    EndStopSignalWaiter();
}

namespace {

// A cancelled transfer ends within a fraction of a second; this bounds the
// stop when one does not.
const int kServerRequestStopMs = 5000;

}  // namespace

int StopService()
{
    TvnWriteLog(V4LOG_INFO, "QuillGate StopService begin!");
    // No login begins from here on: waiting ones are answered as cancelled.
    IAuthServer::CloseLogins();
    CLoginQueue::Instance()->Close();
    // Requests to identity and certificate-pair servers end at once, the
    // running ones within a moment: their threads answer on connections of
    // the command loops, which stop below.
    CLoginQueue::ServerRequests()->Close();
    CancelServerLibraries();
    // Held gateway exchanges (a login a gateway keeps waiting) end first:
    // the logouts below wait for them.
    CChannelBase::AbortExchanges();
    CAuthClientService::Instance()->Stop();
    StopUsbKeyWatcher();
    if (!CLoginQueue::ServerRequests()->WaitIdle(kServerRequestStopMs))
        TvnWriteLog(V4LOG_ERROR, "QuillGate StopService: server requests still running after %d ms",
                    kServerRequestStopMs);
    CVelMarCoreService::Instance()->Stop();
    g_IsReSetAppPktName = 0;
    TvnWriteLog(V4LOG_ERROR, "QuillGate StopService end!. exit process");
    CAuthClientService::Instance()->NotifyStateChange(nullptr, -1, "Stop QuillGate Service");
    return 0;
}

void qg_handlesig(int signal)
{
    if (signal == SIGINT || signal == SIGTERM) StopService();
}

void AuthServiceUnInit()
{
    if (CAuthServiceState::Instance()->IsWorkModeNetIsolation()) CDevCtl::CloseDevAccess();
    TunnelMgr::Instance()->Stop();
}

int TAS_NetModeInit() { return 0; }

void* CoreServiceRouties(void*)
{
    CVelMarCoreService::Instance()->Join();
    return v4_thread_end(0);
}
