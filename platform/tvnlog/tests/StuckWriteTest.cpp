// The log written to a pipe that nobody reads yet: the thread writing a batch
// stays inside write() until the test drains the pipe, which shows what
// other threads, a child process and the end of a process do meanwhile.
#include <TvnLog.h>
#include <qg_testing/Watchdog.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kWaitMs = 10000;

class StuckWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/tvnlogpipeXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_path = std::string(dir) + "/run.log";
        ASSERT_EQ(0, mkfifo(m_path.c_str(), 0600));
        m_read = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_read, 0);
        ASSERT_EQ(0, V4LOG_SetMaxFileSize(0, 0));
        ASSERT_EQ(0, V4LOG_SetLogPath(m_path.c_str()));
        V4LOG_SetLogLevel(V4LOG_INFO);
    }

    void TearDown() override
    {
        V4LOG_SetLogPath(nullptr);
        V4LOG_SetMaxFileSize(10L * 1024 * 1024, 3);
        if (m_read >= 0) close(m_read);
        unlink(m_path.c_str());
    }

    // The pipe full of '#': the next write to it waits for the reader.
    void Fill()
    {
        int fd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        while (write(fd, "#", 1) == 1) {
        }
        close(fd);
    }

    // Reads the pipe until done(text) holds or every writer has gone; the
    // filling '#' are left out.
    std::string ReadUntil(const std::function<bool(const std::string&)>& done, int limitMs = kWaitMs)
    {
        std::string text;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done(text) && std::chrono::steady_clock::now() < until) {
            pollfd p{m_read, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            ssize_t n = read(m_read, buf, sizeof(buf));
            if (n == 0) break;
            if (n > 0) text.append(buf, static_cast<size_t>(n));
        }
        text.erase(0, text.find_first_not_of('#'));
        return text;
    }

    static std::function<bool(const std::string&)> Has(const std::string& what)
    {
        return [what](const std::string& t) { return t.find(what) != std::string::npos; };
    }

    // Starts a thread that logs `first` and so takes the writing turn, and
    // waits until it sits in write() on the full pipe.
    std::thread StartStuckWriter(const char* first)
    {
        std::atomic<long> tid{0};
        std::thread t([&tid, first] {
            tid = syscall(SYS_gettid);
            TvnWriteLog(V4LOG_INFO, "%s", first);
        });
        const std::string inWrite = std::to_string(SYS_write) + " ";
        bool stuck = false;
        for (int i = 0; i < kWaitMs / 10 && !stuck; ++i) {
            std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
            std::string call;
            std::getline(f, call);
            stuck = tid != 0 && call.compare(0, inWrite.size(), inWrite) == 0;
            if (!stuck) usleep(10 * 1000);
        }
        EXPECT_TRUE(stuck) << "the first writer never reached write()";
        return t;
    }

    std::string m_path;
    int m_read = -1;
};

// The message of each line (what follows "[LEVEL] [tid] "), in file order;
// a line without that head is kept whole and so matches nothing expected.
std::vector<std::string> Messages(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t tid = line.find("] [");
        size_t end = tid == std::string::npos ? tid : line.find("] ", tid + 3);
        out.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return out;
}

// The messages that start with prefix (or, with except, those that do not).
std::vector<std::string> Only(const std::vector<std::string>& messages, const std::string& prefix, bool except = false)
{
    std::vector<std::string> out;
    for (const auto& m : messages) {
        if ((m.compare(0, prefix.size(), prefix) == 0) != except) out.push_back(m);
    }
    return out;
}

std::string FloodLine(int i)
{
    char text[160];
    snprintf(text, sizeof(text), "flood %04d %0100d", i, 0);
    return text;
}

TEST_F(StuckWriteTest, OthersLogWithoutWaitingErrorsWaitForTheDiskAndOrderHolds)
{
    Fill();
    std::thread first = StartStuckWriter("first line");
    std::vector<std::string> expected{"first line"};
    {
        // These only join the next batch: they must not wait for the pipe.
        qg_testing::CWatchdog dog(kWaitMs, qg_testing::FailAndExit("info lines behind a stuck write", kWaitMs));
        for (int i = 0; i < 50; ++i) {
            TvnWriteLog(V4LOG_INFO, "info %d", i);
            expected.push_back("info " + std::to_string(i));
        }
    }
    std::atomic<bool> errorReturned{false};
    std::thread error([&errorReturned] {
        TvnWriteLog(V4LOG_ERROR, "the error");
        errorReturned = true;
    });
    expected.push_back("the error");
    // A flood beyond the pending buffer waits too, instead of growing it.
    std::atomic<bool> floodReturned{false};
    std::thread flood([&floodReturned] {
        for (int i = 0; i < 2000; ++i) TvnWriteLog(V4LOG_INFO, "%s", FloodLine(i).c_str());
        floodReturned = true;
    });
    usleep(300 * 1000);
    EXPECT_FALSE(errorReturned) << "an error returned before it was written";
    EXPECT_FALSE(floodReturned) << "2000 lines of 100 bytes were kept while nothing was written";

    std::string text = ReadUntil(Has("flood 1999"));
    first.join();
    error.join();
    flood.join();
    // Whole lines, each once, in the order each thread logged them.
    const auto messages = Messages(text);
    EXPECT_EQ(expected, Only(messages, "flood ", true));
    std::vector<std::string> floodLines;
    for (int i = 0; i < 2000; ++i) floodLines.push_back(FloodLine(i));
    EXPECT_TRUE(floodLines == Only(messages, "flood ")) << "flood lines lost, repeated or out of order";
}

// A child of a process whose write is stuck writes its own lines and none of
// the parent's pending ones; the parent's still go out once.
TEST_F(StuckWriteTest, ForkedChildWritesItsOwnLinesOnly)
{
    Fill();
    std::thread first = StartStuckWriter("parent first");
    for (int i = 0; i < 3; ++i) TvnWriteLog(V4LOG_INFO, "parent pending %d", i);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TvnWriteLog(V4LOG_INFO, "child line");
        _exit(0);
    }
    std::string text = ReadUntil([](const std::string& t) {
        return t.find("parent pending 2") != std::string::npos && t.find("child line") != std::string::npos;
    });
    first.join();
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    text += ReadUntil([](const std::string&) { return false; }, 200);  // whatever else comes
    const auto messages = Messages(text);
    const std::vector<std::string> parent{"parent first", "parent pending 0", "parent pending 1", "parent pending 2"};
    EXPECT_EQ(parent, Only(messages, "parent "));
    EXPECT_EQ(std::vector<std::string>{"child line"}, Only(messages, "child "));
}

// A process that ends while another thread's write is stuck still writes
// the lines that wait behind it.
TEST_F(StuckWriteTest, ExitWritesTheLinesBehindAStuckWrite)
{
    Fill();
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(m_read);
        std::thread first = StartStuckWriter("child first");
        first.detach();
        for (int i = 0; i < 5; ++i) TvnWriteLog(V4LOG_INFO, "tail %d", i);
        if (write(ready[1], "x", 1) != 1) _exit(3);
        exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    // Long enough for a child that does not wait to be gone, well within
    // the time the end of a process waits for a stuck write.
    usleep(500 * 1000);
    std::string text = ReadUntil(Has("tail 4"));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> lines{"child first", "tail 0", "tail 1", "tail 2", "tail 3", "tail 4"};
    EXPECT_EQ(lines, Messages(text));
}

}  // namespace
