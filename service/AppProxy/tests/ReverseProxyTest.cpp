// The reverse proxy end to end: loopback listeners on the listen loop per
// gateway session, connections set up on the set-up threads and carried by
// the relay through the simulated gateway to its HTTP target (curl), the
// Location rewrite on the wire, refusals and stalls ending the client, and
// listeners that follow their session's login and logout.
#include <qg_testing/LogCapture.h>

#include "../../Base/tests/EpTestLoop.h"
#include "ProxyAcceptCommand.h"
#include "ProxyFixture.h"
#include "Reverse/ReverseProxyService.h"
#include "Reverse/ReverseSvcMgr.h"
#include "SSLAuthServer.h"
#include "SetupTimeLimit.h"
#include "ep_event.h"

using namespace proxytest;

namespace {

// Runs the reverse proxy over real loopback sockets. A test starts the simulated gateway if it
// needs one, publishes local ports for a session, calls Start on the service manager and then
// connects with curl or plain sockets. Listening sockets are closed on the loop thread some time
// after Stop returns, so tests poll until a port refuses instead of checking once. Policies,
// listeners and the tunnel reply limit are shared by the whole process, so what a test changes
// must be undone before the next one.
bool CanConnect(int port)
{
    int fd = ConnectLoopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Lets the system choose a port and closes the listener again, so that the proxy can bind the same
// number. Nothing holds the port after the return.
int FreePort()
{
    int port = 0;
    int fd = ListenLoopback(&port);
    close(fd);
    return port;
}

// Every event goes to the one test loop.
class OneLoopHub : public IEventBaseHub {
public:
    ep_event_base* GetEventPoll() override { return base; }
    // The index is ignored, so work meant for different loops ends up on the same thread as the
    // listeners.
    ep_event_base* GetWorkEventPoll(int) override { return base; }
    // Not owned: it points into the fixture's m_loop and must be set before the hub is installed.
    ep_event_base* base = nullptr;
};

class ReverseProxyTest : public ProxyFixture<CNFEProxyCommand> {
protected:
    void SetUp() override
    {
        ProxyFixture::SetUp();
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_EQ(m_loop.initResult, 0);
        m_hub.base = &m_loop.base;
        // The hub is complete and installed before the loop thread starts, so nothing on that
        // thread can find it missing.
        EP_SetEventBaseHub(&m_hub);
        m_loop.Start();
    }
    void TearDown() override
    {
        // A null session means the listeners of all sessions. The loop must still be running at
        // this point, because it is what closes the sockets waited for below.
        CReverseSvcMgr::Instance()->Stop(nullptr);
        // A port that refuses: its listener was removed and deleted on the loop.
        for (int p : m_ports) EXPECT_TRUE(authtest::WaitUntil([p] { return !CanConnect(p); })) << p;
        for (IAuthServer* s : m_sessions) PolicyManager::Instance()->RemovePolicyByServer(s);
        // Stopped only after the ports refuse; the hub, which points at this loop's base, is taken
        // out afterwards.
        m_loop.Stop();
        EP_SetEventBaseHub(nullptr);
        ProxyFixture::TearDown();
    }

    // The session's rules withdrawn and the session released.
    void Drop(IAuthServer* session)
    {
        // The policies name the session as their owner, so they go before it is released. Taking
        // it out of m_sessions keeps TearDown from using a released pointer.
        PolicyManager::Instance()->RemovePolicyByServer(session);
        m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), session), m_sessions.end());
        session->Release();
    }
    // A local port that publishes app (served by session at targetPort of
    // 127.0.0.1 behind the gateway; no application policy for a port of 0).
    int Publish(IAuthServer* session, const std::string& app, int targetPort, int localPort = -1)
    {
        auto policy = std::make_shared<LocalReverseProxyPolicy>();
        snprintf(policy->AppID, sizeof(policy->AppID), "%s", app.c_str());
        // Only a negative localPort picks a free port; 0 is kept as it is, so that a test can
        // publish an invalid port.
        policy->LocalPort = (uint16_t)(localPort < 0 ? FreePort() : localPort);
        policy->ServiceMapport = (uint16_t)targetPort;
        // This is a copy, so the changes take effect only when setPolicyInfo hands it back.
        PolicyInfo info = policy->getPolicyInfo();
        snprintf(info.key, sizeof(info.key), "%s", app.c_str());
        info.LocalPort = policy->LocalPort;
        info.ServiceMapport = policy->ServiceMapport;
        policy->setPolicyInfo(info);
        policy->SetOwner(session);
        PolicyManager::Instance()->AddPolicy(policy);
        // The rule has the same key as the AppID above, which ties the listener to its target.
        // With a targetPort of 0 the port still listens, but the search for an application fails
        // once a client connects.
        if (targetPort > 0) {
            policytest::RuleSpec s;
            s.key = app.c_str();
            s.ip = "127.0.0.1";
            PolicyManager::Instance()->AddPolicy(policytest::MakeRule(session, s));
        }
        if (policy->LocalPort != 0) m_ports.push_back(policy->LocalPort);
        // A session may publish several ports but is recorded once, so its policies are withdrawn
        // once.
        if (std::find(m_sessions.begin(), m_sessions.end(), session) == m_sessions.end()) m_sessions.push_back(session);
        return policy->LocalPort;
    }

    // The gateway session of the fixture, with no forward-proxy policy.
    IAuthServer* Gateway()
    {
        // Created on first use and returned again afterwards, so Publish and Start refer to the
        // same session. The tests that use it call StartGateway first.
        if (m_session == nullptr) RouteThroughGateway({});
        return m_session;
    }

    std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    eptest::LoopThread m_loop{"listen base"};
    OneLoopHub m_hub;
    // The ports published so far, except 0; TearDown waits until each refuses connections.
    std::vector<int> m_ports;
    // Sessions whose policies TearDown must still withdraw. One that is released earlier has to
    // leave through Drop.
    std::vector<IAuthServer*> m_sessions;
};

TEST_F(ReverseProxyTest, CurlBothWaysByteForByteAndRedirectsStayOnTheListener)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    const int http = m_gw.TargetPort("http");
    const int port = Publish(Gateway(), "web", http);
    CReverseSvcMgr::Instance()->Start(Gateway());

    char dir[] = "/tmp/qgrevXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // 2 << 20 is 2 MiB, enough to need many blocks in both directions.
    const std::string body = RandomBytes(2 << 20, 7), in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    std::ofstream(in, std::ios::binary) << body;
    // The empty "Expect:" stops curl from sending Expect: 100-continue ahead of a large body, and
    // -f turns an HTTP error into a failing exit code.
    EXPECT_EQ(RunCommand({"curl", "-s", "-f", "-H", "Expect:", "--data-binary", "@" + in, "-o", out, Url(port, "/p")}),
              0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(ReadFileBytes(out) == body);

    // The target's redirect to an inside address comes back pointing at the
    // listener itself, port included.
    const std::string head = std::string(dir) + "/head";
    EXPECT_EQ(RunCommand({"curl", "-s", "-o", "/dev/null", "-D", head,
                          Url(port, "/redirect?to=http%3A%2F%2F10.0.0.5%3A8080%2Flogin%3Fx%3D1")}),
              0);
    EXPECT_NE(ReadFileBytes(head).find("\r\nLocation: " + Url(port, "/login?x=1") + "\r\n"), std::string::npos)
        << ReadFileBytes(head);

    // Connections side by side, each relayed whole.
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int i = 0; i < 8; i++) {
        clients.emplace_back([&, i] {
            // Each client sends different bytes, so data that strayed between connections would be
            // noticed.
            const std::string data = RandomBytes(300000, 100 + i);
            int fd = ConnectLoopback(port);
            SendAll(fd, "POST /c HTTP/1.0\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data);
            std::string answer = RecvAll(fd);
            close(fd);
            // The answer is a response head followed by the echoed data, so it must be longer than
            // the data and end with it. The size test comes first because the subtraction would
            // wrap on a short answer.
            if (answer.size() > data.size() && answer.compare(answer.size() - data.size(), data.size(), data) == 0) {
                whole++;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(whole.load(), 8);

    // The tunnel request names the application's address and mapped port,
    // with the reverse proxy's third byte.
    std::string record;
    // Looks through at most 64 records for the tunnel request. If there is none, the checks below
    // fail and print the last record read.
    for (int i = 0; i < 64 && record.find("app_tunnel_request") == std::string::npos; i++) record = m_gw.RecordJson(i);
    EXPECT_NE(record.find("\"reserved\": 1"), std::string::npos) << record;
    EXPECT_NE(record.find("\"port\": " + std::to_string(http)), std::string::npos) << record;
    RunCommand({"rm", "-rf", dir});
}

TEST_F(ReverseProxyTest, RefusalsStallsAndMissingPoliciesCloseTheClientWithoutBytes)
{
    // One entry for each tunnel request, in the order of the first three cases. A text of 10240
    // bytes is still accepted and leads to the ErrorNo line; an announced length of 10241 is
    // refused as invalid.
    ASSERT_EQ(StartGateway(R"([{"refuse": {"errno": 7, "text": {"repeat": 10240}}},
                               {"refuse": {"errno": 7, "text": "e", "length": 10241}},
                               {"stall_after": 5}])"),
              0)
        << m_gw.LastError();
    // The limit outlives this test, so the old value is kept and put back at the end.
    const int limit = TunnelReplyLimitMs();
    const int kReplyLimitMs = 1000;
    SetTunnelReplyLimitMs(kReplyLimitMs);
    const int port = Publish(Gateway(), "web", m_gw.TargetPort("http"));
    const int orphan = Publish(Gateway(), "nothing behind", 0);
    CReverseSvcMgr::Instance()->Start(Gateway());

    qg_testing::CLogCapture logs;
    struct Case {
        int port;
        const char* logged;
    } cases[] = {
        {port, "CLocalReverseProxy::SocksServerTreat ErrorNo:7"},
        {port, "CLocalReverseProxy::SocksServerTreat ErrorInfo Len is invalid:10241"},
        {port, "gateway reply not complete within 1000 ms"},
        {orphan, "FindappServer Failed!"},
    };
    for (const Case& c : cases) {
        int fd = ConnectLoopback(c.port);
        ASSERT_GE(fd, 0);
        SendAll(fd, "GET / HTTP/1.0\r\n\r\n");
        std::string got;
        // The bound is 2000 ms against a reply limit of 1000 ms, so even the stalled case has time
        // to run into its limit first.
        EXPECT_TRUE(EndsWithin(fd, 2 * kReplyLimitMs, &got))
            << c.logged << ": the client was still connected twice the tunnel reply limit after it came";
        EXPECT_EQ(got, "") << c.logged;
        close(fd);
        // The log line and the close come from other threads in no fixed order, hence the wait.
        EXPECT_TRUE(authtest::WaitUntil([&] { return logs.Contains(c.logged); })) << c.logged;
    }
    // Three, not four: the orphan's connection fails before a tunnel request is made.
    EXPECT_EQ(TunnelRequests(), 3);
    SetTunnelReplyLimitMs(limit);
}

TEST_F(ReverseProxyTest, AStalledSetUpHoldsNeitherTheListenLoopNorOtherConnections)
{
    ASSERT_EQ(StartGateway(R"([{"stall_after": 0}, {"target": "request"}])"), 0) << m_gw.LastError();
    const int limit = TunnelReplyLimitMs();
    // Ten minutes is far beyond curl's 60 seconds below, so the second connection cannot succeed
    // merely because the first one timed out.
    SetTunnelReplyLimitMs(600000);
    const int port = Publish(Gateway(), "web", m_gw.TargetPort("http"));
    CReverseSvcMgr::Instance()->Start(Gateway());
    qg_testing::CLogCapture logs;

    int stalled = ConnectLoopback(port);
    // Waiting for the first tunnel request makes sure that this connection has taken the stalling
    // entry before curl connects. The client has sent nothing: connecting is enough to start a
    // set-up.
    ASSERT_TRUE(authtest::WaitUntil([this] { return TunnelRequests() == 1; }));
    // The first set-up waits for a reply that does not come; the next
    // connection is accepted and served meanwhile.
    char dir[] = "/tmp/qgrevXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out";
    EXPECT_EQ(RunCommand({"curl", "-s", "-f", "--max-time", "60", "-o", out, Url(port, "/second")}), 0);
    EXPECT_EQ(ReadFileBytes(out), "qg gateway target: /second\n");
    RunCommand({"rm", "-rf", dir});

    // The gateway going away ends the stalled set-up, and its client.
    m_gw.Stop();
    std::string got;
    // With a ten-minute reply limit, an end within 5 seconds can only come from the gateway's
    // stop.
    EXPECT_TRUE(EndsWithin(stalled, 5000, &got)) << "the stalled set-up did not end within 5 s of its gateway's end";
    EXPECT_EQ(got, "");
    close(stalled);
    EXPECT_TRUE(authtest::WaitUntil([&] { return logs.Contains("Reverse SocksServerTreat Failed!"); }));
    SetTunnelReplyLimitMs(limit);
}

TEST_F(ReverseProxyTest, SslLoginAndLogoutActionsStartAndStopTheListeners)
{
    AuthServerInfo* info = authtest::AddGateway("ssl-rev", 1, {"127.0.0.1:1"});
    SSLAuthServer* ssl = new SSLAuthServer(info);
    const int port = Publish(ssl, "published", 0);
    // The login and logout hooks are called directly, so no gateway has to answer at the address
    // given above.
    ssl->DoActionAfterAuthed();
    EXPECT_EQ(CReverseSvcMgr::Instance()->CountListening(ssl), 1);
    EXPECT_TRUE(CanConnect(port));
    ssl->DoActionBeforeLogout();
    EXPECT_EQ(CReverseSvcMgr::Instance()->CountListening(ssl), 0);
    // The count falls as soon as the hook returns, but the port refuses only once the loop has
    // closed the socket.
    EXPECT_TRUE(authtest::WaitUntil([port] { return !CanConnect(port); }));
    Drop(ssl);
}

TEST_F(ReverseProxyTest, ListenersFollowTheirSessionAndListenOnLoopbackOnly)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    IAuthServer* gw1 = Gateway();
    AuthServerInfo* info = authtest::AddGateway("gw2", 1, {"127.0.0.1:" + std::to_string(m_gw.Port())});
    authtest::FakeSession* gw2 = new authtest::FakeSession(info);
    qg_testing::CLogCapture logs;
    // A target port of 1 with a local port of 0: the policy exists but must not get a listener, so
    // gw1 counts one below although it published two.
    Publish(gw1, "bad port", 1, 0);
    const int p1 = Publish(gw1, "one", 0);
    const int p2 = Publish(gw2, "two", 0);
    CReverseSvcMgr::Instance()->Start(gw1);
    CReverseSvcMgr::Instance()->Start(gw2);
    EXPECT_TRUE(logs.Contains("Accept port 0 is invalid,Not set Reverse Proxy accept port!"));
    EXPECT_EQ(CReverseSvcMgr::Instance()->CountListening(gw1), 1);
    EXPECT_EQ(CReverseSvcMgr::Instance()->CountListening(gw2), 1);
    // Listening from Start on: connections wait for the loop in the backlog.
    EXPECT_TRUE(CanConnect(p1) && CanConnect(p2));

    // A logout stops that session's listeners only.
    CReverseSvcMgr::Instance()->Stop(gw1);
    EXPECT_TRUE(authtest::WaitUntil([&] { return !CanConnect(p1); }));
    EXPECT_TRUE(CanConnect(p2));
    // A null session counts the listeners of all sessions; only gw2's is left.
    EXPECT_EQ(CReverseSvcMgr::Instance()->CountListening(nullptr), 1);
    CReverseSvcMgr::Instance()->Stop(nullptr);
    EXPECT_TRUE(authtest::WaitUntil([&] { return !CanConnect(p2); }));

    // The listening socket is bound to 127.0.0.1 alone.
    std::list<IPolicyPTR> mine;
    // Stop closed gw2's listener but left its policy in place, so it can still be looked up here.
    PolicyManager::Instance()->GetReversePolicyByAuthServer(gw2, mine);
    ASSERT_EQ(mine.size(), 1u);
    // Built by hand on another free port and never given to the loop, so the test closes the
    // descriptor itself.
    CReverseProxyService service(std::dynamic_pointer_cast<const LocalReverseProxyPolicy>(mine.front()), FreePort());
    ASSERT_GE(service.Listen(), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(service.ServiceFd(), (sockaddr*)&bound, &len), 0);
    // The socket holds the address in network order, while INADDR_LOOPBACK is in host order.
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), (uint32_t)INADDR_LOOPBACK);
    close(service.ServiceFd());

    Drop(gw2);
}

TEST_F(ReverseProxyTest, LoginsAndLogoutsOfSeveralSessionsAtOnce)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    std::vector<authtest::FakeSession*> sessions;
    std::vector<std::vector<int>> ports(4);
    for (int i = 0; i < 4; i++) {
        AuthServerInfo* info =
            authtest::AddGateway("gw" + std::to_string(i + 10), 1, {"127.0.0.1:" + std::to_string(m_gw.Port())});
        sessions.push_back(new authtest::FakeSession(info));
        // All sessions use the same application name, so their services differ only by session and
        // port.
        for (int j = 0; j < 2; j++) ports[i].push_back(Publish(sessions[i], "app", 0));
    }
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; round++) {
                CReverseSvcMgr::Instance()->Start(sessions[i]);
                // Both ports must accept before the stop and both must refuse after it, so the
                // next round can bind the same numbers again.
                bool up = authtest::WaitUntil([&] { return CanConnect(ports[i][0]) && CanConnect(ports[i][1]); });
                CReverseSvcMgr::Instance()->Stop(sessions[i]);
                bool down = authtest::WaitUntil([&] { return !CanConnect(ports[i][0]) && !CanConnect(ports[i][1]); });
                if (up && down) served++;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four sessions times three rounds; a round counts only if its ports both came up and went
    // down.
    EXPECT_EQ(served.load(), 12);
    EXPECT_EQ(CReverseSvcMgr::Instance()->CountListening(nullptr), 0);
    for (auto* s : sessions) Drop(s);
}

}  // namespace
