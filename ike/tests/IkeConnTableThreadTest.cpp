// The phase-1 connection table under several threads: a checked-out
// connection belongs to one thread until it comes back.
#include "IkeConnTableFixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class IkeConnTableThreads : public IkeConnTableFixture {
protected:
    // A connection in the table, idle, and its id.
    ike_conn_t* Idle(uint64_t ck_i, ike_conn_id_t* p_id)
    {
        ike_conn_t* conn = Receive(First(ck_i), "192.0.2.1");
        if (conn == nullptr) return nullptr;
        *p_id = *ike_conn_get_ike_conn_id(conn);
        return ike_conn_mgr_checkin(conn) == 0 ? conn : nullptr;
    }
};

// Each worker reads a value kept with the connection, yields, and writes it
// back incremented: only exclusive check-out keeps every increment (and
// ThreadSanitizer sees the plain counter race otherwise).
TEST_F(IkeConnTableThreads, CheckoutIsExclusive)
{
    ike_conn_id_t id;
    ike_conn_t* conn = Idle(0xC0FFEE, &id);
    ASSERT_NE(nullptr, conn);
    const int kThreads = 4;
    const int kRounds = 1500;
    long counter = 0; // guarded by the check-out alone
    std::atomic<int> misses{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                ike_conn_t* held = ike_conn_mgr_checkout(&id);
                if (held != conn) {
                    misses++;
                    continue;
                }
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                ike_conn_mgr_checkin(held);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(0, misses.load());
    EXPECT_EQ(static_cast<long>(kThreads) * kRounds, counter);
}

// A second thread asking for a held connection waits for it; when the holder
// deletes it instead, the waiter gets nothing.
TEST_F(IkeConnTableThreads, WaiterGetsConnectionBackOrNothing)
{
    struct Case {
        const char* name;
        bool delete_it;
    } cases[] = {{"checked in", false}, {"deleted", true}};
    uint64_t ck = 0xD000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ike_conn_id_t id;
        ike_conn_t* conn = Idle(++ck, &id);
        ASSERT_NE(nullptr, conn);
        ASSERT_EQ(conn, ike_conn_mgr_checkout(&id));
        std::atomic<bool> returned{false};
        ike_conn_t* got = nullptr;
        std::thread waiter([&] {
            got = ike_conn_mgr_checkout(&id);
            returned = true;
        });
        // whatever the scheduling, the waiter cannot come back while held
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(returned.load());
        if (c.delete_it) {
            ASSERT_EQ(0, ike_conn_mgr_checkin_and_delete(conn));
        } else {
            ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
        }
        waiter.join();
        if (c.delete_it) {
            EXPECT_EQ(nullptr, got);
        } else {
            EXPECT_EQ(conn, got);
            ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
        }
    }
}

// A flush drives waiting threads away and waits for the holder.
TEST_F(IkeConnTableThreads, FlushWaitsForHolderAndDrivesWaitersAway)
{
    ike_conn_id_t id;
    ike_conn_t* conn = Idle(0xE000, &id);
    ASSERT_NE(nullptr, conn);
    ASSERT_EQ(conn, ike_conn_mgr_checkout(&id));
    std::atomic<int> nulls{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&] {
            if (ike_conn_mgr_checkout(&id) == nullptr) nulls++;
        });
    }
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        ike_conn_mgr_flush(VKR_TRUE);
        flushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(flushed.load()); // the holder still works on it
    ASSERT_EQ(0, ike_conn_mgr_checkin_and_delete(conn));
    flusher.join();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(3, nulls.load());
    EXPECT_EQ(0u, ike_conn_mgr_get_count());
}

} // namespace
