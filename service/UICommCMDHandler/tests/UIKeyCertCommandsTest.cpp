// The key and certificate commands on the software device behind the SM2
// device engine: the digest, the device login, the key presence check, the
// certificate name and its days, the PIN change, and a request the test CA
// issues a pair for, imported and read back.
#include "AuthClientService.h"
#include "AuthTestKit.h"
#include "CertLoginFixture.h"
#include "CertManagerAuthServer.h"
#include "IdServer.h"
#include "HandlerRun.h"
#include "UIGetCertNameInfoCMDDeal.h"

#include <CJsonObject.hpp>
#include <openssl/evp.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Shell.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "BaseConfigStorage.h"
#include "qg_testing/TestPaths.h"

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

// The status that the tables below expect when the request data itself is refused: a missing body,
// an unknown algorithm, a negative length, a certificate that is not base64. Several expected
// reply bodies spell -104 out as text, so a change here has to be made in those strings too.
const int kKeyCertInnerDataError = -104;

// Builds the expected digest with OpenSSL directly, independent of the handler under test. SM3
// gives 32 bytes, and base64 turns each started group of three into four characters, so the result
// is 44 characters long with its padding and without a line break.
std::string KeyCertSm3Base64(const std::string& text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sm3(), nullptr);
    // EVP_EncodeBlock also writes a closing NUL. Even the largest digest OpenSSL allows, 64 bytes,
    // needs only 88 characters and that NUL, so 128 is enough.
    unsigned char b64[128] = {0};
    int len = EVP_EncodeBlock(b64, md, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(len));
}

class KeyCertCommandsTest : public certlogin::CertLoginTest {
protected:
    // The configuration is a process-wide singleton that outlives the fixture. Clearing the PIN
    // rule here, before the base class cleans up, keeps a test that turned it on, or that stopped
    // at an ASSERT, from changing the result of the next one.
    void TearDown() override
    {
        CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bCheckKeyPwd = false;
        certlogin::CertLoginTest::TearDown();
    }
    // A device holding an SM2 pair issued by a fresh CA; the signing
    // certificate valid from notBefore to notAfter seconds from now.
    void PutUser(long notBefore = -60, long notAfter = 86400)
    {
        // The CA is no more than a key and an X509 object with a subject name. It gets no validity
        // or signature of its own here; IssueBy takes both parts to issue the two certificates.
        EVP_PKEY* caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        X509* ca = X509_new();
        X509_NAME* n = qgtest::TestCertName(nullptr, "qg-test-ca");
        X509_set_subject_name(ca, n);
        // X509_set_subject_name stores a copy, so the local name is released at once.
        X509_NAME_free(n);
        EVP_PKEY* signKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        EVP_PKEY* encKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        X509* sign = IssueBy(signKey, ca, caKey, "qg-cert-user", "critical,digitalSignature", false);
        X509* enc = IssueBy(encKey, ca, caKey, "qg-cert-user-enc", "critical,keyEncipherment", false);
        // A fatal assertion only works in a function returning void, and it leaves PutUser alone:
        // the calling test carries on with its next statement.
        ASSERT_TRUE(sign && enc);
        // The name and the times are all the lookup reads.
        X509_gmtime_adj(X509_getm_notBefore(sign), notBefore);
        // X509_gmtime_adj sets the time to the current time plus an offset in seconds, so -86400
        // means yesterday. With the defaults the signing certificate became valid a minute ago and
        // has one day left. The encryption certificate keeps the times IssueBy gave it.
        X509_gmtime_adj(X509_getm_notAfter(sign), notAfter);
        PutContainer(signKey, sign, encKey, enc);
        // These drop the references made in this function. The device is used long after this
        // point, so PutContainer has to keep whatever it needs without relying on them.
        for (EVP_PKEY* k : {caKey, signKey, encKey}) EVP_PKEY_free(k);
        for (X509* x : {ca, sign, enc}) X509_free(x);
    }
    // Returns an empty string for text that does not parse and for a member that is absent, as
    // well as for one that is really empty. A test that must tell these apart has to look at the
    // body itself.
    static std::string Member(const std::string& json, const char* key)
    {
        neb::CJsonObject o;
        std::string v;
        if (o.Parse(json)) o.Get(key, v);
        return v;
    }
};

TEST_F(KeyCertCommandsTest, DigestIsSm3OfTheTextNeverPastIt)
{
    PutUser();
    ASSERT_EQ(0, devengine::LoadSm2());
    // Length limits how much of Input is digested. A length of 1 takes "a", 1000 is cut back to
    // the three characters present, an absent Length counts as 0 and gives the digest of the empty
    // text, and -1 is refused. The algorithm name is accepted in any of the three spellings of
    // SM3, while SM4 is refused as data.
    struct Case {
        const char* body;
        int status;
        std::string digestOf;  // the text digested on success
    } cases[] = {
        {R"({"Alg":"sm3","Input":"abc","Length":3})", 0, "abc"},
        {R"({"Alg":"SM3","Input":"abc","Length":1})", 0, "a"},
        {R"({"Alg":"Sm3","Input":"abc","Length":1000})", 0, "abc"},
        {R"({"Alg":"SM3","Input":"abc"})", 0, ""},
        {R"({"Alg":"SM3","Input":"abc","Length":-1})", kKeyCertInnerDataError, ""},
        {R"({"Alg":"SM4","Input":"abc","Length":3})", kKeyCertInnerDataError, ""},
        {nullptr, kKeyCertInnerDataError, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body ? c.body : "(none)");
        Answer a = Ask(99, "tac_ui_alg", c.body);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status);
        // The handler's return value has to agree with the status sent in the frame, on success
        // and on refusal alike.
        EXPECT_EQ(c.status, a.rc);
        if (c.status == 0) {
            // The raw string holds the JSON escapes for CR and LF, not the characters themselves.
            // The decoded Output is therefore 44 base64 characters plus 2, which is the Length of
            // 46.
            EXPECT_EQ(R"({"Action":"tac_ui_alg","Output":")" + KeyCertSm3Base64(c.digestOf) + R"(\r\n","Length":46})",
                      a.frame.body);
        } else {
            EXPECT_EQ(R"({"Action":"tac_ui_alg","errInfo":"请求数据无效!","errCode":-104})", a.frame.body);
        }
    }
}

TEST_F(KeyCertCommandsTest, CipherDeviceLogsInAndOutWithoutAGateway)
{
    PutUser();
    ASSERT_EQ(0, devengine::LoadSm2());
    qg_testing::CLogCapture log;
    // The rows run in order on one device and each depends on the state left before it. A
    // lower-case "login" is answered with 0 but logs nobody in, the wrong PIN is refused, the
    // right one logs in, and a second LOGOUT still answers 0 when there is no login left to end.
    struct Case {
        std::string body;
        int status;  // 1: the engine's refusal, some negative code
        bool loggedIn;
    } cases[] = {
        {R"({"command":"login","pin":")" + std::string(certlogin::kPin) + "\"}", 0, false},
        {R"({"command":"LOGIN","pin":"99887766"})", 1, false},
        {R"({"command":"LOGIN","pin":")" + std::string(certlogin::kPin) + "\"}", 0, true},
        {R"({"command":"LOGOUT"})", 0, false},
        {R"({"command":"LOGOUT"})", 0, false},
        {"", kKeyCertInnerDataError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Answer a = Ask(99, "TAC_CIPHERDEVICE", c.body.empty() ? nullptr : c.body.c_str());
        ASSERT_TRUE(a.replied);
        // Here 1 is a marker of the table and not a status the handler sends. The engine's exact
        // code is left open: it must be negative, and the body must carry the same number as the
        // frame.
        if (c.status == 1) {
            EXPECT_LT(a.frame.status, 0);
            EXPECT_NE(std::string::npos, a.frame.body.find("\"errCode\":" + std::to_string(a.frame.status)));
            EXPECT_FALSE(Member(a.frame.body, "errInfo").empty()) << a.frame.body;
        } else {
            EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        }
        if (c.status == 0) {
            EXPECT_EQ(R"({"Action":"TAC_CIPHERDEVICE","errCode":0})", a.frame.body);
        }
        if (c.status == kKeyCertInnerDataError) {
            EXPECT_EQ(R"({"Action":"TAC_CIPHERDEVICE","errInfo":"请求数据无效!","errCode":-104})", a.frame.body);
        }
        // Asks the engine directly, so a reply that claims success without a real login, or a
        // refusal that leaves one behind, is noticed.
        EXPECT_EQ(c.loggedIn, devengine::IsLoggedIn());
    }
    EXPECT_FALSE(log.Contains("99887766"));
}

// A refused device login answers the engine's own result and words (the
// tries left, say), not a text of its own.
TEST_F(KeyCertCommandsTest, CipherDeviceRefusalCarriesTheEnginesWords)
{
    PutUser();
    ASSERT_EQ(0, devengine::LoadSm2());
    Answer a = Ask(99, "TAC_CIPHERDEVICE", R"({"command":"LOGIN","pin":"99887766"})");
    ASSERT_TRUE(a.replied);
    char engineText[512] = {0};
    // The expected words are read from the engine singleton straight after the refusal, with no
    // other request in between that could replace the last error.
    CEngineTcUtility::Instance()->GetErrorDesp(engineText, sizeof(engineText));
    // Member gives an empty string for a missing errInfo. If the engine had no text either, the
    // comparison below would match two empty strings and prove nothing.
    ASSERT_NE('\0', engineText[0]);
    EXPECT_LT(a.frame.status, 0);
    EXPECT_EQ(engineText, Member(a.frame.body, "errInfo")) << a.frame.body;
    EXPECT_NE(std::string::npos, a.frame.body.find("\"errCode\":" + std::to_string(a.frame.status)));
    EXPECT_FALSE(devengine::IsLoggedIn());
}

// An absent key is not an error status for code 12: the frame says 0 both times and only the
// ErrorInfo text differs. The first request therefore has to come before PutUser fills the device.
TEST_F(KeyCertCommandsTest, KeyPresenceAnswersInItsErrorInfoText)
{
    ASSERT_EQ(0, devengine::LoadSm2());
    Answer none = Ask(12, "", nullptr);
    ASSERT_TRUE(none.replied);
    EXPECT_EQ(0, none.frame.status);
    EXPECT_NE(std::string::npos, none.frame.body.find("<ErrorInfo>请确认是否插入正确的KEY</ErrorInfo>")) << none.frame.body;
    PutUser();
    Answer present = Ask(12, "", nullptr);
    ASSERT_TRUE(present.replied);
    EXPECT_EQ(0, present.frame.status);
    EXPECT_EQ(std::string::npos, present.frame.body.find("KEY")) << present.frame.body;
    EXPECT_NE(std::string::npos, present.frame.body.find("AuthTerminalUI"));
    // Code 12 takes no body. Given one, the handler returns -1 and sends nothing, so the missing
    // reply is the expected outcome here.
    Answer withBody = Ask(12, "", "x", 200);
    EXPECT_FALSE(withBody.replied);
    EXPECT_EQ(-1, withBody.rc);
}

// Asks code 12 over a loopback connection made by a child of uid; the reply.
Answer AskKeyPresenceAs(uid_t uid)
{
    Answer a;
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(me);
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel picks a free one. getsockname then writes the chosen
    // port back into the same address, and the child, forked afterwards, finds there where to
    // connect.
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0 || listen(l, 4) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&me), &len) != 0) {
        ADD_FAILURE() << "no listener";
        if (l >= 0) close(l);
        return a;
    }
    // Carries the raw reply bytes from the child back to this process, which does the parsing and
    // the checks.
    int reply[2];
    EXPECT_EQ(0, pipe(reply));
    // The caller has to be a separate process: setuid changes the whole process and root cannot be
    // regained after it, while the test itself must go on as root for later rows.
    pid_t child = fork();
    if (child == 0) {
        close(reply[0]);
        // The user is changed before the socket is created, so the connection belongs to that uid
        // from the start. Exit codes 2, 3 and 4 name the step that failed, and _exit avoids
        // running the exit handlers the child inherited from the test program.
        if (uid != 0 && setuid(uid) != 0) _exit(2);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0) _exit(3);
        std::string wire = uicmdtest::Drain(fd, 30000);
        _exit(write(reply[1], wire.data(), wire.size()) == static_cast<ssize_t>(wire.size()) ? 0 : 4);
    }
    // The parent must give up its own copy of the write end. As long as it stayed open, the read
    // loop below would never see the end of the pipe.
    close(reply[1]);
    pollfd p{l, POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 30000)) << "no connection from the child (uid " << uid << ")";
    int conn = accept(l, nullptr, nullptr);
    EXPECT_GE(conn, 0);
    // The handler is made for the accepted connection directly instead of through Ask, so the peer
    // it sees is the child with its uid and not the test process. The handler runs here, in the
    // parent, which keeps its log lines within reach of the capture.
    std::unique_ptr<CUICommandBaseHandler> h(CUICMDHandlerFactory::Instance()->MakeCommandHandler(12, conn));
    a.rc = h->DealUIRequest(nullptr, 0);
    // Closing the server's end lets the child see the end of the connection. It comes before the
    // pipe is read, because the child writes to the pipe only after it has finished draining the
    // socket.
    close(conn);
    close(l);
    std::string wire;
    char buf[4096];
    // The loop ends when read returns 0, which happens once the child has exited and the last
    // write end of the pipe is gone.
    for (ssize_t n; (n = read(reply[0], buf, sizeof(buf))) > 0;) wire.append(buf, static_cast<size_t>(n));
    close(reply[0]);
    int status = -1;
    waitpid(child, &status, 0);
    // The whole wait status is compared, so a death by signal fails as well as a non-zero exit. A
    // child that could not connect leaves with 3, which shows up here as 768.
    EXPECT_EQ(0, status) << uid;
    a.replied = !wire.empty();
    if (a.replied) {
        EXPECT_TRUE(uicmdtest::Parse(wire, &a.frame));
    }
    return a;
}

// With no key, code 12 runs the key-removal actions only for root or the
// desktop user; anyone else gets the same answer and nothing happens.
TEST_F(KeyCertCommandsTest, KeyRemovalActionsOnlyForAPermittedCaller)
{
    ASSERT_EQ(0, devengine::LoadSm2());
    // The log line of the event update stands as the evidence that the removal actions ran, since
    // the reply is the same for both callers.
    const std::string acted = "UpdateAuthEvent : " + StrAuthEvent(AS_KEY_REMOVED);
    struct Case {
        const char* name;
        uid_t uid;
        bool acts;
    } cases[] = {
        {"root", 0, true},
        {"another local user", 65534, false},
    };
    for (const Case& c : cases) {
        // A new capture for each row: the line logged for root must not count for the user who
        // comes after.
        qg_testing::CLogCapture log;
        Answer a = AskKeyPresenceAs(c.uid);
        ASSERT_TRUE(a.replied) << c.name;
        EXPECT_EQ(0, a.rc) << c.name;
        EXPECT_NE(std::string::npos, a.frame.body.find("<ErrorInfo>请确认是否插入正确的KEY</ErrorInfo>")) << c.name;
        EXPECT_EQ(c.acts, log.Contains(acted)) << c.name;
    }
}

TEST(KeyCertValidDaysTest, WholeDaysLeftOrTheStateOfTheValidity)
{
    const time_t now = 1700000000;
    // The seconds left are divided by 86400 and cut down: 86400 gives 1, 86399 gives 0, ten days
    // and 5 seconds give 10. An end equal to now already counts as expired, -1. A start in the
    // future gives -2 and wins over an end in the past, as the last row shows.
    struct Case {
        time_t notBefore, notAfter;
        int days;
    } cases[] = {
        {now - 10, now + 86400, 1},
        {now - 10, now + 86400 - 1, 0},
        {now - 10, now + 23 * 3600, 0},
        {now - 10, now + 10 * 86400 + 5, 10},
        {now - 86400, now, -1},
        {now - 86400, now - 1, -1},
        {now + 86400, now + 2 * 86400, -2},
        {now + 1, now - 1, -2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.days, CUIGetCertNameInfoCMDDeal::ValidDays(now, c.notBefore, c.notAfter))
            << c.notBefore - now << " " << c.notAfter - now;
}

TEST_F(KeyCertCommandsTest, CertificateNameAndDaysInBothReplyForms)
{
    // No engine yet.
    Answer noEngine = Ask(25, "", nullptr);
    ASSERT_TRUE(noEngine.replied);
    EXPECT_EQ(-112, noEngine.frame.status);
    EXPECT_NE(std::string::npos, noEngine.frame.body.find("<ErrorInfo>"));
    Answer noEngineJson = Ask(99, "UIUserCertName", "{}");
    ASSERT_TRUE(noEngineJson.replied);
    // The two forms report the same failure in different places. Code 25 puts -112 in the frame
    // status, while the JSON action answers with status 0, an empty name and -112 as errCode in
    // the body.
    EXPECT_EQ(0, noEngineJson.frame.status);
    EXPECT_EQ("", Member(noEngineJson.frame.body, "DNInfoValue"));
    EXPECT_NE(std::string::npos, noEngineJson.frame.body.find("\"errCode\":-112"));
    ASSERT_EQ(0, devengine::LoadSm2());
    // No key, and no middleware search.
    Answer noKey = Ask(25, "", nullptr);
    EXPECT_EQ(-311, noKey.frame.status);
    // The offsets leave room for the time the test itself takes. Two days and an hour still count
    // as 2 after some seconds have passed, where exactly two days would drop to 1. The last two
    // rows are an expired certificate and one not yet valid, and both still answer with their
    // name.
    struct Case {
        long notBefore, notAfter;
        int days;
    } cases[] = {
        {-60, 2 * 86400 + 3600, 2},
        {-60, 3600, 0},
        {-2 * 86400, -86400, -1},
        {86400, 2 * 86400, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        // The engine is released before the device under it is emptied and refilled, then loaded
        // again, so that each row reads the certificate just put in and nothing held open from the
        // row before.
        devengine::Release();
        s_dev->Reset();
        PutUser(c.notBefore, c.notAfter);
        ASSERT_EQ(0, devengine::LoadSm2());
        Answer xml = Ask(25, "", nullptr);
        ASSERT_TRUE(xml.replied);
        EXPECT_EQ(0, xml.frame.status);
        EXPECT_NE(std::string::npos, xml.frame.body.find("<DNInfoValue>qg-cert-user</DNInfoValue>")) << xml.frame.body;
        EXPECT_NE(std::string::npos,
                  xml.frame.body.find("<CertValidDays>" + std::to_string(c.days) + "</CertValidDays>"));
        Answer json = Ask(99, "UIUserCertName", "{}");
        ASSERT_TRUE(json.replied);
        EXPECT_EQ(0, json.frame.status);
        // The whole body is compared, so the order of the members and the lower-case "action"
        // belong to the expected form. The days stand as a number here, not as a string.
        EXPECT_EQ(R"({"action":"UIUserCertName","errCode":0,"DNInfoValue":"qg-cert-user","CertValidDays":)" +
                      std::to_string(c.days) + "}",
                  json.frame.body);
    }
}

// With no key, the desktop program is told to check the key's driver only
// when the engine could not load the key's middleware.
TEST_F(KeyCertCommandsTest, NoKeyNoticeOnlyWhenTheMiddlewareDidNotLoad)
{
    const std::string notice = "算法引擎加载密码中间件失败！请确认系统已正确安装USBKEY驱动!";
    // The receiver exists before the first request, so no push can be sent while nobody listens.
    authtest::PushReceiver pushes;
    struct Case {
        const char* library;
        bool noticed;
    } cases[] = {
        {"libmissing.so", true},
        {"libsoftskf.so", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        devengine::Release();
        skftest::SetSkfSettings(c.library);
        // Loading the engine succeeds in both rows, even when the named library does not exist.
        // The failure to load the middleware shows only in the notice that follows the request.
        ASSERT_EQ(0, devengine::LoadSm2());
        Answer a = Ask(25, "", nullptr);
        ASSERT_TRUE(a.replied);
        // Both rows give the same status, so the reply alone cannot tell a missing key from a
        // missing driver.
        EXPECT_EQ(V4_E_KEY_NOT_EXIST, a.frame.status);
        // The second row expects no notice at all, which relies on the first row's drain having
        // taken its pushes out of the receiver.
        bool seen = false;
        for (const std::string& text : pushes.Drain(TAC_SERV_NOTIFY_MESSAGE))
            seen |= text.find(notice) != std::string::npos;
        EXPECT_EQ(c.noticed, seen);
    }
}

TEST_F(KeyCertCommandsTest, PinChangeFollowsTheRuleAndTheKey)
{
    PutUser();
    ASSERT_EQ(0, devengine::LoadSm2());
    authtest::PushReceiver pushes;
    qg_testing::CLogCapture log;
    const std::string newPin = "Abcdef123456";
    // The rows share one key, so the one that really changes the PIN comes last. "short1A" has 7
    // characters and falls under the rule's minimum of 10, while "Abcdef123456" has 12 with digits
    // and both cases. The middle row turns the rule off and is refused for its wrong old PIN
    // instead, with a different status.
    struct Case {
        bool rule;
        std::string oldPin, newPin;
        int status;
        const char* notice;
        std::string pinAfter;  // the PIN the key takes afterwards
    } cases[] = {
        // The rule refuses before the key is touched.
        {true, certlogin::kPin, "short1A", -306, "修改PIN码失败,请输入长度10-16位，且包含数字及大、小写字母的组合",
         certlogin::kPin},
        {false, "wrong-old-pin", newPin, -312, nullptr, certlogin::kPin},
        {true, certlogin::kPin, newPin, 0, "修改PIN码成功!", newPin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oldPin + " -> " + c.newPin);
        CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bCheckKeyPwd = c.rule;
        std::string body = R"({"LoginType":1,"OldPassword":")" + c.oldPin + R"(","NewPassword":")" + c.newPin + "\"}";
        Answer a = Ask(99, "UIChangePwd", body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        EXPECT_NE(std::string::npos, a.frame.body.find("\"errCode\":" + std::to_string(c.status)));
        if (c.status != 0) {
            EXPECT_FALSE(Member(a.frame.body, "errInfo").empty());
        }
        // A null notice means that pushes are not looked at for this row, not that none may
        // arrive.
        if (c.notice != nullptr) {
            EXPECT_TRUE(pushes.WaitFor(53, c.notice));
        }
        // A login left over from the PIN change could hide a wrong PIN. Logging out first makes
        // the next login depend on the PIN the key now holds, and the logout after it gives the
        // next row a clean start.
        devengine::Logout();
        EXPECT_EQ(0, devengine::LoginNoCheck(c.pinAfter));
        devengine::Logout();
    }
    EXPECT_FALSE(log.Contains(newPin));
    EXPECT_FALSE(log.Contains("wrong-old-pin"));
}

TEST_F(KeyCertCommandsTest, RequestIssuedByTheTestCaImportsAndReadsBack)
{
    PutUser();
    ASSERT_EQ(0, devengine::LoadSm2());
    // No PIN: the login fails and nothing is made.
    Answer noPin = Ask(99, "UIMakeP10", R"({"params":{"subj":{"Common":"carol"},"pinCode":""}})");
    ASSERT_TRUE(noPin.replied);
    EXPECT_NE(0, noPin.frame.status);
    // A refused request must not hand out any part of a certificate request.
    EXPECT_EQ(std::string::npos, noPin.frame.body.find("p10"));

    std::string body = R"({"params":{"subj":{"Country":"CN","Organize":"Test","Common":"carol"},"pinCode":")" +
                       std::string(certlogin::kPin) + "\"}}";
    Answer made = Ask(99, "UIMakeP10", body.c_str());
    ASSERT_TRUE(made.replied);
    ASSERT_EQ(0, made.frame.status) << made.frame.body;
    neb::CJsonObject reply;
    ASSERT_TRUE(reply.Parse(made.frame.body));
    neb::CJsonObject data;
    std::string p10;
    ASSERT_TRUE(reply.Get("data", data));
    ASSERT_TRUE(data.Get("p10", p10));
    // The test CA verifies the request with openssl and issues the pair,
    // the encryption key enveloped to the request's key.
    const std::string dir = "/tmp/qg-keycert-ca";
    // The fixed directory is removed and made again, so files from an earlier run cannot be taken
    // for this request or its CA.
    qg_testing::ShellOutput("rm -rf " + dir + " && mkdir -p " + dir);
    // openssl checks the request's own signature (SM2 with the standard
    // signer id) and reads the subject: the fields not given stay out.
    std::ofstream(dir + "/request.pem") << p10;
    EXPECT_EQ("Certificate request self-signature verify OK\nsubject=C = CN, O = Test, CN = carol\n",
              qg_testing::ShellOutput("openssl req -in " + dir +
                                      "/request.pem -noout -verify -subject -vfyopt distid:1234567812345678"));
    // The issuing helper is given the bare base64 on one line, so the PEM markers and line breaks
    // are taken out. If a marker is absent, find returns npos and erase throws, which fails the
    // test here instead of passing on a malformed request.
    std::string pem = p10;
    std::string b64;
    for (const std::string& marker : {std::string("-----BEGIN CERTIFICATE REQUEST-----"),
                                      std::string("-----END CERTIFICATE REQUEST-----")})
        pem.erase(pem.find(marker), marker.size());
    for (char ch : pem)
        if (ch != '\n' && ch != '\r') b64 += ch;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the Python process opens it.
    std::ofstream(dir + "/request.b64") << b64;
    // The Python program stands between single quotes for the shell, so its own strings may use
    // only double quotes. It prints the issued pair as one JSON object, which is all the output
    // may contain for the parse below.
    std::string issued = qg_testing::ShellOutput(
        "cd " + dir + " && PYTHONPATH=" + QG_IDSERVER_DIR +
        " python3 -c 'import json, qg_idserver; "
        "print(json.dumps(qg_idserver.IssuingCa(\".\").issue(open(\"request.b64\").read(), \"\", \"carol\")))'");
    neb::CJsonObject pair;
    ASSERT_TRUE(pair.Parse(issued)) << issued;
    std::string sign, enc, key;
    ASSERT_TRUE(pair.Get("signedCert", sign) && pair.Get("encryptedCert", enc) && pair.Get("encPrivateKey", key));

    // Valid base64 characters that are no certificate: 4000 of them decode to 3000 zero bytes.
    // This differs from the "!!!!" row, which is not base64 at all.
    const std::string big(4000, 'A');
    // The refused rows come first and the one import that succeeds comes last. The last two rows
    // differ only in pinCode, which is what turns -2 into 0.
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {R"({"sigCert":")" + big + R"(","encCert":")" + enc + R"(","encKey":")" + key + "\"}", kKeyCertInnerDataError},
        {R"({"sigCert":")" + sign + R"(","encCert":")" + enc + "\"}", kKeyCertInnerDataError},
        {R"({"sigCert":"!!!!","encCert":")" + enc + R"(","encKey":")" + key + "\"}", kKeyCertInnerDataError},
        // Not logged in and no PIN given: the import fails.
        {R"({"sigCert":")" + sign + R"(","encCert":")" + enc + R"(","encKey":")" + key + "\"}", -2},
        {R"({"sigCert":")" + sign + R"(","encCert":")" + enc + R"(","encKey":")" + key + R"(","pinCode":")" +
             certlogin::kPin + "\"}",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        // Each row starts without a login. A session left open would let the row without a PIN
        // import its pair and answer 0.
        devengine::Logout();
        Answer a = Ask(99, "UIImportCert", c.body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
    }
    // The imported signing certificate is the one the key now shows.
    devengine::Logout();
    // PutUser had put a certificate for "qg-cert-user" in the key, so finding "carol" shows that
    // the import replaced what the lookup reads.
    Answer name = Ask(99, "UIUserCertName", "{}");
    EXPECT_NE(std::string::npos, name.frame.body.find("\"DNInfoValue\":\"carol\"")) << name.frame.body;
}

}  // namespace

namespace {

TEST_F(KeyCertCommandsTest, PinChangeIsReportedToTheLoggedInGatewayThenEveryGatewayLogsOut)
{
    if (qg_testing::CGatewaySim::TlcpArgs().empty()) GTEST_SKIP() << "TLCP peer not built";
    m_transportCa = "sm2_ca";
    Start(R"({"1": {}, "38": [{"status": 0}]})", "tlcp");
    PutGatewaySm2User();
    TrustGatewayCaAsKeyRoot();
    ASSERT_EQ(0, devengine::LoadSm2());
    const std::string login =
        R"({"action":"TAC_UI_LOGIN","SvrId":"ssl1","AuthType":1,"PinCode":")" + std::string(certlogin::kPin) + "\"}";
    Answer in = Ask(99, "TAC_UI_LOGIN", login.c_str(), 30000);
    ASSERT_TRUE(in.replied);
    ASSERT_EQ(0, in.frame.status) << in.frame.body;
    IAuthServer* gw = CAuthClientService::Instance()->GetAuthServerByID("ssl1");
    ASSERT_TRUE(gw != nullptr && gw->IsAuthed());
    // Nothing for domain 38 may be recorded after the login alone. Only then does the record found
    // after the PIN change show that the change caused it.
    EXPECT_EQ(std::string::npos, Records().find("\"domain\": 38"));
    // The SvrId names the gateway that is to be told of the change. The PIN tests without a
    // gateway leave this member out.
    const std::string change = R"({"SvrId":"ssl1","LoginType":1,"OldPassword":")" + std::string(certlogin::kPin) +
                               R"(","NewPassword":"Abcdef123456"})";
    Answer a = Ask(99, "UIChangePwd", change.c_str(), 30000);
    ASSERT_TRUE(a.replied);
    EXPECT_EQ(0, a.frame.status) << a.frame.body;
    EXPECT_NE(std::string::npos, Records().find("\"domain\": 38"));
    // The pointer was fetched before the change and is used again here, so the logout has to clear
    // the login state while leaving the gateway object in place.
    EXPECT_FALSE(gw->IsAuthed());
    // The report's channel signed with the key: once the report is done it
    // holds nothing of the engine, so a key put in afterwards (twice: the
    // first reload can still run on what the old engine had open) is read
    // by the reloaded engine.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        devengine::Release();
        s_dev->Reset();
        PutUser();
        ASSERT_EQ(0, devengine::LoadSm2());
        Answer name = Ask(99, "UIUserCertName", "{}");
        ASSERT_TRUE(name.replied);
        // The gateway user's key is gone after the reset, so this name can only come from the
        // certificate PutUser has just stored.
        EXPECT_EQ("qg-cert-user", Member(name.frame.body, "DNInfoValue")) << name.frame.body;
    }
}

// The certificate-manager actions through the real certificate-pair library
// to the fake certificate service: the service checks the signed header set,
// so a wrong secret on the gateway is its refusal; the issued pair lands in
// the key, and the update and the revocation name the serial the key holds
// now, within the one device login.
TEST_F(KeyCertCommandsTest, CertificatePairActionsReachTheCertificateService)
{
    idtest::CIdServer server;
    ASSERT_EQ(0, server.Start(R"({"certsvc":{"appId":"app-1","userId":"user-1","secret":"secret-1"}})"));
    authtest::AddGateway("cm1", SVC_CERT_MANAGER, {"127.0.0.1:" + std::to_string(server.Port())});
    // SetSpecialConfInfo is called through the certificate manager's own type. The cast gives null
    // if the gateway is missing or of another kind, and the assertion stops the test before the
    // pointer is used.
    auto* cm = dynamic_cast<CertManagerAuthServer*>(CAuthClientService::Instance()->GetAuthServerByID("cm1"));
    ASSERT_NE(nullptr, cm);
    PutUser();
    ASSERT_EQ(0, devengine::LoadSm2());
    // None of the three request bodies below carries a PIN, so this one login has to last through
    // every request to the end of the test.
    ASSERT_EQ(0, devengine::Login(certlogin::kPin));
    const std::string issue =
        R"({"svrid":"cm1","params":{"notBefore":"2026-12-01","notAfter":"2027-12-31","token":"tk-secret",)"
        R"("p10":{"Country":"CN","Province":"BJ","City":"Beijing","Organize":"Org","Common":"dora",)"
        R"("Depart":"R&D","Email":"dora@example.test"}}})";
    const std::string update = R"({"svrid":"cm1","params":{"notBefore":"2026-12-01","notAfter":"2028-01-01"}})";
    const std::string revoke = R"({"svrid":"cm1","params":{"revokeReason":"key lost"}})";
    // Reads result.signSn from a reply and returns an empty string if any step fails, which is why
    // the first serial is checked for being non-empty before it is compared.
    auto serial = [](const Answer& a) {
        neb::CJsonObject reply, result;
        std::string sn;
        if (reply.Parse(a.frame.body) && reply.Get("result", result)) result.Get("signSn", sn);
        return sn;
    };
    qg_testing::CLogCapture log;

    // The fake service knows "secret-1", so a signature made with "wrong" does not match. The "bad
    // Signature" text in the reply shows that the request reached the service and was refused
    // there, not stopped on the way.
    ASSERT_EQ(0, cm->SetSpecialConfInfo(R"({"App-ID":"app-1","User-ID":"user-1","App-Secret":"wrong"})"));
    Answer refused = Ask(99, "CMS_REQUEST_CERT", issue.c_str(), 30000);
    ASSERT_TRUE(refused.replied);
    EXPECT_NE(0, refused.frame.status);
    EXPECT_NE(std::string::npos, refused.frame.body.find("bad Signature")) << refused.frame.body;

    ASSERT_EQ(0, cm->SetSpecialConfInfo(R"({"App-ID":"app-1","User-ID":"user-1","App-Secret":"secret-1"})"));
    // A service that answers an error page, a reply that is not its JSON,
    // hangs up, or falls silent and then hangs up: one error reply with a
    // text, and the key keeps the pair it held.
    for (const char* fault : {R"({"mode":"status","status":502})", R"({"mode":"html"})", R"({"mode":"json-array"})",
                              R"({"mode":"refuse"})", R"({"mode":"close-mid-body"})",
                              R"({"mode":"stall","seconds":2})"}) {
        SCOPED_TRACE(fault);
        // The scenario is handed over whole, with the valid credentials repeated, so the fault is
        // the only reason left for the request to fail.
        server.SetScenario(R"({"certsvc":{"appId":"app-1","userId":"user-1","secret":"secret-1"},)"
                           R"("faults":{"certIssue":)" + std::string(fault) + "}}");
        Answer failed = Ask(99, "CMS_REQUEST_CERT", issue.c_str(), 30000);
        ASSERT_TRUE(failed.replied);
        // With 0 as the first argument this demands a negative status: an HTTP status such as 502
        // must not come through as the reply's code.
        EXPECT_GT(0, failed.frame.status) << failed.frame.body;
        neb::CJsonObject reply;
        int errCode = 0;
        ASSERT_TRUE(reply.Parse(failed.frame.body) && reply.Get("errCode", errCode)) << failed.frame.body;
        EXPECT_EQ(failed.frame.status, errCode);
        EXPECT_FALSE(Member(failed.frame.body, "errInfo").empty()) << failed.frame.body;
        // Asked inside the loop, so that a fault which damaged the key is named by its own trace
        // and not discovered only after all of them.
        Answer kept = Ask(99, "UIUserCertName", "{}");
        EXPECT_NE(std::string::npos, kept.frame.body.find("\"DNInfoValue\":\"qg-cert-user\"")) << kept.frame.body;
    }
    // Puts back a scenario without faults; otherwise the last one, the stall, would also hit the
    // request that has to succeed.
    server.SetScenario(R"({"certsvc":{"appId":"app-1","userId":"user-1","secret":"secret-1"}})");
    Answer issued = Ask(99, "CMS_REQUEST_CERT", issue.c_str(), 30000);
    ASSERT_TRUE(issued.replied);
    ASSERT_EQ(0, issued.frame.status) << issued.frame.body;
    const std::string first = serial(issued);
    ASSERT_FALSE(first.empty()) << issued.frame.body;
    Answer name = Ask(99, "UIUserCertName", "{}");
    EXPECT_NE(std::string::npos, name.frame.body.find("\"DNInfoValue\":\"dora\"")) << name.frame.body;

    // The action is written in lower case here and in capitals further down, and both are
    // accepted. The body names no serial: it has to come from the certificate in the key.
    Answer updated = Ask(99, "cms_update_cert", update.c_str(), 30000);
    ASSERT_EQ(0, updated.frame.status) << updated.frame.body;
    EXPECT_NE(first, serial(updated));
    // The update has replaced the pair, so the serial revoked here is the new one and not the
    // first. The key still holds it afterwards, which is what makes the next update fail.
    Answer revoked = Ask(99, "CMS_REVOKE_CERT", revoke.c_str(), 30000);
    EXPECT_EQ(0, revoked.frame.status) << revoked.frame.body;
    // Once revoked, the serial cannot be updated again.
    Answer again = Ask(99, "CMS_UPDATE_CERT", update.c_str(), 30000);
    EXPECT_NE(0, again.frame.status) << again.frame.body;

    // The capture has been running since before the first request, so these checks cover the
    // refusals and faults as well as the successful calls.
    EXPECT_FALSE(log.Contains("secret-1"));
    EXPECT_FALSE(log.Contains("tk-secret"));
}

}  // namespace

namespace {

// The online certificate request through the real identity library to the
// fake identity server, after a password login on it: a wrong PIN stops at
// the key before any request is made, a CA that refuses the request is
// answered with the library's text, and an issued pair lands in the key.
TEST_F(KeyCertCommandsTest, OnlineCertificateRequestIssuesAPairIntoTheKey)
{
    // The outer object is deliberately left without its closing brace. Each use adds "}" at the
    // end, and a row can put further members before it, which is why such a member text begins
    // with a comma.
    const std::string scenario =
        R"({"session":{"salt1":"s1","salt2":"s2","sid":"sid-1","publicKey":"@server"},)"
        R"("users":{"alice":{"password":"Issue#pw-5120","userSalt":"us","salt1":"a1","salt2":"a2","sid":"login-sid"}},)"
        R"("token":{"sub":"uuid-alice","exp":"2027-01-01 08:00:00","encoding":"base64url","jwt":"Bearer jwt-1"},)"
        R"("profile":{"errCode":0,"resultMsg":"ok","name":"Alice","email":"a@example.cn",)"
        R"("orgList":[{"orgName":"研发中心"}]})";
    idtest::CIdServer server;
    ASSERT_EQ(0, server.Start(scenario + "}"));
    authtest::AddGateway("uas-issue", SVC_UAS, {"127.0.0.1:" + std::to_string(server.Port())});
    PutUser();
    ASSERT_EQ(0, devengine::LoadSm2());
    qg_testing::CLogCapture log;
    Answer in = Ask(99, "TAC_UI_LOGIN",
                    R"({"action":"TAC_UI_LOGIN","SvrId":"uas-issue","AuthType":2,"UserName":"alice",)"
                    R"("PassWord":"Issue#pw-5120"})",
                    30000);
    ASSERT_TRUE(in.replied);
    ASSERT_EQ(0, in.frame.status) << in.frame.body;
    const std::string token = Member(in.frame.body, "UasToken");
    // The token is searched for in the log at the end of the test, and a search for an empty text
    // would say nothing.
    ASSERT_FALSE(token.empty()) << in.frame.body;

    const std::string issuePath = "/webauth/applycert/newMakeCertByKoal";
    // All rows run on the one password login made above. The row that succeeds is last, since it
    // replaces the pair in the key. The two failures share the status -251, so only the text and
    // whether the issue path was asked show where each one stopped.
    struct Case {
        const char* what;
        const char* pin;
        const char* scenario;  // extra scenario members
        int status;
        const char* errInfo;   // of a failure
        bool issueAsked;
    } cases[] = {
        {"wrong PIN", "87654321", "", -251, "在线发证获取公钥失败", false},
        {"CA refuses", certlogin::kPin, R"(,"faults":{"newMakeCertByKoal":{"mode":"status","status":500}})", -251,
         "在线发证失败", true},
        {"issued", certlogin::kPin, "", 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetScenario(scenario + c.scenario + "}");
        // Earlier requests are forgotten, the login's included, so whatever is found below was
        // sent by this row.
        server.ClearRequests();
        const std::string body = R"({"SvrId":"uas-issue","PinCode":")" + std::string(c.pin) +
                                 R"(","AppId":"app-7","DeviceType":"pc"})";
        Answer a = Ask(99, "TAC_UAS_REQUEST_CERT", body.c_str(), 60000);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        // Stays empty when the issue path was never asked, and that is how the wrong PIN row shows
        // that it stopped at the key.
        std::string issueBody;
        for (const idtest::SRequest& r : server.Requests()) {
            if (r.path == issuePath) issueBody = r.body;
        }
        EXPECT_EQ(c.issueAsked, !issueBody.empty());
        if (c.issueAsked) {
            neb::CJsonObject issued;
            std::string appId;
            ASSERT_TRUE(issued.Parse(issueBody)) << issueBody;
            issued.Get("appId", appId);
            EXPECT_EQ("app-7", appId);
        }
        if (c.status != 0) {
            EXPECT_EQ(c.errInfo, Member(a.frame.body, "errInfo")) << a.frame.body;
            continue;
        }
        EXPECT_EQ("TAC_UAS_REQUEST_CERT", Member(a.frame.body, "Action"));
        // The expiry is the "exp" value of the scenario's token, passed on unchanged.
        EXPECT_EQ("2027-01-01 08:00:00", Member(a.frame.body, "idTokenExpireTime")) << a.frame.body;
        EXPECT_FALSE(Member(a.frame.body, "identifyToken").empty()) << a.frame.body;
        EXPECT_EQ("ce-1", Member(a.frame.body, "certEntityId"));
        EXPECT_EQ("org-7", Member(a.frame.body, "orgId"));
    }
    // The key now holds the signing certificate issued for the profile's name.
    Answer name = Ask(99, "UIUserCertName", "{}");
    // The login name is "alice", but the certificate carries "Alice" from the profile, so the
    // subject was taken from the profile and not from the login.
    EXPECT_NE(std::string::npos, name.frame.body.find("\"DNInfoValue\":\"Alice\"")) << name.frame.body;
    EXPECT_FALSE(log.Contains(certlogin::kPin));
    EXPECT_FALSE(log.Contains("Issue#pw-5120"));
    EXPECT_FALSE(log.Contains(token));
}

}  // namespace

namespace {

// With the PIN rule off the key alone decides: a PIN the rule would refuse
// is taken when the key takes it.
TEST_F(KeyCertCommandsTest, WithoutThePinRuleTheKeyDecides)
{
    PutUser();
    ASSERT_EQ(0, devengine::LoadSm2());
    // A reference, not a copy: writing to it changes the setting the handler reads.
    auto& rule = CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bCheckKeyPwd;
    const auto ruleBefore = rule;
    rule = false;
    const std::string shortPin = "short1A";
    // The second row starts from the PIN the first one set and puts the original back. "short1A"
    // is the same PIN that is refused with -306 when the rule is on.
    struct Case {
        std::string oldPin, newPin;
    } cases[] = {{certlogin::kPin, shortPin}, {shortPin, certlogin::kPin}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oldPin + " -> " + c.newPin);
        std::string body = R"({"LoginType":1,"OldPassword":")" + c.oldPin + R"(","NewPassword":")" + c.newPin + "\"}";
        Answer a = Ask(99, "UIChangePwd", body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(0, a.frame.status) << a.frame.body;
        // Logging out first makes the login that follows a real test of the new PIN, not of a
        // session still open.
        devengine::Logout();
        EXPECT_EQ(0, devengine::LoginNoCheck(c.newPin));
        devengine::Logout();
    }
    rule = ruleBefore;
}

}  // namespace
