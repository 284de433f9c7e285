// Local programs abusing the proxies: many clients that trickle their SOCKS
// request or HTTP head, or send nothing, must neither keep their set-up
// past the client request limit nor keep a normal client waiting.
#include "ProxyAcceptCommand.h"
#include "ProxyFixture.h"
#include "ProxyWorkers.h"
#include "SetupTimeLimit.h"

#include <qg_testing/TimeFactor.h>

#include <condition_variable>
#include <mutex>

using namespace proxytest;

namespace {

class ProxyFloodTest : public ProxyFixture<CSocksProxyCommand> {
protected:
    void SetUp() override
    {
        ProxyFixture::SetUp();
        m_limit = ClientRequestLimitMs();
        SetClientRequestLimitMs(m_limitMs);
    }
    void TearDown() override
    {
        SetClientRequestLimitMs(m_limit);
        ProxyFixture::TearDown();
    }

    // Long enough for 200 set-up threads to start on a loaded machine under
    // the thread checker, while a normal client's answer stays far inside it;
    // it stretches with the machine's load as every deadline does.
    const int m_limitMs = qg_testing::Scaled(20000);
    AcceptPump<CHttpProxyCommand> m_http;
    int m_limit = 0;
};

// A client that sends its request a few bytes at a time and never finishes it.
struct SSlowClient {
    int fd;
    std::string opening;  // sent at once
    std::string trickle;  // then one of these every period, for ever
    const char* kind;
};

TEST_F(ProxyFloodTest, SlowAndSilentClientsNeitherLastNorStarveOthers)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    const int echo = m_gw.TargetPort("echo");
    RouteThroughGateway({echo});
    const std::string port = std::to_string(echo);
    const std::string socks4Head = {4, 1, (char)(echo >> 8), (char)(echo & 0xff), 127, 0, 0, 1};
    // A SOCKS handshake waits a second for each portion of the request, so a
    // silent SOCKS client is let go after a second and holds no thread; the
    // others hold theirs until the limit.
    const struct {
        int proxyPort;
        std::string opening, trickle;
        const char* kind;
        int count;
        bool holds;
    } kinds[] = {
        {m_proxy.Port(), socks4Head, "u", "SOCKS4 user id a byte at a time", 80, true},
        {m_proxy.Port(), "", "", "silent SOCKS client", 20, false},
        {m_http.Port(), "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\n", "X-Slow: 1\r\n",
         "HTTP head a line at a time", 80, true},
        {m_http.Port(), "", "", "silent HTTP client", 20, true},
    };
    // The trickle starts with the first client, well inside the SOCKS
    // handshake's second: a slow machine may take longer than that to
    // connect them all.
    std::mutex slowLock;
    std::vector<SSlowClient> slow;
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        while (!stop) {
            {
                std::lock_guard<std::mutex> g(slowLock);
                for (const SSlowClient& c : slow) {
                    if (!c.trickle.empty()) send(c.fd, c.trickle.data(), c.trickle.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
            usleep(250000);
        }
    });
    struct SStopTrickle {
        std::atomic<bool>& stop;
        std::thread& trickler;
        void Now()
        {
            stop = true;
            if (trickler.joinable()) trickler.join();
        }
        ~SStopTrickle() { Now(); }
    } stopTrickle{stop, trickler};
    const long long started = MonotonicMs();
    int holders = 0;
    for (const auto& k : kinds) {
        for (int i = 0; i < k.count; i++) {
            int fd = ConnectLoopback(k.proxyPort);
            ASSERT_GE(fd, 0) << k.kind;
            SendAll(fd, k.opening);
            std::lock_guard<std::mutex> g(slowLock);
            slow.push_back({fd, k.opening, k.trickle, k.kind});
        }
        if (k.holds) holders += k.count;
    }
    // Every client that holds a set-up thread has one before the normal ones come.
    int threads = 0;
    const long long rampEnd = MonotonicMs() + m_limitMs * 3 / 4;
    while ((threads = CProxyWorkers::Instance()->Threads()) < holders && MonotonicMs() < rampEnd) {
        usleep(20000);
    }
    EXPECT_GE(threads, holders) << "the slow clients got only " << threads << " set-up threads";

    // Normal clients meanwhile: answered while the slow ones still hold theirs.
    const int kAnswerMs = qg_testing::Scaled(5000);
    int socks = ConnectLoopback(m_proxy.Port());
    ASSERT_GE(socks, 0);
    SendAll(socks, std::string{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, (char)(echo >> 8), (char)(echo & 0xff)});
    EXPECT_EQ(RecvWithin(socks, 12, kAnswerMs).size(), 12u)
        << "a normal SOCKS client got no reply within " << kAnswerMs << " ms beside 200 slow clients";
    SendAll(socks, "ping");
    EXPECT_EQ(RecvWithin(socks, 4, kAnswerMs), "ping")
        << "a normal SOCKS client got no answer within " << kAnswerMs << " ms beside 200 slow clients";
    close(socks);
    int http = ConnectLoopback(m_http.Port());
    ASSERT_GE(http, 0);
    SendAll(http, "GET http://127.0.0.1:" + port + "/n HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
    EXPECT_EQ(RecvWithin(http, 18, kAnswerMs), "GET /n HTTP/1.1\r\nH")
        << "a normal HTTP client got no answer within " << kAnswerMs << " ms beside 200 slow clients";
    close(http);
    pollfd first{slow.front().fd, POLLIN, 0};
    EXPECT_EQ(poll(&first, 1, 0), 0) << "the slow clients were cut off before the normal ones were served: "
                                        "the test shows nothing";

    // Every slow client is cut off once the limit has passed.
    for (const SSlowClient& c : slow) {
        long long left = started + 2 * m_limitMs - MonotonicMs();
        EXPECT_TRUE(EndsWithin(c.fd, (int)std::max(left, 0LL)))
            << c.kind << ": still open after twice the " << m_limitMs << " ms client request limit";
    }
    // The trickle ends before its sockets close: a closed number may already
    // be another socket's.
    stopTrickle.Now();
    for (const SSlowClient& c : slow) close(c.fd);
}

TEST(ProxyWorkersTest, ABurstPostedOnOneIdleWorkerRunsSideBySide)
{
    CProxyWorkers* pool = new CProxyWorkers();
    // Its threads end on their own once idle; the leak checker still finds
    // the pool here after they have ended (a list never destroyed at exit).
    static auto* s_burstPools = new std::vector<CProxyWorkers*>();
    s_burstPools->push_back(pool);
    // One worker that has run its job and waits for the next.
    std::atomic<bool> ran{false};
    pool->Post([&] { ran = true; });
    ASSERT_TRUE(authtest::WaitUntil([&] { return ran.load(); }));
    usleep(100000);

    // Each job waits (up to a common deadline) until all of them run at once.
    const int kJobs = 40;
    struct SBurst {
        std::mutex lock;
        std::condition_variable cv;
        int arrived = 0, together = 0, done = 0;
    };
    auto burst = std::make_shared<SBurst>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < kJobs; i++) {
        pool->Post([burst, deadline] {
            std::unique_lock<std::mutex> g(burst->lock);
            burst->arrived++;
            burst->cv.notify_all();
            if (burst->cv.wait_until(g, deadline, [&] { return burst->arrived == kJobs; })) burst->together++;
            burst->done++;
            burst->cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> g(burst->lock);
    ASSERT_TRUE(burst->cv.wait_for(g, std::chrono::seconds(30), [&] { return burst->done == kJobs; }))
        << "only " << burst->done << " of " << kJobs << " jobs ended within 30 s";
    EXPECT_EQ(burst->together, kJobs) << "only " << burst->together << " of " << kJobs
                                      << " jobs ran side by side: the burst waited for the one idle worker";
}

}  // namespace
