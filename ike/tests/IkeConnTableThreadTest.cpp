// The phase-1 connection table under several threads: a checked-out
// connection belongs to one thread until it comes back.
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/conn/ike_conn_tasks.h"

#include "IkeConnTableFixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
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

// The ids of the connections that use a configuration come from its index:
// asking neither waits for connections other threads hold nor holds up
// their check-in.
TEST_F(IkeConnTableThreads, ConfigurationLookupsDoNotWaitForHeldConnections)
{
    ike_cfg_t* ike = ike_cfg_new();
    peer_cfg_t* peer = peer_cfg_new_by_ike_cfg(ike);
    child_cfg_t* child = child_cfg_new();
    ASSERT_NE(nullptr, peer);
    ASSERT_NE(nullptr, child);
    ike_conn_id_t configured;
    ASSERT_NE(nullptr, Idle(0xF100, &configured));
    ike_conn_t* conn = ike_conn_mgr_checkout(&configured);
    ASSERT_NE(nullptr, conn);
    ASSERT_EQ(0, ike_conn_set_peer_cfg(conn, peer));
    ASSERT_EQ(0, ike_conn_queue_child_task(conn, child, nullptr, nullptr));
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    ike_conn_id_t busy;
    ASSERT_NE(nullptr, Idle(0xF200, &busy));

    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    bool release = false;
    std::atomic<bool> released{false};
    std::thread holder([&] {
        ike_conn_t* held = ike_conn_mgr_checkout(&busy);
        {
            std::unique_lock<std::mutex> lock(m);
            holding = held != nullptr;
            cv.notify_all();
            // given up after a while, so a lookup that waits fails instead of hanging
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        }
        released = true;
        if (held != nullptr) ike_conn_mgr_checkin(held);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
    }
    auto cookies = [](vkr_list_enumerator_t* e) {
        std::set<uint64_t> out;
        ike_conn_id_t* id = nullptr;
        while (e != nullptr && vkr_list_enumerator_enumerate(e, VKR_TRUE, reinterpret_cast<void**>(&id))) {
            out.insert(id->initiator_cookie);
        }
        if (e != nullptr) vkr_list_enumerator_delete(e);
        return out;
    };
    std::set<uint64_t> by_ike = cookies(ike_conn_mgr_new_id_enumerator_by_ike_cfg(ike));
    std::set<uint64_t> by_child = cookies(ike_conn_mgr_new_id_enumerator_by_child_cfg(child));
    bool answered_while_held = !released.load();
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    holder.join();
    EXPECT_TRUE(answered_while_held);
    EXPECT_EQ(std::set<uint64_t>{0xF100}, by_ike);
    EXPECT_EQ(std::set<uint64_t>{0xF100}, by_child);
    child_cfg_delete(child);
    peer_cfg_delete(peer);
}

// The child table over the phase-1 table: a look-up that waits for a held
// phase-1 connection holds no lock of the child table meanwhile.
class IkeChildTableThreads : public IkeConnTableThreads {
protected:
    void SetUp() override
    {
        IkeConnTableThreads::SetUp();
        ASSERT_EQ(0, child_conn_mgr_init());
    }
    void TearDown() override
    {
        IkeConnTableThreads::TearDown();
        EXPECT_EQ(0u, child_conn_mgr_get_count());
        EXPECT_EQ(0, child_conn_mgr_final());
    }
    // A running ESP child with that inbound SPI on the connection, registered.
    static child_conn_t* AddChild(const ike_conn_id_t& id, uint32_t spi)
    {
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        if (conn == nullptr) return nullptr;
        child_conn_t* child = child_conn_new(nullptr, 0);
        child->proto_id = CHILD_PROTO_ESP;
        child->status = PH2_STATUS_RUNNING;
        child->esp_spi_in = spi;
        child->esp_spi_out = spi + 1;
        ike_conn_add_child_conn(conn, child);
        int rc = child_conn_mgr_add(child, conn);
        ike_conn_mgr_checkin(conn);
        return rc == 0 ? child : nullptr;
    }
    static ike_conn_t* BySpi(uint32_t spi)
    {
        host_t* local = Host("198.51.100.7");
        ike_conn_t* conn = child_conn_mgr_checkout(PROTO_X_ESP, spi, local, nullptr);
        host_delete(local);
        return conn;
    }
};

TEST_F(IkeChildTableThreads, WaitingLookupLeavesOtherLookupsFree)
{
    ike_conn_id_t x_id;
    ike_conn_id_t y_id;
    ike_conn_t* x = Idle(0xE100, &x_id);
    ike_conn_t* y = Idle(0xE200, &y_id);
    ASSERT_NE(nullptr, x);
    ASSERT_NE(nullptr, y);
    ASSERT_NE(nullptr, AddChild(x_id, 0x10));
    ASSERT_NE(nullptr, AddChild(y_id, 0x20));

    ASSERT_EQ(x, ike_conn_mgr_checkout(&x_id));
    std::atomic<bool> returned{false};
    ike_conn_t* got = nullptr;
    std::thread waiter([&] {
        got = BySpi(0x10);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // let the waiter reach the held connection
    EXPECT_FALSE(returned.load());
    auto other = std::async(std::launch::async, [&] {
        ike_conn_t* conn = BySpi(0x20);
        if (conn != nullptr) ike_conn_mgr_checkin(conn);
        return conn;
    });
    // a deadline for the whole look-up: past it the lock is held by the waiter
    bool free = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(free) << "the other connection's child was not reachable while one look-up waited";
    ASSERT_EQ(0, ike_conn_mgr_checkin(x));
    waiter.join();
    EXPECT_EQ(y, other.get());
    EXPECT_EQ(x, got);
    ASSERT_EQ(0, ike_conn_mgr_checkin(x));
}

// Threads register, find and remove children of their own connections at
// once; every look-up finds its own child under its own connection.
TEST_F(IkeChildTableThreads, ConcurrentRegistrationAndLookups)
{
    const int kThreads = 4;
    const int kRounds = 200;
    std::vector<ike_conn_id_t> ids(kThreads);
    for (int t = 0; t < kThreads; t++) {
        ASSERT_NE(nullptr, Idle(0xF000 + t, &ids[t]));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                uint32_t spi = static_cast<uint32_t>((t + 1) << 20 | i << 1);
                child_conn_t* child = AddChild(ids[t], spi);
                if (child == nullptr) {
                    wrong++;
                    continue;
                }
                ike_conn_t* found = BySpi(spi);
                if (found == nullptr || !ike_conn_id_equals(&found->conn_id, &ids[t])) {
                    wrong++;
                }
                if (found != nullptr) {
                    ike_conn_del_child_conn(found, child);
                    child_conn_delete(child, VKR_TRUE);
                    ike_conn_mgr_checkin(found);
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0u, child_conn_mgr_get_count());
}

} // namespace
