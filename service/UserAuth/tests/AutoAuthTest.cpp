// Automatic re-authentication: the worker's pacing by system events, retries
// until success, the USB-key stop, exit and restart, the immediate re-login,
// and the queue changed from several threads while the worker walks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "AuthTestKit.h"
#include "AutoAuthTrigger.h"
#include "v4_error.h"

using namespace authtest;

namespace {

// Drives the process-wide re-authentication trigger against two fake SSL sessions whose login
// result the tests set, and watches the queue, the worker thread and the events the sessions
// record. The worker runs beside the test thread, so its results are polled with WaitUntil rather
// than read once. SetUp registers both sessions and sends event 3; TearDown cancels the queue and
// waits for the worker before the gateways go.
class AutoAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
        AddGateway("b", SVC_SSL, {"127.0.0.1:2"});
        a = static_cast<FakeSession*>(svc->GetAuthServerByID("a"));
        b = static_cast<FakeSession*>(svc->GetAuthServerByID("b"));
        ASSERT_NE(a, nullptr);
        trigger->WakeThread(3);
    }
    // The order matters: a worker still walking the queue could otherwise use a or b while
    // ResetGateways drops them.
    void TearDown() override
    {
        trigger->CancelReAuth();
        EXPECT_TRUE(WaitUntil([&] { return !trigger->IsThreadAlive(); }));
        ResetGateways();
    }
    bool Queued(IAuthServer* ps) { return trigger->IsServerInReAuthList(ps); }

    FakeSessions fakes;
    PushReceiver pushes;
    CAuthClientService* svc = CAuthClientService::Instance();
    CAutoAuthTrigger* trigger = CAutoAuthTrigger::Instance();
    FakeSession* a = nullptr;
    FakeSession* b = nullptr;
};

TEST_F(AutoAuthTest, WaitingTimeFollowsScreenAndNetwork)
{
    // The steps build on each other because the trigger remembers screen and network separately.
    // After 1 the wait is 600000 ms and 3 does not shorten it, but 2 does; after 4 it is long
    // again and 3 brings back 500. Events 0 and 7 leave it as it was.
    struct Step {
        int event;
        int waitMs;
    } steps[] = {{1, 600000}, {3, 600000}, {2, 500}, {4, 600000}, {5, 600000}, {3, 500}, {0, 500}, {1, 600000}, {7, 600000},
                 {2, 500}};
    for (const Step& s : steps) {
        trigger->WakeThread(s.event);
        EXPECT_EQ(trigger->WaitMs(), s.waitMs) << "event " << s.event;
    }
    EXPECT_TRUE(trigger->IsScreenOn());
}

TEST_F(AutoAuthTest, RetriesUntilTheGatewayAnswers)
{
    a->m_nLoginResult = V4_E_GATEWAY_UNKOWN_ERROR;
    ASSERT_EQ(trigger->AddServerToList(a), 0);
    // A session already queued is accepted again with 0; null is refused with -1.
    EXPECT_EQ(trigger->AddServerToList(a), 0);
    EXPECT_EQ(trigger->AddServerToList(nullptr), -1);
    EXPECT_TRUE(Queued(a));
    // Two failures, not one, show that the worker came back to a session it had already tried.
    EXPECT_TRUE(WaitUntil([&] {
        std::vector<int> ev = a->HandledEvents();
        return std::count(ev.begin(), ev.end(), (int)AS_AUTH_FAIL) >= 2;
    }));
    EXPECT_TRUE(Queued(a));
    a->m_nLoginResult = 0;
    EXPECT_TRUE(WaitUntil([&] { return !Queued(a); }));
    EXPECT_TRUE(a->IsAuthed());
    EXPECT_TRUE(WaitUntil([&] { return !trigger->IsThreadAlive(); }));

    // Logged in already: no attempt.
    const size_t before = a->HandledEvents().size();
    EXPECT_EQ(trigger->AutoAuthenticate(a), 0);
    EXPECT_EQ(a->HandledEvents().size(), before);
    EXPECT_EQ(trigger->AutoAuthenticate(nullptr), -1);
    // b was never queued: the direct call logs it in before returning.
    EXPECT_EQ(trigger->AutoAuthenticate(b), 0);
    EXPECT_TRUE(b->IsAuthed());
}

TEST_F(AutoAuthTest, KeyErrorStopsRetrying)
{
    a->m_nLoginResult = V4_E_KEY_PIN_ERROR;
    ASSERT_EQ(trigger->AddServerToList(a), 0);
    EXPECT_TRUE(WaitUntil([&] { return !Queued(a); }));
    std::vector<int> ev = a->HandledEvents();
    // A single failure is recorded, in contrast to the gateway error above, which is retried.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), (int)AS_AUTH_FAIL), 1);
    EXPECT_NE(std::find(ev.begin(), ev.end(), (int)AS_LOGOUTED), ev.end());
    EXPECT_TRUE(pushes.WaitFor(TAC_SERV_NOTIFY_MESSAGE, "中止自动重连"));
}

TEST_F(AutoAuthTest, CloseExitAndInit)
{
    // Closing a session that is not queued still returns 0 but cancels nothing.
    EXPECT_EQ(trigger->CloseAutoReAuth(a), 0);
    EXPECT_EQ(a->m_nCancels, 0);
    trigger->WakeThread(1);  // screen off: the worker waits long
    ASSERT_EQ(trigger->AddServerToList(a), 0);
    ASSERT_EQ(trigger->AddServerToList(b), 0);
    EXPECT_EQ(trigger->WaitMs(), 600000);
    EXPECT_TRUE(WaitUntil([&] { return trigger->IsThreadAlive(); }));
    EXPECT_EQ(trigger->CloseAutoReAuth(a), 0);
    EXPECT_EQ(a->m_nCancels, 1);
    trigger->Exit(0);
    EXPECT_TRUE(WaitUntil([&] { return !trigger->IsThreadAlive(); }));
    EXPECT_FALSE(Queued(a));
    EXPECT_FALSE(Queued(b));
    EXPECT_FALSE(b->IsAuthed());
    // After Exit an add still returns 0, yet nothing is queued until Init.
    EXPECT_EQ(trigger->AddServerToList(b), 0);
    EXPECT_FALSE(Queued(b));
    trigger->Init();
    trigger->WakeThread(3);
    ASSERT_EQ(trigger->AddServerToList(b), 0);
    EXPECT_TRUE(WaitUntil([&] { return b->IsAuthed() && !Queued(b); }));
}

TEST_F(AutoAuthTest, QueueChangedWhileTheWorkerWalksIt)
{
    a->m_nLoginResult = V4_E_GATEWAY_UNKOWN_ERROR;
    b->m_nLoginResult = V4_E_GATEWAY_UNKOWN_ERROR;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                // At the same i neighbouring threads pick different sessions: for i = 0, thread 0
                // takes b and thread 1 takes a.
                IAuthServer* ps = (i + t) % 2 ? a : b;
                if (i % 3 == 0) trigger->CloseAutoReAuth(ps);
                else trigger->AddServerToList(ps);
                if (i % 50 == 0) trigger->WakeThread(0);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    a->m_nLoginResult = 0;
    b->m_nLoginResult = 0;
    trigger->AddServerToList(a);
    EXPECT_TRUE(WaitUntil([&] { return !Queued(a) && !Queued(b); }));
}

}  // namespace
