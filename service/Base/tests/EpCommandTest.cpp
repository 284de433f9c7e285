// Handlers of the event runtime and the free functions that choose a base.
#include "EventBaseCommand.h"
#include "SockWorkNotifyCommand.h"
#include "ep_event.h"
#include "ep_event_base.h"
#include "v4_thread.h"

#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Appends each reported bit, in call order, to the vector passed as arg, which must outlive the
// event's reports. There is no lock, so it suits tests where reports run on the test's own thread.
int CountCallback(ep_event_st*, int, int what, void* arg)
{
    static_cast<std::vector<int>*>(arg)->push_back(what);
    return 0;
}

// The event has no socket (-1) and a 60-second interval, so it does not come due while a test
// runs. The caller must either hand it to a base or release it with ep_event_free().
ep_event_st* NewTimerEvent(std::vector<int>* seen)
{
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, -1, EventPoll::EVENT_TIMEOUT, &CountCallback, seen);
    timeval tv = {60, 0};
    ep_event_set_timeout(ev, tv);
    return ev;
}

// A base run by nobody: the test plays its thread.
struct OwnedBase {
    OwnedBase()
    {
        base.setName("cmd base");
        base.init();
        // With its own id stored here, the test thread counts as the base's thread. That is why a
        // timer added later shows up in ptimer_list at once, with no handle_notify_messages() call
        // in between.
        base.base_thread_id = v4_curent_thread_id();
    }
    ep_event_base base;
};

class TestHub : public IEventBaseHub {
public:
    ep_event_base* GetEventPoll() override { return listen; }
    ep_event_base* GetWorkEventPoll(int events) override
    {
        // The listen bit decides alone, whatever other bits are set. A request of 0 therefore goes
        // to the worker base.
        if (events & EventPoll::EVENT_LISTEN) return listen;
        return worker;
    }
    ep_event_base* listen = nullptr;
    ep_event_base* worker = nullptr;
};

// The hub is registered globally while the hub object lives on a test's stack. Declare the scope
// after the hub, so that its destructor takes the pointer back before the hub is gone.
struct HubScope {
    explicit HubScope(IEventBaseHub* hub) { EP_SetEventBaseHub(hub); }
    ~HubScope() { EP_SetEventBaseHub(nullptr); }
};

}  // namespace

TEST(EventBaseCommand, ReportsReachTheCallbackWithTheirBit)
{
    std::vector<int> seen;
    ep_event_st ev;
    ep_event_assign(&ev, 5, EventPoll::EVENT_READ, &CountCallback, &seen);
    CEventBaseCommand cmd(&ev);
    cmd.readEventReceived();
    cmd.writeEventReceived();
    cmd.errorEventReceived();
    // The event asked for reads only, yet write and error reports get through as well: the command
    // passes on what it is told and does not filter by the event's own bits.
    EXPECT_EQ((std::vector<int>{EventPoll::EVENT_READ, EventPoll::EVENT_WRITE, EventPoll::EVENT_ERROR}), seen);
    EXPECT_EQ(1, cmd.execute());
}

TEST(EventBaseCommand, ReadWithoutCallbackDoesNothingAndNoBaseLeavesTheEventAlone)
{
    ep_event_st* ev = ep_event_new();
    ev->iSock = 9;
    ev->setFlags(EP_FLAG_ACTIVE);
    {
        // The inner block ends the command's life before the checks, so they show what its
        // destructor did to the event. Without a base, socket 9 and the active flag must survive.
        CEventBaseCommand cmd(ev);
        cmd.readEventReceived();
    }
    EXPECT_EQ(9, ev->iSock);
    EXPECT_TRUE(ev->isActive());
    ep_event_free(ev);
}

TEST(EventBaseCommand, VerboseReadLogsBeginAndEnd)
{
    qg_testing::CLogCapture logs;
    OwnedBase owned;
    std::vector<int> seen;
    ep_event_st ev;
    ep_event_assign(&ev, 5, EventPoll::EVENT_READ, &CountCallback, &seen);
    ev.setName("verbose");
    ev.setDebug();
    // The closing log line names the base, so the event needs one before the read is reported.
    ev.set_event_base(&owned.base);
    CEventBaseCommand cmd(9L);
    cmd.setEvent(&ev);
    cmd.readEventReceived();
    // The event lives on the stack and has a base here, so it is detached before the command's
    // destructor can act on it.
    cmd.setEvent(nullptr);
    EXPECT_TRUE(logs.Contains("EventBaseCommand handle verbose read event begin!", V4LOG_DEBUG));
    EXPECT_TRUE(logs.Contains("EventBaseCommand handle verbose read event end by cmd base", V4LOG_DEBUG));
}

TEST(SockWorkNotifyCommand, OnlyTheFirstByteOfAReadDecides)
{
    // "ce" runs the queued requests because 'c' comes first. "ec" only logs the exit although a
    // 'c' follows, and "x" does neither.
    struct Case {
        const char* bytes;
        bool requestsRun;
        bool exitLogged;
    } cases[] = {
        {"ccc", true, false},
        {"ce", true, false},
        {"ec", false, true},
        {"x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        qg_testing::CLogCapture logs;
        OwnedBase owned;
        int fds[2];
        // Non-blocking ends keep a read that finds nothing more from hanging the test.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
        CSockWorkNotifyCommand cmd(1, fds[1], &owned.base);
        std::vector<int> seen;
        ep_message_st msg;
        msg.action = E_EP_ADD;
        msg.event = NewTimerEvent(&seen);
        // The queued timer is the witness: it enters ptimer_list only when the requests are run,
        // so a size of 1 or 0 tells whether the first byte triggered that.
        owned.base.push_message(msg);
        ASSERT_EQ(static_cast<ssize_t>(strlen(c.bytes)), write(fds[0], c.bytes, strlen(c.bytes)));
        cmd.readEventReceived();
        EXPECT_EQ(c.requestsRun ? 1u : 0u, owned.base.ptimer_list.size());
        EXPECT_EQ(c.exitLogged, logs.Contains("eventloop base cmd base recv exit notify"));
        EXPECT_FALSE(owned.base.mb_reset_notify_flag);
        if (!c.requestsRun) owned.base.handle_notify_messages();  // hand the timer to the base
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(SockWorkNotifyCommand, ClosedPairOrErrorReportAsksForARebuild)
{
    qg_testing::CLogCapture logs;
    OwnedBase owned;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
    CSockWorkNotifyCommand cmd(1, fds[1], &owned.base);
    // Closing the far end makes the next read see end of stream, which the command treats like a
    // receive error.
    close(fds[0]);
    cmd.readEventReceived();
    EXPECT_TRUE(owned.base.mb_reset_notify_flag);
    EXPECT_TRUE(logs.Contains("cmd base sock notify command recv error", V4LOG_ERROR));
    EXPECT_TRUE(logs.Contains("cmd base set notify socket reset flag to true!", V4LOG_INFO));

    // Cleared so that the next check proves the error report sets the flag by itself.
    owned.base.mb_reset_notify_flag = false;
    cmd.errorEventReceived();
    EXPECT_TRUE(owned.base.mb_reset_notify_flag);
    EXPECT_TRUE(logs.Contains("cmd base sock recv error event callback!", V4LOG_ERROR));
    close(fds[1]);
}

TEST(EpEvent, AddingWithoutABaseUsesTheHub)
{
    TestHub hub;
    OwnedBase listen, worker;
    hub.listen = &listen.base;
    hub.worker = &worker.base;
    std::vector<int> seen;
    {
        ep_event_st* ev = NewTimerEvent(&seen);
        EXPECT_EQ(-3, ep_event_add(ev, nullptr)) << "no hub, no base";
        ep_event_free(ev);
    }
    HubScope scope(&hub);
    ep_event_st* timer = NewTimerEvent(&seen);
    ASSERT_EQ(0, ep_event_add(timer, nullptr));
    EXPECT_EQ(&worker.base, timer->get_event_base());
    EXPECT_EQ(1u, worker.base.ptimer_list.size());

    ep_event_st* listener = NewTimerEvent(&seen);
    // It is still a timer; the added bit only changes which base the hub picks, here the listen
    // base instead of the worker.
    listener->iEvents |= EventPoll::EVENT_LISTEN;
    ASSERT_EQ(0, ep_event_add(listener, nullptr));
    EXPECT_EQ(&listen.base, listener->get_event_base());
    EXPECT_EQ(&listen.base, EP_GetListenPoll());
    EXPECT_EQ(&worker.base, EP_GetWorkPoll(0));
}

TEST(EpEvent, AddSimpleOneRefusesTimersAndNeedsABase)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    auto* cmd = new CEventBaseCommand(3L);
    // A refused call leaves the command unattached and still owned by the caller, so the same
    // object can be used for the next two calls.
    EXPECT_EQ(nullptr, ep_event_add_simple1(fds[0], cmd, EventPoll::EVENT_READ)) << "no hub";
    EXPECT_EQ(nullptr, cmd->getEvent());

    TestHub hub;
    OwnedBase worker;
    hub.worker = &worker.base;
    HubScope scope(&hub);
    EXPECT_EQ(nullptr, ep_event_add_simple1(fds[0], cmd, EventPoll::EVENT_TIMEOUT));
    ep_event_st* ev = ep_event_add_simple1(fds[0], cmd, EventPoll::EVENT_READ);
    ASSERT_NE(nullptr, ev);
    EXPECT_TRUE(ev->isActive());
    EXPECT_EQ(cmd, ev->pevent_handler);
    EXPECT_EQ(2, worker.base.get_socket_count()) << "the wake-up socket and this one";
    close(fds[1]);
    // The base's poller owns cmd and the event from here on.
}

TEST(EpEvent, SocketZeroIsMarkedDeletedButNeverClosed)
{
    OwnedBase owned;
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, 0, EventPoll::EVENT_READ, nullptr, nullptr);
    // Kept memory lets the test read the event after the cancel and makes the final
    // ep_event_free() its own duty.
    ev->setFlags(EP_FLAG_KEEP_MEMORY);
    ASSERT_EQ(0, ep_event_add(ev, &owned.base));
    EXPECT_EQ(0, ep_event_del(ev, 0, 0));
    EXPECT_TRUE(ev->isDelete());
    // This would serve a delete request if one were queued. The count staying at 2, the wake-up
    // socket and socket 0, shows that none was.
    owned.base.handle_notify_messages();
    EXPECT_EQ(2, owned.base.get_socket_count()) << "no delete request was posted for socket 0";
    owned.base.cancel_events_direction(0, 0);
    EXPECT_EQ(0, ev->iSock);
    ep_event_free(ev);
}

TEST(EpEvent, NamesAndTimeTexts)
{
    struct Case {
        int bit;
        const char* name;
    } cases[] = {{1, "EP_EVENT_READ"},    {2, "EP_EVENT_WRITE"},   {4, "EP_EVENT_ERROR"},
                 {32, "EP_EVENT_TIMEOUT"}, {128, "EP_EVENT_CLEAN"}, {8, "UNKNOWN_EP_EVENT"},
                 {64, "UNKNOWN_EP_EVENT"}};
    for (const Case& c : cases) EXPECT_STREQ(c.name, StrEpEvent(c.bit)) << c.bit;
    timeval five = {5, 0}, zero = {0, 0}, tiny = {0, 1};
    EXPECT_EQ("  tv_sec: 5, tv_usec: 0", str_timeval(&five));
    EXPECT_FALSE(is_time_valid(nullptr));
    // An interval of zero counts as no interval, just like a null pointer, while a single
    // microsecond is enough.
    EXPECT_FALSE(is_time_valid(&zero));
    EXPECT_TRUE(is_time_valid(&tiny));

    ep_event_st ev;
    ev.iSock = 12;
    // The name is built from the socket number on first use. Copying it allows the comparison
    // after iSock changes to 13, when the old "12(" prefix must still be there.
    std::string name = ev.getName();
    EXPECT_EQ(0u, name.find("12(0x"));
    ev.iSock = 13;
    EXPECT_EQ(name, ev.getName()) << "a generated name is kept";
    std::string longName(200, 'n');
    ev.setName(longName.c_str());
    // Longer names are cut to 127 characters rather than refused.
    EXPECT_EQ(127u, strlen(ev.getName()));
}

TEST(EpEvent, AssignMasksReportOnlyBits)
{
    ep_event_st ev;
    EXPECT_EQ(-1, ep_event_assign(nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ(0, ep_event_assign(&ev, 4, 255, nullptr, nullptr));
    // Error and hang-up are reported without being asked for, so the assign drops both bits and
    // keeps the other six of 255.
    EXPECT_EQ(255 & ~(EventPoll::EVENT_ERROR | EventPoll::EVENT_HUP), ev.iEvents);
    EXPECT_EQ(-180, ep_event_init(&ev, 4, 1, nullptr));
    ep_event_st fresh;
    EXPECT_EQ(static_cast<unsigned>(EP_FLAG_NEW), fresh.io_flags.load());
    EXPECT_EQ(-1, fresh.iSock);
}
