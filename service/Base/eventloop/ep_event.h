// Events of the service's event runtime: sockets watched on an event base and
// timers, plus the free functions the rest of the service adds them with.
#ifndef EP_EVENT_H
#define EP_EVENT_H

#include "EventPoll.h"

#include <atomic>
#include <string>
#include <sys/time.h>

class Command;
class ep_event_base;
struct ep_event_st;

typedef int (*ep_callback_fn)(ep_event_st* event, int sock, int what, void* arg);

// Bits of ep_event_st::io_flags.
enum {
    EP_FLAG_ACTIVE = 8,
    EP_FLAG_KEEP_MEMORY = 32,
    EP_FLAG_DELETED = 64,
    EP_FLAG_NEW = 128,
    EP_FLAG_DEBUG = 256,
    EP_FLAG_REPORT_CLEAN = 512,
    EP_FLAG_KEEP_SOCKET = 1024
};

// Event bits a caller may request (EVENT_ERROR and EVENT_HUP are only reported).
const int EP_REQUEST_MASK = 123;

struct ep_event_st {
    int iCmd = 0;
    int iSock = -1;
    int iEvents = 0;
    int nError = 0;
    // Other threads set the active and deleted bits while the base reads them.
    std::atomic<unsigned int> io_flags{EP_FLAG_NEW};
    ep_callback_fn pfnCallBack = nullptr;
    void* pUsrArg = nullptr;
    int ref_count = 0;
    timeval io_timeout = {0, 0};
    timeval tv_interval = {0, 0};
    std::atomic<ep_event_base*> pbase{nullptr};
    Command* pevent_handler = nullptr;
    char ev_name[128] = {0};

    void add_ref() { ++ref_count; }
    int decrease_ref() { return --ref_count; }
    void setName(const char* name);
    // The log name; an unnamed event is named "<socket>(<address>)" first.
    const char* getName();
    void set_event_base(ep_event_base* base) { pbase.store(base); }
    ep_event_base* get_event_base() const { return pbase.load(); }
    int getSocket() const { return iSock; }
    bool isSocket() const { return iSock > 0; }
    Command* get_event_handler() const { return pevent_handler; }
    void set_event_handler(Command* cmd) { pevent_handler = cmd; }
    int event_process(int what);
    // Clean-up without counting or freeing: report, close, unlink the handler.
    void event_clean();

    void setCleanFlag(unsigned int bits) { io_flags.fetch_or(bits); }
    void setFlags(unsigned int bits) { io_flags.fetch_or(bits); }
    void setDelete() { io_flags.fetch_or(EP_FLAG_DELETED); }
    void setDebug() { io_flags.fetch_or(EP_FLAG_DEBUG); }
    // Ready to be added: not deleted, active.
    void cleanFlags()
    {
        io_flags.fetch_and(~static_cast<unsigned int>(EP_FLAG_DELETED));
        io_flags.fetch_or(EP_FLAG_ACTIVE);
    }
    bool hasFlag(unsigned int bit) const { return (io_flags.load() & bit) != 0; }
    bool isDebug() const { return hasFlag(EP_FLAG_DEBUG); }
    bool isActive() const { return hasFlag(EP_FLAG_ACTIVE); }
    bool isDelete() const { return hasFlag(EP_FLAG_DELETED); }
};

enum e_ep_action_ {
    E_EP_NULL = 0,
    E_EP_DEL = 1,
    E_EP_ADD = 2
};

struct ep_message_st {
    ep_message_st(int a = E_EP_NULL, int n = 0, ep_event_st* e = nullptr) : action(a), nevents(n), event(e) {}
    int action;
    int nevents;
    ep_event_st* event;
};

// The hub of event loops: where an event added without a base goes. The core
// service registers itself with EP_SetEventBaseHub at start-up.
class IEventBaseHub {
public:
    virtual ~IEventBaseHub() {}
    // The listen base.
    virtual ep_event_base* GetEventPoll() = 0;
    // The listen base for EVENT_LISTEN, the tunnel worker for EVENT_TUNNEL,
    // otherwise the next worker in turn; null when there is none.
    virtual ep_event_base* GetWorkEventPoll(int events) = 0;
};

void EP_SetEventBaseHub(IEventBaseHub* hub);

ep_event_st* ep_event_new();
void ep_event_free(ep_event_st* ev);
int ep_event_assign(ep_event_st* ev, int sock, int events, ep_callback_fn cb, void* arg);
int ep_event_init(ep_event_st* ev, int sock, int events, Command* cmd);
int ep_event_set_timeout(ep_event_st* ev, timeval& tv);
int ep_event_add(ep_event_st* ev, ep_event_base* base);
int ep_event_del(void* ev, int, int);
ep_event_st* ep_event_add_simple(int sock, int events, ep_callback_fn cb, void* arg);
ep_event_st* ep_event_add_simple1(int sock, Command* cmd, int events);
int ep_event_schedule_event(ep_event_st* ev, int events);
int ep_event_cancel_event(ep_event_st* ev, int events);

int EP_AddListenEvent(int sock, Command* cmd, int events);
int EP_BaseAddEvent(ep_event_base* base, ep_event_st* ev);
int EP_DelListenEvent(int sock, Command* cmd, int events);
int EP_BaseDelEvent(ep_event_base* base, int sock);
ep_event_base* EP_GetListenPoll();
ep_event_base* EP_GetWorkPoll(int events);

const char* StrEpEvent(int bit);
bool is_time_valid(const timeval* tv);
std::string str_timeval(const timeval* tv);

#endif
