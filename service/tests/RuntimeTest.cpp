// Command line, crash back-traces and the stop-signal thread, in-process.
#include "Runtime/CommandLine.h"
#include "Runtime/CrashHandler.h"
#include "Runtime/StopSignals.h"

#include <TvnLog.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>
#include <sys/syscall.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace {

CServiceArgs Parse(std::vector<std::string> args)
{
    std::vector<char*> argv;
    std::string prog = "QuillGateService";
    argv.push_back(&prog[0]);
    for (auto& a : args) argv.push_back(&a[0]);
    return ParseServiceArgs(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, ReadsLeftToRight)
{
    struct Case {
        std::vector<std::string> args;
        bool version, clean, daemon;
        int port;
    } cases[] = {
        {{}, false, false, false, 0},
        {{"--version"}, true, false, false, 0},
        {{"-V", "-c"}, true, false, false, 0},
        {{"-d", "-v"}, true, false, true, 0},
        {{"-c", "-p", "9000"}, false, true, false, 0},  // reading ends at -c
        {{"-p", "9000", "-c"}, false, true, false, 9000},
        {{"-p", "abc"}, false, false, false, 0},
        {{"-p", "12ab"}, false, false, false, 12},
        {{"-p", "-5"}, false, false, false, -5},
        {{"-p"}, false, false, false, 0},
        {{"-d", "-p", "8000", "-x"}, false, false, true, 8000},
        {{"-p", "-d"}, false, false, false, 0},  // the argument after -p is consumed
    };
    for (const auto& c : cases) {
        CServiceArgs a = Parse(c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0] + "..." + std::to_string(c.args.size());
        EXPECT_EQ(c.version, a.printVersion) << what;
        EXPECT_EQ(c.clean, a.cleanCapture) << what;
        EXPECT_EQ(c.daemon, a.daemon) << what;
        EXPECT_EQ(c.port, a.port) << what;
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs body in a child whose log goes to a file; answers the exit status and the log.
int InChild(void (*body)(), std::string* log)
{
    char path[] = "/tmp/qgcrash.XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        V4LOG_SetLogPath(path);
        V4LOG_SetLogLevel(V4LOG_INFO);
        GenMiniDump();
        body();
        _exit(0);
    }
    // A handler that hangs would keep the child for ever: it is killed and
    // answers -1 (the limit is generous; a sound child ends at once).
    int status = 0;
    int waited = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (++waited > 3000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            *log = ReadFile(path);
            unlink(path);
            return -1;
        }
        usleep(10 * 1000);
    }
    *log = ReadFile(path);
    unlink(path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// A store into a page that allows no access: a real fault, not a sanitizer
// report. Exported so that the back-trace can name it.
extern "C" __attribute__((noinline, visibility("default"))) void QgTestRealFault()
{
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

namespace {

void NoStop(int) {}

// As in the service: the stop-signal thread logs what the handler passes on.
void SentSignals()
{
    StartStopSignalWaiter(NoStop);
    kill(getpid(), SIGSEGV);
    kill(getpid(), SIGPIPE);
    raise(SIGBUS);
    EndStopSignalWaiter();
}

TEST(CrashHandler, RealFaultLogsTheStackAndEndsWithOne)
{
    std::string log;
    EXPECT_EQ(1, InChild(QgTestRealFault, &log));
    EXPECT_NE(std::string::npos, log.find("Program received signal:11, Stack trace:")) << log;
    EXPECT_NE(std::string::npos, log.find("0: ")) << log;
    EXPECT_NE(std::string::npos, log.find("QgTestRealFault")) << log;
}

// The fault comes while one thread is blocked inside the allocator holding
// its arena lock (malloc_stats prints to standard error under the lock, and
// standard error is a full pipe) and another inside the logger holding its
// lock (a capture that never returns). A handler that allocates or logs
// through the usual writer then waits for ever.
std::atomic<bool> g_inCapture{false};
int g_captureBlock[2] = {-1, -1};

void BlockingCapture(int, const char*, void*)
{
    g_inCapture = true;
    char c;
    while (read(g_captureBlock[0], &c, 1) < 0) {
    }
}

bool ThreadIsWriting(pid_t tid)
{
    std::string sys = ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return sys.compare(0, std::to_string(SYS_write).size() + 1, std::to_string(SYS_write) + " ") == 0;
}

void FaultWhileLocksAreHeld()
{
    int full[2];
    if (pipe(full) != 0 || pipe(g_captureBlock) != 0) _exit(7);
    fcntl(full[1], F_SETFL, O_NONBLOCK);
    char junk[4096] = {};
    while (write(full[1], junk, sizeof(junk)) > 0) {
    }
    fcntl(full[1], F_SETFL, 0);
    dup2(full[1], STDERR_FILENO);

    std::atomic<pid_t> statsTid{0};
    std::thread([&statsTid] {
        statsTid = static_cast<pid_t>(syscall(SYS_gettid));
        malloc_stats();
    }).detach();
    // Sanitizer builds bring their own allocator, whose statistics do not block.
    for (int i = 0; i < 200 && (statsTid == 0 || !ThreadIsWriting(statsTid)); ++i) usleep(10 * 1000);

    V4LOG_SetCapture(BlockingCapture, nullptr);
    std::thread([] { TvnWriteLog(V4LOG_INFO, "holding the log"); }).detach();
    while (!g_inCapture) usleep(1000);
    QgTestRealFault();
}

TEST(CrashHandler, FaultWhileOtherThreadsHoldTheAllocatorAndTheLogEndsTheProcess)
{
    std::string log;
    ASSERT_EQ(1, InChild(FaultWhileLocksAreHeld, &log)) << log;
    EXPECT_NE(std::string::npos, log.find("Program received signal:11, Stack trace:")) << log;
    EXPECT_NE(std::string::npos, log.find("QgTestRealFault")) << log;
}

TEST(CrashHandler, TraceLinesCarryTheLogHead)
{
    std::string log;
    ASSERT_EQ(1, InChild(QgTestRealFault, &log));
    std::regex head(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[ERROR\] \[\d+\] )");
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_search(line, head)) << line;
    }
    EXPECT_GT(count, 3) << log;
    EXPECT_NE(std::string::npos, log.find("] *****************************\n")) << log;
    // The local date of the head is the one the usual writer shows.
    auto today = [] {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        char day[16];
        strftime(day, sizeof(day), "%Y-%m-%d ", &local);
        return std::string(day);
    };
    std::string before = today();
    ASSERT_EQ(1, InChild(QgTestRealFault, &log));
    std::string after = today();
    EXPECT_TRUE(log.compare(0, before.size(), before) == 0 || log.compare(0, after.size(), after) == 0) << log;
}

TEST(CrashHandler, SignalsSentByAProcessAreIgnored)
{
    std::string log;
    EXPECT_EQ(0, InChild(SentSignals, &log));
    for (int sig : {SIGSEGV, SIGPIPE, SIGBUS}) {
        EXPECT_NE(std::string::npos, log.find("Recv sig=" + std::to_string(sig) + " from pid=")) << log;
    }
    EXPECT_EQ(std::string::npos, log.find("Stack trace")) << log;
}

std::atomic<int> g_stopSignal{0};
void OnStop(int sig) { g_stopSignal = sig; }

void StopByInt()
{
    StartStopSignalWaiter(OnStop);
    kill(getpid(), SIGINT);
    for (int i = 0; i < 400 && g_stopSignal == 0; ++i) usleep(10000);
    EndStopSignalWaiter();
    _exit(g_stopSignal == SIGINT ? 0 : 3);
}

void EndWithoutSignal()
{
    StartStopSignalWaiter(OnStop);
    EndStopSignalWaiter();
    _exit(g_stopSignal == 0 ? 0 : 4);
}

// No descriptor is left for the signal descriptor.
void WaiterCannotStart()
{
    int lowest = open("/dev/null", O_RDONLY);
    close(lowest);
    rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(5);
    if (StartStopSignalWaiter(OnStop) != -1) _exit(6);
    raise(SIGTERM);  // must not stay blocked with nobody to read it
    _exit(0);
}

TEST(StopSignals, TheWaitingThreadRunsTheStopOnce)
{
    std::string log;
    EXPECT_EQ(0, InChild(StopByInt, &log));
    EXPECT_EQ(0, InChild(EndWithoutSignal, &log));
    EXPECT_EQ(128 + SIGTERM, InChild(WaiterCannotStart, &log));
}

}  // namespace
