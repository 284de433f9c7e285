// The service library loaded with dlopen, as a host program uses it: the
// embedded start, the JSON command run in the host's thread, the SM3 digest
// and the error texts.
#include <gtest/gtest.h>
#include <poll.h>
#include <qg_testing/GatewaySim.h>
#include <qg_testing/LoopbackListener.h>
#include <qg_testing/Sandbox.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ServiceHost.h"

namespace servicehosttest {
namespace {

TEST(ServiceHostTest, LoadsAndExportsTheHostFunctions)
{
    ASSERT_NE(nullptr, Library().Handle()) << dlerror();
    for (const char* name : {"SetTunFD", "CloseTunFD", "resetTunFD", "UpdateConfig", "SetServerInfo",
                             "SetServerSpecialConfInfo", "SetAPPDataPath", "SetDeviceInfo", "GetOauth2Code",
                             "CalcInputData", "HandleUICommandDirect", "createPKCS10", "qg_init", "qg_login",
                             "qg_logout", "qg_tls_connect", "qg_tls_read", "qg_tls_write", "qg_get_fd",
                             "qg_tls_close", "qg_get_error_desp", "cJSON_Parse", "IdAuthHostIsPinnedCert"})
        EXPECT_NE(nullptr, Library().Get<void*>(name)) << name;
    // Its own internals stay inside.
    EXPECT_EQ(nullptr, Library().Get<void*>("AuthServiceInit"));
}

// The embedded start, then commands in the host's thread.
TEST(ServiceHostTest, EmbeddedStartThenCommandsInTheHostThread)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    ASSERT_NE(nullptr, Library().Handle()) << dlerror();
    ASSERT_EQ(0, EmbeddedStart().result);
    EXPECT_EQ(-180, Library().Get<InitFn>("qg_init")(nullptr));

    auto direct = Library().Get<DirectFn>("HandleUICommandDirect");
    ASSERT_NE(nullptr, direct);
    const char* query = R"({"action":"UIQueryWM"})";
    std::vector<char> big(4096, '\x7f');
    // The handler's own result (the work-mode query may fail here).
    const int result = direct(query, big.data(), big.size());
    EXPECT_NE(-7, result);
    const std::string reply(big.data());
    ASSERT_FALSE(reply.empty());
    EXPECT_NE(std::string::npos, reply.find("UIQueryWM")) << reply;
    const struct {
        size_t size;
        int ret;
    } rows[] = {{reply.size(), -7}, {reply.size() + 1, result}, {reply.size() + 5, result}, {1, -7}};
    for (const auto& row : rows) {
        std::vector<char> out(row.size, '\x7f');
        EXPECT_EQ(row.ret, direct(query, out.data(), out.size())) << row.size;
        if (row.ret != -7) {
            EXPECT_EQ(reply, std::string(out.data()));
            for (size_t i = reply.size(); i < row.size; ++i) EXPECT_EQ(0, out[i]) << i;
        } else {
            EXPECT_EQ(std::vector<char>(row.size, '\x7f'), out) << row.size;
        }
    }
    // An unknown action answers 0 and leaves the buffer alone.
    std::vector<char> out(64, '\x7f');
    EXPECT_EQ(0, direct(R"({"action":"NoSuchAction"})", out.data(), out.size()));
    EXPECT_EQ(std::vector<char>(64, '\x7f'), out);
}

// The folders the host gave hold the configuration, the pid file and the
// log for the whole run, and the installation's etc/ and data/ are not made:
// a gateway named only in the host's configuration file is found by
// qg_login, long after the start.
TEST(ServiceHostTest, HostFoldersHoldTheConfigurationAndTheLog)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    QG_REQUIRE_NET_SANDBOX();
    ASSERT_NE(nullptr, Library().Handle()) << dlerror();
    const SEmbeddedStart& start = EmbeddedStart();
    ASSERT_EQ(0, start.result);
    struct stat st;
    for (const std::string& file : {start.cfgDir + "TvnAuthService.pid", start.logDir + "VelMarServiceRunLog.txt"})
        EXPECT_EQ(0, stat(file.c_str(), &st)) << file;
    for (const char* dir : {"/opt/velmar/etc", "/opt/velmar/data"}) EXPECT_NE(0, stat(dir, &st)) << dir << " was made";
    EXPECT_NE(std::string::npos, HostServiceLog().find("--------AuthServiceInit end--------"));

    // The file's record of the gateway is taken, not the host's, whose host
    // name alone would be refused; nothing listens at the file's address.
    auto login = HostClient().login;
    ASSERT_NE(nullptr, login);
    SHostGateway named = HostGateway(kFileGatewayId, std::string(24, 'h'), 443);
    SHostCredential cred = HostPassword(kHostPassword);
    void* handle = nullptr;
    const int ret = login(&named, &cred, &handle);
    EXPECT_LT(ret, 0);
    EXPECT_NE(kHostParameterInvalid, ret) << "the host's record was used";
    EXPECT_EQ(nullptr, handle);
    const std::string failed = "login finished, err code " + std::to_string(ret) + ":" + kFileGatewayName + ":";
    EXPECT_NE(std::string::npos, HostServiceLog().find(failed)) << HostServiceLog();
}

TEST(ServiceHostTest, DigestAndErrorTexts)
{
    ASSERT_NE(nullptr, Library().Handle()) << dlerror();
    auto calc = Library().Get<CalcFn>("CalcInputData");
    ASSERT_NE(nullptr, calc);
    const std::string abc = "Zsfw9GLu7dnR8tRr3BDk4kFnxIdc8veiKX2gK49LqOA=\r\n";
    const struct {
        int size;
        std::string out;
    } rows[] = {{static_cast<int>(abc.size()) + 1, abc}, {static_cast<int>(abc.size()), ""}};
    for (const auto& row : rows) {
        std::vector<char> out(static_cast<size_t>(row.size), '\x7f');
        int len = row.size;
        calc(R"({"Input":"abc","Length":3,"Alg":"SM3"})", out.data(), &len);
        EXPECT_EQ(row.out.empty() ? row.size : static_cast<int>(row.out.size()), len);
        if (!row.out.empty()) EXPECT_EQ(row.out, std::string(out.data()));
        else EXPECT_EQ(std::vector<char>(static_cast<size_t>(row.size), '\x7f'), out);
    }
    auto text = Library().Get<ErrorTextFn>("qg_get_error_desp");
    ASSERT_NE(nullptr, text);
    char one = '\x7f';
    EXPECT_EQ(0, text(-179, &one, 1));
    EXPECT_EQ(0, one);
}

// A loopback server that accepts one connection and closes it at once: the
// destination of a channel whose far end goes away. It waits as long as the
// test lasts (the destructor's shutdown ends the wait): the channel comes near
// the end of a long test, later than any fixed limit on a loaded machine, and
// a connection left in the backlog would never close.
class CHostClosingServer {
public:
    CHostClosingServer()
        : m_thread([this] {
              pollfd p{m_listener.Fd(), POLLIN, 0};
              if (poll(&p, 1, -1) > 0) {
                  int c = accept(m_listener.Fd(), nullptr, nullptr);
                  if (c >= 0) close(c);
              }
          })
    {
    }
    ~CHostClosingServer()
    {
        shutdown(m_listener.Fd(), SHUT_RDWR);
        m_thread.join();
    }
    int Port() const { return m_listener.Port(); }

private:
    qg_testing::CLoopbackListener m_listener;
    std::thread m_thread;
};

// The embedded client against the simulated gateway over TLCP: password
// logins, channels to the gateway's echo target, the gateway's refusals at
// and past the longest text, and a destination that closes.
TEST(ServiceHostTest, EmbeddedClientThroughTheSimulatedGateway)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    QG_REQUIRE_NET_SANDBOX();
    if (HostGatewayArgs().empty()) GTEST_SKIP() << "the TLCP peer was not built";
    ASSERT_NE(nullptr, Library().Handle()) << dlerror();
    ASSERT_EQ(0, EmbeddedStart().result);
    CHostClosingServer closing;
    qg_testing::CGatewaySim gw;
    const std::string refusal = R"({"refuse": {"errno": "0xDDEE0101", "text": {"repeat": %d, "char": "r"}}})";
    char refuseAt[160], refusePast[160];
    snprintf(refuseAt, sizeof(refuseAt), refusal.c_str(), 10240);
    snprintf(refusePast, sizeof(refusePast), refusal.c_str(), 10241);
    ASSERT_EQ(0, gw.Start(std::string(R"({"listeners": [{"name": "main", "transport": "tlcp", "tlcp": {"client_cert": "none"}}],
        "domains": {"1": {"password": ")") + kHostPassword + R"("},
                    "3": [{"target": "request"}, )" + refuseAt + ", " + refusePast + R"(, {"target": "request"}]}})",
                          HostGatewayArgs()))
        << gw.LastError();
    // The login channel checks the gateway against the system's anchors.
    setenv("SSL_CERT_FILE", gw.CertFile("sm2_ca").c_str(), 1);

    auto [login, logout, connect, readFn, writeFn, fdOf, closeFn] = HostClient();
    ASSERT_TRUE(login && logout && connect && readFn && writeFn && fdOf && closeFn);

    // Gateways the host names are added to the configured ones; a host name
    // the address record cannot hold and missing records are refused.
    void* const untouched = reinterpret_cast<void*>(0x1);
    SHostCredential good = HostPassword(kHostPassword);
    SHostCredential wrong = HostPassword("not-the-password");
    // A certificate login: the PIN stands where the user name does.
    SHostCredential pin = HostPassword("");
    pin.nAuthType = 1;
    snprintf(pin.szUserName, sizeof(pin.szUserName), "%s", kHostPin);
    SHostGateway main = HostGateway("host-gw", gw.Host(), gw.Port());
    SHostGateway other = HostGateway("host-gw-2", gw.Host(), gw.Port());
    SHostGateway longName = HostGateway("host-gw-3", std::string(24, 'h'), gw.Port());
    const struct {
        const char* what;
        SHostGateway* gateway;
        SHostCredential* credential;
        bool ok;
        int ret;
    } logins[] = {
        {"no gateway record", nullptr, &good, false, kHostParameterInvalid},
        {"no credential", &main, nullptr, false, kHostParameterInvalid},
        {"host name of 24 characters", &longName, &good, false, kHostParameterInvalid},
        {"wrong password", &other, &wrong, false, 0},
        // No security device here: the key check fails before the gateway.
        {"certificate without a key", &other, &pin, false, 0},
        {"password", &main, &good, true, 0},
        {"already logged in", &main, &good, false, kHostAlreadyLoggedIn},
    };
    void* session = nullptr;
    for (const auto& row : logins) {
        void* handle = untouched;
        const int ret = login(row.gateway, row.credential, &handle);
        if (row.ok) {
            ASSERT_EQ(0, ret) << row.what << "\n" << HostServiceLog();
            ASSERT_NE(untouched, handle);
            session = handle;
            continue;
        }
        if (row.ret != 0) EXPECT_EQ(row.ret, ret) << row.what;
        else EXPECT_LT(ret, 0) << row.what;
        EXPECT_EQ(untouched, handle) << row.what;
    }
    ASSERT_NE(nullptr, session);
    for (const char* secret : {kHostPassword, "not-the-password", kHostPin})
        EXPECT_EQ(std::string::npos, HostServiceLog().find(secret)) << secret;
    EXPECT_NE(std::string::npos, HostServiceLog().find("qg_login: CheckUKeyLogin failed, err code "));

    // Destinations that are no IPv4 address text never reach the gateway.
    const int echo = gw.TargetPort("echo");
    const struct {
        const char* what;
        void* gateway;
        const char* addr;
        int ret;
    } refused[] = {
        {"no gateway handle", nullptr, "127.0.0.1", kHostHandleInvalid},
        {"a name", session, "localhost", kHostParameterInvalid},
        {"broadcast written out of range", session, "256.1.1.1", kHostParameterInvalid},
        {"empty", session, "", kHostParameterInvalid},
    };
    for (const auto& row : refused) {
        SHostDestination dest = HostDestination(row.addr, echo);
        void* channel = untouched;
        EXPECT_EQ(row.ret, connect(row.gateway, &dest, &channel)) << row.what;
        EXPECT_EQ(untouched, channel) << row.what;
    }
    void* channel = untouched;
    EXPECT_EQ(kHostParameterInvalid, connect(session, nullptr, &channel));

    // 1 MiB to the echo target and back, in chunks, the channel's socket
    // polled for each chunk's first bytes.
    SHostDestination echoDest = HostDestination("127.0.0.1", echo);
    ASSERT_EQ(0, connect(session, &echoDest, &channel)) << HostServiceLog();
    const int fd = fdOf(channel);
    ASSERT_GE(fd, 0);
    const size_t chunk = 16384;
    std::vector<char> sent(chunk), got(chunk);
    for (int round = 0; round < 64; ++round) {
        for (size_t i = 0; i < chunk; ++i) sent[i] = static_cast<char>((i * 31 + static_cast<size_t>(round)) & 0xff);
        ASSERT_GT(writeFn(channel, sent.data(), static_cast<int>(chunk)), 0) << round;
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 30000)) << "round " << round;
        size_t have = 0;
        while (have < chunk) {
            size_t len = chunk - have;
            const int r = readFn(channel, got.data() + have, &len);
            ASSERT_GT(r, 0) << "round " << round;
            ASSERT_EQ(static_cast<size_t>(r), len);
            have += len;
        }
        ASSERT_EQ(sent, got) << "round " << round;
    }
    EXPECT_EQ(0, closeFn(channel));

    // Refusals: a text of 10240 bytes is read and logged, one of 10241 is
    // not read; both are the gateway's refusal to the host.
    for (int row = 0; row < 2; ++row) {
        channel = untouched;
        EXPECT_EQ(kHostGatewayRefused, connect(session, &echoDest, &channel)) << row;
        EXPECT_EQ(untouched, channel) << row;
    }
    // The log line of the refusal read (its text cut by the log's line room).
    const std::string log = HostServiceLog();
    EXPECT_NE(std::string::npos, log.find("SocksServerTreat ErrorNo:" + std::to_string(static_cast<int>(0xDDEE0101u)) +
                                          " ErrorInfo:rrrr"));
    EXPECT_EQ(std::string::npos, log.find("ErrorInfo Len is invalid:10240"));
    EXPECT_NE(std::string::npos, log.find("ErrorInfo Len is invalid:10241"));

    // A destination that closes: the gateway ends the channel, and the read
    // answers the channel's own result for that unchanged (the TLS channel
    // reports a closed peer as -3) and leaves the length alone.
    SHostDestination closes = HostDestination("127.0.0.1", closing.Port());
    ASSERT_EQ(0, connect(session, &closes, &channel)) << HostServiceLog();
    char byte = 0;
    size_t len = 1;
    EXPECT_EQ(-3, readFn(channel, &byte, &len));
    EXPECT_EQ(1u, len);
    EXPECT_EQ(0, closeFn(channel));

    for (HandleFn fn : {logout, fdOf, closeFn}) EXPECT_EQ(kHostHandleInvalid, fn(nullptr));
    size_t none = 4;
    EXPECT_EQ(kHostHandleInvalid, readFn(nullptr, &byte, &none));
    EXPECT_EQ(kHostHandleInvalid, writeFn(nullptr, "x", 1));
    EXPECT_EQ(0, logout(session));
    bool loggedOut = false;
    for (int waited = 0; waited < 10000 && !loggedOut; waited += 20) {
        for (int n = 0; !loggedOut && !gw.RecordJson(n).empty(); ++n)
            loggedOut = gw.RecordJson(n).find("\"domain_name\": \"logout\"") != std::string::npos;
        if (!loggedOut) usleep(20000);
    }
    EXPECT_TRUE(loggedOut);
}

}  // namespace
}  // namespace servicehosttest
