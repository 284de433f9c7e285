// The service program as the service manager runs it, each case in a fresh
// installation root (private tmpfs) and network namespace.
#include "ServiceProcess.h"

#include "Base/hostid/ClientVersion.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>
#include <qg_testing/TimeFactor.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace {

const int kCommandPort = 10318;
const int kNetCapPort = 10800;
const char* const kPidFile = "/opt/velmar/etc/TvnAuthService.pid";
const char* const kConfFile = "/opt/velmar/etc/qg_config.json";
const char* const kLogFile = "/opt/velmar/data/VelMarServiceRunLog.txt";

bool Exists(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0;
}

// With -A, ls also names hidden entries but not "." and "..", so a single leftover file of either
// kind makes the shell test fail.
bool RootIsEmpty() { return system("[ -z \"$(ls -A /opt/velmar)\" ]") == 0; }

// The pid of the process holding the write lock on the pid file, or 0.
pid_t LockHolder()
{
    int fd = open(kPidFile, O_RDWR);
    if (fd < 0) return 0;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_GETLK takes no lock. It overwrites fl with a lock that would conflict, or sets l_type to
    // F_UNLCK when there is none. Start and length are zero, which means the whole file.
    fcntl(fd, F_GETLK, &fl);
    // Closing a descriptor of a file drops every record lock this process holds on it, so a case
    // that holds the pid file's lock itself must not call this while it still needs the lock.
    close(fd);
    return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sandbox checks come before ClearRoot(), which deletes what is under /opt/velmar: by
        // then that has to be the private mount and not a real installation.
        QG_REQUIRE_MOUNT_SANDBOX();
        QG_REQUIRE_NET_SANDBOX();
        CServiceProcess::ClearRoot();
    }

    // Starts the service and waits until both listeners answer.
    void StartService(CServiceProcess& svc, const std::vector<std::string>& args = {})
    {
        ASSERT_TRUE(svc.Start(args));
        ASSERT_TRUE(CServiceProcess::WaitListening(kCommandPort)) << svc.Stdout() << svc.Stderr();
        ASSERT_TRUE(CServiceProcess::WaitListening(kNetCapPort)) << CServiceProcess::Log();
        // Answering ports do not show that start-up is over. Waiting for this line too keeps a
        // case's signal from landing in the middle of it, which StopAskedForDuringStartUpIsKept
        // tests on its own.
        ASSERT_TRUE(CServiceProcess::WaitLog("VelMarCoreService join begin!"));
    }

    // Taking the status as an argument means that Stop() has returned before the body runs, so the
    // log and the port are looked at after the process has ended.
    static void ExpectCleanEnd(CServiceProcess& svc, int status)
    {
        EXPECT_EQ(0, status) << svc.Stderr();
        // A sanitizer report need not change the exit status, depending on its options, so its
        // text on standard error counts as a failure as well.
        EXPECT_EQ(std::string::npos, svc.Stderr().find("Sanitizer")) << svc.Stderr();
        std::string log = CServiceProcess::Log();
        for (const char* line : {"QuillGate StopService begin!", "VelMarCoreService join end",
                                 "VelMarCoreService worker thread 0 joined",
                                 "VelMarCoreService worker thread 1 joined", "VelMarCoreService worker thread 2 joined", "QuillGate Service end!"}) {
            EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
        }
        EXPECT_EQ(-1, CServiceProcess::Connect(kCommandPort));  // nothing listens any more
    }
};

TEST_F(ServiceProcessTest, ArgumentsThatEndAtOnceTouchNothing)
{
    // The ending option stands first in some cases and last in others and must win in both places:
    // "-d --version" prints the version and leaves no daemon behind.
    struct Case {
        std::vector<std::string> args;
        bool version;
    } cases[] = {
        {{"--version"}, true}, {{"-v"}, true},          {{"-V"}, true},      {{"-d", "--version"}, true},
        {{"-c", "-p", "9000"}, false}, {{"-p", "9000", "-c"}, false}, {{"-c", "-d"}, false},
    };
    for (const auto& c : cases) {
        CServiceProcess svc;
        ASSERT_TRUE(svc.Start(c.args));
        EXPECT_EQ(0, svc.Wait()) << c.args[0];
        std::string out = svc.Stdout();
        // Compares two booleans, so it checks both ways: the version must stand on a line of its
        // own in the version cases and must be missing from the "-c" ones.
        EXPECT_EQ(c.version, out.find(std::string("\n") + QG_CLIENT_VERSION + "\n") != std::string::npos) << out;
        std::smatch m;
        if (c.version) {
            EXPECT_TRUE(std::regex_search(out, m, std::regex("\n\\d+\\.\\d+\\.\\d+\\.\\d+\n"))) << out;
        }
        // The root is not cleared between these cases, so a log, pid file or configuration written
        // by one of them shows up here.
        EXPECT_TRUE(RootIsEmpty()) << c.args[0];
    }
}

TEST_F(ServiceProcessTest, FreshStartWritesDefaultsHoldsTheLockAndListens)
{
    CServiceProcess svc;
    StartService(svc);
    EXPECT_TRUE(Exists(kConfFile));
    struct stat st {};
    ASSERT_EQ(0, stat(kConfFile, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);  // it may hold a saved credential
    // Without "-d" the program stays the process that was started, so the child's pid is the lock
    // holder's. In daemon mode the two differ.
    EXPECT_EQ(svc.Pid(), LockHolder());
    // Text and a newline, as pid files are.
    EXPECT_EQ(std::to_string(svc.Pid()) + "\n", CServiceProcess::Read(kPidFile));
    EXPECT_TRUE(Exists(kLogFile));
    EXPECT_NE(std::string::npos, CServiceProcess::Log().find("--------AuthServiceInit end--------"));
    ExpectCleanEnd(svc, svc.Stop(SIGTERM));
}

TEST_F(ServiceProcessTest, UnreadableConfigurationIsRestoredToTheDefaults)
{
    // An empty file, JSON cut off after a key, and text that is no JSON. The root is cleared each
    // time so that no round finds the configuration restored by the one before.
    for (const char* text : {"", "{\"VelMarModule\": ", "not json at all"}) {
        CServiceProcess::ClearRoot();
        ASSERT_TRUE(system("mkdir -p /opt/velmar/etc") == 0);
        FILE* f = fopen(kConfFile, "w");
        ASSERT_NE(nullptr, f);
        fputs(text, f);
        fclose(f);
        CServiceProcess svc;
        StartService(svc);
        std::string conf = CServiceProcess::Read(kConfFile);
        EXPECT_NE(std::string::npos, conf.find("\"VelMarModule\"")) << "[" << text << "] " << conf;
        // Finding the key is not enough: the cut-off input already contains "VelMarModule" and
        // would pass untouched. Python's parser exits with an error on malformed text, so a zero
        // status shows that the file was really rewritten.
        std::string check = std::string(QG_PYTHON) + " -c \"import json;json.load(open('" + kConfFile + "'))\"";
        EXPECT_EQ(0, system(check.c_str())) << "[" << text << "]";
        ExpectCleanEnd(svc, svc.Stop(SIGTERM));
    }
}

// StartService() waits on the fixed ports 10318 and 10800, so each case also shows that "-p" moves
// neither listener, be its value a word, a number or missing.
TEST_F(ServiceProcessTest, PortArgumentsStillStartTheService)
{
    struct Case {
        std::vector<std::string> args;
        const char* printed;
    } cases[] = {{{"-p", "abc"}, nullptr}, {{"-p", "9000"}, nullptr}, {{"-p"}, "Arg Invalid! : 1\n"}};
    for (const auto& c : cases) {
        CServiceProcess::ClearRoot();
        CServiceProcess svc;
        StartService(svc, c.args);
        if (c.printed) {
            EXPECT_NE(std::string::npos, svc.Stdout().find(c.printed)) << svc.Stdout();
        }
        ExpectCleanEnd(svc, svc.Stop(SIGTERM));
    }
}

TEST_F(ServiceProcessTest, SecondInstanceIsRefusedAndTheFirstKeepsRunning)
{
    CServiceProcess first;
    StartService(first);
    CServiceProcess second;
    ASSERT_TRUE(second.Start({}));
    // A start gives a lock holder 15 s to end before it refuses: the wait
    // covers that and a slow start on a loaded machine.
    EXPECT_NE(0, second.Wait(30));
    EXPECT_NE(std::string::npos, second.Stdout().find("[QuillGate]::Service already exist!")) << second.Stdout();
    // Why it ended, where a service manager keeps it.
    EXPECT_NE(std::string::npos, second.Stderr().find("start ended: another instance, pid " +
                                                      std::to_string(first.Pid()) + ", holds"))
        << second.Stderr();
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(first.Pid(), LockHolder());
    // A second run that emptied or rewrote the pid file before finding the lock taken would show
    // here, even with the first still holding its lock.
    EXPECT_EQ(std::to_string(first.Pid()) + "\n", CServiceProcess::Read(kPidFile));
    EXPECT_TRUE(CServiceProcess::WaitListening(kCommandPort));
    ExpectCleanEnd(first, first.Stop(SIGTERM));
}

// A restart begun while the ending run still holds the pid file's lock:
// the new run waits for the lock and then starts, saying why it waited.
TEST_F(ServiceProcessTest, StartWaitsForTheLockOfAnEndingRun)
{
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/etc"));
    int fd = open(kPidFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // The test plays the ending run. A record lock belongs to the process that took it, so the
    // child started below neither inherits it nor can release it, and the message it prints must
    // name the test's own pid.
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &fl));
    CServiceProcess svc;
    ASSERT_TRUE(svc.Start({}));
    const std::string waits = "waits for the lock on " + std::string(kPidFile) + " held by pid " +
                              std::to_string(getpid());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(qg_testing::Scaled(20000));
    bool said = false;
    while (!said && std::chrono::steady_clock::now() < end) {
        said = svc.Stderr().find(waits) != std::string::npos;
        if (!said) usleep(50000);
    }
    EXPECT_TRUE(said) << svc.Stderr();
    // Tells waiting from refusing: a run that gave up on the lock would have ended by now.
    EXPECT_TRUE(svc.Running()) << "ended at start: " << svc.Stderr();
    // Closing the descriptor drops the lock, as the kernel does when a real run ends. It also has
    // to come before LockHolder(), which does not report the caller's own locks.
    close(fd);
    ASSERT_TRUE(CServiceProcess::WaitListening(kCommandPort)) << svc.Stderr();
    EXPECT_EQ(svc.Pid(), LockHolder());
    ExpectCleanEnd(svc, svc.Stop(SIGTERM));
}

TEST_F(ServiceProcessTest, StopSignalsEndTheServiceWithItsLoopsJoined)
{
    for (int sig : {SIGTERM, SIGINT}) {
        CServiceProcess::ClearRoot();
        CServiceProcess svc;
        StartService(svc);
        ExpectCleanEnd(svc, svc.Stop(sig));
        // The lock went with the process: a new start succeeds.
        CServiceProcess again;
        // The root is not cleared in between, so this start meets the pid file, configuration and
        // log that the first run left.
        StartService(again);
        ExpectCleanEnd(again, again.Stop(sig));
    }
}

// As "QuillGateService | head -1" after head has read its line: every write
// to standard output meets a pipe without a reader.
TEST_F(ServiceProcessTest, OutputPipeWithoutReaderDoesNotEndIt)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The reading end goes before the service starts, so that even its first write finds no
    // reader. Such a write raises SIGPIPE, whose default action would end the process.
    close(fds[0]);
    CServiceProcess svc;
    // The result is kept until the writing end is closed, because a failing ASSERT_TRUE returns
    // from the case at once.
    bool started = svc.Start({}, fds[1]);
    close(fds[1]);
    ASSERT_TRUE(started);
    // The message is built only when the assertion fails, so Wait(0), which kills a service that
    // is still running, does no harm on the good path.
    ASSERT_TRUE(CServiceProcess::WaitListening(kCommandPort)) << "status " << svc.Wait(0) << " " << svc.Stderr();
    ASSERT_TRUE(CServiceProcess::WaitLog("VelMarCoreService join begin!"));
    EXPECT_TRUE(svc.Running());
    ExpectCleanEnd(svc, svc.Stop(SIGINT));
}

TEST_F(ServiceProcessTest, OtherSignalsKeepTheirDefaultAction)
{
    for (int sig : {SIGUSR1, SIGUSR2}) {
        CServiceProcess::ClearRoot();
        CServiceProcess svc;
        StartService(svc);
        // Running() turns a death by signal into 128 plus its number, while a handler that led to
        // an orderly stop would give 0. The missing stop line in the log confirms that none ran.
        EXPECT_EQ(128 + sig, svc.Stop(sig)) << sig;
        EXPECT_EQ(std::string::npos, CServiceProcess::Log().find("QuillGate StopService begin!")) << sig;
    }
}

// kill() with signal 0 also succeeds for a zombie, and the daemon is not the test's child, so the
// test cannot reap it. The state in /proc therefore decides: "Z" counts as ended.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 && CServiceProcess::Read("/proc/" + std::to_string(pid) + "/status").find("State:\tZ") == std::string::npos; }

TEST_F(ServiceProcessTest, DaemonModeDetachesAndRunsWithMask022)
{
    CServiceProcess starter;
    ASSERT_TRUE(starter.Start({"-d"}));
    EXPECT_EQ(0, starter.Wait());
    ASSERT_TRUE(CServiceProcess::WaitListening(kCommandPort));
    ASSERT_TRUE(CServiceProcess::WaitLog("VelMarCoreService join begin!"));
    // The starter has already ended, so the daemon's pid has to come from the lock it holds.
    pid_t daemon = LockHolder();
    ASSERT_GT(daemon, 0);
    EXPECT_NE(starter.Pid(), daemon);
    EXPECT_EQ(std::to_string(daemon) + "\n", CServiceProcess::Read(kPidFile));
    std::string status = CServiceProcess::Read("/proc/" + std::to_string(daemon) + "/status");
    EXPECT_NE(std::string::npos, status.find("Umask:\t0022")) << status;
    // The case must end the daemon itself, as the destructor of starter only knows the first
    // process. The loop below gives it 400 times 50 ms, 20 s.
    ASSERT_EQ(0, kill(daemon, SIGTERM));
    for (int i = 0; i < 400 && Alive(daemon); ++i) usleep(50 * 1000);
    EXPECT_FALSE(Alive(daemon));
    EXPECT_TRUE(CServiceProcess::WaitLog("QuillGate Service end!"));
}

TEST_F(ServiceProcessTest, CrashSignalsFromOutsideAreLoggedAndIgnored)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime takes SIGSEGV, SIGBUS and SIGPIPE as faults
    // of the interrupted thread and runs the handler inside its own code: on
    // a loaded machine it has ended the service with SIGSEGV twice and with
    // SIGPIPE once before our handler ran. The ASan tree checks them.
    GTEST_SKIP() << "signals the ThreadSanitizer runtime handles itself";
#endif
    CServiceProcess svc;
    StartService(svc);
    const std::vector<int> signals = {SIGSEGV, SIGPIPE, SIGBUS};
    for (int sig : signals) {
        ASSERT_EQ(0, kill(svc.Pid(), sig));
        // The text must match the service's log letter for letter, spelling included. A signal
        // sent with kill() carries the sender's pid, here the test's own.
        std::string line = "Recv sig=" + std::to_string(sig) + " from pid=" + std::to_string(getpid()) + ", igonred.";
        EXPECT_TRUE(CServiceProcess::WaitLog(line)) << CServiceProcess::Log();
        // Asserted after each signal, so that the next one is not sent to a pid that has ended.
        ASSERT_TRUE(svc.Running()) << "after signal " << sig << ": " << svc.Stderr();
    }
    EXPECT_TRUE(CServiceProcess::WaitListening(kCommandPort));
    ExpectCleanEnd(svc, svc.Stop(SIGTERM));
}

TEST_F(ServiceProcessTest, CommandConnectionsAreServedByTheSpreadWorkers)
{
    CServiceProcess svc;
    StartService(svc);
    std::vector<int> conns;
    for (int i = 0; i < 4; ++i) {
        int fd = CServiceProcess::Connect(kCommandPort);
        ASSERT_GE(fd, 0);
        std::string hello = "hello " + std::to_string(fd);
        ASSERT_EQ(static_cast<ssize_t>(hello.size()), write(fd, hello.data(), hello.size()));
        conns.push_back(fd);
    }
    ASSERT_TRUE(CServiceProcess::WaitLog("served by"));
    // Every accepted connection has been served once all four announced themselves.
    std::set<std::string> bases;
    // The group takes lower-case letters and spaces up to one digit: "UI connection 7 served by
    // worker thread 1" yields "worker thread 1".
    std::regex served("UI connection \\d+ served by ([a-z ]+\\d)");
    for (int tries = 0; tries < 400; ++tries) {
        // The whole log is read again on each try, so the names start afresh with the count. The
        // count is of lines, the set of distinct names: four connections on two workers give 4 and
        // 2.
        bases.clear();
        std::string log = CServiceProcess::Log();
        int count = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), served), end; it != end; ++it, ++count) {
            bases.insert((*it)[1]);
        }
        if (count >= 4) break;
        usleep(50 * 1000);
    }
    // Workers 0 and 1 take turns (a worker whose loop has not started yet
    // leaves its turn to the other); the tunnel worker and the listen loop
    // never serve them.
    EXPECT_FALSE(bases.empty());
    for (const auto& b : bases) {
        EXPECT_TRUE(b == "worker thread 0" || b == "worker thread 1") << b << "\n" << CServiceProcess::Log();
    }
    for (int fd : conns) close(fd);
    ExpectCleanEnd(svc, svc.Stop(SIGTERM));
}

}  // namespace

namespace {

TEST_F(ServiceProcessTest, WithEventLoopsDisabledNothingListensAndTheServiceEnds)
{
    CServiceProcess first;
    StartService(first);
    // This first run is only there to write the default configuration, which the edit below then
    // changes in a single value.
    ExpectCleanEnd(first, first.Stop(SIGTERM));
    std::string edit = std::string(QG_PYTHON) +
                       " -c \"import json;p='/opt/velmar/etc/qg_config.json';d=json.load(open(p));"
                       "d['VelMarModule']['disableEventLoop']=True;json.dump(d,open(p,'w'))\"";
    ASSERT_EQ(0, system(edit.c_str()));
    CServiceProcess svc;
    // StartService() would not do here, as it waits for ports that must stay closed.
    ASSERT_TRUE(svc.Start({}));
    // No signal is sent: the service has to end by itself, and with status 0.
    EXPECT_EQ(0, svc.Wait());
    std::string log = CServiceProcess::Log();
    EXPECT_NE(std::string::npos, log.find("VelMarCoreService eventloop false!")) << log;
    EXPECT_EQ(-1, CServiceProcess::Connect(kCommandPort));
    EXPECT_EQ(std::string::npos, svc.Stderr().find("Sanitizer")) << svc.Stderr();
}

}  // namespace

namespace {

TEST_F(ServiceProcessTest, CommandPortTakenIsFatalButTheLoopsRun)
{
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kCommandPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    ASSERT_EQ(0, listen(taken, 1));
    CServiceProcess svc;
    // StartService() cannot be used: its wait for the command port would be answered by the test's
    // own socket, and its wait for the capture port would fail.
    ASSERT_TRUE(svc.Start({}));
    ASSERT_TRUE(CServiceProcess::WaitLog("VelMarCoreService join begin!"));
    std::string log = CServiceProcess::Log();
    EXPECT_NE(std::string::npos, log.find("Listen Port 10318 failed,error code -1,Fatal Error! ")) << log;
    EXPECT_NE(std::string::npos, log.find("Meet Fatal Error ,Listen UI cmd port error!")) << log;
    // A failed command port must also keep the capture listener from being tried, although the
    // service itself goes on running until it is told to stop.
    EXPECT_EQ(std::string::npos, log.find("Listen NetCap Service")) << log;
    EXPECT_EQ(-1, CServiceProcess::Connect(kNetCapPort));
    EXPECT_TRUE(svc.Running());
    close(taken);
    EXPECT_EQ(0, svc.Stop(SIGTERM));
    EXPECT_EQ(std::string::npos, svc.Stderr().find("Sanitizer")) << svc.Stderr();
}

}  // namespace

namespace {

TEST_F(ServiceProcessTest, StopAskedForDuringStartUpIsKept)
{
    CServiceProcess svc;
    ASSERT_TRUE(svc.Start({}));
    // The stop-signal thread runs once the folders are being set. A loaded
    // machine may take a while to get a sanitized process that far.
    for (int i = 0; i < 6000 && svc.Stdout().find("[QuillGate]::current binary") == std::string::npos; ++i) {
        // Polls every 5 ms, finer than the other waits, so that the signal lands soon after the
        // line appears and still within start-up. 6000 rounds allow 30 s.
        usleep(5 * 1000);
    }
    ASSERT_NE(std::string::npos, svc.Stdout().find("[QuillGate]::current binary")) << svc.Stdout();
    ASSERT_EQ(0, kill(svc.Pid(), SIGTERM));
    // The signal is sent once and not repeated. If start-up lost it, the service would run on
    // until Wait() killed it and returned -1.
    EXPECT_EQ(0, svc.Wait());
    EXPECT_EQ(std::string::npos, svc.Stderr().find("Sanitizer")) << svc.Stderr();
}

}  // namespace

namespace {

// The default configuration names the SM2 SKF engine and module "3"
// (libskf_tvnapp.so): the engine and the software device installed under
// those names, or not, decide the load result the log reports.
TEST_F(ServiceProcessTest, DefaultConfigurationLoadsTheSm2EngineAndLogsTheResult)
{
    struct Case {
        bool engine;
        bool skf;
        std::vector<const char*> logged;
    } cases[] = {
        {true, true,
         {"Loadengine :szEngineFile = /opt/velmar/lib/libskfsmeng.so, szEngineID = Tvn234SKFEngine",
          "LoadEngine:Load Engine succeed", "load engine Tvn234SKFEngine 0"}},
        // The engine starts without its SKF library and says why it has none.
        {true, false, {"SKF library libskf_tvnapp.so refused: not found", "LoadEngine:Load Engine succeed"}},
        {false, false, {"Loadengine failed, szEngineFile = /opt/velmar/lib/libskfsmeng.so", "load engine  -314"}},
    };
    for (const auto& c : cases) {
        CServiceProcess::ClearRoot();
        // Both libraries must be in place before the start, because the engine is loaded while the
        // service comes up.
        ASSERT_EQ(0, system("mkdir -p /opt/velmar/lib"));
        if (c.engine) {
            ASSERT_EQ(0, system((std::string("cp ") + QG_SKF_ENGINE_PATH + " /opt/velmar/lib/libskfsmeng.so").c_str()));
        }
        if (c.skf) {
            ASSERT_EQ(0, system((std::string("cp ") + QG_SOFTSKF_PATH + " /opt/velmar/lib/libskf_tvnapp.so").c_str()));
        }
        CServiceProcess svc;
        StartService(svc);
        // Read once and not polled, so the load result must already be in the log when
        // StartService() returns.
        std::string log = CServiceProcess::Log();
        // Expected in each case: the module is selected from the configuration whether or not its
        // library is installed.
        EXPECT_NE(std::string::npos, log.find("Selected SKF Module Info:0 0 3 Orvane K3 libskf_tvnapp.so")) << log;
        for (const char* line : c.logged) EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
        // Works both ways: the fatal line must be missing when the engine is installed and present
        // when it is not. An engine without its SKF library still counts as loaded.
        EXPECT_EQ(c.engine, log.find("quillgate service meet fatal error! load engine failed!") == std::string::npos)
            << log;
        ExpectCleanEnd(svc, svc.Stop(SIGTERM));
    }
}

}  // namespace
