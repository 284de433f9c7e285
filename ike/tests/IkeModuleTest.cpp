// The exported module interface with real threads: start-up, restart and
// out-of-order calls, start-up failures reported and undone, the host
// thread's affinity and limits left alone, the engine release that keeps the
// host's OpenSSL state, and the gateway probe against a Python peer.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ike_module.h"

#include "app_ike/config/global_config.h"
#include "app_ike/context/ike_process.h"
#include "app_ike/module/ike_module_internal.h"

#include "IkeHostRecorder.h"
#include "IkeSm2CertDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ike_module_test {

// The number includes the "." and ".." entries and, for /proc/self/fd, the descriptor that opendir
// itself holds. These extras are the same in each call, so the difference between two counts is
// what means something. A directory that can't be opened counts as 0.
int CountEntries(const char* dir)
{
    int n = 0;
    DIR* d = opendir(dir);
    while (d != nullptr && readdir(d) != nullptr) {
        n++;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

std::mutex g_log_mutex;
std::vector<std::pair<int, std::string>> g_log;

// Locks because the library's own threads can log while the test thread runs. The text is copied
// into a string, so nothing depends on the caller's buffer after the return.
void LogCollect(int, int code, char* text)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.emplace_back(code, text);
}

// The certificates are made once for the suite, while the log, the callback and the thread and
// descriptor baselines are renewed before each test. The baselines must be taken while the module
// is stopped, because ExpectNothingLeft and the waits for threads compare against them.
class IkeModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = IkeMakeSm2CertDir("ike_module");
        ASSERT_FALSE(s_dir.empty());
    }
    static void TearDownTestSuite() { EXPECT_EQ(0, IkeRemoveCertDir(s_dir)); }
    void SetUp() override
    {
        g_log.clear();
        ike_module_set_log_callback(LogCollect);
        m_threads_before = CountEntries("/proc/self/task");
        m_fds_before = CountEntries("/proc/self/fd");
    }
    void TearDown() override
    {
        // Stopping a module that isn't running also returns 0, so this suits tests that have
        // already stopped it and cleans up after those that an ASSERT left early. The callback is
        // removed afterwards, so messages from the shutdown are still collected.
        EXPECT_EQ(0, ike_module_final());
        ike_module_set_log_callback(nullptr);
        global_config_reset();
    }

    // An ike.cfg naming the suite's credentials; `cert` replaces the signing certificate's path.
    static std::string WriteConfig(const std::string& name, const std::string& cert = "")
    {
        // Opening the stream truncates an earlier file of the same name, and its destructor closes
        // it on return, so tests can append their own sections straight away.
        std::string path = s_dir + "/" + name;
        std::ofstream out(path);
        // The global section comes last and stays open: a test may append further global settings
        // first, then its isakmp-config and child-config sections. The worker_num of 2 is part of
        // the thread count the tests expect.
        out << "ike-config\n  global-config\n"
            << "    rootcert " << s_dir << "/root.pem\n"
            << "    enccert " << s_dir << "/enc.pem\n"
            << "    enckey " << s_dir << "/enc.key\n"
            << "    sigcert " << (cert.empty() ? s_dir + "/sign.pem" : cert) << "\n"
            << "    sigkey " << s_dir << "/sign.key\n"
            << "    worker_num 2\n";
        return path;
    }
    // The thread count once it reached `expected`, or as it was at the
    // deadline.
    static int WaitForThreads(int expected)
    {
        // Polls every 10 ms for up to 10 seconds, since threads come up after init has returned.
        // The count last read is returned even on a time-out, so a failing comparison shows the
        // real number.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int n = CountEntries("/proc/self/task");
        while (n != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            n = CountEntries("/proc/self/task");
        }
        return n;
    }
    // Threads and descriptors are back where they were.
    void ExpectNothingLeft()
    {
        // Compares at once, without waiting, so ike_module_final must have ended its threads
        // before it returns.
        EXPECT_EQ(m_threads_before, CountEntries("/proc/self/task"));
        EXPECT_EQ(m_fds_before, CountEntries("/proc/self/fd"));
    }

    static std::string s_dir;
    int m_threads_before = 0;
    int m_fds_before = 0;
};

std::string IkeModuleTest::s_dir;

TEST_F(IkeModuleTest, StartsStopsAndStartsAgain)
{
    std::string cfg = WriteConfig("ike.cfg");
    EXPECT_EQ(0, ike_module_final()) << "final before init";
    EXPECT_EQ(0, ike_module_get_total_count()) << "before init";
    // The second round needs what the first one released, such as the bound port, and so shows
    // that a stop leaves the module ready to start again.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, ike_module_init(const_cast<char*>(cfg.c_str()), nullptr))
            << (g_log.empty() ? "" : g_log[0].second);
        // the module thread brings up the time-out thread and the two
        // workers after init has returned
        int threads = WaitForThreads(m_threads_before + 4);
        // One module thread, one time-out thread and two workers make 4 above the baseline.
        EXPECT_EQ(m_threads_before + 4, threads);
        // Initialising a running module succeeds without doing the work again, which the unchanged
        // thread count confirms.
        EXPECT_EQ(0, ike_module_init(const_cast<char*>(cfg.c_str()), nullptr)) << "a second init";
        EXPECT_EQ(threads, CountEntries("/proc/self/task")) << "no second module thread";
        int nat = ike_module_get_nat_socket();
        EXPECT_GE(nat, 0) << "the IPv4 port-4500 socket";
        EXPECT_EQ(0, ike_module_get_total_count()) << "no peer has been met";
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        // Asks the kernel for the bound address, so the port is checked on the socket itself and
        // not on a value the module reports.
        ASSERT_EQ(0, getsockname(nat, reinterpret_cast<sockaddr*>(&bound), &len));
        EXPECT_EQ(AF_INET, bound.sin_family);
        EXPECT_EQ(4500, ntohs(bound.sin_port));
        std::string trace = s_dir + "/trace.log";
        // Debug settings are refused once the module runs, so a host has to make this call before
        // init.
        EXPECT_EQ(-1, ike_module_debug(1, 4, const_cast<char*>(trace.c_str()))) << "debug after init";
        EXPECT_EQ(0, ike_module_final());
        EXPECT_EQ(-1, ike_module_get_nat_socket());
        EXPECT_EQ(0, ike_module_get_total_count()) << "after final";
        ExpectNothingLeft();
    }
    EXPECT_EQ(-1, parse_ike_cfg()) << "only while initialised";
    // Neither the refused calls nor the repeated init may leave a message in the log.
    EXPECT_TRUE(g_log.empty());
}

// The gateway probe reaches a responder of this library: its first message
// is of the version the responder takes, and the answer (message 2 or a
// notification) carries the probe's cookie. Without the responder role the
// library keeps silent and the probe finds nothing.
TEST_F(IkeModuleTest, ProbeReachesThisLibrarysResponder)
{
    // The result is that of ike_module_detect_server: 0 when a responder answered, -1 when none
    // did.
    struct {
        const char* role;
        int result;
    } cases[] = {{"on", 0}, {"off", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        // Rewriting the file drops the sections appended in the previous round. The responder_role
        // line must be the first thing appended, while the global section is still open.
        std::string cfg = WriteConfig("ike.cfg");
        // the probe's own address is a configured peer of the first product
        // version (networks of any address: no policies for the host)
        std::ofstream(cfg, std::ios::app) << "    responder_role " << c.role << "\n"
                                          << "  isakmp-config\n    name [[127.0.0.1||]]\n"
                                          << "    local-address 127.0.0.1\n    remote-address 127.0.0.1\n"
                                          << "    ike-proposal \n    ike-enc-alg sm4\n    ike-auth-alg sm3\n"
                                          << "    auth-type certdb\n    ike-lifetime 86400\n"
                                          << "    local-product-version GMv1\n"
                                          << "  child-config\n    name [[127.0.0.1|0.0.0.0/0]]\n"
                                          << "    local-net 0.0.0.0/0\n    remote-net 0.0.0.0/0\n"
                                          << "    encap-mode tunnel\n    encap-proto esp\n    child-proposal \n"
                                          << "    child-enc-alg sm4\n    child-auth-alg sm3\n"
                                          << "    child-lifetime 3600\n    policy-active ipsec\n";
        ASSERT_EQ(0, ike_module_init(const_cast<char*>(cfg.c_str()), nullptr)) << (g_log.empty() ? "" : g_log[0].second);
        // The lambda runs only if the expectation fails, as gtest evaluates streamed values just
        // then. It takes the lock because the module's threads are still running and may be
        // logging.
        EXPECT_EQ(c.result, ike_module_detect_server("127.0.0.1", "127.0.0.1", 500)) << [] {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            std::string all;
            for (auto& e : g_log) all += std::to_string(e.first) + " " + e.second + "\n";
            return all;
        }();
        EXPECT_EQ(0, ike_module_final());
        // Forgets this round's configuration before the next round reads its own, as TearDown does
        // after the last one.
        global_config_reset();
    }
}

// Requests about named child configurations answer only while the library
// runs, and know only the names of the configuration file.
TEST_F(IkeModuleTest, NamedChildRequestsFollowTheLifecycle)
{
    std::string cfg = WriteConfig("named.cfg");
    std::ofstream(cfg, std::ios::app) << "  isakmp-config\n    name gw\n    local-address 198.51.100.7\n"
                                         "    remote-address 192.0.2.1\n  child-config\n    name c1\n"
                                         "    local-net 172.16.5.0/24\n    remote-net 10.20.0.0/16\n";
    // Names are writable arrays because the interface takes char pointers that aren't const.
    char c1[] = "c1";
    char nobody[] = "nobody";
    // Run before init and again after final, so both stopped states must answer alike: -1 for
    // requests about a child, but 0 for the success count.
    auto expect_stopped = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(-1, ike_module_start_negotiation(c1));
        EXPECT_EQ(-1, ike_module_stop_negotiation(c1));
        EXPECT_EQ(-1, ike_module_get_tunnel_status(c1));
        EXPECT_EQ(0, ike_module_get_success_count());
    };
    expect_stopped("before init");
    // the configuration's policies go to the host
    dynamic_kernel_callback_st host = IkeHostRecorder::Table();
    ASSERT_EQ(0, ike_module_init(const_cast<char*>(cfg.c_str()), &host)) << (g_log.empty() ? "" : g_log[0].second);
    // Status does not tell an unknown name from a known child without a tunnel; both give
    // TUNNEL_NOT_EXIST. Start and stop do tell them apart, with -1 against 0.
    struct {
        char* name;
        int start, stop, status;
    } cases[] = {
        {nobody, -1, -1, TUNNEL_NOT_EXIST},
        {nullptr, -1, -1, TUNNEL_NOT_EXIST},
        {c1, 0, 0, TUNNEL_NOT_EXIST}, // known, nothing negotiated yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "null");
        // Status and stop are asked before start, so for c1 they see a child with nothing
        // negotiated. Stopping such a child is not an error.
        EXPECT_EQ(c.status, ike_module_get_tunnel_status(c.name));
        EXPECT_EQ(c.stop, ike_module_stop_negotiation(c.name));
        EXPECT_EQ(c.start, ike_module_start_negotiation(c.name));
    }
    // A started negotiation does not count until it succeeds, and no peer answers here.
    EXPECT_EQ(0, ike_module_get_success_count());
    // The callback table is a local variable, gone before TearDown runs, so the module must be
    // stopped here.
    EXPECT_EQ(0, ike_module_final());
    expect_stopped("after final");
}

// Without a path the library reads ike.cfg in its working directory.
TEST_F(IkeModuleTest, NoPathReadsTheFileInTheWorkingDirectory)
{
    std::string cfg = WriteConfig("ike.cfg");
    std::ofstream(cfg, std::ios::app) << "  isakmp-config\n    name gw\n    local-address 198.51.100.7\n"
                                         "    remote-address 192.0.2.1\n  child-config\n    name here\n"
                                         "    local-net 172.16.5.0/24\n    remote-net 10.20.0.0/16\n";
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof(old)));
    // The working directory belongs to the whole process. It is put back right after init, before
    // the result is asserted, so a failed start can't leave later tests in the wrong place.
    ASSERT_EQ(0, chdir(s_dir.c_str()));
    dynamic_kernel_callback_st host = IkeHostRecorder::Table();
    int started = ike_module_init(nullptr, &host);
    EXPECT_EQ(0, chdir(old));
    ASSERT_EQ(0, started) << (g_log.empty() ? "" : g_log[0].second);
    char here[] = "here";
    // Stopping returns 0 for a configured name and -1 for an unknown one, so this proves which
    // file was read.
    EXPECT_EQ(0, ike_module_stop_negotiation(here)) << "a child of that file";
    EXPECT_EQ(0, ike_module_final());
}

// Children of the configuration file start in file order: the first `num`
// (all for a negative one), each as a phase-1 negotiation to its gateway.
TEST_F(IkeModuleTest, BatchStartNegotiatesTheFirstChildren)
{
    std::string cfg = WriteConfig("batch.cfg");
    std::ofstream(cfg, std::ios::app) << "  isakmp-config\n    name gw1\n    local-address 198.51.100.7\n"
                                         "    remote-address 192.0.2.1\n    ike-enc-alg sm4\n    ike-auth-alg sm3\n"
                                         "  child-config\n    name c1\n"
                                         "    local-net 172.16.5.0/24\n    remote-net 10.20.0.0/16\n"
                                         "  isakmp-config\n    name gw2\n    local-address 198.51.100.7\n"
                                         "    remote-address 192.0.2.2\n    ike-enc-alg sm4\n    ike-auth-alg sm3\n"
                                         "  child-config\n    name c2\n"
                                         "    local-net 172.16.6.0/24\n    remote-net 10.30.0.0/16\n";
    EXPECT_EQ(-1, ike_module_start_config(-1, 0, 0)) << "before init";
    dynamic_kernel_callback_st host = IkeHostRecorder::Table();
    ASSERT_EQ(0, ike_module_init(const_cast<char*>(cfg.c_str()), &host)) << (g_log.empty() ? "" : g_log[0].second);
    // the module thread reads the file and then brings up the workers
    EXPECT_EQ(m_threads_before + 4, WaitForThreads(m_threads_before + 4));
    // A batch start returns before its negotiations show up in the total, so the count is polled
    // for up to 10 seconds. It is read once more at the end, so a failure reports the actual
    // number.
    auto wait_for_count = [](int expected) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ike_module_get_total_count() != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ike_module_get_total_count();
    };
    // A count of 0 is valid and starts no child, unlike a negative one, which means the whole
    // file.
    EXPECT_EQ(0, ike_module_start_config(0, 0, 0)) << "starts nothing";
    EXPECT_EQ(0, ike_module_start_config(1, 0, 0));
    EXPECT_EQ(1, wait_for_count(1)) << "c1 to its gateway";
    // This batch covers c1 and c2, but c1 is already negotiating and is not started twice, so the
    // total goes from 1 to 2 and not to 3.
    EXPECT_EQ(0, ike_module_start_config(-1, 0, 0));
    EXPECT_EQ(2, wait_for_count(2)) << "c1 already under way, c2 to its own gateway";
    EXPECT_EQ(0, ike_module_final()) << "while the host's table is in scope";
}

// A child of any network has no policy of its own and cannot start from
// one: the batch stops at it, before the next child, and says so.
TEST_F(IkeModuleTest, BatchStartFailsAtAChildWithoutAPolicy)
{
    // The child without a policy stands before c1 in the file, so the batch meets it first and
    // never gets to the one that could start.
    std::string cfg = WriteConfig("nopolicy.cfg");
    std::ofstream(cfg, std::ios::app) << "  isakmp-config\n    name gw1\n    local-address 198.51.100.7\n"
                                         "    remote-address 192.0.2.1\n    ike-enc-alg sm4\n    ike-auth-alg sm3\n"
                                         "  child-config\n    name all\n"
                                         "    local-net 0.0.0.0/0\n    remote-net 0.0.0.0/0\n"
                                         "  child-config\n    name c1\n"
                                         "    local-net 172.16.5.0/24\n    remote-net 10.20.0.0/16\n";
    dynamic_kernel_callback_st host = IkeHostRecorder::Table();
    ASSERT_EQ(0, ike_module_init(const_cast<char*>(cfg.c_str()), &host)) << (g_log.empty() ? "" : g_log[0].second);
    // With a count of 0 no child is looked at, so the missing policy does not matter.
    EXPECT_EQ(0, ike_module_start_config(0, 0, 0)) << "starting nothing cannot fail";
    EXPECT_EQ(-1, ike_module_start_config(-1, 0, 0));
    EXPECT_EQ(0, ike_module_final());
}

TEST(IkeModuleBatch, LaterBatchesWaitLonger)
{
    // With a limit of 2 and a delay of 5, children 0 and 1 start at once. Child 2 opens the second
    // batch and gets 5, child 4 opens the third and gets 10, child 6 gets 15. The others in a
    // later batch get 0, so the wait sits on the first child of a batch. A limit of 1 makes each
    // child a batch: 0, 3, 6, 9.
    struct {
        int limit, delay;
        std::vector<int> expected; // for children 0, 1, 2, ...
    } cases[] = {
        {2, 5, {0, 0, 5, 0, 10, 0, 15}},
        {1, 3, {0, 3, 6, 9}},
        {0, 5, {0, 0, 0}}, // no batches
        {2, 0, {0, 0, 0}}, // no delay
        {10, 5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.delay));
        // The running delay lives with the caller. It must start at 0 for each run and be passed
        // along with the indexes in ascending order, or the later batches would not wait longer
        // than the earlier ones.
        vkr_i32_t total = 0;
        std::vector<int> got;
        for (size_t i = 0; i < c.expected.size(); i++) {
            got.push_back(ike_module_batch_timeout(static_cast<vkr_i32_t>(i), c.limit, c.delay, &total));
        }
        EXPECT_EQ(c.expected, got);
    }
}

TEST_F(IkeModuleTest, FailedStartUpIsReportedAndUndone)
{
    // Each case gets one step further: the first has no file to read, the second reads its file
    // but lacks the signing certificate, and the third has valid credentials and fails on the
    // port.
    struct {
        const char* what;
        std::string cfg;
        int code;
        const char* text;
    } cases[] = {
        {"no ike.cfg", s_dir + "/missing/ike.cfg", 51, "配置模块初始化失败"},
        {"no credentials", WriteConfig("nocred.cfg", s_dir + "/missing.pem"), 53,
         "加载凭证信息或验证本端证书失败（CA、CERT、KEY）"},
        {"port 500 taken", WriteConfig("ike.cfg"), 52, "网络模块初始化失败"},
    };
    // port 500 taken by another program
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    // The address stays zero, which is INADDR_ANY, so port 500 is taken on every IPv4 address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(500);
    // Ports below 1024 normally need privileges on Linux, so this assertion also fails for an
    // ordinary user. The port is held during the other two cases as well; that they still report
    // 51 and 53 shows that configuration and credentials come before the network.
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    // The blocking socket belongs to the test, so it joins the baseline; otherwise
    // ExpectNothingLeft would report it as a leak.
    m_fds_before++;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_log.clear();
        EXPECT_EQ(-1, ike_module_init(const_cast<char*>(c.cfg.c_str()), nullptr));
        // the failing layer may say more first; its summary and ours end the log
        ASSERT_GE(g_log.size(), 2u);
        size_t n = g_log.size();
        // The log is read from its end: the failing layer's summary is next to last and the
        // general message, code 2, is last. The size check above keeps these indexes in range.
        EXPECT_EQ(c.code, g_log[n - 2].first);
        EXPECT_EQ(c.text, g_log[n - 2].second);
        EXPECT_EQ(2, g_log[n - 1].first);
        EXPECT_EQ("IKE初始化失败", g_log[n - 1].second);
        EXPECT_EQ(0, ike_module_final()) << "nothing to stop";
        ExpectNothingLeft();
    }
    close(blocker);
}

// A signal handler may write this type with defined behaviour, and volatile makes the test read it
// afresh after raise.
volatile sig_atomic_t g_host_signal;

void HostSignalHandler(int sig)
{
    g_host_signal = sig;
}

TEST_F(IkeModuleTest, SignalsStayWithTheHost)
{
    struct sigaction act {};
    struct sigaction old[2] {};
    act.sa_handler = HostSignalHandler;
    int sigs[] = {SIGUSR1, SIGQUIT};
    // The handlers are in place before init, so a start-up that installed its own would replace
    // them and the check after raise would fail.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0, sigaction(sigs[i], &act, &old[i]));
    }
    std::string cfg = WriteConfig("ike.cfg");
    ASSERT_EQ(0, ike_module_init(const_cast<char*>(cfg.c_str()), nullptr));
    for (int sig : sigs) {
        // Cleared each time, so the number left by the previous signal can't pass for this one.
        g_host_signal = 0;
        // raise returns only after the handler has run in this thread, so the result can be
        // checked without waiting.
        ASSERT_EQ(0, raise(sig));
        EXPECT_EQ(sig, g_host_signal) << "the host's handler ran";
    }
    EXPECT_EQ(0, ike_module_final());
    // Puts the former dispositions back, since they are shared by the whole process and would
    // reach later tests.
    for (int i = 0; i < 2; i++) {
        sigaction(sigs[i], &old[i], nullptr);
    }
}

// Carries one result from a worker to the waiting test; a cpus of -1 means the job has not run
// yet.
struct AffinityProbe {
    std::mutex m;
    std::condition_variable cv;
    int cpus = -1;
};

// Runs on a worker and counts the processors in that thread's own mask. It notifies while still
// holding the lock because the probe lives on the test's stack: the waiter can't wake and leave
// the scope before notify_all has been called.
vkr_result_t AffinityProbeRun(vkr_void_t* data)
{
    auto* probe = static_cast<AffinityProbe*>(data);
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    std::lock_guard<std::mutex> lock(probe->m);
    probe->cpus = CPU_COUNT(&set);
    probe->cv.notify_all();
    return 0;
}

TEST_F(IkeModuleTest, HostThreadKeepsItsAffinityWhileLibraryThreadsUseAll)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 2) {
        GTEST_SKIP() << "one processor: nothing to narrow";
    }
    cpu_set_t saved;
    ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    // Pinned before init because a new thread inherits its creator's mask. Unless the library
    // widens the mask of its own threads, its workers would be stuck on processor 0 too.
    ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof(one), &one));
    std::string cfg = WriteConfig("ike.cfg");
    ASSERT_EQ(0, ike_module_init(const_cast<char*>(cfg.c_str()), nullptr));
    cpu_set_t now;
    ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof(now), &now));
    EXPECT_TRUE(CPU_EQUAL(&one, &now)) << "the host's thread stays pinned as it was";

    AffinityProbe probe;
    ike_common_job_t* job = ike_common_job_new(AffinityProbeRun, &probe);
    ASSERT_NE(nullptr, job);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Workers come up after init has returned, so a dispatch can be refused at first. The same job
    // is offered again every 5 ms, which relies on a refusal leaving it intact.
    while (ike_process_dispatch_job(&job->pub_job, nullptr) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::unique_lock<std::mutex> lock(probe.m);
        // The predicate covers a job that finished before the wait began, where the notification
        // alone would have been missed.
        ASSERT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe.cpus >= 0; }));
    }
    EXPECT_EQ(online, probe.cpus) << "a worker may run on every processor";
    EXPECT_EQ(0, ike_module_final());
    // Widens the test thread again; otherwise later tests would run pinned to one processor.
    pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
}

TEST(IkeModuleLimits, SoftLimitIsOnlyRaisedWithinTheHardOne)
{
    // The soft limit is raised to 65535 or to the hard limit, whichever is lower: 1024 under 4096
    // becomes 4096, and 1024 under no limit becomes 65535. A soft limit already at or above 65535,
    // such as 100000 or RLIM_INFINITY, is never lowered.
    struct {
        rlim_t soft, hard, expect;
    } cases[] = {
        {1024, 1048576, 65535},     {1024, 4096, 4096},         {100000, 200000, 100000},
        {1024, RLIM_INFINITY, 65535}, {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY}, {65535, 65535, 65535},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.expect, ike_module_open_file_soft_limit(c.soft, c.hard)) << c.soft << "/" << c.hard;
    }
}

TEST_F(IkeModuleTest, StartUpLeavesTheHostHardLimit)
{
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    // the hard limit can only be lowered for good here: the cases keep it
    rlim_t hard = saved.rlim_max;
    // The second case starts with the soft limit equal to the hard one, so there is nothing to
    // raise and both must come back unchanged.
    struct {
        rlim_t soft, hard, soft_after;
    } cases[] = {{1024, hard, std::min<rlim_t>(65535, hard)}, {hard, hard, hard}};
    std::string cfg = WriteConfig("ike.cfg");
    for (auto& c : cases) {
        SCOPED_TRACE(c.soft);
        struct rlimit lim = {c.soft, c.hard};
        // Set anew in each round, because the init of the round before may have raised the soft
        // limit.
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
        ASSERT_EQ(0, ike_module_init(const_cast<char*>(cfg.c_str()), nullptr));
        // Reads the limits into the same variable, so the checks below see what init left and not
        // what was set.
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
        EXPECT_EQ(c.hard, lim.rlim_max) << "the hard limit is the host's";
        EXPECT_EQ(c.soft_after, lim.rlim_cur);
        EXPECT_EQ(0, ike_module_final());
    }
    // The limits apply to the whole process, so the soft one is restored for the tests that
    // follow.
    setrlimit(RLIMIT_NOFILE, &saved);
}

int g_probe_module_finished;

// OpenSSL takes 1 as success; a result of 0 or less would make CONF_modules_load fail.
int ProbeModuleInit(CONF_IMODULE*, const CONF*)
{
    return 1;
}

// OpenSSL calls this when it shuts the configuration module down, so a count above 0 reveals a
// release that finished the host's modules as well.
void ProbeModuleFinish(CONF_IMODULE*)
{
    g_probe_module_finished++;
}

// The caller receives two references, a structural one from ENGINE_new and a functional one from
// ENGINE_init, and the engine is also listed by ENGINE_add. Undoing it takes ENGINE_remove,
// ENGINE_finish and ENGINE_free. ENGINE_free accepts null, so the failure path needs no case of
// its own.
ENGINE* NewRegisteredEngine(const char* id)
{
    ENGINE* e = ENGINE_new();
    if (e == nullptr || ENGINE_set_id(e, id) != 1 || ENGINE_set_name(e, id) != 1 || ENGINE_add(e) != 1 ||
        ENGINE_init(e) != 1) {
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

TEST(IkeModuleEngine, ReleasingTheEngineKeepsTheHostsOpenSsl)
{
    // the host's own configuration module, engine and error strings
    ASSERT_EQ(1, CONF_module_add("qg_probe_mod", ProbeModuleInit, ProbeModuleFinish));
    // The top entry names a section listing modules, and that section names the values for the
    // module. Loading "probe_init" follows this chain to qg_probe_mod and calls ProbeModuleInit,
    // so a finish by anyone can be counted afterwards.
    const char text[] = "probe_init = probe_sect\n[probe_sect]\nqg_probe_mod = probe_values\n[probe_values]\nx = 1\n";
    CONF* conf = NCONF_new(nullptr);
    BIO* bio = BIO_new_mem_buf(text, -1);
    ASSERT_GT(NCONF_load_bio(conf, bio, nullptr), 0);
    ASSERT_EQ(1, CONF_modules_load(conf, "probe_init", 0));
    BIO_free(bio);
    NCONF_free(conf);
    ENGINE* host = NewRegisteredEngine("qg-host-engine");
    ASSERT_NE(nullptr, host);
    ENGINE* mine = NewRegisteredEngine("qg-library-engine");
    ASSERT_NE(nullptr, mine);

    // Releases the library's engine with its references and its registration; the null passed next
    // must be accepted without effect.
    ike_module_common_openssl_engine_delete(mine);
    ike_module_common_openssl_engine_delete(nullptr);

    ENGINE* gone = ENGINE_by_id("qg-library-engine");
    EXPECT_EQ(nullptr, gone) << "the released engine is unregistered";
    // Does nothing when the lookup failed as expected, and gives back the reference if it did not.
    ENGINE_free(gone);
    // The failed lookup left entries in this thread's OpenSSL error queue; they are cleared so
    // that they don't mix with what follows.
    ERR_clear_error();
    ENGINE* kept = ENGINE_by_id("qg-host-engine");
    EXPECT_NE(nullptr, kept) << "the host's engine stays registered";
    // ENGINE_by_id returns a structural reference of its own, which has to be given back.
    ENGINE_free(kept);
    EXPECT_EQ(0, g_probe_module_finished) << "the host's configuration modules stay loaded";
    // A null here would mean that the release had unloaded the error strings that the host shares.
    EXPECT_NE(nullptr, ERR_reason_error_string(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT)));

    // an id already registered is not loaded again; nor are missing arguments
    EXPECT_EQ(nullptr, tvn_engine_load("/nonexistent/engine.so", "qg-host-engine"));
    EXPECT_EQ(nullptr, tvn_engine_load(nullptr, "qg-new"));
    EXPECT_EQ(nullptr, tvn_engine_load("/nonexistent/engine.so", nullptr));
    // This id is free and both arguments are present, so the load is really tried and fails on the
    // file that does not exist.
    EXPECT_EQ(nullptr, tvn_engine_load("/nonexistent/engine.so", "qg-new"));
    // Unlike tvn_engine_load, which gives null for a registered id, initialising with one
    // succeeds, although the path leads nowhere.
    EXPECT_EQ(0, ike_module_engine_init(const_cast<char*>("/nonexistent/engine.so"),
                                        const_cast<char*>("qg-host-engine")));
    EXPECT_EQ(0, ike_module_engine_final());

    // Takes the host engine off the list, then drops the functional and the structural reference
    // that NewRegisteredEngine returned.
    ENGINE_remove(host);
    ENGINE_finish(host);
    ENGINE_free(host);
}

} // namespace ike_module_test
