// The keepalive timer of the policy driver: its interval, silence while
// the session is not authenticated, and a stop while a heartbeat stalls;
// and a cancel while a download stalls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "Policy/tests/PolicyDriverKit.h"

namespace {

using namespace policydriver;

TEST_F(PolicyDriverTest, KeepaliveTimerBeatsAtTheIntervalOnlyWhileAuthenticated)
{
    Start(R"({"2": {"policies": {"1": {},
        "3": {"terminal": {"terminal_cfgs": [[{"name": "HeartBeatCfg", "attrs": {"CheckTime": 1}}]]}}}}})");
    CAuthTerminalPolicy& driver = Driver();
    EXPECT_EQ(driver.HeartBeatInterval(), 30) << "no terminal configuration received yet";
    TrustCa();
    ASSERT_EQ(driver.GetPolicy(), 0);
    EXPECT_EQ(driver.HeartBeatInterval(), 1);

    // Not authenticated (the download's login event made it so): the timer
    // fires but sends nothing.
    m_session->m_AuthStatus = E_SVR_AS_UNAUTHED;
    EXPECT_EQ(driver.StartHeartBeat(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(HeartbeatTimes(Records()).empty());

    m_session->m_AuthStatus = E_SVR_AS_AUTHED;
    ASSERT_TRUE(authtest::WaitUntil([&] { return HeartbeatTimes(Records()).size() >= 3; }));
    EXPECT_EQ(driver.StopHeartBeat(), 0);
    std::vector<double> times = HeartbeatTimes(Records());
    for (size_t i = 1; i < times.size(); i++) EXPECT_GE(times[i] - times[i - 1], 0.8) << i;
    // Stopped: no more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(HeartbeatTimes(Records()).size(), times.size());
    m_session->m_AuthStatus = E_SVR_AS_UNAUTHED;
}

TEST_F(PolicyDriverTest, StopWhileAHeartbeatStallsEndsItAndReturns)
{
    Start(R"({"2": {"policies": {"1": {"stall": true},
        "3": {"terminal": {"terminal_cfgs": [[{"name": "HeartBeatCfg", "attrs": {"CheckTime": 1}}]]}}}}})");
    CAuthTerminalPolicy& driver = Driver();
    TrustCa();
    ASSERT_EQ(driver.GetPolicy(), 0);
    qg_testing::CLogCapture log;
    driver.Cancel();
    EXPECT_TRUE(log.Contains("policy cancel"));

    m_session->m_AuthStatus = E_SVR_AS_AUTHED;
    driver.StartHeartBeat();
    ASSERT_TRUE(authtest::WaitUntil([&] { return HeartbeatTimes(Records()).size() == 1; }));
    EXPECT_EQ(HeartbeatTimes(Records()).size(), 1u);
    // The timer's exchange waits for a reply that never comes.
    auto start = std::chrono::steady_clock::now();
    driver.StopHeartBeat();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), CGetPolicy::GetExchangeTimeLimitMs() / 2)
        << "stopping the keepalive did not end the stalled heartbeat";
    // Freed right after the stop, then the gateway goes away (a heartbeat
    // still waiting would wake now): nothing may come back to the driver.
    m_driver.reset();
    m_gw.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    m_session->m_AuthStatus = E_SVR_AS_UNAUTHED;
}

// The user cancels while the download waits for a reply that never comes:
// the stalled exchange ends (only the cancel can end it within the test) and
// the download stops there, cancelled.
TEST_F(PolicyDriverTest, CancelDuringADownloadEndsTheStalledExchange)
{
    Start(R"({"2": {"policies": {"6": {"stall": true}}}})");
    CGetPolicy::SetExchangeTimeLimitMs(600000);
    CAuthTerminalPolicy& driver = Driver();
    TrustCa();
    std::atomic<bool> done{false};
    int ret = 0;
    std::thread download([&] {
        ret = driver.GetPolicy();
        done = true;
    });
    EXPECT_TRUE(authtest::WaitUntil([&] {
        std::vector<int> asked = PolicyCommands(Records());
        return std::find(asked.begin(), asked.end(), 6) != asked.end();
    }));
    CAuthServiceState::Instance()->SetCancel(true);
    driver.Cancel();
    bool ended = authtest::WaitUntil([&] { return done.load(); }, 60000);
    EXPECT_TRUE(ended) << "the cancel did not end the stalled exchange";
    if (!ended) m_gw.Stop();  // lets the download go
    download.join();
    EXPECT_EQ(ret, V4_E_LOGIN_CANCELLED);
    EXPECT_EQ(PolicyCommands(Records()), (std::vector<int>{2, 6}));
}

}  // namespace
