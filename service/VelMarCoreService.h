// The hub of the service's event loops: one listen base run by the main
// thread, three worker bases with a thread each, and the loopback listeners
// whose accept handlers live on the listen base (the command port's on the
// workers that serve commands).
#ifndef VELMARCORESERVICE_H
#define VELMARCORESERVICE_H

#include "UICommandPort.h"
#include "ep_event.h"

#include <atomic>
#include <mutex>

class Command;
class ep_event_base;

class CVelMarCoreService : public IEventBaseHub {
public:
    static CVelMarCoreService* Instance();

    int Start();
    int Join();
    int Stop();
    int StartSocksHttpListen();
    int StopSocksHttpListen();
    ep_event_base* GetEventPoll() override;
    ep_event_base* GetWorkEventPoll(int flags) override;
    int Clean();
    int DiagnoseEPStatus();
    void ListenUsbEventCommand();

    int InitListenPoll();
    int InitWorkPoll();
    ep_event_base* InitWokerEventBase(int index);
    int RepairWokrThread(int index);
    int RunIOWorkers();
    // Does nothing but keep its place in Start's sequence; StopAsynTasks ends the shared pool.
    int RunAsynTasks() { return 0; }
    int ListenUICommand();
    void ListenSocksProxy();
    void ListenHttpProxy();
    void ListenNFEProxy();
    void ListenNetCap();
    int StopListenThread();
    int StopWorkThreads();
    int StopAsynTasks();
    int JoinWorkThreads();
    int ClearEventPoll();
    void CloseUICommand();
    void CloseUsbEventCommand();
    void CloseSocksProxy();
    void CloseHttpProxy();
    void CloseNFEProxy();
    void CloseNetCap();

    static void* WorkThrdHandler(void* base);
    // Below 2 there is no worker left to set apart for tunnel events, and the single one serves
    // everything.
    static int InitWorkThreadCount() { return 3; }
    bool IsServiceExit() const { return m_bServiceExit; }
    int UICommandSocket() const { return socket_uicmd_; }

    // Length of ppThreadPolls and m_workThreads. It is 0 before InitWorkPoll and after
    // ClearEventPoll, so loops over the workers then do nothing.
    int nMaxWorkThreadCount = 0;
    ep_event_base* pListenBase = nullptr;
    // The array and its bases belong to this object; a slot may be null if its base could not be
    // built.
    ep_event_base** ppThreadPolls = nullptr;
    // Atomic because Stop may set it on one thread while Join reads it on another. No method sets
    // it back, so a later Join skips the listen loop.
    std::atomic<bool> m_bServiceExit{false};

private:
    CVelMarCoreService() = default;
    ~CVelMarCoreService() override;

    // One proxy listener kind: its sockets and registered events per family.
    struct ProxyListener {
        int* sock4;
        ep_event_st** ev4;
        int* sock6;
        ep_event_st** ev6;
    };
    // The values index the text table and the port list in ListenProxy and match the numbers in
    // NewProxyCommand; change all of them together.
    enum ProxyKind { PROXY_SOCKS, PROXY_HTTP, PROXY_NFE, PROXY_NETCAP };
    void ListenProxy(ProxyKind kind);
    void CloseProxy(ProxyKind kind);
    ProxyListener ListenerOf(ProxyKind kind);
    void CloseListener(int* sock, ep_event_st** ev);
    ep_event_st* Register(int sock, Command* cmd);
    bool IsRunning(int index) const;

    // In these socket fields -1 means not listening. They only record the number: closing the
    // socket is the handler's work.
    int socket_uicmd_ = -1;
    int socket_socks_ = -1;
    int socket_socks_ipv6_ = -1;
    int socket_http_ = -1;
    int socket_http_ipv6_ = -1;
    int socket_nfe_ = -1;
    int socket_nfe_ipv6_ = -1;
    int socket_netcap_ = -1;
    int socket_netcap_ipv6_ = -1;
    int socket_usbevent_ = -1;
    CUICommandPort m_uiPort;
    // A null event means nothing is registered for that kind and address family.
    ep_event_st* cmd_socks_ = nullptr;
    ep_event_st* cmd_socks_ipv6_ = nullptr;
    ep_event_st* cmd_http_ = nullptr;
    ep_event_st* cmd_http_ipv6_ = nullptr;
    ep_event_st* cmd_nfe_ = nullptr;
    ep_event_st* cmd_nfe_ipv6_ = nullptr;
    ep_event_st* cmd_netcap_ = nullptr;
    ep_event_st* cmd_netcap_ipv6_ = nullptr;
    ep_event_st* cmd_usbevent_ = nullptr;
    // One handle per worker slot, 0 where no thread waits to be joined.
    unsigned long* m_workThreads = nullptr;
    // Held by Start while it builds bases and threads and by Stop throughout, so the two do not
    // overlap there.
    std::mutex m_stateLock;

    static CVelMarCoreService* pThis;
    static std::atomic<unsigned int> nWorkThreadIndex;
};

#endif
