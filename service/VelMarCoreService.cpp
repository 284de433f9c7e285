/*
 * Runs one listen loop on the thread that calls Join and worker loops on threads of their own, and
 * opens the listeners that feed them. Start builds the bases, publishes this object as the event
 * base hub, starts the workers and then opens the command port and the netcap listener; the other
 * listeners wait for separate calls. Proxy accept events sit on the listen base, while
 * GetWorkEventPoll picks a base for other events. Stop sets the exit flag and asks the loops to
 * leave. Join then closes the proxies and joins the workers, which must happen before
 * ClearEventPoll deletes the bases.
 */
#include "VelMarCoreService.h"

#include "AppProxy/ProxyAcceptCommand.h"
#include "BaseConfigStorage.h"
#include "EventPoll.h"
#include "LocalProxyConfigStorage.h"
#include "NetUtils.h"
#include "EngineTcUtility.h"
#include "UsbEventCommand.h"
#include "ep_async_task.h"
#include "ep_event_base.h"
#include "v4_thread.h"
#include "v4_util.h"

#include <TvnLog.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

CVelMarCoreService* CVelMarCoreService::pThis = nullptr;
std::atomic<unsigned int> CVelMarCoreService::nWorkThreadIndex{0};

namespace {

const int kListenerFlags = EventPoll::EVENT_READ | EventPoll::EVENT_ERROR | EventPoll::EVENT_LISTEN;  // 13
// The system's longest queue: bursts of clients must not wait for SYN retries.
const int kUIBacklog = SOMAXCONN;
const int kUITries = 3;
const int kProxyBacklog = 10;
const int kProxyTries = 1;
const char* const kLoopback4 = "127.0.0.1";
const char* const kLoopback6 = "::1";

// n must not be negative: the cast would turn -1 into a huge length.
std::string Stars(int n) { return std::string(static_cast<size_t>(n), '*'); }

// line4 and line6 take address, port and socket in that order, fail6 only port and socket.
// ListenProxy passes them as printf formats, so a changed placeholder needs a changed call.
struct ProxyTexts {
    const char* name;
    const char* line4;
    const char* line6;
    const char* fail6;
};

// Indexed by ProxyKind, so the rows must keep the order of that enum.
const ProxyTexts kProxyTexts[] = {
    {"socks", "Listen Socks Proxy, Ipv4Addr:%s, Port:%d, SockFd:%d", "Listen Socks Proxy, Ipv6Addr:%s, Port:%d, SockFd:%d",
     "Listen Socks Proxy Ipv6 Fail, Port:%d, SockFd:%d"},
    {"http", "Listen HTTP Proxy, Ipv4Addr:%s, Port:%d, SockFd:%d", "Listen HTTP Proxy, Ipv6Addr:%s, Port:%d, SockFd:%d",
     "Listen HTTP Proxy Ipv6 Fail, Port:%d, SockFd:%d"},
    {"tnfe", "Listen TNFE Service, Ipv4Addr:%s, Port:%d, SockFd:%d",
     "Listen TNFE Service, Ipv6Addr:%s, Port:%d, SockFd:%d", "Listen TNFE Service Ipv6 Fail, Port:%d, SockFd:%d"},
    {"netcap", "Listen NetCap Service, Ipv4Addr:%s, Port:%d, SockFd:%d",
     "Listen NetCap Service, Ipv6Addr:%s, Port:%d, SockFd:%d", "Listen NetCap Service Ipv6 Fail, Port:%d, SockFd:%d"},
};

// Returns a named, initialised base that the caller owns, or null when init fails; the half-built
// base is deleted here. The format must hold exactly one %d.
ep_event_base* NewBase(const char* format, int index)
{
    ep_event_base* base = new ep_event_base();
    char name[64];
    snprintf(name, sizeof(name), format, index);
    base->setName(name);
    if (base->init() != 0) {
        delete base;
        return nullptr;
    }
    return base;
}

}  // namespace

CVelMarCoreService* CVelMarCoreService::Instance()
{
    // First use is on the main thread during start-up.
    if (pThis == nullptr) pThis = new CVelMarCoreService();
    return pThis;
}

CVelMarCoreService::~CVelMarCoreService()
{
    TvnWriteLog(V4LOG_ERROR, "%s", Stars(40).c_str());
    TvnWriteLog(V4LOG_ERROR, "*****destruct CVelMarCoreService*************");
    TvnWriteLog(V4LOG_ERROR, "%s", Stars(40).c_str());
    ClearEventPoll();
}

int CVelMarCoreService::Start()
{
    TvnWriteLog(V4LOG_INFO, "VelMarCoreService start begin!");
    {
        // A stop from another thread sees either no bases or all of them.
        std::lock_guard<std::mutex> guard(m_stateLock);
        // If either step fails, the hub is not set and no worker starts. Whatever was built stays
        // in the members for ClearEventPoll to delete.
        if (InitListenPoll() != 0 || InitWorkPoll() != 0) return -1;
        EP_SetEventBaseHub(this);
        RunIOWorkers();
    }
    RunAsynTasks();
    // The workers' bases must exist by now, because the command port is spread over them. A
    // failure here fails the whole start, whereas a netcap listener that cannot open is only
    // logged.
    if (ListenUICommand() != 0) {
        TvnWriteLog(V4LOG_ERROR, "Meet Fatal Error ,Listen UI cmd port error!");
        return -1;
    }
    ListenNetCap();
    TvnWriteLog(V4LOG_INFO, "VelMarCoreService start end!");
    return 0;
}

int CVelMarCoreService::InitListenPoll()
{
    pListenBase = NewBase("listen thread %d", 0);
    if (pListenBase == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "Init listen thread failed : %d", errno);
        return -1;
    }
    return 0;
}

int CVelMarCoreService::InitWorkPoll()
{
    int count = InitWorkThreadCount();
    // The empty parentheses zero both arrays: a null base and a zero handle mean "not there" to
    // the other methods. The count is set before the loop, so after a failure at i = 1 cleanup
    // still finds base 0 and deletes the null slots without effect.
    ppThreadPolls = new ep_event_base*[count]();
    m_workThreads = new unsigned long[count]();
    nMaxWorkThreadCount = count;
    for (int i = 0; i < count; ++i) {
        ppThreadPolls[i] = NewBase("worker thread %d", i);
        if (ppThreadPolls[i] == nullptr) {
            TvnWriteLog(V4LOG_ERROR, "Init work thread failed [threadid=%d]: %d", i, errno);
            return -1;
        }
    }
    return 0;
}

// Uses the same name pattern as InitWorkPoll, so a base made later for slot 1 is again "worker
// thread 1".
ep_event_base* CVelMarCoreService::InitWokerEventBase(int index)
{
    ep_event_base* base = NewBase("worker thread %d", index);
    if (base == nullptr) TvnWriteLog(V4LOG_ERROR, "Init work thread failed [threadid=%d]: %d", index, errno);
    return base;
}

// Body of each worker thread. The thread records its own id in the base before looping, as Join
// does for the listen base. It returns once ep_exit makes the loop leave.
void* CVelMarCoreService::WorkThrdHandler(void* arg)
{
    ep_event_base* base = static_cast<ep_event_base*>(arg);
    base->base_thread_id = v4_curent_thread_id();
    base->ep_loop();
    return v4_thread_end(0);
}

int CVelMarCoreService::RunIOWorkers()
{
    for (int i = 0; i < nMaxWorkThreadCount; ++i) {
        // A non-zero handle marks a slot that already has its thread, so a second call does not
        // put two threads on one base.
        if (ppThreadPolls[i] != nullptr && m_workThreads[i] == 0) {
            m_workThreads[i] = v4_create_thread(&CVelMarCoreService::WorkThrdHandler, ppThreadPolls[i], true);
        }
    }
    return 0;
}

// Gives a worker slot a thread again, building its base first if that is missing. A slot whose
// handle is not yet zero is left alone even if its loop has ended: JoinWorkThreads must clear the
// handle first. An index out of range is ignored and also gives 0.
int CVelMarCoreService::RepairWokrThread(int index)
{
    if (index < 0 || index >= nMaxWorkThreadCount || IsRunning(index) || m_workThreads[index] != 0) return 0;
    if (ppThreadPolls[index] == nullptr) ppThreadPolls[index] = InitWokerEventBase(index);
    if (ppThreadPolls[index] != nullptr) {
        m_workThreads[index] = v4_create_thread(&CVelMarCoreService::WorkThrdHandler, ppThreadPolls[index], true);
    }
    return 0;
}

// Checks for missing arrays and bases but not the range of index; callers must keep it within 0 to
// nMaxWorkThreadCount - 1.
bool CVelMarCoreService::IsRunning(int index) const
{
    return ppThreadPolls != nullptr && ppThreadPolls[index] != nullptr && ppThreadPolls[index]->isworking();
}

// Puts a listening socket on the listen base with cmd as its handler. The caller gives up cmd in
// both outcomes: after a null return the command and its socket are gone, so the socket number
// must not be kept or closed again.
ep_event_st* CVelMarCoreService::Register(int sock, Command* cmd)
{
    v4_fd_non_block(sock);
    ep_event_st* ev = ep_event_new();
    ep_event_init(ev, sock, kListenerFlags, cmd);
    if (ep_event_add(ev, pListenBase) != 0) {
        delete cmd;  // closes the socket and frees the event
        return nullptr;
    }
    return ev;
}

// Opens the command port on IPv4 loopback and hands the socket to m_uiPort together with the loops
// that are to accept on it. A result of 0 or less from TVNListenPort counts as failure.
int CVelMarCoreService::ListenUICommand()
{
    int port = CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nUIMgrPort;
    TvnWriteLog(V4LOG_INFO, "Listen UI Command Port, %d", port);
    int sock = TVNListenPort(port, kUIBacklog, kLoopback4, kUITries);
    if (sock <= 0) {
        TvnWriteLog(V4LOG_ERROR, "Listen Port %d failed,error code %d,Fatal Error! ", port, sock);
        return -1;
    }
    // The workers commands are spread over accept and serve their own
    // connections; without workers the listen loop does.
    std::vector<ep_event_base*> loops;
    const int count = nMaxWorkThreadCount;
    // With more than one worker the last is left out, since GetWorkEventPoll prefers it for tunnel
    // events. With 3 workers the loops are 0 and 1; with 1 worker it is worker 0.
    for (int i = 0; i < (count > 1 ? count - 1 : count); ++i) loops.push_back(ppThreadPolls[i]);
    if (loops.empty()) loops.push_back(pListenBase);
    int rc = m_uiPort.Open(sock, loops);
    socket_uicmd_ = m_uiPort.Socket();
    return rc;
}

// Returns pointers to the members themselves, so ListenProxy and CloseProxy change the object's
// state through them. PROXY_NETCAP is served by the default branch.
CVelMarCoreService::ProxyListener CVelMarCoreService::ListenerOf(ProxyKind kind)
{
    switch (kind) {
    case PROXY_SOCKS:
        return {&socket_socks_, &cmd_socks_, &socket_socks_ipv6_, &cmd_socks_ipv6_};
    case PROXY_HTTP:
        return {&socket_http_, &cmd_http_, &socket_http_ipv6_, &cmd_http_ipv6_};
    case PROXY_NFE:
        return {&socket_nfe_, &cmd_nfe_, &socket_nfe_ipv6_, &cmd_nfe_ipv6_};
    default:
        return {&socket_netcap_, &cmd_netcap_, &socket_netcap_ipv6_, &cmd_netcap_ipv6_};
    }
}

// Takes a plain int because ProxyKind is private to the class and cannot be named here. The
// numbers 0 to 2 therefore have to match the enum's order, and the remaining kind falls to
// default.
static Command* NewProxyCommand(int kind, int sock, int addrType)
{
    switch (kind) {
    case 0:
        return new CSocksProxyCommand(sock, addrType);
    case 1:
        return new CHttpProxyCommand(sock, addrType);
    case 2:
        return new CNFEProxyCommand(sock, addrType);
    default:
        return new CLinuxNetCapCommand(sock, addrType);
    }
}

// Opens one kind on IPv4 loopback and, if switched on, on IPv6 loopback with the same port. The
// two are independent: a failed IPv4 socket does not keep IPv6 from being tried. It does not look
// for a listener that is already open, so callers check that first, as StartSocksHttpListen does.
void CVelMarCoreService::ListenProxy(ProxyKind kind)
{
    // A copy taken for this call; the pointers in ports refer into it and end with it. Their order
    // is that of ProxyKind.
    _st_LocalProxyInfo info = CLocalProxyConfigStorage::Instance()->LocalProxyInfoCopy();
    const _st_ProxyBaseInfo* ports[] = {&info.stSocksProxyInfo, &info.stHttpProxyInfo, &info.stNfeProxyInfo,
                                        &info.stNetCapProxyInfo};
    int port = ports[kind]->nPort;
    bool ipv6 = CBaseConfigStorage::Instance()->IsIPv6On();
    const ProxyTexts& texts = kProxyTexts[kind];
    ProxyListener l = ListenerOf(kind);

    int sock = TVNListenPort(port, kProxyBacklog, kLoopback4, kProxyTries);
    TvnWriteLog(V4LOG_INFO, texts.line4, kLoopback4, port, sock);
    // A listener that could not listen is not registered at all.
    if (sock > 0) {
        *l.ev4 = Register(sock, NewProxyCommand(kind, sock, 4));
        *l.sock4 = *l.ev4 != nullptr ? sock : -1;
    } else {
        TvnWriteLog(V4LOG_ERROR, "Listen %s proxy on %s:%d failed", texts.name, kLoopback4, port);
    }
    if (!ipv6) return;
    int sock6 = TVNListenPort_IPV6(port, kProxyBacklog, kLoopback6, kProxyTries);
    TvnWriteLog(V4LOG_INFO, texts.line6, kLoopback6, port, sock6);
    if (sock6 <= 0) {
        TvnWriteLog(V4LOG_ERROR, texts.fail6, port, sock6);
        return;
    }
    *l.ev6 = Register(sock6, NewProxyCommand(kind, sock6, 6));
    *l.sock6 = *l.ev6 != nullptr ? sock6 : -1;
}

void CVelMarCoreService::ListenSocksProxy() { ListenProxy(PROXY_SOCKS); }
void CVelMarCoreService::ListenHttpProxy() { ListenProxy(PROXY_HTTP); }
void CVelMarCoreService::ListenNFEProxy() { ListenProxy(PROXY_NFE); }
void CVelMarCoreService::ListenNetCap() { ListenProxy(PROXY_NETCAP); }

// Registers the kernel device event socket on the listen base. Unlike the port listeners, only a
// negative descriptor is a failure here.
void CVelMarCoreService::ListenUsbEventCommand()
{
    TvnWriteLog(V4LOG_INFO, "Listen UsbEvent Command");
    int fd = OpenUeventSocket();
    if (fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "Listen usbkey event failed,error code %d! ", -1);
        return;
    }
    // The command needs the key's state at the start, as events only report later changes. Any
    // answer other than 1 counts as removed.
    bool removed = CEngineTcUtility::Instance()->CheckKeyExist() != 1;
    cmd_usbevent_ = Register(fd, new CUsbEventCommand(fd, removed));
    socket_usbevent_ = cmd_usbevent_ != nullptr ? fd : -1;
}

// Resetting both fields makes a second close harmless and lets the null check in
// StartSocksHttpListen open the listener again.
void CVelMarCoreService::CloseListener(int* sock, ep_event_st** ev)
{
    // The listen loop removes the socket; its handler then closes it.
    if (*ev != nullptr) ep_event_del(*ev, 0, 0);
    *sock = -1;
    *ev = nullptr;
}

// The command port may sit on several loops, so it has no single event for CloseListener and is
// closed through its own object.
void CVelMarCoreService::CloseUICommand()
{
    m_uiPort.Close();
    socket_uicmd_ = -1;
}
void CVelMarCoreService::CloseUsbEventCommand() { CloseListener(&socket_usbevent_, &cmd_usbevent_); }

void CVelMarCoreService::CloseProxy(ProxyKind kind)
{
    ProxyListener l = ListenerOf(kind);
    CloseListener(l.sock4, l.ev4);
    CloseListener(l.sock6, l.ev6);
}

void CVelMarCoreService::CloseSocksProxy() { CloseProxy(PROXY_SOCKS); }
void CVelMarCoreService::CloseHttpProxy() { CloseProxy(PROXY_HTTP); }
void CVelMarCoreService::CloseNFEProxy() { CloseProxy(PROXY_NFE); }
void CVelMarCoreService::CloseNetCap() { CloseProxy(PROXY_NETCAP); }

int CVelMarCoreService::StartSocksHttpListen()
{
    // The IPv4 event decides whether a kind counts as open, so repeated calls do not replace a
    // running listener.
    if (cmd_http_ == nullptr) ListenHttpProxy();
    if (cmd_socks_ == nullptr) ListenSocksProxy();
    return 0;
}

int CVelMarCoreService::StopSocksHttpListen()
{
    CloseHttpProxy();
    CloseSocksProxy();
    return 0;
}

// Closes the four proxy kinds only; the command port and the USB listener have close methods of
// their own.
int CVelMarCoreService::Clean()
{
    CloseSocksProxy();
    CloseHttpProxy();
    CloseNFEProxy();
    CloseNetCap();
    return 0;
}

// Turns the calling thread into the listen thread and blocks until that loop leaves, then shuts
// down the rest and waits for the workers.
int CVelMarCoreService::Join()
{
    TvnWriteLog(V4LOG_INFO, "VelMarCoreService join begin!");
    // A stop asked for while the service was still starting is kept.
    if (pListenBase != nullptr && !m_bServiceExit) {
        pListenBase->base_thread_id = v4_curent_thread_id();
        pListenBase->ep_loop();
    }
    TvnWriteLog(V4LOG_INFO, "VelMarCoreService join end");
    Clean();
    // Also when the listen loop left on its own (poll failure): the workers
    // must leave before they can be joined.
    StopWorkThreads();
    JoinWorkThreads();
    return 0;
}

// Only asks the loops to leave and does not wait for them; Join does the waiting. The lock is the
// one Start holds while it builds the bases and threads.
int CVelMarCoreService::Stop()
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    // Set before the loops are told to exit, so that a Join which comes later skips the listen
    // loop instead of blocking in it.
    m_bServiceExit = true;
    StopListenThread();
    StopWorkThreads();
    StopAsynTasks();
    return 0;
}

int CVelMarCoreService::StopListenThread()
{
    // A stop before Start has no base yet and counts as success.
    if (pListenBase == nullptr) return 0;
    if (pListenBase->ep_exit(true) < 0) {
        TvnWriteLog(V4LOG_ERROR, "Stop listen thread failed : %d", errno);
        return -1;
    }
    return 0;
}

int CVelMarCoreService::StopWorkThreads()
{
    for (int i = 0; i < nMaxWorkThreadCount; ++i) {
        // A base without a thread has no loop to leave.
        if (ppThreadPolls[i] == nullptr) continue;
        if (ppThreadPolls[i]->ep_exit(true) < 0) {
            TvnWriteLog(V4LOG_ERROR, "Stop work thread failed [threadid=%d]", i);
            return -1;
        }
    }
    return 0;
}

int CVelMarCoreService::StopAsynTasks()
{
    ep::AsncThreadPool::Instance().Exit();
    return 0;
}

int CVelMarCoreService::JoinWorkThreads()
{
    for (int i = 0; i < nMaxWorkThreadCount; ++i) {
        if (m_workThreads[i] == 0) continue;
        v4_thread_join(m_workThreads[i]);
        // A zero handle marks the slot as free, which RunIOWorkers and RepairWokrThread need
        // before they start a thread there again. The base is still valid for its name, because a
        // thread is only started on an existing base.
        m_workThreads[i] = 0;
        TvnWriteLog(V4LOG_INFO, "VelMarCoreService %s joined", ppThreadPolls[i]->getName());
    }
    return 0;
}

ep_event_base* CVelMarCoreService::GetEventPoll() { return pListenBase; }

// Chooses the base for a new event: listen events go to the listen base, tunnel events to the last
// worker if it runs, and the rest take turns over the other workers. The result is null when there
// are no workers, so callers must allow for that.
ep_event_base* CVelMarCoreService::GetWorkEventPoll(int flags)
{
    if (flags & EventPoll::EVENT_LISTEN) return pListenBase;
    int count = nMaxWorkThreadCount;
    if ((flags & EventPoll::EVENT_TUNNEL) && count > 0 && IsRunning(count - 1)) return ppThreadPolls[count - 1];
    if (count == 0) return nullptr;
    // With 3 workers the spread is 2, so turns 0, 1, 2, 3 give workers 0, 1, 0, 1. A single worker
    // takes every turn.
    int spread = count > 1 ? count - 1 : 1;
    // The atomic add gives callers on different threads different turns. The counter may wrap to
    // 0, and the unsigned remainder keeps the index from going negative.
    unsigned int turn = nWorkThreadIndex.fetch_add(1);
    int index = static_cast<int>(turn % static_cast<unsigned int>(spread));
    if (IsRunning(index)) return ppThreadPolls[index];
    // The chosen worker does not run: any running worker serves instead;
    // with none running the event waits on the chosen base for its loop.
    for (int i = 0; i < count; ++i) {
        if (IsRunning(i)) return ppThreadPolls[i];
    }
    return ppThreadPolls[index];
}

int CVelMarCoreService::DiagnoseEPStatus()
{
    TvnWriteLog(V4LOG_INFO, "%s", Stars(49).c_str());
    TvnWriteLog(V4LOG_INFO, "libep thread_count [%d]", nMaxWorkThreadCount + 1);
    // Both formats used below must take name, pointer, thread id, status, seconds and microseconds
    // in this order.
    auto show = [](const char* format, ep_event_base* b) {
        if (b == nullptr) return;
        // The cached time belongs to the base's own thread: others see 0:0.
        timeval cached = b->in_base_thread() ? b->tv_cache : timeval{0, 0};
        TvnWriteLog(V4LOG_INFO, format, b->getName(), static_cast<void*>(b),
                    static_cast<unsigned long>(b->base_thread_id.load()), b->base_status.load(),
                    static_cast<unsigned>(cached.tv_sec), static_cast<unsigned>(cached.tv_usec));
    };
    show("main thread [thread_name][%s(%p)], [thread_id][%lu], [thread_status][%d], [last_update_tv_sec][%u:%u]",
         pListenBase);
    for (int i = 0; i < nMaxWorkThreadCount; ++i) {
        show("work thread [thread_name][%s(%p)], [thread_id][%lu], [thread_status][%d], [last_update_tv_sec][%u:%u]",
             ppThreadPolls[i]);
    }
    TvnWriteLog(V4LOG_INFO, "%s", Stars(49).c_str());
    return 0;
}

// Deletes the bases and arrays, so the loops must have ended and the workers been joined before.
// The members go back to null and 0, which lets the destructor call it again after an explicit
// call without deleting twice.
int CVelMarCoreService::ClearEventPoll()
{
    TvnWriteLog(V4LOG_ERROR, "%s", Stars(40).c_str());
    TvnWriteLog(V4LOG_ERROR, "*****destruct ClearEventPoll*************");
    TvnWriteLog(V4LOG_ERROR, "%s", Stars(40).c_str());
    delete pListenBase;
    pListenBase = nullptr;
    for (int i = 0; i < nMaxWorkThreadCount; ++i) delete ppThreadPolls[i];
    delete[] ppThreadPolls;
    delete[] m_workThreads;
    ppThreadPolls = nullptr;
    m_workThreads = nullptr;
    nMaxWorkThreadCount = 0;
    return 0;
}
