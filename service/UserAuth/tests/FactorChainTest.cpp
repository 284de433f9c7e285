// Further factors against the simulated gateway: terminal bind and
// environment check after a first method, their records byte for byte,
// their refusals, and the chains a gateway may not ask for (a first method
// named again, an unknown type, a factor named twice in one login).
#include <TermInfo.h>

#include <string>
#include <vector>

#include "HardwareId.h"
#include "SSLSessionFixture.h"
#include "TEnvCheckAuthMethod.h"

namespace {

using ssltest::SSLAuthServerTest;

std::string FactorChainHex(const std::string& bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) h += std::string{d[c >> 4], d[c & 15]};
    return h;
}

// The auth types of the opening records, in order ("2,17,18").
std::string FactorChainTypes(const std::string& records)
{
    std::string out;
    const std::string key = "\"auth_type\": ";
    for (size_t p = records.find(key); p != std::string::npos; p = records.find(key, p + 1)) {
        if (!out.empty()) out += ',';
        out += std::to_string(atoi(records.c_str() + p + key.size()));
    }
    return out;
}

// The disk serial of the root file system, else the terminal identifier.
std::string FactorChainBindCode()
{
    char disk[256] = {0};
    if (get_diskid(disk, sizeof(disk)) == 0 && disk[0] != '\0') return disk;
    char id[QG_TERMINAL_ID_SIZE] = {0};
    TerminalID(id);
    return id;
}

TEST_F(SSLAuthServerTest, FurtherFactorChainsAndTheirRefusals)
{
    struct Case {
        const char* steps;
        int result;
        const char* text;
        const char* types;
    };
    const Case cases[] = {
        {R"([{"next": 17}, {}])", 0, "", "2,17"},
        {R"([{"next": 18}, {}])", 0, "", "2,18"},
        {R"([{"next": 17}, {"next": 18}, {}])", 0, "", "2,17,18"},
        {R"([{"next": 18}, {"next": 17}, {}])", 0, "", "2,18,17"},
        // Each factor may follow the other, but neither runs twice in a login.
        {R"([{"next": 17}, {"next": 18}, {"next": 17}])", V4_E_INNER_DATA_ERROR, "认证服务器出错", "2,17,18"},
        {R"([{"next": 18}, {"next": 17}, {"next": 18}])", V4_E_INNER_DATA_ERROR, "认证服务器出错", "2,18,17"},
        {R"([{"next": 17}, {"next": 17}])", V4_E_INNER_DATA_ERROR, "认证服务器出错，不需重复终端绑定认证", "2,17"},
        {R"([{"next": 18}, {"next": 18}])", V4_E_INNER_DATA_ERROR, "认证服务器出错，不需重复终端环境检测认证", "2,18"},
        // A first method is no further factor; an unknown type neither.
        {R"([{"next": 1}])", V4_E_RECV_DATA_FAILED, "认证服务器出错", "2"},
        {R"([{"next": 7}])", V4_E_RECV_DATA_FAILED, "未知的从认证类型", "2"},
        {R"([{"next": 17}, {"next": 2}])", V4_E_INNER_DATA_ERROR, "认证服务器出错", "2,17"},
        {R"([{"next": 18}, {"state": 1, "next": 0}])", V4_E_INNER_DATA_ERROR, "未知的从认证类型", "2,18"},
        {R"([{"next": 17}, {"state": 2, "next": 18}])", V4_E_INNER_DATA_ERROR, "认证服务器出错", "2,17"},
        // Refusals: the error table's row, each factor's own default otherwise.
        {R"([{"next": 17}, {"errno": "0x00FF00FF", "text": "wrong terminal"}])", -564, "wrong terminal", "2,17"},
        {R"([{"next": 17}, {"errno": "0xFFDDEB02", "text": "bad id"}])", -565, "bad id", "2,17"},
        {R"([{"next": 17}, {"errno": "0x12345678", "text": "no"}])", V4_E_GATEWAY_TERMINALBIND_AUTH_FAILED, "no", "2,17"},
        {R"([{"next": 18}, {"errno": "0xDDEEFFFE", "text": "inner"}])", -601, "inner", "2,18"},
        {R"([{"next": 18}, {"errno": "0x12345678", "text": "unsafe"}])", V4_E_RECV_DATA_FAILED, "unsafe", "2,18"},
        // The gateway closes inside a factor's final reply.
        {R"([{"next": 17}, {"raw": "0000", "close": true}])", V4_E_RECV_DATA_FAILED, "服务器断开", "2,17"},
        {R"([{"next": 18}, {"errno": "0x12345678", "raw": "12345678000000", "close": true}])", V4_E_RECV_DATA_FAILED,
         "服务器断开", "2,18"},
    };
    std::string scenario = "[";
    for (const Case& c : cases) {
        scenario += std::string(scenario.size() > 1 ? "," : "") + R"({"password": "s3cret", "steps": )" + c.steps + "}";
    }
    Start(R"({"1": )" + scenario + "]}");
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        EXPECT_EQ(Login(Password()), c.result);
        EXPECT_EQ(ErrorText(), c.result == 0 ? "" : c.text);
        EXPECT_EQ(m_session->IsAuthed(), c.result == 0);
        EXPECT_FALSE(m_session->GetAuthChannel());
        const std::string rec = Records().substr(seen);
        seen += rec.size();
        EXPECT_EQ(FactorChainTypes(rec), c.types);
        if (m_session->IsAuthed()) m_session->Logout(false);
    }
}

TEST_F(SSLAuthServerTest, FactorRecordsByteForByte)
{
    const std::string code = FactorChainBindCode();
    ASSERT_FALSE(code.empty()) << "a bind code can be read on every terminal";
    Start(R"({"1": [{"password": "s3cret", "steps": [{"next": 17}, {"next": 18}, {}],
                      "expect": {"bind_code": ")" + code + R"("}},
                     {"password": "s3cret", "steps": [{"next": 17}, {}], "expect": {"bind_code": "other"},
                      "refusal": {"errno": "0x00FF00FF", "text": "终端绑定认证失败"}},
                     {"password": "s3cret", "steps": [{"next": 18, "flag": "0x0102"}, {}]}]})");
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    std::string rec = Records();
    char head[32];
    snprintf(head, sizeof(head), "0111%08zx%04zx", code.size() + 3, code.size() + 1);
    EXPECT_EQ(MessageHex(rec, "login_record", 1), head + FactorChainHex(code) + "00");
    // The environment record says that no check ran here: its length counts no zero byte.
    const std::string noCheck = "本终端未执行环境检测";
    snprintf(head, sizeof(head), "0112%08zx%04zx", noCheck.size() + 3, noCheck.size());
    EXPECT_EQ(MessageHex(rec, "login_record", 2), head + FactorChainHex(noCheck) + "00");
    CTEnvCheckAuthMethod env(nullptr);
    EXPECT_EQ(env.IsSecurityCheckOK(), 0) << "no check ran, so none passed";
    m_session->Logout(false);

    // A terminal the gateway does not know.
    EXPECT_EQ(Login(Password()), V4_E_GATEWAY_TERMINALBIND_MISMATCHING_ID);
    EXPECT_EQ(ErrorText(), "终端绑定认证失败");

    // The flag that comes with next type 18 is sent low byte first.
    CTEnvCheckAuthMethod::SetEnvCheckFlag(0);
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_EQ(CTEnvCheckAuthMethod::GetEnvCheckFlag(), 0x0102);
    m_session->Logout(false);
}

}  // namespace
