// Fixture of the policy driver tests: a simulated gateway and its session,
// a worker loop for the keepalive timer, and readers of the gateway's
// records.
#ifndef POLICY_TESTS_POLICYDRIVERKIT_H
#define POLICY_TESTS_POLICYDRIVERKIT_H

#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <memory>
#include <string>
#include <vector>

#include "AuthTerminalPolicy.h"
#include "AutoAuthTrigger.h"
#include "GetPolicy.h"
#include "MessagePolicy.h"
#include "PolicyManager.h"
#include "SSLSessionFixture.h"
#include "SysCfgPolicy.h"
#include "TerminalCfgPolicy.h"
#include "VNICCfgPolicy.h"

namespace policydriver {

using ssltest::SSLAuthServerTest;

// The policy commands the gateway received, in connection order.
inline std::vector<int> PolicyCommands(const std::string& records)
{
    // The records are scanned as text, not parsed: for each policy_request the first "command" key
    // after its kind is read, and stoi stops at the character after the number.
    std::vector<int> out;
    const std::string key = "\"command\": ";
    for (size_t p = records.find("\"kind\": \"policy_request\""); p != std::string::npos;
         p = records.find("\"kind\": \"policy_request\"", p + 1)) {
        size_t c = records.find(key, p);
        out.push_back(std::stoi(records.substr(c + key.size())));
    }
    return out;
}

// Where each text first appears among the captured lines; -1 when absent.
inline int LineOf(const qg_testing::CLogCapture& log, const std::string& text)
{
    auto lines = log.Lines();
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].second.find(text) != std::string::npos) return (int)i;
    }
    return -1;
}

// Writes bytes in the form the gateway's records use, two lowercase digits each, high half first:
// "net-1" becomes 6e65742d31. Reading them as unsigned char keeps a byte above 0x7f from giving a
// negative index.
inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The gateway's times of the heartbeats it received, in order.
inline std::vector<double> HeartbeatTimes(const std::string& records)
{
    // The 8 skipped below is the length of the key with its quotes, colon and space, so stod
    // starts at the number itself.
    std::vector<double> out;
    for (size_t p = records.find("\"name\": \"heartbeat\""); p != std::string::npos;
         p = records.find("\"name\": \"heartbeat\"", p + 1)) {
        size_t t = records.find("\"time\": ", p);
        if (t != std::string::npos) out.push_back(std::stod(records.substr(t + 8)));
    }
    return out;
}

// Goes through the store's own Update with a small document and no session, so the setting belongs
// to no particular gateway.
inline void SetHeartBeatTime(int seconds)
{
    std::string doc = "<Policy><TerminalCfg><HeartBeatCfg CheckTime=\"" + std::to_string(seconds) +
                      "\"/></TerminalCfg></Policy>";
    CTerminalCfgPolicy::Instance()->Update(nullptr, (const unsigned char*)doc.data(), (int)doc.size(), 0);
}

class PolicyDriverTest : public SSLAuthServerTest {
protected:
    void SetUp() override
    {
        SSLAuthServerTest::SetUp();
        CAutoAuthTrigger::Instance()->WakeThread(1);
        CGetPolicy::SetExchangeTimeLimitMs(30000);
        // The stores are singletons that outlive a test. A hash left by an earlier one would be
        // sent to this test's gateway, which could then answer "unchanged" instead of sending its
        // document.
        static const unsigned char kNone[POLICY_HASH_LEN] = {0};
        CVNICCfgPolicy::Instance()->SetHash(kNone, false);
        CSysCfgPolicy::Instance()->SetHash(kNone, false);
        CMessagePolicy::Instance()->SetHash(kNone, false);
        CTerminalCfgPolicy::Instance()->SetHash(kNone, 0);
    }
    void TearDown() override
    {
        // The driver was built on m_session, so it goes first, while the session is still there.
        // Rules are then removed by session pointer, which has to happen before that pointer is
        // cleared at the end.
        m_driver.reset();
        if (m_session) {
            m_session->Logout(false);
            PolicyManager::Instance()->RemovePolicyByServer(m_session);
        }
        SetHeartBeatTime(CTerminalCfgPolicy::kDefaultHeartBeat);
        CAuthServiceState::Instance()->SetCancel(false);
        CAutoAuthTrigger::Instance()->CancelReAuth();
        CAutoAuthTrigger::Instance()->WakeThread(2);
        CGetPolicy::SetExchangeTimeLimitMs(30000);
        SSLAuthServerTest::TearDown();
        m_session = nullptr;
    }
    // A driver of the session outside a login.
    CAuthTerminalPolicy& Driver()
    {
        // The new driver is built before reset destroys the previous one, so both exist for a
        // moment; tests that run several cases drop the old one themselves. The reference returned
        // is good until the next call, a reset or TearDown.
        m_driver.reset(new CAuthTerminalPolicy(m_session));
        return *m_driver;
    }

    // Declared before m_driver, so it is destroyed after it.
    ssltest::WorkerLoop m_loop;
    std::unique_ptr<CAuthTerminalPolicy> m_driver;
};

}  // namespace policydriver

#endif
