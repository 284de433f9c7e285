// The password login's records against the simulated gateway: the bytes of
// the challenge request and the proof (checked by the gateway's own HMAC),
// the gateway error table with the password method's own defaults, and
// broken or split replies.
#include <string>
#include <vector>

#include "SSLSessionFixture.h"

namespace {

using ssltest::SSLAuthServerTest;

TEST_F(SSLAuthServerTest, PasswordRecordsByteForByte)
{
    struct Case {
        const char* challenge;
        const char* user;
    };
    const Case cases[] = {
        {R"({"r2_len": 32})", "alice"},
        // Another challenge length switches the proof to the password's SHA-1 in hex.
        {R"({"r2_len": 48})", "alice"},
        {R"({"r2_len": 16})", "bob"},
    };
    std::string scenario = "[";
    for (const Case& c : cases) {
        scenario += std::string(scenario.size() > 1 ? "," : "") + R"({"password": "s3cret", "challenge": )" + c.challenge + "}";
    }
    Start(R"({"1": )" + scenario + "]}");
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        IAuthMethodPTR m = Password(c.user);
        ASSERT_EQ(Login(m), 0) << ErrorText();
        EXPECT_EQ(m->m_ErrorNo, 0);
        const std::string rec = Records().substr(seen);
        seen += rec.size();
        const std::string request = MessageHex(rec, "login_record");
        ASSERT_EQ(request.size(), 80u) << rec;
        EXPECT_EQ(request.substr(0, 16), "0102000000220020");
        EXPECT_NE(rec.find("\"proof_ok\": true"), std::string::npos) << rec;
        // Length of what follows, the name with its zero byte, then a 20-byte HMAC.
        const std::string user = c.user;
        std::string userHex;
        for (char ch : user) {
            static const char d[] = "0123456789abcdef";
            userHex += d[(unsigned char)ch >> 4];
            userHex += d[ch & 15];
        }
        char head[32];
        snprintf(head, sizeof(head), "%08zx%04zx", user.size() + 25, user.size() + 1);
        const std::string proof = MessageHex(rec, "proof_record");
        ASSERT_EQ(proof.size(), 2 * (user.size() + 29)) << rec;
        EXPECT_EQ(proof.substr(0, 12 + 2 * user.size() + 6), std::string(head) + userHex + "00" + "0014");
        m_session->Logout(false);
    }
}

TEST_F(SSLAuthServerTest, PasswordRefusalsGiveTheirCodesAndTexts)
{
    const std::string longText(300, 'x');
    struct Case {
        std::string scenario;
        int code;
        std::string text;
    };
    const Case cases[] = {
        // The challenge reply: the table's row, -702 for an unknown number, -707 for a bad length.
        {R"({"challenge": {"errno": "0xFFDDEEFC", "text": ""}})", -505, ""},
        {R"({"challenge": {"errno": "0x12345678", "text": "odd"}})", V4_E_RECV_RANDOM_FAILED, "odd"},
        {R"({"challenge": {"r2_len": 0}})", V4_E_GATEWAY_RANDOM_LENGTH_INVALID, ""},
        {R"({"challenge": {"r2_len": 49}})", V4_E_GATEWAY_RANDOM_LENGTH_INVALID, ""},
        // The final reply: a number the table lacks is told apart by its text.
        {R"({"password": "s3cret", "steps": [{"errno": "0x12345678", "text": "账号被锁定了"}]})", -504, "账号被锁定了"},
        {R"({"password": "s3cret", "steps": [{"errno": "0x12345678", "text": "口令错误"}]})", -505, "口令错误"},
        {R"({"password": "s3cret", "steps": [{"errno": "0x12345678", "text": "口令已过期"}]})", -506, "口令已过期"},
        {R"({"password": "s3cret", "steps": [{"errno": "0x12345678", "text": "口令为默认口令"}]})", -507, "口令为默认口令"},
        {R"({"password": "s3cret", "steps": [{"errno": "0x12345678", "text": "other"}]})", V4_E_GATEWAY_USERPWD_AUTH_FAILED,
         "other"},
        // A number the table knows keeps its row whatever the text says.
        {R"({"password": "s3cret", "steps": [{"errno": "0xFFDDEEFB", "text": "口令已过期"}]})", -504, "口令已过期"},
        {R"({"password": "s3cret", "steps": [{"errno": "0xFFFFFFFF", "text": ""}]})", -554, ""},
        // A long text is read whole and kept cut.
        {R"({"password": "s3cret", "steps": [{"errno": "0xFFDDEEFC", "text": ")" + longText + R"("}]})", -505,
         longText.substr(0, 255)},
        // The gateway closes inside the final reply's head.
        {R"({"password": "s3cret", "steps": [{"raw": "000000", "close": true}]})", V4_E_RECV_DATA_FAILED, "服务器断开"},
    };
    std::string scenario = "[";
    for (const Case& c : cases) scenario += std::string(scenario.size() > 1 ? "," : "") + c.scenario;
    Start(R"({"1": )" + scenario + "]}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        IAuthMethodPTR m = Password();
        EXPECT_EQ(Login(m), c.code);
        // The method's number is its result, not the gateway's.
        EXPECT_EQ(m->m_ErrorNo, c.code);
        EXPECT_EQ(std::string(m->m_ErrorBuf), c.text);
    }
}

TEST_F(SSLAuthServerTest, PasswordRepliesSplitIntoSingleBytes)
{
    Start(R"({"1": [{"password": "s3cret", "challenge": {"r2_len": 48}},
                    {"password": "s3cret", "steps": [{"errno": "0x12345678", "text": "口令已过期"}]}]})",
          "tls", R"({"split": true})");
    EXPECT_EQ(Login(Password()), 0) << ErrorText();
    m_session->Logout(false);
    EXPECT_EQ(Login(Password()), -506);
}

TEST_F(SSLAuthServerTest, PasswordMethodNeedsNameAndPassword)
{
    Start(R"({"1": {"password": "s3cret"}})");
    CPwdAuthMethod m(nullptr);
    EXPECT_EQ(m.GetLeftTimes(), 10);
    EXPECT_EQ(m.DoAuth(nullptr), V4_E_PARAMETER_INVALID);
    for (const char* pwd : {"", "s3cret"}) {
        IAuthMethodPTR p = Password(pwd[0] ? "" : "alice", pwd);
        EXPECT_EQ(Login(p), V4_E_PARAMETER_INVALID) << pwd;
        EXPECT_EQ(p->m_ErrorNo, V4_E_PARAMETER_INVALID);
    }
    EXPECT_EQ(Records().find("login_record"), std::string::npos) << "nothing is sent";
}

}  // namespace
