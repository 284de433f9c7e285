#include <HandleLog.h>
#include <Waiter.h>
#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

// Captures TvnWriteLog lines; while closed, the writer thread blocks in it.
class CGatedCapture {
public:
    CGatedCapture()
    {
        V4LOG_SetLogLevel(V4LOG_TRACE);
        V4LOG_SetCapture(&CGatedCapture::OnLine, this);
    }
    ~CGatedCapture()
    {
        Open();
        V4LOG_SetCapture(nullptr, nullptr);
    }
    void Close()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_closed = true;
    }
    void Open()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_closed = false;
        m_changed.notify_all();
    }
    // Waits until n lines arrived.
    void WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_changed.wait(g, [&] { return m_lines.size() >= n; });
    }
    // Waits until a line is held at the closed gate.
    void WaitBlocked()
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_changed.wait(g, [&] { return m_blocked; });
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }

private:
    static void OnLine(int level, const char* message, void* ctx)
    {
        auto* self = static_cast<CGatedCapture*>(ctx);
        std::unique_lock<std::mutex> g(self->m_mutex);
        if (level != V4LOG_INFO) return;
        self->m_blocked = self->m_closed;
        self->m_changed.notify_all();
        self->m_changed.wait(g, [&] { return !self->m_closed; });
        self->m_blocked = false;
        self->m_lines.emplace_back(message);
        self->m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
    bool m_blocked = false;
    std::vector<std::string> m_lines;
};

class HandleLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateWriteLogThrd(), 0); }
    void TearDown() override
    {
        EndWriteLogThrd();
        EXPECT_EQ(g_pCHandleLog, nullptr);
    }
};

TEST_F(HandleLogTest, TextsArriveInOrderAndCut)
{
    CGatedCapture capture;
    EXPECT_EQ(CreateWriteLogThrd(), 0) << "one thread per process";
    std::vector<std::string> sent;
    for (int i = 0; i < 250; ++i) sent.push_back("queued text " + std::to_string(i));
    sent.push_back(std::string(2000, 'L'));
    for (const auto& s : sent) ASSERT_EQ(g_pCHandleLog->WriteLog(s.c_str()), 0);
    EXPECT_EQ(g_pCHandleLog->WriteLog(nullptr), -1);

    capture.WaitFor(sent.size());
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), sent.size());
    for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(lines[i], sent[i]);
    EXPECT_EQ(lines.back(), std::string(1023, 'L'));
}

// The figure is the log queue's documented cap, written out: a change of the
// constant in the code must show here.
TEST_F(HandleLogTest, QueueRefusesTextBeyond3000WhileTheWriterIsBlocked)
{
    const int kCap = 3000;
    CGatedCapture capture;
    capture.Close();
    ASSERT_EQ(g_pCHandleLog->WriteLog("first"), 0);
    capture.WaitBlocked();  // the writer holds "first" and waits at the gate
    for (int i = 0; i < kCap; ++i) {
        ASSERT_EQ(g_pCHandleLog->WriteLog(("q" + std::to_string(i)).c_str()), 0) << i;
    }
    EXPECT_EQ(g_pCHandleLog->WriteLog("refused"), -1);
    capture.Open();
    capture.WaitFor(kCap + 1);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kCap + 1));
    EXPECT_EQ(lines.front(), "first");
    EXPECT_EQ(lines.back(), "q2999");
    EXPECT_EQ(g_pCHandleLog->WriteLog("after"), 0) << "room again once written";
}

TEST(HandleLogEnd, WriterThreadLeavesBeforeTheWriterIsFreed)
{
    qg_testing::CLogCapture log;
    ASSERT_EQ(CreateWriteLogThrd(), 0);
    for (int i = 0; i < 500; ++i) g_pCHandleLog->WriteLog("pending");
    EndWriteLogThrd();
    EXPECT_TRUE(log.Contains("ThrdWriteLog exit !", V4LOG_INFO));
    EndWriteLogThrd();  // nothing left to end
    ASSERT_EQ(CreateWriteLogThrd(), 0) << "a new writer after the end";
    EndWriteLogThrd();
}

// Runs in a freshly started copy of this program ("threadsafe" death-test
// style): forking the multithreaded test process is not reliable under
// ThreadSanitizer.
TEST(HandleLogStart, ThreadThatCannotStartIsAnErrorNotAnExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qg_testing::CLogCapture log;
            // No thread can get a stack of this size.
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, SIZE_MAX / 2);
            pthread_setattr_default_np(&attr);
            pthread_attr_destroy(&attr);
            if (CreateWriteLogThrd() != -1) _exit(1);
            if (!log.Contains("Create WriteLog thread fail!", V4LOG_INFO)) _exit(2);
            EndWriteLogThrd();
            _exit(0);  // still running
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
