// The operations on the device alone (open, PIN change, certificate query
// and fields) and the two QR-code scans, with the software key behind the
// SM2 engine; openssl checks what the device made.
#include <cJSON.h>

#include <ctime>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "HTTPProtocol.h"
#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"
#include "TvnCryptoUtility.h"

namespace idtest {
namespace {

// The PIN is pasted into the JSON unescaped, so it must not contain a quote or a backslash.
// OpenParam("bad") gives {"pin":"bad","serverType":1}, with the type as a number.
std::string OpenParam(const std::string& pin) { return R"({"pin":")" + pin + R"(","serverType":1})"; }

class DeviceOpsTest : public CIdDeviceTest {
protected:
    // Sends an operation with an empty server URL. OpenChangePinAndLock relies on this when it
    // checks at its end that the test server received no request.
    SAnswer Device(const std::string& authType, const std::string& param)
    {
        return Call(Request(authType, "", param));
    }
    // The device certificate of type (0 encryption, 1 signing) as DER.
    std::string DeviceCert(int type)
    {
        char text[10240];
        // GetCert takes the buffer's capacity in len and puts the length of the text there. The
        // string below is cut to that length and does not depend on a terminating zero.
        int len = sizeof(text);
        // A certificate that can't be read becomes an empty string, so the caller's comparison or
        // openssl command fails and reports it.
        if (CTvnCryptoUtility::Instance()->GetCert(type, text, &len) != 0) return "";
        // The device hands out Base64 text. TrimCrLf takes off line ends before decoding, so that
        // the result can be compared with DER files byte for byte.
        return Base64Decode(TrimCrLf(std::string(text, static_cast<size_t>(len))));
    }
    // A scanned code as the offline scan gets it: plain encrypted by openssl
    // to an encryption certificate (DER; the device's own when empty),
    // Base64, percent-encoded.
    std::string OfflineCode(const std::string& plain, const std::string& certDer = "")
    {
        std::string pub = TempPath("enc-pub.pem");
        std::string cipher;
        // pkeyutl is run with -pubin and so wants a bare public key, which this command first
        // takes out of the certificate. The checks here are EXPECT and not ASSERT because ASSERT
        // returns without a value, which a function returning a string can't do.
        EXPECT_EQ(0, RunCommand("openssl x509 -inform DER -in " +
                                WriteTemp("enc.der", certDer.empty() ? DeviceCert(0) : certDer) + " -pubkey -noout > " +
                                pub));
        // The -A option keeps the Base64 on one line, so no line break gets into the JSON string
        // that will carry the code.
        EXPECT_EQ(0, RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + pub + " -in " + WriteTemp("plain", plain) +
                                    " | openssl base64 -A",
                                &cipher));
        return HttpEncodeText(cipher);
    }
};

// Local date and time of an openssl date ("Dec 14 04:00:00 2026 GMT").
std::string LocalFromOpenSsl(const std::string& text)
{
    // strptime sets just the fields its format names, so the rest must start at zero.
    struct tm t = {};
    // A space in the format matches any run of blanks, so the padded day in "Dec  4" is read too.
    // On a mismatch the returned text can't equal a real time, and the failed comparison shows the
    // input.
    if (strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &t) == nullptr) return "<bad date " + text + ">";
    // timegm reads the fields as UTC, where mktime would take them as local time and shift the
    // result. In a zone eight hours ahead of UTC, "Dec 14 04:00:00 2026 GMT" comes out as
    // "2026-12-14 12:00:00".
    time_t when = timegm(&t);
    struct tm local = {};
    localtime_r(&when, &local);
    char out[32];
    strftime(out, sizeof(out), "%Y-%m-%d %H:%M:%S", &local);
    return out;
}

// The value after "name=" on its line of openssl's output.
std::string OpenSslField(const std::string& text, const std::string& name)
{
    // Takes the first "name=" found in the text, so "subject" on "subject=CN=x" gives "CN=x". A
    // missing name gives an empty string.
    size_t at = text.find(name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    // On a last line without a line break, find returns npos. The count is then larger than what
    // is left, and substr stops at the end of the text.
    return text.substr(at, text.find('\n', at) - at);
}

// The steps share one device and must stay in this order. A wrong PIN leaves 4 tries and a right
// one restores the count, so after the PIN change the old PIN again reports 4. Four wrong PINs
// then count down from 4 to 1, the fifth locks the device, and after that even the right PIN is
// refused.
TEST_F(DeviceOpsTest, OpenChangePinAndLock)
{
    // serverType is a string here and a number in OpenParam and in
    // PinChangeRefusalsInTheirOwnWords. Both forms have to be accepted.
    const std::string change = R"({"oldpassword":"12345678","newpassword":"87654321","serverType":"1"})";
    struct {
        const char* authType;
        std::string param;
        // The return value of the call itself. A refused PIN still gives 0 here and shows its
        // failure in errcode, while a bad parameter or a refused PIN change gives a negative
        // value.
        int rc;
        long long errcode;  // of an answer written from the result
        const char* errMsg;
    } steps[] = {
        // No login yet: the device refuses the change.
        {"changeKeyPassword", change, -2, 0, "打开设备失败，请确认是否插入安全设备！"},
        // A wrong PIN is the answer's verdict, not a failed call.
        {"openDevice", OpenParam("bad"), 0, -1, "登录pin码不正确，剩余尝试次数4次！"},
        {"openDevice", OpenParam("12345678"), 0, 0, "打开设备成功"},
        {"changeKeyPassword", change, 0, 0, "success"},
        {"openDevice", OpenParam("12345678"), 0, -1, "登录pin码不正确，剩余尝试次数4次！"},
        {"openDevice", OpenParam("87654321"), 0, 0, "打开设备成功"},
        {"openDevice", OpenParam("x"), 0, -1, "登录pin码不正确，剩余尝试次数4次！"},
        {"openDevice", OpenParam("x"), 0, -1, "登录pin码不正确，剩余尝试次数3次！"},
        {"openDevice", OpenParam("x"), 0, -1, "登录pin码不正确，剩余尝试次数2次！"},
        {"openDevice", OpenParam("x"), 0, -1, "登录pin码不正确，剩余尝试次数1次！"},
        {"openDevice", OpenParam("x"), 0, -1, "设备被锁定！"},
        {"openDevice", OpenParam("87654321"), 0, -1, "设备被锁定！"},
        {"openDevice", R"({"pin":"1"})", -1, 0, "参数错误：没有找到serverType"},
        {"openDevice", R"({"PIN":5,"serverType":1})", -1, 0, "参数错误：没有找到pin 码"},
        {"changeKeyPassword", R"({"newpassword":"a","serverType":1})", -1, 0, "参数错误：没有找到用户名oldpassword"},
        {"changeKeyPassword", R"({"oldpassword":"a","serverType":1})", -1, 0, "参数错误：没有找到用户名newpassword"},
        {"changeKeyPassword", R"({"oldpassword":"a","newpassword":"b"})", -1, 0, "参数错误：没有找到用户名 type "},
    };
    // The first step expects a PIN change without a login to fail, so a login that is still open
    // has to be ended first.
    CTvnCryptoUtility::Instance()->Logout();
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.authType) + " " + s.param);
        SAnswer a = Device(s.authType, s.param);
        EXPECT_EQ(s.rc, a.rc) << a.text;
        EXPECT_EQ(s.errMsg, a.Member("errMsg"));
        // The code is compared for completed calls alone. In the failing steps the errcode column
        // holds a 0 that is not checked.
        if (s.rc == 0) {
            EXPECT_EQ(s.errcode, a.Code());
        }
    }
    // None of them named a server.
    EXPECT_TRUE(m_server.Requests().empty());
}

// A PIN change the device refuses ends in the words of its reason.
TEST_F(DeviceOpsTest, PinChangeRefusalsInTheirOwnWords)
{
    // The first case gets its refusal from the device by sending a wrong old PIN. The other two
    // send the right PIN and inject the error into SKF_ChangePIN. All three must return -2 and
    // differ in their message.
    const struct {
        const char* name;
        const char* oldPin;
        ULONG injected;  // SAR_OK: none
        const char* errMsg;
    } cases[] = {
        {"wrong old PIN", "00000000", SAR_OK, "登录pin码不正确！"},
        {"change refused by the device", "12345678", SAR_FAIL, "修改PIN码出错！"},
        {"device locked", "12345678", SAR_PIN_LOCKED, "设备被锁定！"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTvnCryptoUtility::Instance()->Logout();
        // Each case starts from a fresh login with the original PIN. This also shows that the case
        // before it did not change the PIN, and it restores the count of tries after a wrong one.
        ASSERT_EQ(0, Device("openDevice", OpenParam("12345678")).Code());
        if (c.injected != SAR_OK) s_dev->InjectError("SKF_ChangePIN", c.injected, 1);
        SAnswer a = Device("changeKeyPassword", std::string(R"({"oldpassword":")") + c.oldPin +
                                                    R"(","newpassword":"87654321","serverType":1})");
        // Clears the fault before the checks, so that one the call did not use up can't reach the
        // next case or test.
        s_dev->InjectError("SKF_ChangePIN", SAR_OK, 0);
        EXPECT_EQ(-2, a.rc) << a.text;
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
    }
    // The PIN stayed as it was.
    CTvnCryptoUtility::Instance()->Logout();
    // Opening with the old value is the proof: had any refused change taken effect, the PIN would
    // now be 87654321.
    EXPECT_EQ(0, Device("openDevice", OpenParam("12345678")).Code());
}

// Whether the device holds a signing certificate: a device that yields
// none answers "false" and "failed", still as an answer (error code 0).
TEST_F(DeviceOpsTest, HaveCertificateAnswersBothWays)
{
    // The failing case comes first, so the second one also shows that a failed read does not make
    // later queries answer "false".
    const struct {
        const char* name;
        ULONG exportFault;  // SAR_OK: none
        const char* have;
        const char* errMsg;
    } cases[] = {
        {"certificate unreadable", SAR_FAIL, "false", "failed"},
        {"certificate present", SAR_OK, "true", "success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count is 100, not 1 as in the PIN test, so the fault still holds if one query reads
        // the certificate more than once.
        if (c.exportFault != SAR_OK) s_dev->InjectError("SKF_ExportCertificate", c.exportFault, 100);
        SAnswer a = Device("queryHaveCert", "");
        s_dev->InjectError("SKF_ExportCertificate", SAR_OK, 0);
        ASSERT_EQ(0, a.rc) << a.text;
        EXPECT_EQ(0, a.Code());
        EXPECT_EQ(c.have, a.Member("authResult.isHaveCert"));
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
    }
}

TEST_F(DeviceOpsTest, CertificateQueryAndFieldsAgreeWithOpenSsl)
{
    // Asked first on purpose: until queryHaveCert has run, there is no certificate for this query
    // to convert, and it fails with -1. The same query succeeds once queryHaveCert has answered
    // "true". The two calls can't be swapped.
    SAnswer a = Device("queryCertInfo", "");
    EXPECT_EQ(-1, a.rc) << a.text;
    EXPECT_EQ("证书转化X509格式失败.", a.Member("errMsg"));

    // The parameter has no meaning for this operation. It shows that unknown members do not
    // disturb the query, which elsewhere gets an empty parameter.
    a = Device("queryHaveCert", R"({"ignored":1})");
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("true", a.Member("authResult.isHaveCert"));
    EXPECT_EQ("success", a.Member("errMsg"));
    a = Device("queryCertInfo", "");
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("success", a.Member("errMsg"));

    // The answer to this login is not stored in a, which still has to hold the certificate fields
    // compared below.
    ASSERT_EQ(0, Device("openDevice", OpenParam("12345678")).Code());
    std::string text;
    // The fields are those of the signing certificate, type 1. The nameopt value makes openssl
    // print names as unescaped UTF-8 with a comma and a space between the parts, the form in which
    // the answer gives them.
    ASSERT_EQ(0, RunCommand("openssl x509 -inform DER -noout -subject -issuer -dates -nameopt utf8,sep_comma_plus_space -in " +
                                WriteTemp("sign.der", DeviceCert(1)),
                            &text));
    EXPECT_EQ(OpenSslField(text, "subject"), a.Member("authResult.userDNString")) << text;
    EXPECT_EQ(OpenSslField(text, "issuer"), a.Member("authResult.issuerDNString")) << text;
    // openssl prints GMT and the answer holds local time, so the expected value is converted and
    // not written out. The test then passes in any time zone.
    EXPECT_EQ(LocalFromOpenSsl(OpenSslField(text, "notBefore")), a.Member("authResult.userBegineTime"));
    EXPECT_EQ(LocalFromOpenSsl(OpenSslField(text, "notAfter")), a.Member("authResult.userEndTime"));
}

TEST_F(DeviceOpsTest, OfflineScanIsTheFirstSixDecryptedBytes)
{
    // The device must be open before the table is built, because OfflineCode reads the device's
    // encryption certificate while the rows are being initialised.
    ASSERT_EQ(0, Device("openDevice", OpenParam("12345678")).Code());
    // "123456789" is cut to its first six bytes, and "12" comes back whole. In the 8-byte text the
    // first six bytes are "ab", a zero byte and "cde", and the answer ends at the zero, leaving
    // "ab". The last two rows are not made by OfflineCode: one fails in decryption, the other is
    // refused for its length.
    struct {
        std::string code;  // "encData" as sent
        int rc;
        const char* randCode;  // of a success, or the failure's errMsg
    } cases[] = {
        {OfflineCode("123456789"), 0, "123456"},
        {OfflineCode(std::string("ab\0cdefg", 8)), 0, "ab"},
        {OfflineCode("12"), 0, "12"},
        {HttpEncodeText("bm90IGEgY2lwaGVy"), -1, "解密失败"},
        {std::string(300, 'A'), -1, "参数错误：加密数据过长"},
    };
    for (const auto& c : cases) {
        // The codes are long, so their first 40 characters are enough to tell the rows apart in a
        // failure report.
        SCOPED_TRACE(c.code.substr(0, 40));
        SAnswer a = Device("offlineScanCode", R"({"encData":")" + c.code + "\"}");
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(c.randCode, c.rc == 0 ? a.Member("authResult.randCode") : a.Member("errMsg"));
    }
    SAnswer a = Device("offlineScanCode", R"({"data":"x"})");
    EXPECT_EQ("参数错误：没有找到服务端随机数 encData ", a.Member("errMsg"));
}

TEST_F(DeviceOpsTest, OnlineScanSignsRandClientRandomAndSid)
{
    m_server.SetScenario(WithScenario(R"("qr":{"rand":"rA% x","sid":"qr-sid"})"));
    // The session's sid differs from the one in the scan parameter. The body checked below must
    // carry "qr-sid", so sending the session's value by mistake would show.
    IdentityAuthentFactory::Instance()->setSid("sid-1");
    const std::string url = m_server.Url() + "/qrscan";
    // Without a device login nothing is signed and nothing is sent.
    CTvnCryptoUtility::Instance()->Logout();
    // The random value arrives percent-encoded and is decoded before signing: "%41" becomes "A",
    // "%%" a single "%" and "+" a space, so "r%41%%+x" turns into "rA% x".
    const std::string scan = R"({"rand":"r%41%%+x","sid":"qr-sid","operation":"DoQrLogin"})";
    SAnswer a = Call(Request("onlineScanCode", url, scan));
    EXPECT_EQ(-1, a.rc);
    EXPECT_EQ("签名失败", a.Member("errMsg"));
    EXPECT_TRUE(m_server.Requests().empty());

    ASSERT_EQ(0, Device("openDevice", OpenParam("12345678")).Code());
    a = Call(Request("onlineScanCode", url, scan));
    ASSERT_EQ(0, a.rc) << a.text;
    // The server's 11 (scan taken) reads as success.
    EXPECT_EQ(0, a.Code());
    EXPECT_EQ("扫码登录成功", a.Member("errMsg"));
    auto reqs = m_server.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("POST", reqs[0].method);
    EXPECT_EQ("/qrscan", reqs[0].path);
    EXPECT_EQ("application/json", reqs[0].Header("Content-Type"));
    std::vector<std::string> v;
    // Each {enc} takes one encoded value in order of appearance, so v[0] is the certificate, v[1]
    // the client's random value and v[2] the signature. The sid is written out in the shape
    // because its hyphen must be sent as %2D.
    ASSERT_TRUE(MatchesShape(reqs[0].body,
                             R"({"clientCert":"{enc}","clientRnd":"{enc}","signData":"{enc}","sid":"qr%2Dsid",)"
                             R"("operation":"DoQrLogin"})",
                             &v))
        << reqs[0].body;
    // Percent-decoding is the only step undone here. The 24 characters go into the signed text as
    // they stand, without Base64 decoding.
    const std::string clientRnd = UrlDecode(v[1]);
    EXPECT_EQ(24u, clientRnd.size());
    const std::string cert = Base64Decode(UrlDecode(v[0]));
    EXPECT_EQ(DeviceCert(1), cert);
    const std::string sig = Base64Decode(UrlDecode(v[2]));
    // The signature covers the decoded server random, the client random and the plain sid, joined
    // without separators. Signing the encoded forms "r%41%%+x" or "qr%2Dsid" would not verify.
    EXPECT_TRUE(OpenSslVerifies(cert, sig, "rA% x" + clientRnd + "qr-sid"));

    // The login operation sends a certificate and a signature, while "cancel" and "o" send just
    // the sid and the operation. An outdated sid is still a completed call, with rc 0 and code
    // 1031. A reply without its code or msg gives -102, and an HTTP error status gives -12. The
    // rows with a null body are refused before anything is sent.
    struct {
        std::string param;
        const char* scenario;  // extra scenario members, or null
        int rc;
        long long errcode;     // of a successful answer
        const char* errMsg;
        const char* body;      // the whole body sent, or null when none is
    } cases[] = {
        {R"({"rand":"r","sid":"qr-sid","operation":"cancel"})", nullptr, 0, 0, "已扫码",
         R"({"sid":"qr%2Dsid","operation":"cancel"})"},
        {R"({"rand":"r","sid":"old","operation":"cancel"})", nullptr, 0, 1031, "二维码已失效",
         R"({"sid":"old","operation":"cancel"})"},
        {R"({"rand":"r","sid":"s","operation":"o"})", R"("replies":{"qrscan":{"code":12,"msg":""}})", 0, 0, "",
         R"({"sid":"s","operation":"o"})"},
        {R"({"rand":"r","sid":"s","operation":"o"})", R"("replies":{"qrscan":{"msg":"m"}})", -102, 0,
         "服务器错误：服务器没有返回errCode", R"({"sid":"s","operation":"o"})"},
        {R"({"rand":"r","sid":"s","operation":"o"})", R"("replies":{"qrscan":{"code":0}})", -102, 0,
         "服务器错误：服务器没有返回authMsg", R"({"sid":"s","operation":"o"})"},
        {R"({"rand":"r","sid":"s","operation":"o"})", R"("faults":{"qrscan":{"mode":"status","status":404}})", -12, 0,
         "服务器返回码错误 错误码404", R"({"sid":"s","operation":"o"})"},
        // Too long to sign whole: refused, never cut.
        {R"({"rand":"r","sid":")" + std::string(1000, 's') + R"(","operation":"doQrLogin"})", nullptr, -1, 0,
         "参数错误：签名数据过长", nullptr},
        {R"({"rand":")" + std::string(128, 'r') + R"(","sid":"s","operation":"doQrLogin"})", nullptr, -1, 0,
         "参数错误：服务端随机数过长", nullptr},
        {R"({"sid":"s","operation":"o"})", nullptr, -1, 0, "参数错误：没有找到服务端随机数 ServerRnd ", nullptr},
        {R"({"rand":"r","operation":"o"})", nullptr, -1, 0, "参数错误：没有找到服务端随机数 sid ", nullptr},
        {R"({"rand":"r","sid":"s"})", nullptr, -1, 0, "参数错误：没有找到服务端随机数 operation ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param.substr(0, 60));
        // The scenario is built anew for each row, so a reply or fault set for one row is not part
        // of the next. The row's members are appended after a comma.
        m_server.SetScenario(WithScenario(std::string(R"("qr":{"rand":"r","sid":"qr-sid"})") +
                                          (c.scenario ? std::string(",") + c.scenario : "")));
        // Dropping the earlier requests lets the check below expect exactly one request, or none,
        // for this row.
        m_server.ClearRequests();
        a = Call(Request("onlineScanCode", url, c.param));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
        if (c.rc == 0) {
            EXPECT_EQ(c.errcode, a.Code());
        }
        reqs = m_server.Requests();
        if (c.body == nullptr) {
            EXPECT_TRUE(reqs.empty());
        } else {
            // ASSERT ends the test here when the count is wrong, so reqs[0] is not read from an
            // empty list.
            ASSERT_EQ(1u, reqs.size());
            EXPECT_EQ(c.body, reqs[0].body);
        }
    }
}

// The appId holds escaped quotes. Its value is app "1", and the issue test checks that it reaches
// the server unchanged, which needs it to be escaped again in the request body.
const char* const kOnlineIssue = R"({"pin":"12345678","serverType":1,"appId":"app \"1\"","deviceType":"pc"})";
// Two organisations are listed so that the test can tell which one is used: the last becomes O in
// the certificate request, and the name becomes CN.
const char* const kIssueProfile = R"("profile":{"errCode":0,"resultMsg":"ok","name":"Alice","email":"a@example.cn",
    "orgList":[{"orgName":"总部"},{"orgName":"研发中心"}]})";

TEST_F(DeviceOpsTest, OnlineIssueImportsThePairTheCaSigned)
{
    m_server.SetScenario(WithScenario(kIssueProfile));
    // The login leaves the session, the tokens and the online-certificate URL.
    ASSERT_EQ(0, Call(Request("pwdauth", m_server.Url(), R"({"account":"alice","password":"Secret#1","userType":1})")).rc);
    // The login has sent requests of its own. Without this the count of three below would not
    // hold.
    m_server.ClearRequests();
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    SAnswer a = Call(Request("onlineUpdateCert", m_server.Url(), kOnlineIssue));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("success", a.Member("errMsg"));
    EXPECT_EQ(store->GetIdToken(), a.Member("authResult.identifyToken"));
    EXPECT_EQ("2027-01-01 08:00:00", a.Member("authResult.idTokenExpireTime"));
    EXPECT_EQ("ce-1", a.Member("authResult.certEntityId"));
    EXPECT_EQ("org-7", a.Member("authResult.orgId"));
    EXPECT_EQ(1, store->getCaType());

    auto reqs = m_server.Requests();
    // The order matters: the user's profile supplies the subject of the request, and the CA's name
    // decides which issue path is called, so both must be known before the third request.
    ASSERT_EQ(3u, reqs.size());
    // Only the start of the path is compared, because the session id follows it.
    EXPECT_EQ(0u, reqs[0].path.find("/portal/getUserInfo?sid="));
    EXPECT_EQ(store->getJwtToken(), reqs[0].Header("Authorization"));
    EXPECT_EQ("/webauth/applycert/getCaName", reqs[1].path);
    EXPECT_EQ("/webauth/applycert/newMakeCertByKoal", reqs[2].path);
    EXPECT_EQ(store->GetIdToken(), reqs[2].Header("idToken"));
    cJSON* body = cJSON_Parse(reqs[2].body.c_str());
    ASSERT_NE(nullptr, body) << reqs[2].body;
    EXPECT_STREQ("app \"1\"", cJSON_GetObjectItem(body, "appId")->valuestring);
    // This copies the text out of the parsed tree. The valuestring pointers are no longer valid
    // after the cJSON_Delete below.
    const std::string request = UrlDecode(cJSON_GetObjectItem(body, "pkcs10Key")->valuestring);
    cJSON_Delete(body);
    // The request the device made and signed, with the profile's subject.
    std::string text;
    // The value sent is bare Base64, and openssl req reads PEM by default, so the BEGIN and END
    // lines are added here.
    const std::string pem = WriteTemp("issue-req.pem", "-----BEGIN CERTIFICATE REQUEST-----\n" + request +
                                                           "\n-----END CERTIFICATE REQUEST-----\n");
    // An SM2 signature also covers the signer's id, so openssl has to be given the same id the
    // device used, or a good signature would fail to verify. Error output is merged in so that a
    // failure shows its reason.
    EXPECT_EQ(0, RunCommand("openssl req -in " + pem + " -verify -noout -vfyopt distid:1234567812345678 -subject "
                            "-nameopt utf8,sep_comma_plus_space 2>&1", &text)) << text;
    EXPECT_NE(std::string::npos, text.find("O=研发中心")) << text;
    EXPECT_NE(std::string::npos, text.find("CN=Alice")) << text;

    // The device holds the issued signing certificate, which the CA signed,
    // and decrypts with the issued encryption key.
    const std::string dir = m_server.IssuingCaFile().substr(0, m_server.IssuingCaFile().rfind('/') + 1);
    ASSERT_EQ(0, Device("openDevice", OpenParam("12345678")).Code());
    EXPECT_EQ(ReadFile(dir + "issued-sign.der"), DeviceCert(1));
    // The certificate is converted first because openssl verify is given a PEM file here, while
    // the device's copy is DER.
    EXPECT_EQ(0, RunCommand("openssl x509 -inform DER -in " + WriteTemp("issued.der", DeviceCert(1)) + " -out " +
                            TempPath("issued.pem") + " && openssl verify -CAfile " + m_server.IssuingCaFile() + " " +
                            TempPath("issued.pem") + " 2>&1", &text)) << text;
    // The code is encrypted to the certificate the CA issued, not to the one read from the device.
    // Decryption can then succeed only if the matching private key was imported. "secret-42" is
    // cut to its first six bytes, "secret".
    a = Device("offlineScanCode", R"({"encData":")" + OfflineCode("secret-42", ReadFile(dir + "issued-enc.der")) + "\"}");
    EXPECT_EQ("secret", a.Member("authResult.randCode")) << a.text;
}

TEST_F(DeviceOpsTest, OnlineIssueRows)
{
    const std::string login = R"({"account":"alice","password":"Secret#1","userType":1})";
    struct {
        std::string scenario;  // extra scenario members
        std::string param;
        int rc;
        // The message names the stage that failed: user information, CA type, public key, issue or
        // import. It is needed beside rc because stages share values; -100, for example, comes
        // from both the CA type and the issue stage.
        const char* errMsg;
        // A null path means the flow had to stop before asking for a certificate. The row with an
        // empty signedCert has a path although it fails, because the import comes after the CA's
        // reply.
        const char* issuePath;  // the issue request sent, or null
    } cases[] = {
        // A CA of this system's maker takes the public key; its pair comes with a work key.
        {R"("caName":"talvern-sm2")", kOnlineIssue, 0, "success", "/webauth/applycert/makeCertByTvn"},
        {R"("profile":{"errCode":0,"resultMsg":"ok","name":"A","orgList":[]})", kOnlineIssue, -1, "在线发证获取公钥失败",
         nullptr},
        {R"("profile":{"resultMsg":"ok","orgList":[{"orgName":"O"}]})", kOnlineIssue, -102, "在线发证获取用户信息失败",
         nullptr},
        {R"("profile":{"errCode":0,"orgList":[{"id":1}]})", kOnlineIssue, -31, "在线发证获取用户信息失败", nullptr},
        {R"("replies":{"getCaName":{"code":0,"msg":"ok"}})", kOnlineIssue, -100, "在线发证获取CA类型失败", nullptr},
        {R"("replies":{"getCaName":{"code":3,"msg":"no","data":"x"}})", kOnlineIssue, -100, "在线发证获取CA类型失败",
         nullptr},
        {R"("replies":{"newMakeCertByKoal":{"errorCode":5,"msg":"refused"}})", kOnlineIssue, -100, "在线发证失败",
         "/webauth/applycert/newMakeCertByKoal"},
        {R"("drop":{"newMakeCertByKoal":["orgId"]})", kOnlineIssue, -100, "在线发证失败",
         "/webauth/applycert/newMakeCertByKoal"},
        {R"("replies":{"newMakeCertByKoal":{"errorCode":0,"signedCert":"","encryptedCert":"e","encPrivateKey":"k",
            "certEntityId":"c","orgId":"o"}})", kOnlineIssue, -1, "在线发证导入证书失败", "/webauth/applycert/newMakeCertByKoal"},
        {R"("faults":{"newMakeCertByKoal":{"mode":"status","status":500}})", kOnlineIssue, -12, "在线发证失败",
         "/webauth/applycert/newMakeCertByKoal"},
        {R"("faults":{"getCaName":{"mode":"refuse"}})", kOnlineIssue, -10, "在线发证获取CA类型失败", nullptr},
        // The device refuses a wrong PIN before any key is made.
        {"", R"({"pin":"bad","serverType":1,"appId":"a","deviceType":"pc"})", -2, "在线发证获取公钥失败", nullptr},
        {"", R"({"serverType":1,"appId":"a","deviceType":"pc"})", -1, "参数错误：没有找到 pin 参数.", nullptr},
        {"", R"({"pin":"1","appId":"a","deviceType":"pc"})", -1, "参数错误：没有找到 serverType 参数.", nullptr},
        {"", R"({"pin":"1","serverType":1,"deviceType":"pc"})", -1, "参数错误：没有找到 appId 参数.", nullptr},
        {"", R"({"pin":"1","serverType":1,"appId":"a"})", -1, "参数错误：没有找到 deviceType 参数.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario + " " + c.param);
        // Rows with a profile of their own give that member twice, after the one in kIssueProfile.
        // Their expected failures depend on the later one taking effect, so the row's part must
        // stay last.
        m_server.SetScenario(WithScenario(std::string(kIssueProfile) + (c.scenario.empty() ? "" : "," + c.scenario)));
        // The store is a singleton. Resetting it and logging in again gives each row its own
        // session and tokens, so a row can't pass on what an earlier one left.
        IdentityAuthentFactory::Instance()->Reset();
        ASSERT_EQ(0, Call(Request("pwdauth", m_server.Url(), login)).rc);
        m_server.ClearRequests();
        SAnswer a = Call(Request("onlineUpdateCert", m_server.Url(), c.param));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
        std::vector<std::string> issues;
        for (const auto& r : m_server.Requests()) {
            // Both spellings are needed because find is case-sensitive: one issue path contains
            // "MakeCert", the other "makeCert". The profile and CA name requests match neither and
            // are skipped.
            if (r.path.find("MakeCert") != std::string::npos || r.path.find("makeCert") != std::string::npos) {
                issues.push_back(r.path);
                if (r.path == "/webauth/applycert/makeCertByTvn") {
                    // The device's 91-byte public key, percent-encoded Base64.
                    cJSON* body = cJSON_Parse(r.body.c_str());
                    cJSON* key = body ? cJSON_GetObjectItem(body, "publicKey") : nullptr;
                    // A body that can't be parsed or lacks the key ends the test with the body
                    // printed, before valuestring is used.
                    ASSERT_TRUE(key != nullptr && key->valuestring != nullptr) << r.body;
                    EXPECT_EQ(91u, Base64Decode(TrimCrLf(UrlDecode(key->valuestring))).size());
                    cJSON_Delete(body);
                }
            }
        }
        // Comparing whole lists checks the path and the count together: one issue request where a
        // path is given, none where it is null. A repeated request would fail too.
        EXPECT_EQ(c.issuePath ? std::vector<std::string>{c.issuePath} : std::vector<std::string>(), issues);
        if (c.rc == 0) {
            // The imported encryption key decrypts what was sent to the issued certificate.
            const std::string issued = m_server.IssuingCaFile().substr(0, m_server.IssuingCaFile().rfind('/') + 1) +
                                       "issued-enc.der";
            ASSERT_EQ(0, Device("openDevice", OpenParam("12345678")).Code());
            // Seven characters are encrypted and six come back, so "654321x" must give "654321".
            a = Device("offlineScanCode", R"({"encData":")" + OfflineCode("654321x", ReadFile(issued)) + "\"}");
            EXPECT_EQ("654321", a.Member("authResult.randCode")) << a.text;
        }
    }
}

}  // namespace
}  // namespace idtest
