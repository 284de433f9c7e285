// "HandleJsonReq" end to end: the page's text goes through the command
// client library to a fake service on the default command port (inside the
// test's own network namespace), and the response comes back to the page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "NpBrowserStub.h"
#include "qg_testing/Sandbox.h"
#include "qg_testing/TestPaths.h"

namespace {

const char kAllowedOrigin[] = "https://portal.velmar.test";
const char kSettingsFile[] = "/opt/velmar/etc/web_bridge.json";

const char kScenario[] = R"({
  "99:UIGetUserInfo": {"status": 0, "body": "{\"action\":\"UIGetUserInfo\",\"errCode\":0,\"errInfo\":\"\",\"data\":{\"a\":\"1\",\"b\":2}}"},
  "99:testAction": {"status": 0, "body": "{\"action\":\"testAction\",\"errCode\":0,\"errInfo\":\"\"}"},
  "99:UIGetCertInfo": {"status": 0, "body": "{\"action\":\"UIGetCertInfo\",\"errCode\":-109,\"errInfo\":\"not logged in\"}"},
  "99:GetGateWayAddrList": {"status": 0, "body": "{\"action\":\"GetGateWayAddrList\"}"},
  "99:UIRestartService": {"status": 0, "body": "{\"action\":\"UIRestartService\",\"errCode\":0}"}
})";

// The fake service as a child process; stopped when the object goes.
class NpFakeService {
public:
    bool Start(const std::string& dir) {
        m_record = dir + "/record.jsonl";
        std::string scenario = dir + "/scenario.json";
        std::ofstream(scenario) << kScenario;
        const char* peer = QG_FAKESERVICE_PATH;  // resolved before the fork
        int out[2];
        if (pipe(out) != 0) {
            return false;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(QG_PYTHON, QG_PYTHON, peer, "--port", "10318", "--scenario", scenario.c_str(),
                  "--record", m_record.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The service prints "PORT <n>" once it listens.
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            struct pollfd pfd = {out[0], POLLIN, 0};
            if (poll(&pfd, 1, 200) <= 0) {
                continue;
            }
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        return line.rfind("PORT", 0) == 0;
    }

    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    ~NpFakeService() { Stop(); }

    // Requests that reached the service since the last call.
    int TakeRequestCount() {
        std::ifstream in(m_record);
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        int fresh = lines - m_seen;
        m_seen = lines;
        return fresh;
    }

private:
    pid_t m_pid = -1;
    std::string m_record;
    int m_seen = 0;
};

class NpPluginServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(qg_testing::InMountSandbox() && qg_testing::InNetSandbox())
            << "must run under testing/nsrun --mount --net";
        npstub::TestHome();
        mkdir("/opt/velmar/etc", 0755);
        std::ofstream(kSettingsFile) << "{\"AllowedOrigins\": [\"" << kAllowedOrigin << "\"]}";
        chmod(kSettingsFile, 0644);
        std::string error;
        ASSERT_TRUE(npstub::Load(s_lib, error)) << error;
        ASSERT_EQ(NPERR_NO_ERROR, s_lib.initialize(npstub::BrowserFuncs(), &s_lib.funcs));
        s_service = new NpFakeService();
        ASSERT_TRUE(s_service->Start(npstub::TestHome()));
    }
    static void TearDownTestSuite() {
        delete s_service;
        s_service = nullptr;
        if (s_lib.shutdown != nullptr) {
            s_lib.shutdown();
        }
        npstub::Unload(s_lib);
    }

    void SetUp() override {
        npstub::SetPageOrigin(kAllowedOrigin);
        char mime[] = "application/velmar-plugin";
        ASSERT_EQ(NPERR_NO_ERROR, s_lib.funcs.newp(mime, &m_npp, NP_EMBED, 0, nullptr, nullptr, nullptr));
        ASSERT_EQ(NPERR_NO_ERROR, s_lib.funcs.getvalue(&m_npp, NPPVpluginScriptableNPObject, &m_obj));
        s_service->TakeRequestCount();
    }
    void TearDown() override {
        npstub::BrowserFuncs()->releaseobject(m_obj);
        s_lib.funcs.destroy(&m_npp, nullptr);
    }

    std::string Call(const std::string& request) {
        NPVariant arg;
        STRINGN_TO_NPVARIANT(request.c_str(), static_cast<uint32_t>(request.size()), arg);
        std::string text;
        EXPECT_TRUE(npstub::InvokeWith(m_obj, "HandleJsonReq", arg, text)) << request;
        return text;
    }

    static npstub::Library s_lib;
    static NpFakeService* s_service;
    NPP_t m_npp = {};
    NPObject* m_obj = nullptr;
};

npstub::Library NpPluginServiceTest::s_lib;
NpFakeService* NpPluginServiceTest::s_service = nullptr;

TEST_F(NpPluginServiceTest, RepliesOfTheService) {
    const struct {
        const char* request;
        const char* response;
    } cases[] = {
        // "data" of two members, then "ret" and the reply's "action".
        {R"({"action":"UIGetUserInfo"})", R"({"a":"1","b":2,"ret":1,"action":"UIGetUserInfo"})"},
        {R"({"action":"testAction","logid":"9"})", R"({"ret":1,"action":"testAction"})"},
        {R"({"action":"UIGetCertInfo"})", R"({"ret":-109,"errinfo":"not logged in","action":"UIGetCertInfo"})"},
        // A reply without "errCode" is no success.
        {R"({"action":"GetGateWayAddrList"})", R"({"ret":-1,"action":"GetGateWayAddrList"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.response, Call(c.request));
        EXPECT_EQ(1, s_service->TakeRequestCount()) << c.request;
    }
}

TEST_F(NpPluginServiceTest, RefusedRequestsNeverReachTheService) {
    const struct {
        const char* origin;
        const char* request;
        const char* why;
    } cases[] = {
        {kAllowedOrigin, R"({"action":"UIRestartService"})", "action UIRestartService is not permitted"},
        {kAllowedOrigin, R"({"action":"testAction","ACTION":"UIRestartService"})", "must name one action"},
        {kAllowedOrigin, R"({"ACTION":"UIRestartService","action":"testAction"})", "must name one action"},
        {kAllowedOrigin, "", "not a JSON object"},
        {"https://evil.test", R"({"action":"testAction"})", "origin https://evil.test is not permitted"},
        {"", R"({"action":"testAction"})", "is not permitted"},
    };
    for (const auto& c : cases) {
        npstub::SetPageOrigin(c.origin);
        std::string text = Call(c.request);
        EXPECT_EQ(0u, text.find(R"({"ret":-1,"errinfo":")")) << text;
        EXPECT_NE(std::string::npos, text.find(c.why)) << text;
        EXPECT_EQ(0, s_service->TakeRequestCount()) << c.request;
    }
}

TEST_F(NpPluginServiceTest, NumberArgumentSendsAnEmptyRequest) {
    NPVariant arg;
    INT32_TO_NPVARIANT(12, arg);
    std::string text;
    ASSERT_TRUE(npstub::InvokeWith(m_obj, "HandleJsonReq", arg, text));
    // Empty: no action to permit, so nothing is sent.
    EXPECT_EQ(R"({"ret":-1,"errinfo":"request is not a JSON object"})", text);
    EXPECT_EQ(0, s_service->TakeRequestCount());
}

TEST_F(NpPluginServiceTest, AllocationFailureFailsTheCall) {
    npstub::FailAllocations(true);
    NPVariant arg;
    std::string request = R"({"action":"testAction"})";
    STRINGN_TO_NPVARIANT(request.c_str(), static_cast<uint32_t>(request.size()), arg);
    std::string text;
    bool ok = npstub::InvokeWith(m_obj, "HandleJsonReq", arg, text);
    npstub::FailAllocations(false);
    EXPECT_FALSE(ok);
}

TEST_F(NpPluginServiceTest, ServiceDownGivesTheLibraryError) {
    s_service->Stop();
    std::string text = Call(R"({"action":"testAction"})");
    std::string again = npstub::TestHome() + "/again";
    mkdir(again.c_str(), 0700);
    NpFakeService* restarted = new NpFakeService();
    bool started = restarted->Start(again);
    delete s_service;
    s_service = restarted;
    EXPECT_EQ(R"({"ret":-2001,"errinfo":"connect QuillgateServcie failed"})", text);
    EXPECT_TRUE(started);
}

std::string PluginLogText() {
    std::ifstream in(npstub::TestHome() + "/.velmar/velmarnppluginlog.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(NpPluginServiceTest, LogIsPrivateAndMasked) {
    Call(R"({"action":"testAction","password":"pw-9931","PinCode":"pin-4417"})");
    std::string path = npstub::TestHome() + "/.velmar/velmarnppluginlog.txt";
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string log = PluginLogText();
    EXPECT_NE(std::string::npos, log.find("NPP_New begin"));
    EXPECT_NE(std::string::npos, log.find("NPP_GetValue variable=15"));
    EXPECT_NE(std::string::npos, log.find("HandleRequest begin, Req="));
    EXPECT_NE(std::string::npos, log.find("HandleRequest end, Ret=0"));
    EXPECT_EQ(std::string::npos, log.find("pw-9931"));
    EXPECT_EQ(std::string::npos, log.find("pin-4417"));
}

// What a page sends reaches the log only after its origin passed, masked
// at any depth, and cut to a bounded size.
TEST_F(NpPluginServiceTest, LoggedRequestsAreCheckedMaskedAndBounded) {
    const std::string big = R"({"action":"testAction","note":")" + std::string(100000, 'q') + "\"}";
    const struct {
        const char* name;
        const char* origin;
        std::string request;
        std::string hidden;  // never in the log
        size_t maxGrowth;    // bytes the log may grow by
    } cases[] = {
        {"secret in a nested document", kAllowedOrigin,
         R"({"action":"testAction","data":"{\"password\":\"pw-nested-1\"}"})", "pw-nested-1", 4096},
        {"secret under another name", kAllowedOrigin, R"({"action":"testAction","userCredential":"cred-77"})",
         "cred-77", 4096},
        {"page of another origin", "https://evil.test", R"({"action":"testAction","note":"from-evil-5"})",
         "from-evil-5", 4096},
        {"large request", kAllowedOrigin, big, std::string(1100, 'q'), 2048},
        // A page's request that the forward check refuses is not logged.
        {"action off the list", kAllowedOrigin, R"({"action":"UIRestartService","note":"refused-req-8"})",
         "refused-req-8", 4096},
        {"two actions", kAllowedOrigin, R"({"action":"testAction","action":"x","note":"refused-req-9"})",
         "refused-req-9", 4096},
    };
    for (const auto& c : cases) {
        npstub::SetPageOrigin(c.origin);
        const size_t before = PluginLogText().size();
        Call(c.request);
        const std::string log = PluginLogText();
        EXPECT_EQ(std::string::npos, log.find(c.hidden)) << c.name;
        EXPECT_LE(log.size() - before, c.maxGrowth) << c.name;
    }
}

}  // namespace
