// The certificate-pair library against the fake certificate service over
// loopback HTTPS, the software key behind the SM2 engine, and OpenSSL's
// command as the reference.
#include <gtest/gtest.h>

#include <CertManagerServiceSdk.h>
#include <QGConfig.h>
#include <cJSON.h>
#include <engutil/QGSMInterface.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/LoopbackListener.h>
#include <qg_testing/Sandbox.h>
#include <qg_testing/Sm2Cipher.h>
#include <qg_testing/TimeFactor.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "CUrlUtil.h"
#include "HttpReqBase.h"
#include "HttpReqDoubleCertUpdate.h"
#include "IdServer.h"
#include "OnlineCertProvider.h"
#include "UtilityFixture.h"

namespace {

using idtest::CIdServer;
using idtest::ReadFile;
using idtest::RunCommand;
using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The longest message an answer carries, in bytes, before its closing space.
const size_t kMessageLimit = 900;

// An empty string comes back for times of zero or less. The tests use this to build messages far
// over the limit: 1000 copies of a three-byte character make 3000 bytes.
std::string Repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Whole UTF-8 characters only: no sequence cut short, no stray continuation byte.
bool IsWholeUtf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the length: 0xE9 masked with 0xF0 is 0xE0, so three bytes. A
        // continuation byte such as 0x94 matches no pattern and gets 0, which marks it as stray.
        const size_t len = lead < 0x80             ? 1
                           : (lead & 0xE0) == 0xC0 ? 2
                           : (lead & 0xF0) == 0xE0 ? 3
                           : (lead & 0xF8) == 0xF0 ? 4
                                                   : 0;
        // The length check comes before the inner loop, so that loop never reads past the end. A
        // three-byte lead with one byte left in the text ends here.
        if (len == 0 || i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

// The text must end with the outer object's closing brace and nothing after it, because the
// misbehaving-service test inserts further members just before the last character.
const char* const kCertSvcConf = R"({"certsvc":{"appId":"app-1","userId":"user-1","secret":"secret-1"}})";

// One answer of the library: its return code, the raw text and the parsed tree. A null json means
// the text did not parse. The unique_ptr makes the record movable but not copyable.
struct SCertPairAnswer {
    int rc = 0;
    std::string text;
    JsonPtr json{nullptr, cJSON_Delete};
    std::string Text(const char* name) const
    {
        cJSON* item = json ? cJSON_GetObjectItem(json.get(), name) : nullptr;
        // The low byte of type holds the kind and is compared without any flag bits above it. A
        // missing member and one of another kind both read as an empty text, so an expected ""
        // doesn't tell them apart.
        return item != nullptr && (item->type & 0xFF) == JSON_STRING ? item->valuestring : "";
    }
    std::string ResultText(const char* name) const
    {
        cJSON* result = json ? cJSON_GetObjectItem(json.get(), "result") : nullptr;
        cJSON* item = result ? cJSON_GetObjectItem(result, name) : nullptr;
        return item != nullptr && (item->type & 0xFF) == JSON_STRING ? item->valuestring : "";
    }
    double Number(const char* name) const
    {
        cJSON* item = json ? cJSON_GetObjectItem(json.get(), name) : nullptr;
        // Missing and non-integer members give -99999, a value no test here expects, so a
        // comparison with a real code or command fails instead of passing by accident.
        if (item == nullptr || (item->type & 0xFF) != JSON_INT) return -99999;
        // A negative number has sign -1 and must go through a signed 64-bit type before it becomes
        // a double; that is how -1010 is read back as -1010.
        return item->sign == -1 ? static_cast<double>(static_cast<int64_t>(item->valueint))
                                : static_cast<double>(item->valueint);
    }
};

// Sends one request and gathers the answer. The library's buffer is copied and then handed back to
// the library's own free function, so callers of this helper own nothing but the returned record.
SCertPairAnswer CertPairCall(const char* request)
{
    SCertPairAnswer a;
    char* out = nullptr;
    a.rc = TvnCertManagerServiceSdkRequest(request, &out);
    if (out != nullptr) {
        a.text = out;
        TvnCertManagerServiceSdkFree(out);
    }
    a.json.reset(cJSON_Parse(a.text.c_str()));
    return a;
}

// A request text; params is raw JSON (empty: none).
std::string CertPairRequest(int cmd, const std::string& url, const std::string& params,
                            const std::string& secret = "secret-1")
{
    // The values are pasted in without escaping, so url, secret and params must already be valid
    // inside JSON. An empty secret leaves the App-Secret member out altogether instead of sending
    // an empty one, which is what the missing-secret case needs.
    std::string text = "{\"reqCmd\":" + std::to_string(cmd) + ",\"reqUrl\":\"" + url +
                       "\",\"App-ID\":\"app-1\",\"User-ID\":\"user-1\",\"Authorization\":\"Bearer t\"";
    if (!secret.empty()) text += ",\"App-Secret\":\"" + secret + "\"";
    if (!params.empty()) text += ",\"params\":" + params;
    return text + "}";
}

// Complete parameters for an issue. The p10Data text is a decoy: the issue test checks that it is
// not what reaches the service. PinCode matches the PIN that SetUp logs in with.
const char* const kIssueParams =
    R"({"notAfter":"2027-12-31","notBefore":"2026-12-01","p10Data":"caller-text",)"
    R"("p10":{"PinCode":"12345678","Country":"CN","Province":"BJ","City":"Beijing","Organize":"Test Org",)"
    R"("Common":"Alice","Depart":"R&D","Email":"alice@example.test"}})";

// Gives each test a device with a key and a logged-in user, a fake HTTPS service and a CA bundle
// that trusts it. The curl limits are shared state outside the fixture, so SetUp resets them
// before every test.
class CCertPairTest : public skftest::CUtilityTest {
protected:
    void SetUp() override
    {
        // Before any engine is loaded, as the service does at its start.
        static bool inited = (TvnCertManagerServiceSdkInit() == 0);
        (void)inited;
        skftest::CUtilityTest::SetUp();
        QG_REQUIRE_MOUNT_SANDBOX();
        StartWithKey();
        // The key from StartWithKey has to be there first. The tests that generate keys, sign or
        // decrypt rely on this login, so a failure ends the setup at once.
        ASSERT_EQ(0, QGSM_Login("12345678", 8));
        // Shorter than the product's, yet long enough for a TLS handshake
        // with the device's key on a loaded machine.
        CurlLimits() = SCurlLimits();
        // The defaults are restored just before these two limits are set, so a value left by an
        // earlier test, such as the stall case's 3 seconds, doesn't carry over.
        CurlLimits().connectSeconds = 20;
        CurlLimits().totalSeconds = 30;
        ASSERT_EQ(0, m_server.Start(kCertSvcConf, {"--scheme https"}));
        ASSERT_EQ(0, system((std::string("mkdir -p ") + GetCfgDirPath()).c_str()));
        m_bundle = std::string(GetCfgDirPath()) + kIdAuthCaBundleName;
        // The server has to be running before its CA file is copied into the bundle. The unnamed
        // stream closes at the end of this statement, so the whole file is on disk before chmod
        // and the first request.
        std::ofstream(m_bundle) << ReadFile(m_server.CaFile());
        chmod(m_bundle.c_str(), 0644);
    }
    void TearDown() override
    {
        // The bundle lies in the configuration directory, not in the server's own files, so
        // stopping the server would leave it behind for the next test.
        unlink(m_bundle.c_str());
        m_server.Stop();
        skftest::CUtilityTest::TearDown();
    }
    // The body member name of the last request the fake got.
    std::string LastBodyMember(const char* name)
    {
        auto requests = m_server.Requests();
        // Distinct markers stand for no request at all and for a missing member. A test that
        // expects "" therefore proves the member was sent as an empty string.
        if (requests.empty()) return "<no request>";
        JsonPtr body(cJSON_Parse(requests.back().body.c_str()), cJSON_Delete);
        cJSON* data = body ? cJSON_GetObjectItem(body.get(), "requestData") : nullptr;
        cJSON* item = data ? cJSON_GetObjectItem(data, name) : nullptr;
        return item != nullptr && (item->type & 0xFF) == JSON_STRING ? item->valuestring : "<missing>";
    }
    // The device's signing certificate as DER (the device gives PEM).
    std::string DeviceSignCert()
    {
        std::vector<char> pem(10240);
        // On the way in len is the buffer's capacity, on the way out the length of the PEM text,
        // which is then used to cut the string.
        int len = static_cast<int>(pem.size());
        if (QGSM_GetSignCert(pem.data(), &len) != 0) return "";
        std::string file = m_server.IssuingCaFile() + ".device.pem";
        std::ofstream(file) << std::string(pem.data(), static_cast<size_t>(len));
        std::string der;
        // The fake keeps its issued certificates as DER, so the device's PEM is converted before
        // the two can be compared byte for byte.
        RunCommand("openssl x509 -in " + file + " -outform DER", &der);
        return der;
    }
    CIdServer m_server;
    std::string m_bundle;
};

// Each case breaks one condition and expects its own code both as the return value and inside the
// JSON. The command is echoed once it could be read as a number, even an unknown one like 7;
// otherwise reqCmd is 0.
TEST_F(CCertPairTest, FrontDoorRefusesBadRequestsWithWholeJsonAnswers)
{
    const std::string url = m_server.Url();
    struct SCase {
        const char* name;
        std::string request;
        bool null;
        int code;
        int reqCmd;
    } cases[] = {
        {"null request", "", true, -1010, 0},
        {"not JSON", "reqCmd=1", false, -1011, 0},
        {"array", "[1,2]", false, -1011, 0},
        {"command as a string", R"({"reqCmd":"1"})", false, -1011, 0},
        {"unknown command", R"({"reqCmd":7})", false, -1001, 7},
        {"issue without params", CertPairRequest(1, url, ""), false, -1013, 1},
        {"issue without p10", CertPairRequest(1, url, R"({"notAfter":"2027"})"), false, -1013, 1},
        {"issue without Depart",
         CertPairRequest(1, url, R"({"notAfter":"x","p10":{"Country":"CN","Province":"B","City":"B",)"
                                 R"("Organize":"O","Common":"C","Email":"e@x"}})"),
         false, -1013, 1},
        {"issue without secret", CertPairRequest(1, url, kIssueParams, ""), false, -1012, 1},
        {"revoke on a device whose certificate the fake never issued, no reason",
         CertPairRequest(3, url, R"({"revokeReason":5})"), false, -1013, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The null flag is needed because a std::string cannot hold a null pointer; the request
        // text of that case is not used.
        SCertPairAnswer a = CertPairCall(c.null ? nullptr : c.request.c_str());
        EXPECT_EQ(c.code, a.rc);
        ASSERT_TRUE(a.json) << a.text;
        EXPECT_EQ(c.code, a.Number("code"));
        EXPECT_EQ(c.reqCmd, a.Number("reqCmd"));
        std::string message = a.Text("message");
        // Messages end with one space after the table text, so the comparison adds it.
        EXPECT_EQ(OnlineCertProvider::Instance()->GetErrorInfo(c.code) + " ", message);
    }
    EXPECT_TRUE(m_server.Requests().empty()) << "no refused request reaches the service";
}

// One pair goes through its whole life, and the order matters: the update must name the serial
// from the issue, and the revocation the serial from the update. Each stage is checked both in the
// device and in what the service received.
TEST_F(CCertPairTest, IssueUpdateAndRevokeThePairInTheDevice)
{
    const std::string url = m_server.Url();
    qg_testing::CLogCapture log;
    SCertPairAnswer issued = CertPairCall(CertPairRequest(1, url, kIssueParams).c_str());
    ASSERT_EQ(0, issued.rc) << issued.text;
    // A successful answer carries its code as the string "0", while the refusals above carry a
    // number, so this is read with Text and not with Number.
    EXPECT_EQ("0", issued.Text("code"));
    EXPECT_EQ(1, issued.Number("reqCmd"));
    // The answer repeats the identifier the request was sent under. The member is spelled
    // Respone-ID in the answer, and callers look it up by that spelling.
    EXPECT_EQ(m_server.Requests().back().Header("Request-ID"), issued.Text("Respone-ID"));
    // A first issue replaces no certificate, so sn is present but empty. The next check shows that
    // the library sends a certificate request of its own in place of the caller's p10Data.
    EXPECT_EQ("", LastBodyMember("sn"));
    EXPECT_NE("caller-text", LastBodyMember("p10Data"));
    // Keeps the trailing slash, so file names can be appended directly: /a/b/ca.pem gives /a/b/.
    std::string dir = m_server.IssuingCaFile().substr(0, m_server.IssuingCaFile().rfind('/') + 1);
    std::string deviceCert = DeviceSignCert();
    EXPECT_EQ(ReadFile(dir + "issued-sign.der"), deviceCert) << "the device holds the issued signing certificate";
    std::string pem = dir + "device-sign.pem";
    EXPECT_EQ(0, RunCommand("openssl x509 -inform DER -in " + dir + "issued-sign.der -out " + pem));
    EXPECT_EQ(0, RunCommand("openssl verify -CAfile " + m_server.IssuingCaFile() + " " + pem + " >/dev/null"));
    // The device decrypts what openssl encrypts to the issued encryption
    // certificate; the device takes the cipher blob, not openssl's DER.
    const std::string secretFile = dir + "enc-secret.txt", encPem = dir + "issued-enc.pem";
    std::ofstream(secretFile) << "issued encryption pair";
    ASSERT_EQ(0, RunCommand("openssl x509 -inform DER -in " + dir + "issued-enc.der -out " + encPem));
    std::string sm2Der;
    ASSERT_EQ(0, RunCommand("openssl pkeyutl -encrypt -certin -inkey " + encPem + " -in " + secretFile, &sm2Der));
    std::vector<unsigned char> blob =
        qg_testing::Sm2CipherRaw(reinterpret_cast<const unsigned char*>(sm2Der.data()), static_cast<long>(sm2Der.size()));
    ASSERT_FALSE(blob.empty());
    char plain[256] = {0};
    // Holds the buffer's capacity before the call and the plaintext's length after it; the
    // comparison below takes exactly that many bytes.
    int plainLen = sizeof(plain);
    ASSERT_EQ(0, QGSM_AsyDec(reinterpret_cast<const char*>(blob.data()), blob.size(), plain, &plainLen));
    EXPECT_EQ("issued encryption pair", std::string(plain, static_cast<size_t>(plainLen)));

    const std::string firstSerial = issued.ResultText("signSn");
    SCertPairAnswer updated = CertPairCall(
        CertPairRequest(2, url, R"({"notBefore":"2026-12-01","notAfter":"2028-01-01","sn":"0BAD"})").c_str());
    ASSERT_EQ(0, updated.rc) << updated.text;
    // The caller's sn of 0BAD must not get through: the serial comes from the certificate in the
    // device.
    EXPECT_EQ(firstSerial, LastBodyMember("sn")) << "the update names the device's current serial";
    EXPECT_NE(firstSerial, updated.ResultText("signSn"));
    // The fake's file now holds the renewed certificate, so equality shows that the device
    // replaced the old one.
    EXPECT_EQ(ReadFile(dir + "issued-sign.der"), DeviceSignCert());

    // A reason that tries to slip in a second serial stays one string.
    const std::string reason = R"(key lost","sn":"0BAD)";
    // Once the JSON is parsed, this reason equals the text above, quotes included. Pasted into the
    // service body without escaping, it would end the string early and add an sn of 0BAD; both
    // checks below would then see other values.
    std::string params = R"({"sn":"0BAD","revokeReason":"key lost\",\"sn\":\"0BAD"})";
    SCertPairAnswer revoked = CertPairCall(CertPairRequest(3, url, params).c_str());
    ASSERT_EQ(0, revoked.rc) << revoked.text;
    EXPECT_EQ(updated.ResultText("signSn"), LastBodyMember("sn"));
    EXPECT_EQ(reason, LastBodyMember("revokeReason"));
    EXPECT_EQ("", revoked.ResultText("signSn"));
    EXPECT_EQ(3, revoked.Number("reqCmd"));

    // The revoked certificate's serial is sent a second time and the service refuses it. The
    // message is the table text, a comma and a space, the service's own words and the closing
    // space.
    SCertPairAnswer again = CertPairCall(CertPairRequest(3, url, R"({"revokeReason":"again"})").c_str());
    EXPECT_EQ(-1050, again.rc);
    EXPECT_EQ("返回结果错误, unknown or revoked serial ", again.Text("message"));

    // Every header went to the trace, but no secret, token or signature did.
    EXPECT_TRUE(log.Contains("http request field Signature"));
    for (const std::string& secret : {std::string("secret-1"), std::string("Bearer t"),
                                      m_server.Requests().back().Header("Signature")}) {
        EXPECT_FALSE(log.Contains(secret)) << secret;
    }
}

// Runs an issue against one fault or canned reply after another. The number in the connection
// messages is curl's result, not an HTTP status: 28 is a time-out, 23 a write refused by the
// receiving callback, 52 an empty reply.
TEST_F(CCertPairTest, MisbehavingServiceEndsInItsCodeWithinTheBound)
{
    const std::string url = m_server.Url();
    struct SCase {
        const char* name;
        std::string faults;
        int code;
        // A third form, "*", stands for an over-long message whose exact cut is checked by its
        // properties instead of by comparison.
        std::string message;  // empty: the table text
        // The request's limit: long enough for a flood to reach the body
        // cap on a loaded machine; short only where the limit itself ends it.
        long totalSeconds = 30;
    } cases[] = {
        {"stall", R"("faults":{"certIssue":{"mode":"stall","seconds":30}})", -1072, "连接证书服务器失败, HTTP错误码:28",
         3},
        {"flood", R"("faults":{"certIssue":{"mode":"huge","chunks":1024}})", -1072,
         "连接证书服务器失败, HTTP错误码:23"},
        {"refused", R"("faults":{"certIssue":{"mode":"refuse"}})", -1072, "连接证书服务器失败, HTTP错误码:52"},
        {"status 500", R"("faults":{"certIssue":{"mode":"status","status":500,"body":"<html>down</html>"}})", -1074,
         "服务器返回错误, <html>down</html>"},
        {"HTML with 200", R"("faults":{"certIssue":{"mode":"html"}})", -1030, ""},
        {"code as a string", R"("replies":{"certIssue":{"code":"0","result":{}}})", -1030, ""},
        {"refusal without message", R"("replies":{"certIssue":{"code":7}})", -1050, ""},
        {"refusal with message", R"("replies":{"certIssue":{"code":7,"message":"quota"}})", -1050,
         "返回结果错误, quota"},
        {"no result", R"("replies":{"certIssue":{"code":0}})", -1031, ""},
        {"result without envelopedKey",
         R"("replies":{"certIssue":{"code":0,"result":{"encCert":"AA==","encSn":"1","signCert":"AA==","signSn":"2"}}})",
         -1031, ""},
        {"items not Base64",
         R"("replies":{"certIssue":{"code":0,"result":{"encCert":"!!","envelopedKey":"!!","encSn":"1",)"
         R"("signCert":"!!","signSn":"2"}}})",
         -1082, ""},
        {"over-long message", R"("replies":{"certIssue":{"code":9,"message":")" + std::string(3000, 'x') + R"(\"}"}})",
         -1050, "*"},
        // Three-byte characters after two or three ASCII bytes: the limit
        // falls two bytes, then one byte, into a character.
        {"over-long message of wide characters, cut two bytes in",
         R"("replies":{"certIssue":{"code":9,"message":"xx)" + Repeated("错", 1000) + R"("}})", -1050, "*"},
        {"over-long message of wide characters, cut one byte in",
         R"("replies":{"certIssue":{"code":9,"message":"xxx)" + Repeated("错", 1000) + R"("}})", -1050, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string scenario = std::string(kCertSvcConf);
        // Puts the case's member before the last brace: {"certsvc":{...}} becomes
        // {"certsvc":{...},"faults":{...}}.
        scenario.insert(scenario.size() - 1, "," + c.faults);
        m_server.SetScenario(scenario);
        CurlLimits().totalSeconds = c.totalSeconds;
        auto start = std::chrono::steady_clock::now();
        SCertPairAnswer a = CertPairCall(CertPairRequest(1, url, kIssueParams).c_str());
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        // For the stall case the bound is 2 * 3 + 10 = 16 seconds, well under the 30 seconds the
        // service stalls, so passing means the limit ended the call and not the service.
        EXPECT_LE(seconds.count(), 2 * CurlLimits().totalSeconds + 10) << "the request did not end in time";
        EXPECT_EQ(c.code, a.rc) << a.text.substr(0, 300);
        ASSERT_TRUE(a.json) << "the answer is whole JSON: " << a.text.substr(0, 300);
        std::string want = c.message.empty() ? OnlineCertProvider::Instance()->GetErrorInfo(c.code) : c.message;
        if (c.message == "*") {
            // Cut to its limit on a character's start: whole characters, no
            // more than one short of the limit.
            const std::string message = a.Text("message");
            EXPECT_EQ(0u, message.find("返回结果错误, x"));
            EXPECT_TRUE(IsWholeUtf8(message)) << message.substr(message.size() - 8);
            EXPECT_LE(message.size(), kMessageLimit + 1);
            // The prefix takes 20 bytes. After "xx", 878 bytes remain, which is 292 characters and
            // two bytes over, so 898 are kept; after "xxx" 899 are kept. With the closing space
            // the allowed sizes are 899 to 901.
            EXPECT_GT(message.size() + 3, kMessageLimit + 1);
            // The limit on the message also keeps the whole answer, with its other members, within
            // 1023 bytes.
            EXPECT_LE(a.text.size(), 1023u);
        } else {
            EXPECT_EQ(want + " ", a.Text("message"));
        }
    }
}

// With the shipped limits (no test's own): a service that takes the
// connection and never answers the TLS handshake ends the call by the
// connect limit, in the connection code with curl's time-out.
TEST_F(CCertPairTest, ShippedConnectLimitEndsASilentService)
{
    CurlLimits() = SCurlLimits();
    // Read from a fresh record, so the test follows the shipped value when that changes.
    const long limit = SCurlLimits().connectSeconds;
    qg_testing::CLoopbackListener silent;
    ASSERT_NE(0, silent.Port());
    auto start = std::chrono::steady_clock::now();
    SCertPairAnswer a = CertPairCall(CertPairRequest(1, "https://" + silent.Address(), kIssueParams).c_str());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // The allowance on top of the limit covers start-up and scheduling and is scaled for slow
    // machines.
    EXPECT_LE(seconds.count(), limit + qg_testing::Scaled(5)) << "past the shipped connect limit of " << limit << " s";
    EXPECT_EQ(-1072, a.rc) << a.text;
    EXPECT_EQ("连接证书服务器失败, HTTP错误码:28 ", a.Text("message")) << a.text;
}

// A service whose certificate the library must not accept: no request
// reaches it, and the call ends in the connection code with curl's reason.
TEST_F(CCertPairTest, UntrustedOrMisnamedServiceGetsNoRequest)
{
    // Covers the two ways a server certificate can fail, its issuer and its host name. Curl
    // reports both as 60, a failed peer verification.
    for (const char* identity : {"other-ca", "wrong-name"}) {
        SCOPED_TRACE(identity);
        m_server.Stop();
        ASSERT_EQ(0, m_server.Start(kCertSvcConf, {"--scheme https", std::string("--tls-identity ") + identity}));
        // Rewritten after each restart, so the bundle matches the CA file of the server now
        // running. The URL is likewise asked for anew in each call.
        std::ofstream(m_bundle, std::ios::trunc) << ReadFile(m_server.CaFile());
        for (int cmd : {1, 3}) {
            const std::string params = cmd == 1 ? kIssueParams : R"({"revokeReason":"lost"})";
            SCertPairAnswer a = CertPairCall(CertPairRequest(cmd, m_server.Url(), params).c_str());
            EXPECT_EQ(-1072, a.rc) << a.text;
            EXPECT_EQ("连接证书服务器失败, HTTP错误码:60 ", a.Text("message")) << a.text;
        }
        EXPECT_TRUE(m_server.Requests().empty());
    }
    // The same run against a service the bundle trusts goes through.
    m_server.Stop();
    // A control run: the same steps with the default identity succeed, so the refusals above come
    // from the certificate and not from the restart or the rewritten bundle.
    ASSERT_EQ(0, m_server.Start(kCertSvcConf, {"--scheme https"}));
    std::ofstream(m_bundle, std::ios::trunc) << ReadFile(m_server.CaFile());
    SCertPairAnswer a = CertPairCall(CertPairRequest(1, m_server.Url(), kIssueParams).c_str());
    EXPECT_EQ(0, a.rc) << a.text;
}

// The device failing at each step of an issue, an update or a revocation:
// the step's own code and text, and nothing sent to the service.
TEST_F(CCertPairTest, DeviceFailuresEndInTheirCodes)
{
    const std::string url = m_server.Url();
    // The device's signing certificate with a month 13 in its first time:
    // it parses and exports, but its dates cannot be read.
    std::string badDate = DeviceSignCert();
    // In DER, 0x17 is the tag of a UTCTime and 0x0d its length of 13, for YYMMDDHHMMSSZ. The year
    // is at offsets 2 and 3 and the month at 4 and 5, so the two writes below turn a month of 01
    // into 13.
    const size_t time = badDate.find(std::string("\x17\x0d", 2));
    ASSERT_NE(std::string::npos, time);
    badDate[time + 4] = '1';
    badDate[time + 5] = '3';
    const struct {
        const char* name;
        int cmd;
        const char* params;
        const char* failingEntry;  // null: the signing certificate replaced by badDate
        int failures;
        int code;
    } cases[] = {
        {"key pair refused", 1, kIssueParams, "SKF_GenECCKeyPair", 1, -1080},
        {"request not signed", 1, kIssueParams, "SKF_ECCSignData", 2, -1081},
        {"certificate not exported for an update", 2, R"({"notBefore":"2026-12-01","notAfter":"2028-01-01"})",
         "SKF_ExportCertificate", 1, -1083},
        {"certificate not exported for a revocation", 3, R"({"revokeReason":"lost"})", "SKF_ExportCertificate", 1,
         -1083},
        {"certificate unreadable", 2, R"({"notBefore":"2026-12-01","notAfter":"2028-01-01"})", nullptr, 0, -1084},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failingEntry != nullptr) {
            s_dev->InjectError(c.failingEntry, SAR_FAIL, c.failures);
        } else {
            // The unreadable certificate stays in the device, so this case must come last. Export
            // still works here, which is why -1084 is expected and not -1083.
            ASSERT_EQ(0, s_dev->SetCertificate("KEY-1", "APP", "CONT", 1,
                                               reinterpret_cast<const BYTE*>(badDate.data()),
                                               static_cast<ULONG>(badDate.size())));
        }
        m_server.ClearRequests();
        SCertPairAnswer a = CertPairCall(CertPairRequest(c.cmd, url, c.params).c_str());
        // A count of zero clears what is left of the injected failures, so they can't reach the
        // next case. When nothing was injected, the entry named here only fills the argument.
        s_dev->InjectError(c.failingEntry != nullptr ? c.failingEntry : "SKF_ExportCertificate", SAR_FAIL, 0);
        EXPECT_EQ(c.code, a.rc) << a.text;
        ASSERT_TRUE(a.json) << a.text;
        EXPECT_EQ(OnlineCertProvider::Instance()->GetErrorInfo(c.code) + " ", a.Text("message"));
        EXPECT_TRUE(m_server.Requests().empty());
    }
}

// A 128-byte field keeps at most 126 bytes of text. 42 three-byte characters fill that exactly;
// after a leading "a" only 41 fit, 1 + 41 * 3 = 124, since one more would end at 127.
TEST(CertPairUnitTest, SubjectFieldsAreCutAtCharacterBoundaries)
{
    const std::string han = "\xe4\xb8\xad";  // one three-byte character
    std::string hans;
    for (int i = 0; i < 70; ++i) hans += han;
    struct SCase {
        const char* name;
        std::string text;
        size_t kept;
    } cases[] = {
        {"short", "Beijing", 7},
        {"ASCII over the room", std::string(200, 'a'), 126},
        {"characters ending on the bound", hans, 126},
        {"a character across the bound", "a" + hans, 124},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char field[128];
        // Filled with a non-zero byte so that a missing terminator shows up as extra z characters
        // in the comparison.
        memset(field, 'z', sizeof(field));
        HttpReqDoubleCertUpdate::CopySubjectField(field, sizeof(field), c.text);
        EXPECT_EQ(c.text.substr(0, c.kept), std::string(field));
    }
}

TEST(CertPairUnitTest, ItemsDecodeWhateverTheirSize)
{
    // The sizes cover each Base64 ending: 1 and 4000 leave one byte over and end in ==, 1100
    // leaves two and ends in =, and 1023 divides by three and has no padding.
    for (size_t size : {1u, 1023u, 1100u, 4000u}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // A step of 7 runs through all 256 byte values before it repeats, so the larger items hold
        // zero bytes and bytes above 0x7F, which text handling would damage.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
        std::string text = Base64Text(bytes.data(), static_cast<int>(bytes.size()));
        std::vector<char> out;
        ASSERT_TRUE(HttpReqDoubleCertUpdate::DecodeItem(text, out));
        EXPECT_EQ(bytes, std::string(out.begin(), out.end()));
    }
    std::vector<char> out;
    // An empty text is a failure and not an empty item.
    EXPECT_FALSE(HttpReqDoubleCertUpdate::DecodeItem("", out));
}

TEST(CertPairUnitTest, RequestIdsDifferWithinOneSecond)
{
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        std::string id = OnlineCertProvider::Instance()->MakeRequestId();
        // The prefix is 12 characters long, which leaves 18 of the 30 for the part that varies.
        // The set drops duplicates, so its final size of 200 proves that no two identifiers are
        // equal.
        ASSERT_TRUE(idtest::MatchesShape(id.substr(0, 12), "CertManager-")) << id;
        ASSERT_EQ(30u, id.size()) << id;
        ids.insert(id);
    }
    EXPECT_EQ(200u, ids.size());
}

// The PEM armour and line breaks, LF or CRLF, are removed. Without a footer the result is empty
// instead of the part read so far, so a cut-off request can't pass as a whole one.
TEST(CertPairUnitTest, PemRequestBecomesOneLineOfBase64)
{
    const std::string body64 = std::string(64, 'A') + "\n" + std::string(64, 'B') + "\n" + "CC==";
    const std::string joined = std::string(64, 'A') + std::string(64, 'B') + "CC==";
    struct SCase {
        const char* name;
        std::string pem;
        std::string want;
    } cases[] = {
        {"footer and line break", "-----BEGIN CERTIFICATE REQUEST-----\n" + body64 + "\n-----END CERTIFICATE REQUEST-----\n", joined},
        {"footer alone", "-----BEGIN CERTIFICATE REQUEST-----\r\n" + body64 + "\r\n-----END CERTIFICATE REQUEST-----", joined},
        {"no footer", "-----BEGIN CERTIFICATE REQUEST-----\n" + body64, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // P10ToString changes its argument in place and also returns the text, so it gets a copy
        // and both results are checked.
        std::string text = c.pem;
        EXPECT_EQ(c.want, OnlineCertProvider::Instance()->P10ToString(text));
        EXPECT_EQ(c.want, text);
    }
}

TEST(CertPairUnitTest, ErrorTableAndSignatureDigest)
{
    EXPECT_EQ("获取证书信息错误", OnlineCertProvider::Instance()->GetErrorInfo(-1084));
    // A number outside the table still gives a text, with the number in it, so callers need no
    // check for an empty message.
    EXPECT_EQ("未定义错误号：-5", OnlineCertProvider::Instance()->GetErrorInfo(-5));
    // The published SHA-256 test value for "abc", which also fixes the output as lower-case
    // hexadecimal.
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", HttpReqBase::SHA256("abc"));
    EXPECT_EQ(0, TvnCertManagerServiceSdkFree(nullptr));
}

}  // namespace
