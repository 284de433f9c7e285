// The configuration commands against the store in a private installation
// root: the document leaves the service without secrets, an update keeps the
// secrets it leaves out, answers after the apply with its result, and a
// change that needs a restart answers, tells the user and ends the service.
#include "AuthTestKit.h"
#include "ConfigFile.h"
#include "HandlerRun.h"
#include "UIConfigSecrets.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

// Runs configuration requests through the handlers and checks the reply frame, the return code,
// the file on disk and the loaded configuration. Each fixture test starts by writing the same
// stored document and loading it into the CConfigFile singleton, so changes made by one test do
// not reach the next. Most requests go through Ask in this process; those that end the service run
// in a forked child that answers over a socket pair. The last test calls the two secret-filtering
// functions directly on short texts.
const char kConfFile[] = "/opt/velmar/etc/qg_config.json";

const char kStored[] = R"({"tid":"t1","AutoRun":false,
 "userCredential":{"authType":2,"svrID":"g1","username":"alice","passwd":"pw-secret-1","pinCode":"pin-secret-2"},
 "localproxy":{"socksproxy":true,"socksproxy_port":1080,"proxyPassword":"proxy-secret-3"},
 "svrconf":{"defaultSelect":"g1","svrList":[
   {"svr_id":"g1","alias":"one","App-Secret":"app-secret-4","addrList":[{"ip":"127.0.0.1","port":4433}]},
   {"svr_id":"g2","alias":"two","App-Secret":"app-secret-5","addrList":[{"ip":"127.0.0.2","port":4433}]}]}})";

// Must list each secret planted in kStored; the values differ from one another so that a failure
// names the one that leaked.
const char* const kSecrets[] = {"pw-secret-1", "pin-secret-2", "proxy-secret-3", "app-secret-4", "app-secret-5"};

// A file that cannot be opened gives an empty string, not an error.
std::string FileText(const char* path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class ConfigCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come first, since everything after it writes below /opt.
        QG_REQUIRE_MOUNT_SANDBOX();
        mkdir("/opt/velmar/etc", 0755);
        mkdir("/opt/velmar/bin", 0755);
        // The temporary stream is flushed and closed at the end of this statement, so the load
        // below reads the complete document.
        std::ofstream(kConfFile, std::ios::trunc) << kStored;
        chmod(kConfFile, 0600);
        ASSERT_EQ(0, CConfigFile::Instance()->LoadJsonConfFile());
    }
    // Gateways live in shared state that outlasts the test, so they are cleared after each one.
    void TearDown() override { authtest::ResetGateways(); }
};

TEST_F(ConfigCommandsTest, DocumentIsAnsweredWithoutSecrets)
{
    // Both codes are answered with reply code 1 and the same checks hold for both.
    for (int code : {1, 100}) {
        Answer a = Ask(code, "", nullptr);
        ASSERT_TRUE(a.replied) << code;
        EXPECT_EQ(1, a.frame.code) << code;
        EXPECT_EQ(0, a.frame.status) << code;
        neb::CJsonObject doc;
        ASSERT_TRUE(doc.Parse(a.frame.body)) << a.frame.body;
        // These two show that the ordinary fields survive; an empty document would pass the search
        // for secrets as well.
        EXPECT_EQ("alice", doc["userCredential"]("username"));
        EXPECT_EQ("one", doc["svrconf"]["svrList"][0]("alias"));
        for (const char* s : kSecrets) EXPECT_EQ(std::string::npos, a.frame.body.find(s)) << code << " " << s;
    }
    // A request with a body is refused without a reply.
    Answer a = Ask(1, "", "x", 200);
    EXPECT_EQ(-1, a.rc);
    EXPECT_FALSE(a.replied);
}

TEST_F(ConfigCommandsTest, UpdateKeepsTheSecretsItLeavesOut)
{
    // The gateway list comes back as the desktop program read it (without
    // secrets), reordered and renamed; one entry brings a new secret.
    const char* update = R"({"svrconf":{"defaultSelect":"g2","svrList":[
       {"svr_id":"g2","alias":"two-b","addrList":[{"ip":"127.0.0.2","port":4433}]},
       {"svr_id":"g1","alias":"one-b","App-Secret":"app-secret-new","addrList":[{"ip":"127.0.0.1","port":4433}]}]},
       "userCredential":{"authType":2,"svrID":"g1","username":"alice"}})";
    // The update swaps the order: g2 comes first without a secret, g1 second with a new one, and
    // the credentials carry no password.
    Answer a = Ask(3, "", update);
    ASSERT_TRUE(a.replied);
    EXPECT_EQ(3, a.frame.code);
    EXPECT_EQ(0, a.frame.status);
    EXPECT_EQ(0, a.rc);

    neb::CJsonObject saved;
    ASSERT_TRUE(saved.Parse(FileText(kConfFile)));
    struct Row {
        int entry;
        const char* alias;
        const char* secret;
    } rows[] = {{0, "two-b", "app-secret-5"}, {1, "one-b", "app-secret-new"}};
    for (const Row& r : rows) {
        EXPECT_EQ(r.alias, saved["svrconf"]["svrList"][r.entry]("alias"));
        EXPECT_EQ(r.secret, saved["svrconf"]["svrList"][r.entry]("App-Secret")) << r.alias;
    }
    UserCredentialPTR cred = CConfigFile::Instance()->GetAutoLoginUserCred();
    // Read from the loaded configuration, whereas the rows above come from the file, so both sides
    // of the apply are covered.
    ASSERT_TRUE(cred != nullptr);
    EXPECT_STREQ("pw-secret-1", cred->szPassword);
}

TEST_F(ConfigCommandsTest, UpdateAnswersWithTheResultOfTheApply)
{
    // Code 102 is answered as 3, and a body that does not parse gets the same status as no body at
    // all.
    struct Case {
        int code;
        const char* body;
        int status;
    } cases[] = {
        {3, "{\"AutoRun\":true}", 0},
        {102, "{\"AutoRun\":true}", 0},
        {3, "not json {", V4_E_INNER_DATA_ERROR},
        {102, "[1,2", V4_E_INNER_DATA_ERROR},
        {3, nullptr, V4_E_INNER_DATA_ERROR},
    };
    for (const Case& c : cases) {
        // Taken anew for each case, because the accepted updates earlier in the table may have
        // changed the file.
        std::string before = FileText(kConfFile);
        Answer a = Ask(c.code, "", c.body);
        ASSERT_TRUE(a.replied) << c.code << " " << (c.body ? c.body : "(none)");
        EXPECT_EQ(3, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status) << (c.body ? c.body : "(none)");
        EXPECT_EQ(c.status, a.rc);
        if (c.status != 0) {
            // A refused update must leave the file byte for byte as it was.
            EXPECT_EQ(before, FileText(kConfFile)) << (c.body ? c.body : "(none)");
        }
    }
}

TEST_F(ConfigCommandsTest, ReloadIsRefusedWhileAGatewayIsLoggedIn)
{
    struct Case {
        bool authed;
        int status;
        std::string reply;
    } cases[] = {
        {false, 0, R"({"action":"TAC_UI_RELOAD_CONF","errCode":0})"},
        {true, -105,
         R"({"action":"TAC_UI_RELOAD_CONF","errCode":-105,"errInfo":"QuillGate服务存在已登录的认证服务器，禁止加载配置，请退出认证服务器，再执行本操作"})"},
    };
    for (const Case& c : cases) {
        CAuthClientService::Instance()->setAuthed(c.authed);
        Answer a = Ask(99, "TAC_UI_RELOAD_CONF", R"({"action":"TAC_UI_RELOAD_CONF"})");
        // Reset before the assertions, since a failing ASSERT leaves the test and would keep the
        // singleton logged in for later ones.
        CAuthClientService::Instance()->setAuthed(false);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(99, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status);
        // Compared as text, so the order of the members and the wording count too.
        EXPECT_EQ(c.reply, a.frame.body);
    }
}

TEST_F(ConfigCommandsTest, GatewaySettingsGoToTheNamedSession)
{
    authtest::FakeSessions fakes;
    authtest::ResetGateways();
    // After the reset g1 is the only gateway, which makes "nope" an unknown name.
    authtest::AddGateway("g1", 1, {"127.0.0.1:1"});
    // The name is accepted under svrID and SVRID. A missing name and an unknown one both give
    // -180; without a body the request data itself is rejected.
    struct Case {
        const char* body;
        int status;
        std::string reply;
    } cases[] = {
        {R"({"action":"TAC_SERVER_CONFIG","svrID":"g1","x":1})", 0, R"({"Action":"TAC_SERVER_CONFIG","errCode":0})"},
        {R"({"action":"TAC_SERVER_CONFIG","SVRID":"g1"})", 0, R"({"Action":"TAC_SERVER_CONFIG","errCode":0})"},
        {R"({"action":"TAC_SERVER_CONFIG"})", -180, R"({"Action":"TAC_SERVER_CONFIG","errInfo":"","errCode":-180})"},
        {R"({"action":"TAC_SERVER_CONFIG","svrID":"nope"})", -180,
         R"({"Action":"TAC_SERVER_CONFIG","errInfo":"","errCode":-180})"},
        {nullptr, V4_E_INNER_DATA_ERROR, R"({"Action":"TAC_SERVER_CONFIG","errInfo":"请求数据无效!","errCode":-104})"},
    };
    for (const Case& c : cases) {
        Answer a = Ask(99, "TAC_SERVER_CONFIG", c.body);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << (c.body ? c.body : "(none)");
        EXPECT_EQ(c.reply, a.frame.body);
    }
}

// The service really ends (status 0): each request runs in a child process,
// whose reply and notice this process reads.
TEST_F(ConfigCommandsTest, ChangesThatNeedARestartAnswerThenEndTheService)
{
    // Created before the requests, so it is there to take the notice when the child sends it.
    authtest::PushReceiver pushes;
    struct Case {
        int code;
        const char* body;
        int replyCode;
    } cases[] = {
        {29, nullptr, 29},
        {3, R"({"engineConf":{"defaultSelect":"Tvn234SKFEngine"}})", 3},
    };
    for (const Case& c : cases) {
        int fd[2];
        // The forked child inherits fd[0], so a reply written there can be read from fd[1] here
        // even after the child has ended.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
        std::unique_ptr<CUICommandBaseHandler> h(CUICMDHandlerFactory::Instance()->MakeCommandHandler(c.code, fd[0]));
        ASSERT_TRUE(h != nullptr);
        // A case without a body becomes an empty string, so the handler gets a valid pointer with
        // length 0.
        std::string body = c.body != nullptr ? c.body : "";
        // The statement runs in a child process, so the exit ends only that one; h in this process
        // remains untouched and is freed as usual.
        EXPECT_EXIT(h->DealUIRequest(reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())),
                    ::testing::ExitedWithCode(0), "")
            << c.code;
        uicmdtest::Frame f;
        // This process still holds fd[0], so the child's exit does not end the stream; the read is
        // bounded by its time limit.
        ASSERT_TRUE(uicmdtest::Parse(uicmdtest::Drain(fd[1], 2000), &f)) << c.code;
        EXPECT_EQ(c.replyCode, f.code);
        EXPECT_EQ(0, f.status);
        EXPECT_TRUE(pushes.WaitFor(53, "QuillGate服务已更新配置，服务将重新启动！")) << c.code;
        close(fd[0]);
        close(fd[1]);
    }
}

TEST(ConfigSecretsTest, MalformedTextsAreLeftAlone)
{
    // A text that cannot be parsed yields nothing at all, so it is not passed on with secrets
    // still inside.
    EXPECT_EQ("", ConfigWithoutSecrets("{"));
    EXPECT_EQ("not json", KeepStoredSecrets(R"({"passwd":"p"})", "not json"));
    // Valid JSON but not an object, so there is nowhere to put a secret and the text comes back
    // unchanged.
    EXPECT_EQ("[1]", KeepStoredSecrets(R"({"passwd":"p"})", "[1]"));
    // The counterpart: a proper object gains the stored secret that it left out.
    EXPECT_EQ(R"({"a":1,"passwd":"p"})", KeepStoredSecrets("{\"passwd\":\"p\"}", "{\"a\":1}"));
}

}  // namespace
