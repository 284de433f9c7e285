// The AD and token logins against the simulated gateway: their records
// byte for byte, the values the gateway checks, the error table with each
// method's default, further factors after them, and the refusal to send
// their secrets over a channel without TLS.
#include <qg_testing/LogCapture.h>

#include <cstring>
#include <string>

#include "AdAuthMethod.h"
#include "FingerPrintAuthMethod.h"
#include "PCFingerprintAuthMethod.h"
#include "SSLSessionFixture.h"
#include "TokenAuthMethod.h"
#include "TvnSimpleClient.h"
#include "TvnTlsClient.h"

namespace {

using ssltest::SSLAuthServerTest;

std::string LoginMethodsHex(const std::string& bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) h += std::string{d[c >> 4], d[c & 15]};
    return h;
}

std::string LoginMethodsField(const std::string& text)
{
    const size_t n = text.size() + 1;
    return LoginMethodsHex(std::string{(char)(n >> 8), (char)(n & 255)} + text) + "00";
}

IAuthMethodPTR AdLogin(const char* server, const char* user, const char* pwd)
{
    _st_UserCredential cred;
    cred.nAuthType = 3;
    snprintf(cred.szAdServer, sizeof(cred.szAdServer), "%s", server);
    snprintf(cred.szUserName, sizeof(cred.szUserName), "%s", user);
    snprintf(cred.szPassword, sizeof(cred.szPassword), "%s", pwd);
    return std::make_shared<CAdAuthMethod>(&cred);
}

IAuthMethodPTR TokenLogin(const std::string& token)
{
    _st_UserCredential cred;
    cred.nAuthType = 5;
    cred.strToken = token;
    return std::make_shared<CTokenAuthMethod>(&cred);
}

IAuthMethodPTR FingerKeyLogin(const char* key)
{
    _st_UserCredential cred;
    cred.nAuthType = 4;
    snprintf(cred.szUserUUID, sizeof(cred.szUserUUID), "%s", "uuid-7");
    snprintf(cred.szDeviceID, sizeof(cred.szDeviceID), "%s", "dev-42");
    snprintf(cred.szFingerKey, sizeof(cred.szFingerKey), "%s", key);
    return std::make_shared<CFingerPrintAuthMethod>(&cred);
}

struct LoginMethodsCase {
    const char* scenario;  // the gateway's settings for this login
    int result;
    const char* text;
    uint32_t gatewayNumber;  // the method's m_ErrorNo after a refusal
};

TEST_F(SSLAuthServerTest, AdLoginRecordsRefusalsAndFactors)
{
    const LoginMethodsCase cases[] = {
        {R"({"expect": {"ad_server": "dc.corp", "user": "bob", "password": "Pw-1"}})", 0, "", 0},
        {R"({"expect": {"password": "other"}, "refusal": {"errno": "0xFFDDEEFC", "text": "wrong"}})", -505, "wrong",
         0xFFDDEEFC},
        {R"({"steps": [{"errno": "0x12345678", "text": "no such account"}]})", V4_E_GATEWAY_AD_AUTH_FAILED,
         "no such account", 0x12345678},
        {R"({"steps": [{"next": 17}, {"next": 18}, {}]})", 0, "", 0},
        {R"({"steps": [{"next": 3}]})", V4_E_RECV_DATA_FAILED, "认证服务器出错", 0},
        {R"({"steps": [{"raw": "00000000", "close": true}]})", V4_E_RECV_DATA_FAILED, "服务器断开", 0},
    };
    std::string scenario = "[";
    for (const auto& c : cases) scenario += std::string(scenario.size() > 1 ? "," : "") + c.scenario;
    Start(R"({"1": )" + scenario + "]}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        IAuthMethodPTR m = AdLogin("dc.corp", "bob", "Pw-1");
        EXPECT_EQ(Login(m), c.result);
        EXPECT_EQ(ErrorText(), c.text);
        if (c.gatewayNumber != 0) {
            EXPECT_EQ((uint32_t)m->m_ErrorNo, c.gatewayNumber);
        }
        if (m_session->IsAuthed()) m_session->Logout(false);
    }
    const std::string rec = Records();
    EXPECT_EQ(MessageHex(rec, "login_record"), "0103" "00000017" + LoginMethodsField("dc.corp") +
                                                   LoginMethodsField("bob") + LoginMethodsField("Pw-1"));
    EXPECT_EQ(Count(rec, "\"auth_type\": 17"), 1);
    EXPECT_EQ(Count(rec, "\"auth_type\": 18"), 1);

    // Nothing is sent without all three texts.
    const int before = Count(Records(), "\"auth_type\": 3");
    const char* const missing[][3] = {{"", "bob", "Pw-1"}, {"dc.corp", "", "Pw-1"}, {"dc.corp", "bob", ""}};
    for (const auto& t : missing) {
        EXPECT_EQ(Login(AdLogin(t[0], t[1], t[2])), V4_E_SEND_REQUEST_FAILED) << t[0] << "/" << t[1];
    }
    EXPECT_EQ(Count(Records(), "\"auth_type\": 3"), before);
}

TEST_F(SSLAuthServerTest, TokenLoginRecordsRefusalsAndFactors)
{
    const std::string longToken(CTokenAuthMethod::kMaxToken, 't');
    const LoginMethodsCase cases[] = {
        {R"({"expect": {"token": "abc"}})", 0, "", 0},
        // A refusal carries no text: the user sees the number's own.
        {R"({"steps": [{"errno": "0xFFFF0101"}]})", -541, "", 0xFFFF0101},
        {R"({"steps": [{"errno": "0x12345678"}]})", V4_E_GATEWAY_UNKOWN_ERROR, "", 0x12345678},
        {R"({"steps": [{"next": 17}, {}]})", 0, "", 0},
        {R"({"steps": [{"next": 5}]})", V4_E_RECV_DATA_FAILED, "", 0},
        {R"({"steps": [{"next": 18, "raw": "000000000112aa", "close": true}]})", V4_E_RECV_DATA_FAILED, "", 0},
    };
    std::string scenario = "[";
    for (const auto& c : cases) scenario += std::string(scenario.size() > 1 ? "," : "") + c.scenario;
    Start(R"({"1": )" + scenario + R"(, {"expect": {"token": ")" + longToken + R"("}}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        IAuthMethodPTR m = TokenLogin("abc");
        EXPECT_EQ(Login(m), c.result);
        EXPECT_EQ(ErrorText(), c.result == 0 ? "" : v4_err_desp(c.result));
        if (c.gatewayNumber != 0) {
            EXPECT_EQ((uint32_t)m->m_ErrorNo, c.gatewayNumber);
        }
        if (m_session->IsAuthed()) m_session->Logout(false);
    }
    EXPECT_EQ(MessageHex(Records(), "login_record"), "01050000000701000461626300");
    // The longest token the record holds, longer than any text field, is whole on the wire.
    ASSERT_EQ(Login(TokenLogin(longToken + std::string("\0tail", 5))), 0) << ErrorText();
    m_session->Logout(false);

    // An empty token and one beyond the record's room are refused unsent.
    const int before = Count(Records(), "\"auth_type\": 5");
    for (const std::string& token : {std::string(), std::string(CTokenAuthMethod::kMaxToken + 1, 'x')}) {
        EXPECT_EQ(Login(TokenLogin(token)), V4_E_PARAMETER_INVALID) << token.size();
    }
    EXPECT_EQ(Count(Records(), "\"auth_type\": 5"), before);
}

TEST_F(SSLAuthServerTest, FingerKeyProofAndRefusals)
{
    const LoginMethodsCase cases[] = {
        // The gateway checks the HMAC with its own, for both challenge lengths.
        {R"({"fingerkey": "Fk-1", "challenge": {"r2_len": 32}})", 0, "", 0},
        {R"({"fingerkey": "Fk-1", "challenge": {"r2_len": 16}, "steps": [{"next": 17}, {}]})", 0, "", 0},
        {R"({"fingerkey": "other", "wrong_proof": {"errno": "0xFFFF0002"}})", -532, "", 0xFFFF0002},
        {R"({"challenge": {"r2_len": 33}})", V4_E_GATEWAY_RANDOM_LENGTH_INVALID, "", 0},
        {R"({"challenge": {"errno": "0xFFFF0004"}})", -534, "", 0xFFFF0004},
        {R"({"challenge": {"raw": "000000", "close": true}})", V4_E_RECV_DATA_FAILED, "", 0},
        {R"({"fingerkey": "Fk-1", "steps": [{"errno": "0x12345678"}]})", V4_E_GATEWAY_FINGER_AUTH_FAILED, "", 0x12345678},
        {R"({"fingerkey": "Fk-1", "steps": [{"next": 4}]})", V4_E_RECV_DATA_FAILED, "", 0},
    };
    std::string scenario = "[";
    for (const auto& c : cases) scenario += std::string(scenario.size() > 1 ? "," : "") + c.scenario;
    Start(R"({"1": )" + scenario + "]}");
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        IAuthMethodPTR m = FingerKeyLogin("Fk-1");
        EXPECT_EQ(Login(m), c.result);
        EXPECT_EQ(ErrorText(), c.result == 0 ? "" : v4_err_desp(c.result));
        if (c.gatewayNumber != 0) {
            EXPECT_EQ((uint32_t)m->m_ErrorNo, c.gatewayNumber);
        }
        const std::string rec = Records().substr(seen);
        seen += rec.size();
        EXPECT_EQ(MessageHex(rec, "login_record").substr(0, 16), "0104000000220020");
        if (c.result == 0) {
            EXPECT_NE(rec.find("\"proof_ok\": true"), std::string::npos) << rec;
            // Length, the UUID, a 20-byte HMAC, the device id.
            const std::string proof = MessageHex(rec, "proof_record");
            EXPECT_EQ(proof.substr(0, 26), "00000028" + LoginMethodsField("uuid-7").substr(0, 4) +
                                               LoginMethodsHex("uuid-7") + "00");
            EXPECT_EQ(proof.substr(proof.size() - 18), LoginMethodsField("dev-42"));
            m_session->Logout(false);
        }
    }
    // Nothing is sent without all three values.
    EXPECT_EQ(Login(FingerKeyLogin("")), V4_E_PARAMETER_INVALID);
}

TEST_F(SSLAuthServerTest, PcFingerprintRecordsAndRefusals)
{
    const LoginMethodsCase cases[] = {
        {R"({"expect": {"user": "alice", "fingerprint": "FEAT-01"}})", 0, "", 0},
        {R"({"steps": [{"errno": "0xFFFFAAA6"}]})", V4_E_FINGERPRINT_AUTH_VERIFY_FAIL_NOTMATCH, "", 0xFFFFAAA6},
        {R"({"steps": [{"errno": "0x12345678"}]})", V4_E_GATEWAY_UNKOWN_ERROR, "", 0x12345678},
        {R"({"steps": [{"next": 18, "flag": 1}, {}]})", 0, "", 0},
        {R"({"steps": [{"next": 6}]})", V4_E_RECV_DATA_FAILED, "", 0},
    };
    std::string scenario = "[";
    for (const auto& c : cases) scenario += std::string(scenario.size() > 1 ? "," : "") + c.scenario;
    // Then the most data a credential holds, from a user without a name.
    Start(R"({"1": )" + scenario + R"(, {"expect": {"user": "", "fingerprint_len": 2047}}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        _st_UserCredential cred;
        cred.nAuthType = 6;
        snprintf(cred.szSystemUserName, sizeof(cred.szSystemUserName), "alice");
        snprintf(cred.szFingerprintData, sizeof(cred.szFingerprintData), "FEAT-01");
        IAuthMethodPTR m = std::make_shared<CPCFingerprintAuthMethod>(&cred);
        EXPECT_EQ(Login(m), c.result);
        EXPECT_EQ(ErrorText(), c.result == 0 ? "" : v4_err_desp(c.result));
        if (c.gatewayNumber != 0) {
            EXPECT_EQ((uint32_t)m->m_ErrorNo, c.gatewayNumber);
        }
        if (m_session->IsAuthed()) m_session->Logout(false);
    }
    // No zero bytes: an empty domain, the name, a 32-bit length and the data.
    EXPECT_EQ(MessageHex(Records(), "login_record"),
              "0106" "00000014" "0000" "0005" + LoginMethodsHex("alice") + "00000007" + LoginMethodsHex("FEAT-01"));
    _st_UserCredential full;
    full.nAuthType = 6;
    memset(full.szFingerprintData, 'F', sizeof(full.szFingerprintData) - 1);
    EXPECT_EQ(Login(std::make_shared<CPCFingerprintAuthMethod>(&full)), 0);
    const std::string records = Records();
    const int last = Count(records, "\"kind\": \"login_record\"") - 1;
    EXPECT_EQ(MessageHex(records, "login_record", last).substr(0, 28),
              "0106"
              "00000807"
              "0000"
              "0000"
              "000007ff");
    if (m_session->IsAuthed()) m_session->Logout(false);
    _st_UserCredential none;
    none.nAuthType = 6;
    EXPECT_EQ(Login(std::make_shared<CPCFingerprintAuthMethod>(&none)), V4_E_PARAMETER_INVALID);
}

// Every method logs its work, never what the user typed.
TEST_F(SSLAuthServerTest, NoSecretReachesTheLog)
{
    Start(R"({"1": [{"password": "Pw-Secret-31", "steps": [{"next": 16}, {"errno": "0x12345678", "text": "x"}]},
                    {"steps": [{"errno": "0x12345678", "text": "no"}]},
                    {"steps": [{"next": 17}, {}]}, {"fingerkey": "Fk-Secret-64"}]})");
    qg_testing::CLogCapture log;
    IAuthMethodPTR pwd = Password("alice", "Pw-Secret-31");
    ASSERT_EQ(Login(pwd), V4_E_WOULD_BOLCK);
    EXPECT_EQ(m_session->SubmitMessageCode("918273", 6), V4_E_RECV_DATA_FAILED);
    EXPECT_EQ(Login(AdLogin("dc.corp", "bob", "Ad-Secret-52")), V4_E_GATEWAY_AD_AUTH_FAILED);
    ASSERT_EQ(Login(TokenLogin("Tok-Secret-77")), 0);
    m_session->Logout(false);
    ASSERT_EQ(Login(FingerKeyLogin("Fk-Secret-64")), 0);
    m_session->Logout(false);
    EXPECT_GT(log.Lines().size(), 10u) << "the logins were logged";
    for (const char* secret : {"Pw-Secret-31", "918273", "Ad-Secret-52", "Tok-Secret-77", "Fk-Secret-64"}) {
        EXPECT_FALSE(log.Contains(secret)) << secret;
    }
}

// Over a gateway channel without TLS the methods whose records carry a
// secret in the clear refuse before sending anything; the password and
// fingerprint-key proofs are HMACs and go.
TEST_F(SSLAuthServerTest, PlainChannelCarriesOnlyProofs)
{
    Start(R"({"1": {"password": "s3cret", "fingerkey": "Fk-9"}})", "plain");
    _st_UserCredential pc;
    pc.nAuthType = 6;
    snprintf(pc.szFingerprintData, sizeof(pc.szFingerprintData), "FEAT-02");
    snprintf(pc.szSystemUserName, sizeof(pc.szSystemUserName), "alice");
    struct Case {
        const char* name;
        IAuthMethodPTR method;
        int result;
    } cases[] = {
        {"AD", AdLogin("dc.corp", "bob", "Ad-pw"), V4_E_NOT_SUPPORT},
        {"token", TokenLogin("Tok-1"), V4_E_NOT_SUPPORT},
        {"PC fingerprint", std::make_shared<CPCFingerprintAuthMethod>(&pc), V4_E_NOT_SUPPORT},
        {"password", Password(), 0},
        {"fingerprint key", FingerKeyLogin("Fk-9"), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Login(c.method), c.result) << c.name << " " << ErrorText();
        if (m_session->IsAuthed()) m_session->Logout(false);
    }
    std::string rec = Records();
    EXPECT_EQ(Count(rec, "\"kind\": \"login_record\""), 2) << rec;
    EXPECT_EQ(Count(rec, "\"proof_ok\": true"), 2) << rec;
    EXPECT_EQ(rec.find("Ad-pw"), std::string::npos);
    EXPECT_EQ(rec.find(LoginMethodsHex("Tok-1")), std::string::npos);
    EXPECT_EQ(rec.find(LoginMethodsHex("FEAT-02")), std::string::npos);
}

TEST(LoginMethodSecretsTest, OnlyATlsChannelCarriesSecrets)
{
    CTvnSimpleClient plain;
    CTvnTlsClient tls;
    EXPECT_FALSE(IAuthMethod::ChannelHidesSecrets(&plain));
    EXPECT_TRUE(IAuthMethod::ChannelHidesSecrets(&tls));
    EXPECT_FALSE(IAuthMethod::ChannelHidesSecrets(nullptr));
}

}  // namespace
