// Each document downloader against the simulated gateway writes its own
// texts, at their levels, for a download that succeeds, one whose body is
// cut short and one whose channel fails to open: support staff search the
// logs for these texts, so a shared wording would hide which kind failed.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <TvnLog.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AutoAuthTrigger.h"
#include "GetPolicy.h"
#include "PolicyDownloaders.h"
#include "PolicyLogLevels.h"
#include "SSLSessionFixture.h"

namespace {

using ssltest::SSLAuthServerTest;
using Line = std::pair<int, std::string>;

using namespace policy_log_levels;

class PolicyDownloadLogTest : public SSLAuthServerTest {
protected:
    void SetUp() override
    {
        SSLAuthServerTest::SetUp();
        CAutoAuthTrigger::Instance()->WakeThread(1);
    }
    void TearDown() override
    {
        CAutoAuthTrigger::Instance()->CancelReAuth();
        CAutoAuthTrigger::Instance()->WakeThread(2);
        SSLAuthServerTest::TearDown();
    }
};

// One kind: its downloader and the lines each outcome must log (%d stands
// for the number of that outcome: the body length or the failure number).
struct Kind {
    const char* name;
    int command;
    std::function<std::unique_ptr<CGetPolicy>(IAuthServer*)> make;
    std::vector<Line> success, cut, unopened;
};

std::string Fill(const std::string& text, int n)
{
    size_t at = text.find("%d");
    return at == std::string::npos ? text : text.substr(0, at) + std::to_string(n) + text.substr(at + 2);
}

std::vector<Line> Filled(const std::vector<Line>& lines, int n)
{
    std::vector<Line> out;
    for (const Line& l : lines) out.emplace_back(l.first, Fill(l.second, n));
    return out;
}

// The downloader's own lines among all captured: any text of this kind's
// outcomes, whatever its number.
std::vector<Line> Own(const Kind& k, const qg_testing::CLogCapture& log)
{
    std::vector<Line> out;
    for (const Line& l : log.Lines()) {
        bool mine = false;
        for (const auto* set : {&k.success, &k.cut, &k.unopened}) {
            for (const Line& t : *set) {
                size_t at = t.second.find("%d");
                mine = mine || (at == std::string::npos ? l.second == t.second
                                                        : l.second.rfind(t.second.substr(0, at), 0) == 0);
            }
        }
        if (mine) out.push_back(l);
    }
    return out;
}

template <class T>
std::function<std::unique_ptr<CGetPolicy>(IAuthServer*)> Maker()
{
    return [](IAuthServer* ps) { return std::unique_ptr<CGetPolicy>(new T(ps)); };
}

TEST_F(PolicyDownloadLogTest, EachKindLogsItsOwnTexts)
{
    const std::vector<Kind> kinds = {
        {"NetInfo",
         CPolicyCMD::GET_LOCAL_NET_CFG,
         Maker<CGetNetCfgPolicy>(),
         {{D, "GetNetCfgPolicy begin"},
          {D, "GetNetCfgPolicy::GetPolicyInfo Init success"},
          {D, "GetNetCfgPolicy::GetPolicyInfo nPolicyLen =%d"},
          {D, "GetNetCfgPolicy end"},
          {I, "NetCfgPolicy::get policy info fninshed "}},
         {{D, "GetNetCfgPolicy begin"},
          {D, "GetNetCfgPolicy::GetPolicyInfo Init success"},
          {E, "GetNetCfgPolicy::GetPolicyInfo   Get NetCfg Failed!, ret = %d"}},
         {{D, "GetNetCfgPolicy begin"},
          {E, "CGetNetCfgPolicy::GetPolicyInfo Init failed"},
          {E, "GetNetCfgPolicy::GetPolicyInfo   Get NetCfg Failed!, ret = %d"}}},
        {"terminal configuration",
         CPolicyCMD::TERMINAL_CFG,
         Maker<CGetTerminalCfgPolicy>(),
         {{D, "GetTerminalCfgPolicy begin"}, {D, "GetTerminalCfgPolicy end!"}},
         {{D, "GetTerminalCfgPolicy begin"}, {E, "Get TerminalPolicy Failed!, ret = %d"}},
         {{D, "GetTerminalCfgPolicy begin"},
          {E, "GetTerminalCfgPolicy Init failed nret =%d"},
          {E, "Get TerminalPolicy Failed!, ret = %d"}}},
        {"messages",
         CPolicyCMD::MESSAGE_LIST,
         Maker<CGetMessagePolicy>(),
         {{I, "CGetMessagePolicy begin"}, {I, "CGetMessagePolicy end"}},
         {{I, "CGetMessagePolicy begin"}, {E, "Get Message Policy Failed!, ret = %d"}},
         {{I, "CGetMessagePolicy begin"}, {E, "Get Message Policy Failed!, ret = %d"}}},
        {"system configuration",
         CPolicyCMD::GET_SYS_CFG,
         Maker<CGetSysCfgPolicy>(),
         {{D, "CGetSysCfgPolicy begin"},
          {D, "CGetSysCfgPolicy::GetPolicyInfo Init success"},
          {D, "CGetSysCfgPolicy::GetPolicyInfo nPolicyLen =%d"},
          {D, "CGetSysCfgPolicy end"},
          {I, "GetSysCfgPolicy::get policy info finshed "}},
         {{D, "CGetSysCfgPolicy begin"},
          {D, "CGetSysCfgPolicy::GetPolicyInfo Init success"},
          {E, "CGetSysCfgPolicy::GetPolicyInfo Get SysCfg Failed!, ret = %d"}},
         {{D, "CGetSysCfgPolicy begin"},
          {E, "CGetSysCfgPolicy::GetPolicyInfo Init failed,error code %d"},
          {E, "CGetSysCfgPolicy::GetPolicyInfo Get SysCfg Failed!, ret = %d"}}},
        // The security check logs its end on every path.
        {"security check",
         CPolicyCMD::GET_TERMINAL_SEC_CHECK_CFG,
         Maker<CGetTerminalSecCheckPolicy>(),
         {{D, "CGetTerminalSecCheckPolicy begin"}, {D, "CGetTerminalSecCheckPolicy end"}},
         {{D, "CGetTerminalSecCheckPolicy begin"},
          {E, "CGetTerminalSecCheckPolicy::GetPolicyInfo Failed!, ret = %d"},
          {D, "CGetTerminalSecCheckPolicy end"}},
         {{D, "CGetTerminalSecCheckPolicy begin"},
          {E, "CGetTerminalSecCheckPolicy::GetPolicyInfo Init failed"},
          {E, "CGetTerminalSecCheckPolicy::GetPolicyInfo Failed!, ret = %d"},
          {D, "CGetTerminalSecCheckPolicy end"}}},
    };
    // A body no store takes: the download succeeds all the same. Each kind
    // takes its document, then a body cut short.
    const std::string body = "<NotAPolicy/>";
    std::string policies;
    for (const Kind& k : kinds) {
        policies += (policies.empty() ? "" : ", ") + std::string("\"") + std::to_string(k.command) +
                    R"(": [{"body": ")" + body + R"("}, {"length": 100, "body": "<cut/>", "close": true}])";
    }
    auto download = [this](const Kind& k, int* ret) {
        qg_testing::CLogCapture log;
        std::unique_ptr<CGetPolicy> d = k.make(m_session);
        d->SetPolicyType(k.command);
        TrustCa();
        *ret = d->GetPolicyInfo();
        return Own(k, log);
    };
    Start(R"({"2": {"policies": {)" + policies + "}}}");
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        int ret = 1;
        std::vector<Line> lines = download(k, &ret);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(lines, Filled(k.success, (int)body.size())) << "a document";
        lines = download(k, &ret);
        EXPECT_EQ(ret, -6);
        EXPECT_EQ(lines, Filled(k.cut, -6)) << "a body cut short";
    }
    StopGateway();
    // The gateway hangs up before it answers the domain handshake.
    Start(R"({"2": {"policies": {}}})", "tls", R"({"cut_after": 0})");
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        int ret = 0;
        std::vector<Line> lines = download(k, &ret);
        EXPECT_LT(ret, 0);
        EXPECT_EQ(lines, Filled(k.unopened, ret)) << "a channel that did not open";
    }
    StopGateway();
}

}  // namespace
