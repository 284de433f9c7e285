#include "UsbKeyCheckService.h"

#include "AuthClientService.h"
#include "AuthDefs.h"
#include "EngineTcUtility.h"

#include <QGConfig.h>
#include <TvnLog.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const unsigned int kKeyInserted = 1;
const unsigned int kKeyRemoved = 2;
const unsigned int kWaitFailed = 0xFFFFFFFFu;
// Pace of the cancels sent while the watcher is being stopped.
const useconds_t kCancelPause = 100 * 1000;

// Without a loaded engine the wait can only fail, and the engine layers would
// log each attempt: the watcher does not ask then.
bool EngineCanWait()
{
    CEngineTcUtility* util = CEngineTcUtility::Instance();
    return util->GetEngine() != nullptr && util->IsLoadEngine();
}

// Cancels the device-event wait of the SKF library the engine has loaded.
// An engine reset cancels it only when it switches to another library, so
// the wait is cancelled in the library itself; false when that library is
// not loaded or has no cancel entry. The library is looked up at each call
// (the configured module can change between stops); the reference taken is
// never given back, as the waiter's was not, since a library unloaded during
// exit strands what its globals hold.
bool CancelSkfEventWait()
{
    QG_SKFModuleInfo conf;
    memset(&conf, 0, sizeof(conf));
    GetSkfEngineConfInfo(&conf);
    conf.strSKFFileName[sizeof(conf.strSKFFileName) - 1] = '\0';
    if (!conf.strSKFFileName[0] || strchr(conf.strSKFFileName, '/')) return false;
    const char* dir = GetLibraryDirPath();
    std::string path = (dir && *dir ? std::string(dir) : std::string(GetModuleDirPath()) + "lib/") + conf.strSKFFileName;
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);  // never loads it
    if (!lib) return false;
    auto cancel = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "SKF_CancelWaitForDevEvent"));
    if (cancel) cancel();
    return cancel != nullptr;
}

}  // namespace

CUSBkeyCheckService* CUSBkeyCheckService::Instance()
{
    static CUSBkeyCheckService* self = new CUSBkeyCheckService();
    return self;
}

int CUSBkeyCheckService::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_pauseLock);
        m_bExit = true;
    }
    m_pauseWake.notify_all();
    return 0;
}

void CUSBkeyCheckService::SetRetryPause(std::chrono::milliseconds pause)
{
    {
        std::lock_guard<std::mutex> g(m_pauseLock);
        m_retryPause = pause;
        m_bPauseChanged = true;
    }
    m_pauseWake.notify_all();
}

void CUSBkeyCheckService::PauseBeforeRetry()
{
    std::unique_lock<std::mutex> g(m_pauseLock);
    m_bPauseChanged = false;
    m_pauseWake.wait_for(g, m_retryPause.load(), [this] { return m_bExit.load() || m_bPauseChanged; });
}

void CUSBkeyCheckService::NoteWaitState(bool failing)
{
    if (failing == m_bWaitFailing) return;
    m_bWaitFailing = failing;
    if (failing) {
        TvnWriteLog(V4LOG_ERROR, "CUSBkeyCheckService: no key event wait possible (no engine or SKF library), retry every %lld ms",
                    static_cast<long long>(m_retryPause.load().count()));
        printf("[QuillGate]::CUSBkeyCheckService: CheckKeyEvent failed, retrying\n\n");
    } else {
        TvnWriteLog(V4LOG_INFO, "CUSBkeyCheckService: key event wait works again");
    }
}

void CUSBkeyCheckService::HandleEvent(unsigned int event)
{
    CAuthClientService* svc = CAuthClientService::Instance();
    if (event == kKeyRemoved) {
        bool authed = svc->m_bAuthed;
        svc->NotifyStateChange(nullptr, AS_KEY_REMOVED, "USBKEY被拔出");
        TvnWriteLog(V4LOG_INFO, "CUSBkeyCheckService:The USB-Key is Removed!");
        if (authed) {
            svc->Stop();
            svc->NotifyStateChange(nullptr, AS_IDLE, "USBKEY被拔出");
            svc->ShowMsgNotify("拔KEY自动断开");
        }
        CEngineTcUtility::Instance()->Logout();
    } else if (event == kKeyInserted) {
        TvnWriteLog(V4LOG_INFO, "CUSBkeyCheckService:The USB-Key is inserted!\n");
        printf("[QuillGate]::CUSBkeyCheckService:The USB-Key is inserted!\n\n");
        svc->NotifyStateChange(nullptr, AS_KEY_INSERTED, "USBKEY已插入");
        svc->NotifyStateChange(nullptr, AS_IDLE, "登录认证");
        svc->ShowMsgNotify("KEY已插入");
    } else if (event == 0) {
        TvnWriteLog(V4LOG_INFO, "CUSBkeyCheckService: inner error,retry check dev event!");
        printf("[QuillGate]::CUSBkeyCheckService:inner error,retry check dev event!\n");
    }
}

void CUSBkeyCheckService::Start()
{
    m_bRunning = true;
    TvnWriteLog(V4LOG_INFO, "CUSBkeyCheckService start--------------");
    printf("[QuillGate]::CUSBkeyCheckService start\n\n");
    while (!m_bExit) {
        unsigned int event = EngineCanWait() ? CEngineTcUtility::Instance()->CheckKeyEvent() : kWaitFailed;
        if (m_bExit) break;
        // A failed wait (an engine reset, no SKF library yet) is not the end
        // of watching: the key may come back once the engine is ready. It is
        // retried at a slow pace and logged only when it starts failing.
        NoteWaitState(event == kWaitFailed);
        if (event == kWaitFailed) {
            PauseBeforeRetry();
            continue;
        }
        printf("[QuillGate]::CUSBkeyCheckService: CheckKeyEvent nRet=%u\n\n", event);
        CAuthClientService* svc = CAuthClientService::Instance();
        int loginType = svc->nAuthType & 0xFF;
        TvnWriteLog(V4LOG_INFO, "CUSBkeyCheckService start nAuthState=%d", svc->m_bAuthed ? 1 : 0);
        TvnWriteLog(V4LOG_INFO, "CUSBkeyCheckService start nLoginType=%d", loginType);
        if (loginType == 1) HandleEvent(event);
    }
    TvnWriteLog(V4LOG_INFO, "CUSBkeyCheckService end--------------");
    printf("[QuillGate]::CUSBkeyCheckService end\n");
    m_bRunning = false;
}

namespace {
std::atomic<bool> g_started{false};
// A stop asked for while the service is still starting comes before the
// start: the watcher must then not start at all (nothing would join it).
std::mutex g_startStopLock;
bool g_stopped = false;
}

void StartUsbKeyWatcher()
{
    std::lock_guard<std::mutex> g(g_startStopLock);
    if (g_stopped || g_started.exchange(true)) return;  // once per process
    if (CUSBkeyCheckService::Instance()->Run() != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUSBkeyCheckService thread not started");
        g_started = false;
    }
}

void StopUsbKeyWatcher()
{
    CUSBkeyCheckService* watcher = CUSBkeyCheckService::Instance();
    {
        std::lock_guard<std::mutex> g(g_startStopLock);
        g_stopped = true;
    }
    watcher->Stop();
    if (!g_started) return;
    // Repeated in case the thread was between two waits when the first
    // cancel was sent. Without a cancel entry the engine's reset is the way.
    for (int i = 0; i < 50 && watcher->Running(); ++i) {
        // A watcher without an engine is in its pause, which Stop ends.
        if (EngineCanWait() && !CancelSkfEventWait()) CEngineTcUtility::Instance()->ResetEngine();
        usleep(kCancelPause);
    }
    if (!watcher->Running()) watcher->Join();
}
