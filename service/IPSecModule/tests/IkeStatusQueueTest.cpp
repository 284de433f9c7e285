// The IKE driver's status queue: records pushed from any thread reach the
// worker loop that holds the read event of the wake-up pair, once each and
// in push order, and move the driver's state on the way.
#include "IkeMgr.h"

#include "EpTestLoop.h"
#include "ep_event.h"
#include "v4_error.h"

#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Every event added without a base goes to the one test loop.
class StatusQueueHub : public IEventBaseHub {
public:
    StatusQueueHub()
    {
        m_loop.Start();
        EP_SetEventBaseHub(this);
    }
    ~StatusQueueHub() override { Stop(); }
    void Stop()
    {
        EP_SetEventBaseHub(nullptr);
        m_loop.Stop();
    }
    ep_event_base* GetEventPoll() override { return &m_loop.base; }
    ep_event_base* GetWorkEventPoll(int) override { return &m_loop.base; }

private:
    eptest::LoopThread m_loop{"ike status loop"};
};

const char kHandled[] = "IkeMgr OnIkeStateChanged cur state:";

class IkeStatusQueueTest : public ::testing::Test {
protected:
    // The loop stops before the pair closes: nothing reads a closed socket.
    void TearDown() override
    {
        m_hub.Stop();
        m_mgr.close_status_notify_sock();
    }

    void StartQueue()
    {
        ASSERT_EQ(0, m_mgr.init_status_notify_sock());
        ASSERT_EQ(0, m_mgr.create_status_notify_event());
    }

    void Push(int type, int code, const char* text)
    {
        _IkeStateInfo info(nullptr, type, code, text);
        EXPECT_EQ(0, m_mgr.PushStatus(&info));
    }

    // What the consumer logged for each handled record: "state, text".
    std::vector<std::string> Handled()
    {
        std::vector<std::string> out;
        for (const auto& line : m_log.Lines()) {
            if (line.second.rfind(kHandled, 0) == 0) out.push_back(line.second.substr(strlen(kHandled)));
        }
        return out;
    }

    bool WaitHandled(size_t n)
    {
        return eptest::WaitFor([&] { return Handled().size() >= n; });
    }

    qg_testing::CLogCapture m_log{V4LOG_DEBUG};
    StatusQueueHub m_hub;
    IkeMgr m_mgr;
};

// Each record is handled with the state the records before it left.
TEST_F(IkeStatusQueueTest, RecordsMoveTheDriverStateInOrder)
{
    m_mgr.SetIkeState(IKE_SV_INITED);
    StartQueue();
    struct Step {
        int type, code;
        const char* text;
        const char* handled;
    } steps[] = {
        {IKE_STATE_EVENT, IPSEC_I_SP_ADD, "a", "IKE_SV_INITED, a"},
        {IKE_STATE_EVENT, IPSEC_I_SA_READY, nullptr, "IKE_SV_INITED, IPSec已有可用隧道策略"},
        {IKE_STATE_ERR, 13, "b", "IKE_SV_RUNNING, IKE消息通知(eventcode=13)"},
        {IKE_STATE_EVENT, IPSEC_I_SA_EMPTY, "c", "IKE_SV_RUNNING, IPSec隧道策略已被清空c"},
        {IKE_STATE_EVENT, IPSEC_I_SP_ADD, "d", "IKE_SV_SUSPEND, d"},
        {IKE_STATE_EVENT, IPSEC_I_SA_READY, "", "IKE_SV_SUSPEND, IPSec已有可用隧道策略"},
        {IKE_STATE_EVENT, WIN_UNLOCK, "e", "IKE_SV_RUNNING, e"},
    };
    for (const Step& s : steps) Push(s.type, s.code, s.text);
    ASSERT_TRUE(WaitHandled(sizeof(steps) / sizeof(steps[0])));
    std::vector<std::string> expected;
    for (const Step& s : steps) expected.push_back(s.handled);
    EXPECT_EQ(expected, Handled());
    EXPECT_EQ(IKE_SV_RUNNING, m_mgr.GetIkeState());
}

// A burst from several threads: every record is handled once, and each
// thread's records in the order that thread pushed them.
TEST_F(IkeStatusQueueTest, BurstsFromSeveralThreadsAreHandledOnceInOrder)
{
    m_mgr.SetIkeState(IKE_SV_INITED);
    StartQueue();
    const int perThread = 200;
    auto producer = [&](char tag) {
        for (int i = 0; i < perThread; ++i) Push(IKE_STATE_EVENT, IPSEC_I_SP_ADD, (tag + std::to_string(i)).c_str());
    };
    std::thread a(producer, 'a'), b(producer, 'b');
    a.join();
    b.join();
    ASSERT_TRUE(WaitHandled(2 * perThread));
    int next[2] = {0, 0};
    for (const std::string& h : Handled()) {
        std::string text = h.substr(h.find(", ") + 2);
        int t = text[0] - 'a';
        ASSERT_TRUE(t == 0 || t == 1) << h;
        EXPECT_EQ(std::to_string(next[t]++), text.substr(1));
    }
    EXPECT_EQ(perThread, next[0]);
    EXPECT_EQ(perThread, next[1]);
}

// Records wait while there is no pair, or while the library is not up;
// the first wake after that hands them all over.
TEST_F(IkeStatusQueueTest, RecordsWaitForThePairAndTheLibrary)
{
    Push(IKE_STATE_EVENT, IPSEC_I_SP_ADD, "before the pair");
    EXPECT_TRUE(m_log.Contains("IkeMgr wake_ike_status_event suspend! notify socket has not inited"));
    StartQueue();
    Push(IKE_STATE_EVENT, IPSEC_I_SP_ADD, "before the library");
    ASSERT_TRUE(eptest::WaitFor([&] { return m_log.Contains("IkeMgr IPSec recv thread IkeState == IKE_SV_NONE 1"); }));
    EXPECT_TRUE(Handled().empty());
    m_mgr.SetIkeState(IKE_SV_INITED);
    Push(IKE_STATE_EVENT, IPSEC_I_SP_ADD, "after");
    ASSERT_TRUE(WaitHandled(3));
    EXPECT_EQ((std::vector<std::string>{"IKE_SV_INITED, before the pair", "IKE_SV_INITED, before the library",
                                        "IKE_SV_INITED, after"}),
              Handled());
}

// An invalid-SPI notice drops the datagrams waiting for the send socket.
TEST_F(IkeStatusQueueTest, InvalidSpiEmptiesTheSendQueue)
{
    m_mgr.SetIkeState(IKE_SV_RUNNING);
    _QGSecBuf* buf = nullptr;
    ASSERT_EQ(0, QGSecBufPool::Inst()->AcqurieBuf(&buf));
    m_mgr.DelayQueue().PushBuf(buf);
    _IkeStateInfo other(nullptr, IKE_STATE_ERR, 63, "x");
    EXPECT_EQ(0, m_mgr.OnIkeStateChanged(&other));
    EXPECT_FALSE(m_mgr.DelayQueue().Empty());
    _IkeStateInfo invalidSpi(nullptr, IKE_STATE_ERR, 64, "x");
    EXPECT_EQ(0, m_mgr.OnIkeStateChanged(&invalidSpi));
    EXPECT_TRUE(m_mgr.DelayQueue().Empty());
    EXPECT_EQ(IKE_SV_RUNNING, m_mgr.GetIkeState());
    EXPECT_EQ(V4_E_PARAMETER_INVALID, m_mgr.OnIkeStateChanged(nullptr));
}

}  // namespace
