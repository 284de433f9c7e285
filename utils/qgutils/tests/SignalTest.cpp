/*
 * Tests two waiting primitives between threads: CSignal, an on/off state that Wait checks under a
 * count, and TvnEvent, which lets readers share and keeps a setter apart from them. The threaded
 * tests hold one side inside, look whether the other side got in, then release and join.
 */
#include <Signal.h>
#include <TvnEvent.h>
#include <Waiter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(CSignalWait, AnswersByStateAndCount)
{
    // A count of 0 or below -1 answers 1 even when the signal is on. A positive count or -1
    // answers 0 when it is on, and a positive count answers 1 when it stays off.
    const struct { bool on; int count; int expected; } cases[] = {
        {false, 0, 1},  {true, 0, 1},   {false, -5, 1}, {true, -2, 1},
        {false, 3, 1},  {true, 3, 0},   {true, -1, 0},  {true, 1, 0},
    };
    for (const auto& c : cases) {
        // The fourth constructor argument is the starting state, and it must act just like a
        // TurnOn call on a default signal.
        CSignal byCtor(0, 0, 0, c.on ? 1 : 0);
        EXPECT_EQ(byCtor.Wait(c.count), c.expected) << c.on << " " << c.count;
        CSignal byCall;
        if (c.on) byCall.TurnOn();
        EXPECT_EQ(byCall.Wait(c.count), c.expected) << c.on << " " << c.count;
    }
}

TEST(CSignalWait, TurnOffAfterOn)
{
    CSignal s(0, 0, 0, 1);
    EXPECT_EQ(s.TurnOff(), 1);
    EXPECT_EQ(s.Wait(2), 1);
    EXPECT_EQ(s.TurnOn(), 1);
    EXPECT_EQ(s.TurnOn(), 1);
    EXPECT_EQ(s.Wait(2), 0);
}

TEST(CSignalWait, UnboundedWaitSeesAnotherThreadsTurnOn)
{
    CSignal s;
    std::thread t([&] {
        // The delay makes it likely that Wait is already waiting; if TurnOn comes first, Wait
        // still finds the signal on.
        Sleep(20);
        s.TurnOn();
    });
    EXPECT_EQ(s.Wait(-1), 0);
    t.join();
}

class TvnEventTest : public ::testing::Test {
protected:
    TvnEvent m_event;
    std::atomic<bool> m_entered{false};
};

TEST_F(TvnEventTest, ReadersShareSetterWaitsForAllToLeave)
{
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    auto reader = [&] {
        EXPECT_EQ(m_event.BeginGet(), 0);
        ++inside;
        while (!release) Sleep(1);
        // The count drops before EndGet, so a setter admitted by the last EndGet must read 0.
        --inside;
        EXPECT_EQ(m_event.EndGet(), 0);
    };
    std::thread r1(reader), r2(reader);
    while (inside < 2) Sleep(1);  // both readers are in at once

    std::thread setter([&] {
        EXPECT_EQ(m_event.BeginSet(), 0);
        EXPECT_EQ(inside.load(), 0);
        m_entered = true;
        EXPECT_EQ(m_event.EndSet(), 0);
    });
    // The pause gives the setter time to enter wrongly; a slow start of its thread can hide an
    // error but cannot cause a false failure.
    Sleep(50);
    EXPECT_FALSE(m_entered) << "setter entered while readers were inside";
    release = true;
    r1.join();
    r2.join();
    setter.join();
    EXPECT_TRUE(m_entered);
}

TEST_F(TvnEventTest, ReaderAfterBeginSetWaitsForEndSet)
{
    ASSERT_EQ(m_event.BeginSet(), 0);
    std::thread reader([&] {
        EXPECT_EQ(m_event.BeginGet(), 0);
        m_entered = true;
        EXPECT_EQ(m_event.EndGet(), 0);
    });
    Sleep(50);
    EXPECT_FALSE(m_entered) << "reader entered while the setter was inside";
    // While the setter is inside, both Try calls answer 1 at once instead of waiting.
    EXPECT_EQ(m_event.TryGet(), 1);
    EXPECT_EQ(m_event.TrySet(), 1);
    EXPECT_EQ(m_event.EndSet(), 0);
    reader.join();
    EXPECT_TRUE(m_entered);

    // The gate is open again: a second round of both works.
    EXPECT_EQ(m_event.BeginGet(), 0);
    EXPECT_EQ(m_event.EndGet(), 0);
    EXPECT_EQ(m_event.BeginSet(), 0);
    EXPECT_EQ(m_event.EndSet(), 0);
}

}  // namespace
