// The poller on its own: entries, handlers, readiness, the bad-descriptor
// sweep, and descriptors far above 1024.
#include "Command.h"
#include "EpTestLoop.h"
#include "SelectEventPoll.h"

#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the poller directly: a test adds handlers for socket pairs, makes a descriptor ready or
// closes it, calls poll and reads the counts. RecordingCommand writes its callbacks into a Calls
// record owned by the test. The poller deletes a handler when its last event is removed or its
// descriptor is swept, and the handler's destructor still writes to the record, so the record must
// outlive the poller and is declared before it. Later tests take away free descriptors or run long
// waits on a second thread.
struct Calls {
    int reads = 0;
    int writes = 0;
    int errors = 0;
    bool destroyed = false;
};

class RecordingCommand : public Command {
public:
    explicit RecordingCommand(Calls* calls) : Command(7L), m_calls(calls) {}
    // The flag lives outside the handler because the test reads it after the handler is gone.
    ~RecordingCommand() override { m_calls->destroyed = true; }
    int execute() override { return 1; }
    void readEventReceived() override { ++m_calls->reads; }
    void writeEventReceived() override { ++m_calls->writes; }
    void errorEventReceived() override { ++m_calls->errors; }

private:
    Calls* m_calls;
};

using Pair = eptest::SocketPair;

// With a zero time-out, poll looks once at what is ready and does not sleep.
const timeval kNoWait = {0, 0};

// Leaves the process no free descriptor until Restore. The sanitizer's first
// look at the poller's type needs descriptors of its own: it is done before.
class NoFreeDescriptor {
public:
    NoFreeDescriptor()
    {
        { SelectEventPoll warm; }
        getrlimit(RLIMIT_NOFILE, &m_saved);
        // dup returns the lowest free number, and the limit is one above the highest number
        // allowed. With 0 to 5 open it returns 6, and a limit of 6 leaves nothing to hand out,
        // while open descriptors go on working.
        int lowestFree = dup(0);
        close(lowestFree);
        // Only the soft limit drops; with the hard one unchanged, Restore can raise it again
        // without privileges.
        rlimit none = {static_cast<rlim_t>(lowestFree), m_saved.rlim_max};
        m_set = lowestFree >= 0 && setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    ~NoFreeDescriptor() { Restore(); }
    bool Set() const { return m_set; }
    void Restore()
    {
        if (m_set) setrlimit(RLIMIT_NOFILE, &m_saved);
        // Clearing the flag lets the destructor follow an explicit Restore without setting the
        // limit twice.
        m_set = false;
    }

private:
    rlimit m_saved;
    bool m_set = false;
};

}  // namespace

TEST(SelectEventPoll, ReadThenWriteKeepOneEntryWithBothBitsAndTheLastHandler)
{
    Pair p;
    Calls first, second;
    SelectEventPoll poll;
    auto* a = new RecordingCommand(&first);
    auto* b = new RecordingCommand(&second);
    EXPECT_EQ(1, poll.addEvents(p.fd[0], a, EventPoll::EVENT_READ));
    EXPECT_EQ(1, poll.addEvents(p.fd[0], b, EventPoll::EVENT_WRITE));
    EXPECT_EQ(1, poll.getSocketCount());
    EXPECT_EQ(EventPoll::EVENT_READ | EventPoll::EVENT_WRITE, poll.getWatchedEvents(p.fd[0]));
    ASSERT_EQ(1, write(p.fd[1], "x", 1));
    // The byte makes the socket readable, and its empty send buffer makes it writable, so one poll
    // brings both events. Both go to the handler added last, although reading was asked for with
    // the first.
    EXPECT_EQ(0, poll.poll(kNoWait));
    EXPECT_EQ(0, first.reads + first.writes);
    EXPECT_EQ(1, second.reads);
    EXPECT_EQ(1, second.writes);
    EXPECT_EQ(Command::STATUS_ACTIVE, b->getStatus());
    delete a;  // replaced handlers stay with their owner
}

TEST(SelectEventPoll, RemovingSomeBitsKeepsTheEntryAndTheLastBitDeletesTheHandler)
{
    Pair p;
    Calls calls;
    SelectEventPoll poll;
    poll.addEvents(p.fd[0], new RecordingCommand(&calls), EventPoll::EVENT_READ | EventPoll::EVENT_WRITE);
    EXPECT_EQ(1, poll.removeEvents(p.fd[0], nullptr, EventPoll::EVENT_WRITE));
    EXPECT_EQ(1, poll.getSocketCount());
    EXPECT_EQ(EventPoll::EVENT_READ, poll.getWatchedEvents(p.fd[0]));
    EXPECT_FALSE(calls.destroyed);
    // The socket is still writable, so a write bit left behind would show up as a call here.
    poll.poll(kNoWait);
    EXPECT_EQ(0, calls.writes) << "no longer waited for writing";

    EXPECT_EQ(1, poll.removeEvents(p.fd[0], nullptr, EventPoll::EVENT_READ));
    EXPECT_EQ(0, poll.getSocketCount());
    EXPECT_TRUE(calls.destroyed);
    qg_testing::CLogCapture logs;
    EXPECT_EQ(0, poll.removeEvents(p.fd[0], nullptr, EP_ALL_EVENTS));
    EXPECT_TRUE(logs.Contains("is not found in SocketEntries", V4LOG_DEBUG));
}

TEST(SelectEventPoll, TimeOutDispatchesNothing)
{
    Pair p;
    Calls calls;
    SelectEventPoll poll;
    poll.addEvents(p.fd[0], new RecordingCommand(&calls), EventPoll::EVENT_READ);
    timeval shortWait = {0, 1000};
    // Nothing is written to the pair, so the millisecond runs out; a time-out returns 0 like a
    // served wait.
    EXPECT_EQ(0, poll.poll(shortWait));
    EXPECT_EQ(0, calls.reads + calls.writes + calls.errors);
}

TEST(SelectEventPoll, FlushLowersTheHighestDescriptor)
{
    Pair low, high;
    Calls a, b;
    SelectEventPoll poll;
    poll.addEvents(low.fd[0], new RecordingCommand(&a), EventPoll::EVENT_READ);
    // Descriptors are handed out lowest first, so the second end of the pair opened last has the
    // highest number of the four.
    poll.addEvents(high.fd[1], new RecordingCommand(&b), EventPoll::EVENT_READ);
    EXPECT_EQ(high.fd[1], poll.getFdMax());
    poll.removeEvents(high.fd[1], nullptr, EP_ALL_EVENTS);
    poll.flush();
    EXPECT_EQ(low.fd[0], poll.getFdMax());
}

TEST(SelectEventPoll, SweepReportsAndDropsADescriptorClosedBehindItsBack)
{
    qg_testing::CLogCapture logs;
    Pair bad, good;
    Calls badCalls, goodCalls;
    SelectEventPoll poll;
    poll.addEvents(bad.fd[0], new RecordingCommand(&badCalls), EventPoll::EVENT_READ);
    poll.addEvents(good.fd[0], new RecordingCommand(&goodCalls), EventPoll::EVENT_READ);
    const int badFd = bad.fd[0];
    close(bad.fd[0]);
    bad.fd[0] = -1;

    // The closed descriptor costs one error callback, after which its handler is deleted; poll
    // still returns 0 and the good entry stays.
    EXPECT_EQ(0, poll.poll(kNoWait));
    EXPECT_EQ(1, badCalls.errors);
    EXPECT_TRUE(badCalls.destroyed);
    EXPECT_EQ(1, poll.getSocketCount());
    EXPECT_TRUE(logs.Contains("SelectEventPoll remove bad fd " + std::to_string(badFd), V4LOG_ERROR));
    EXPECT_TRUE(logs.Contains("select error:", V4LOG_ERROR));

    ASSERT_EQ(1, write(good.fd[1], "x", 1));
    EXPECT_EQ(0, poll.poll(kNoWait));
    EXPECT_EQ(1, goodCalls.reads) << "the next wait works again";
    EXPECT_EQ(0, goodCalls.errors);
}

TEST(SelectEventPoll, SweepKeepsOpenDescriptorsThatAreNotSockets)
{
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    Pair bad;
    Calls pipeCalls, badCalls;
    SelectEventPoll poll;
    // A pipe end is open but fails socket calls with ENOTSOCK, so a sweep that probed entries with
    // such a call would drop it by mistake.
    poll.addEvents(pipeFds[0], new RecordingCommand(&pipeCalls), EventPoll::EVENT_READ);
    poll.addEvents(bad.fd[0], new RecordingCommand(&badCalls), EventPoll::EVENT_READ);
    close(bad.fd[0]);
    bad.fd[0] = -1;
    poll.poll(kNoWait);
    EXPECT_EQ(1, badCalls.errors);
    EXPECT_EQ(0, pipeCalls.errors);
    EXPECT_EQ(1, poll.getSocketCount());
    // The entry goes before its descriptor is closed; the other way round it would look like the
    // bad one above.
    poll.removeEvents(pipeFds[0], nullptr, EP_ALL_EVENTS);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(SelectEventPoll, ServesDescriptorsAboveOneThousandTwentyFour)
{
    rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_cur < 4096) {
        // The hard limit is raised only if it is below 4096 itself, and that is the step that
        // needs privileges.
        rlimit raised = {4096, lim.rlim_max < 4096 ? 4096 : lim.rlim_max};
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised)) << "raising the descriptor limit needs root";
    }
    const int kPairs = 700;  // 1400 sockets
    std::vector<std::unique_ptr<Pair>> pairs;
    // Sized once at the start, because the handlers keep pointers to the elements and growing the
    // vector would move them.
    std::vector<Calls> calls(kPairs);
    SelectEventPoll poll;
    for (int i = 0; i < kPairs; ++i) {
        pairs.emplace_back(new Pair());
        ASSERT_GE(pairs.back()->fd[1], 0);
        poll.addEvents(pairs.back()->fd[1], new RecordingCommand(&calls[i]), EventPoll::EVENT_READ);
    }
    // Proves that the numbers really went past 1024, the size of the fd_set that select works
    // with.
    ASSERT_GT(pairs.back()->fd[1], 1100);
    for (auto& p : pairs) ASSERT_EQ(1, write(p->fd[0], "x", 1));
    // A single poll has to serve all 700 ready sockets, however many events it fetches at a time.
    EXPECT_EQ(0, poll.poll(kNoWait));
    int served = 0;
    for (const Calls& c : calls) served += c.reads;
    EXPECT_EQ(kPairs, served);
}

TEST(SelectEventPoll, RecoversWhenItsWaitSetCouldNotBeMadeAtFirst)
{
    qg_testing::CLogCapture logs;
    Pair p;
    Calls calls;
    // The socket pair is made before this, since no socket could be opened under the limit.
    NoFreeDescriptor limit;
    ASSERT_TRUE(limit.Set());
    std::unique_ptr<SelectEventPoll> poll(new SelectEventPoll());  // no descriptor left for it
    limit.Restore();
    ASSERT_TRUE(logs.Contains("SelectEventPoll epoll_create1 failed", V4LOG_ERROR));

    poll->addEvents(p.fd[0], new RecordingCommand(&calls), EventPoll::EVENT_READ);
    ASSERT_EQ(1, write(p.fd[1], "x", 1));
    // Recovery may take more than one turn, so three are allowed. Stopping at the first read keeps
    // the count at 1, because the handler leaves the byte in the socket and it stays readable.
    for (int turn = 0; turn < 3 && calls.reads == 0; ++turn) EXPECT_EQ(0, poll->poll(kNoWait));
    EXPECT_EQ(1, calls.reads);
    EXPECT_EQ(0, calls.errors);
}

TEST(SelectEventPoll, WithoutAWaitSetALongTimeOutStillReturnsForTheLoop)
{
    Pair p;
    Calls calls;
    auto* cmd = new RecordingCommand(&calls);
    NoFreeDescriptor limit;
    ASSERT_TRUE(limit.Set());
    std::unique_ptr<SelectEventPoll> poll(new SelectEventPoll());
    poll->addEvents(p.fd[0], cmd, EventPoll::EVENT_READ);
    // Still no descriptor for a wait set: the poller cannot be woken, so it
    // must not sleep through an idle time-out of an hour (the loop's posted
    // requests and its exit wait on it).
    const timeval hour = {3600, 0};
    int rc = poll->poll(hour);
    // With descriptors free again, a later turn can make the wait set and deliver the byte written
    // below.
    limit.Restore();
    EXPECT_EQ(0, rc);
    ASSERT_EQ(1, write(p.fd[1], "x", 1));
    for (int turn = 0; turn < 3 && calls.reads == 0; ++turn) EXPECT_EQ(0, poll->poll(kNoWait));
    EXPECT_EQ(1, calls.reads);
}

TEST(SelectEventPoll, ADescriptorClosedWhileItsFileLivesOnDoesNotWakeItsSuccessor)
{
    Pair a;
    Calls first, second;
    auto poll = std::unique_ptr<SelectEventPoll>(new SelectEventPoll());
    poll->addEvents(a.fd[0], new RecordingCommand(&first), EventPoll::EVENT_READ);
    const int number = a.fd[0];
    // epoll ties a registration to the open file and not to the number, so closing the number does
    // not end a registration while this duplicate lives.
    int keeper = dup(a.fd[0]);  // another holder keeps the file open
    close(a.fd[0]);
    a.fd[0] = -1;
    poll->poll(kNoWait);
    EXPECT_EQ(1, first.errors) << "swept";

    ASSERT_EQ(1, write(a.fd[1], "x", 1));  // the old file is readable now
    Pair b;
    // The case depends on this reuse: only with the same number could an event of the old file be
    // taken for one of the new socket.
    ASSERT_EQ(number, b.fd[0]) << "the number is reused";
    poll->addEvents(b.fd[0], new RecordingCommand(&second), EventPoll::EVENT_READ);
    // Several turns give a late event of the old file the chance to show.
    for (int turn = 0; turn < 3; ++turn) poll->poll(kNoWait);
    EXPECT_EQ(0, second.reads) << "readiness of the old file reached the new socket";
    ASSERT_EQ(1, write(b.fd[1], "y", 1));
    poll->poll(kNoWait);
    EXPECT_EQ(1, second.reads);
    close(keeper);
}

namespace {

// Reads what arrives, so a level-triggered socket goes quiet again.
class DrainingCommand : public RecordingCommand {
public:
    DrainingCommand(Calls* calls, int fd) : RecordingCommand(calls), m_fd(fd) {}
    void readEventReceived() override
    {
        char buf[64];
        // MSG_DONTWAIT makes recv fail on an empty socket instead of blocking the thread that
        // polls, and that ends the loop.
        while (recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
        RecordingCommand::readEventReceived();
    }

private:
    int m_fd;
};

// Polls on another thread; a poll that never returns fails the test instead
// of hanging it.
int PollWithWatchdog(SelectEventPoll& poll, timeval timeout)
{
    auto done = std::async(std::launch::async, [&poll, timeout] { return poll.poll(timeout); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "poll did not return";
        // Returning would hang as well: the destructor of a future from std::async waits for its
        // thread, so only ending the process gets out of a stuck poll.
        std::abort();
    }
    return done.get();
}

}  // namespace

// Waits of the loop's idle limit sleep without a kernel time-out once the
// limit repeats; the periodic tick must still bring them back.
TEST(SelectEventPollTick, RepeatedIdleLimitWaitsStillReturn)
{
    Pair p;
    Calls calls;
    SelectEventPoll poll;
    poll.addEvents(p.fd[0], new RecordingCommand(&calls), EventPoll::EVENT_READ);
    const timeval idleLimit = {1, 0};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, PollWithWatchdog(poll, idleLimit)) << "wait " << i;
    EXPECT_EQ(0, calls.reads + calls.writes + calls.errors) << "a tick is not a socket event";
}

TEST(SelectEventPollTick, SocketWrittenDuringATicklessWaitIsServed)
{
    Pair p;
    Calls calls;
    SelectEventPoll poll;
    // The handler has to drain the socket: a byte left from the first two rounds would keep it
    // readable, and the third wait would end before the writer had written.
    poll.addEvents(p.fd[0], new DrainingCommand(&calls, p.fd[0]), EventPoll::EVENT_READ);
    const timeval idleLimit = {5, 0};
    // Two waits of the same limit arm the tick; data is ready for both.
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(1, write(p.fd[1], "x", 1));
        PollWithWatchdog(poll, idleLimit);
        ASSERT_EQ(i, calls.reads);
    }
    std::thread writer([&p] {
        // The pause lets the poll fall asleep first, so the write has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(1, write(p.fd[1], "y", 1));
    });
    PollWithWatchdog(poll, idleLimit);
    writer.join();
    EXPECT_EQ(3, calls.reads) << "the write, not the 5-second tick, ended the wait";
}

TEST(SelectEventPollTick, TickWakeSweepsADescriptorClosedBehindItsBack)
{
    qg_testing::CLogCapture logs;
    Pair bad;
    Calls badCalls;
    SelectEventPoll poll;
    poll.addEvents(bad.fd[0], new RecordingCommand(&badCalls), EventPoll::EVENT_READ);
    const timeval idleLimit = {1, 0};
    // This wait runs while the descriptor is still good, so the waits after the close are repeats
    // of the same limit and rely on the tick.
    EXPECT_EQ(0, PollWithWatchdog(poll, idleLimit));
    close(bad.fd[0]);
    bad.fd[0] = -1;
    // The sweep runs at most once a second, on idle wakes.
    for (int i = 0; i < 5 && !badCalls.destroyed; ++i) PollWithWatchdog(poll, idleLimit);
    EXPECT_TRUE(badCalls.destroyed);
    EXPECT_EQ(0, poll.getSocketCount());
    EXPECT_TRUE(logs.Contains("SelectEventPoll remove bad fd", V4LOG_ERROR));
}
