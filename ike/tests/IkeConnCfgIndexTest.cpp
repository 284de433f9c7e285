// The configuration indexes: the hashed index alone (keys that share a
// bucket, registrations counted, removal, the cap), and the table keeping it
// at check-in as connections gain and lose configurations and learn the
// responder cookie.
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn_cfg_index.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/conn/ike_conn_tasks.h"

#include "IkeConnTableFixture.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ike_cfg_index_test {

using Cookies = std::set<uint64_t>;

// Collects the initiator cookies and consumes its argument: the list and the ids in it are deleted
// here. A null list gives the empty set, so a key without values compares equal to {}. A set hides
// repeats, so an id listed twice looks the same as one listed once.
Cookies Drain(vkr_list_t* ids)
{
    Cookies out;
    for (vkr_list_iter_t* it = ids != nullptr ? vkr_list_begin(ids) : nullptr; it != nullptr;
         it = vkr_list_iter_next(it)) {
        const ike_conn_id_t* id = static_cast<const ike_conn_id_t*>(it->p_data);
        out.insert(id->initiator_cookie);
    }
    if (ids != nullptr) {
        vkr_list_delete_ex(ids, [](void* p) { ike_conn_id_delete(static_cast<ike_conn_id_t*>(p)); });
    }
    return out;
}

// Consumes the enumerator as well, but only reads the ids it hands out and does not delete them
// one by one. A null enumerator, which the table gives when nothing matches, becomes the empty
// set.
Cookies Drain(vkr_list_enumerator_t* e)
{
    Cookies out;
    ike_conn_id_t* id = nullptr;
    while (e != nullptr && vkr_list_enumerator_enumerate(e, VKR_TRUE, reinterpret_cast<void**>(&id))) {
        out.insert(id->initiator_cookie);
    }
    if (e != nullptr) vkr_list_enumerator_delete(e);
    return out;
}

// Keys are only compared, never read: addresses that share a bucket are
// made by adding the bucket count.
const void* Key(uintptr_t n)
{
    // The base keeps Key(0) from being null, because the index refuses a null key. Key(0) is
    // 0x10000 and Key(1) is 0x10000 plus the bucket count.
    return reinterpret_cast<const void*>(0x10000 + n * IKE_CFG_INDEX_BUCKETS);
}

ike_conn_id_t Id(uint64_t ck_i, uint64_t ck_r = 0)
{
    // A responder cookie left at 0 is the id as it stands before the peer's answer. The same ck_i
    // with another ck_r is a different id to the index.
    return ike_conn_id_t{1, ck_i, ck_r, VKR_TRUE};
}

class IkeCfgIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_idx.reset(new ike_cfg_index_t());
        ASSERT_EQ(0, ike_cfg_index_init(m_idx.get()));
    }
    // Runs before m_idx is destroyed, so the index gives up its contents while the struct still
    // exists.
    void TearDown() override { ike_cfg_index_final(m_idx.get()); }

    std::unique_ptr<ike_cfg_index_t> m_idx;
};

TEST_F(IkeCfgIndex, CollidingKeysCountedRegistrationsAndRemoval)
{
    enum Op { kAdd, kDel, kUpdate };
    // The rows run in order on one index, so each expectation includes the effect of every row
    // above it. The pair (key 0, 0xA) is added twice: the first removal leaves {0xA, 0xC}, the
    // second leaves {0xC}, and a third finds nothing and returns -1.
    struct Step {
        const char* what;
        Op op;
        uintptr_t key;
        uint64_t ck;
        int rc;
        // then the ids under keys 0, 1, 2 (all in one bucket)
        Cookies k0, k1, k2;
    } steps[] = {
        {"first key", kAdd, 0, 0xA, 0, {0xA}, {}, {}},
        {"second key in the same bucket", kAdd, 1, 0xB, 0, {0xA}, {0xB}, {}},
        {"third key in the same bucket", kAdd, 2, 0xA, 0, {0xA}, {0xB}, {0xA}},
        {"another connection on the first key", kAdd, 0, 0xC, 0, {0xA, 0xC}, {0xB}, {0xA}},
        {"a second registration of one pair", kAdd, 0, 0xA, 0, {0xA, 0xC}, {0xB}, {0xA}},
        {"one of two registrations removed", kDel, 0, 0xA, 0, {0xA, 0xC}, {0xB}, {0xA}},
        {"the last registration removed", kDel, 0, 0xA, 0, {0xC}, {0xB}, {0xA}},
        {"a pair not there", kDel, 0, 0xA, -1, {0xC}, {0xB}, {0xA}},
        {"a key not there", kDel, 3, 0xA, -1, {0xC}, {0xB}, {0xA}},
        {"the middle key of the chain removed", kDel, 1, 0xB, 0, {0xC}, {}, {0xA}},
        {"an update of a key not there", kUpdate, 1, 0xB, -1, {0xC}, {}, {0xA}},
        {"the responder cookie learned", kUpdate, 2, 0xA, 0, {0xC}, {}, {0xA}},
        {"the old id is gone", kDel, 2, 0xA, -1, {0xC}, {}, {0xA}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ike_conn_id_t id = Id(s.ck);
        // No row expects -2, so an operation that the switch does not handle fails the comparison
        // below.
        int rc = -2;
        switch (s.op) {
        case kAdd: rc = configs_hash_add(m_idx.get(), Key(s.key), &id); break;
        case kDel: rc = configs_hash_del(m_idx.get(), Key(s.key), &id); break;
        case kUpdate: {
            // Only the responder cookie differs from the old id, as when a peer's first answer
            // arrives.
            ike_conn_id_t learned = Id(s.ck, 0x77);
            rc = configs_hash_update(m_idx.get(), Key(s.key), &id, &learned);
            break;
        }
        }
        EXPECT_EQ(s.rc, rc);
        // All three keys are read after each step, so a removal that damages a neighbour in the
        // shared chain shows at once. Drain sees initiator cookies only, so the update row leaves
        // {0xA} unchanged here and its effect shows in the row after it.
        EXPECT_EQ(s.k0, Drain(ike_cfg_index_ids(m_idx.get(), Key(0))));
        EXPECT_EQ(s.k1, Drain(ike_cfg_index_ids(m_idx.get(), Key(1))));
        EXPECT_EQ(s.k2, Drain(ike_cfg_index_ids(m_idx.get(), Key(2))));
    }
    // the updated value answers to the new id only
    ike_conn_id_t learned = Id(0xA, 0x77);
    vkr_list_t* ids = ike_cfg_index_ids(m_idx.get(), Key(2));
    ASSERT_NE(nullptr, ids);
    // Read from the list directly, since Drain drops the responder cookie. The Drain that follows
    // is there only to free the list and its ids.
    EXPECT_EQ(0x77u, static_cast<ike_conn_id_t*>(vkr_list_begin(ids)->p_data)->responder_cookie);
    Drain(ids);
    // After the rows, just (key 2, 0xA with 0x77) and (key 0, 0xC) remain. Removing both must
    // empty the index.
    EXPECT_EQ(0, configs_hash_del(m_idx.get(), Key(2), &learned));
    ike_conn_id_t c = Id(0xC);
    EXPECT_EQ(0, configs_hash_del(m_idx.get(), Key(0), &c));
    // Started at 1 so that the zeros expected below prove the call wrote both counts.
    vkr_u32_t keys = 1, values = 1;
    ike_cfg_index_counts(m_idx.get(), &keys, &values);
    EXPECT_EQ(0u, keys) << "a key goes with its last value";
    EXPECT_EQ(0u, values);
    EXPECT_EQ(nullptr, ike_cfg_index_ids(m_idx.get(), Key(0)));
    EXPECT_EQ(nullptr, ike_cfg_index_ids(m_idx.get(), nullptr));
    EXPECT_EQ(-1, configs_hash_add(m_idx.get(), nullptr, &c));
}

TEST_F(IkeCfgIndex, HoldsAtMostItsCap)
{
    const uint64_t kKeys = 4096;
    // Every cookie is new, so each add makes a new pair, spread over keys 0 to 4095 by the
    // remainder. Key 0 receives cookies 4096, 8192 and so on.
    for (uint64_t ck = 1; ck <= IKE_CFG_INDEX_MAX_VALUES; ck++) {
        ike_conn_id_t id = Id(ck);
        ASSERT_EQ(0, configs_hash_add(m_idx.get(), Key(ck % kKeys), &id)) << ck;
    }
    ike_conn_id_t one_more = Id(IKE_CFG_INDEX_MAX_VALUES + 1);
    EXPECT_EQ(-1, configs_hash_add(m_idx.get(), Key(0), &one_more)) << "a new pair past the cap";
    // The fill used key numbers up to 4095, so 4097 would need a new key entry as well as a value.
    EXPECT_EQ(-1, configs_hash_add(m_idx.get(), Key(kKeys + 1), &one_more)) << "a new key past the cap";
    // Cookie 4096 went under key 0 in the fill. Adding it again only raises that pair's
    // registration count, so it succeeds at the cap and the value count below stays the same.
    ike_conn_id_t known = Id(kKeys);
    EXPECT_EQ(0, configs_hash_add(m_idx.get(), Key(0), &known)) << "a known pair is counted";
    vkr_u32_t keys = 0, values = 0;
    ike_cfg_index_counts(m_idx.get(), &keys, &values);
    EXPECT_EQ(kKeys, keys) << "the refused new key left nothing behind";
    EXPECT_EQ(IKE_CFG_INDEX_MAX_VALUES, values);
    ike_conn_id_t first = Id(1);
    // Cookie 1 was registered once under key 1, so one removal really frees a value.
    EXPECT_EQ(0, configs_hash_del(m_idx.get(), Key(1), &first));
    EXPECT_EQ(0, configs_hash_add(m_idx.get(), Key(0), &one_more)) << "room again after a removal";
}

// The table registers what a connection uses at each check-in.
class IkeConnCfgIndex : public IkeConnTableFixture {
protected:
    void SetUp() override
    {
        IkeConnTableFixture::SetUp();
        m_peer = peer_cfg_new_by_ike_cfg(ike_cfg_new());
        m_a = child_cfg_new();
        m_b = child_cfg_new();
        ASSERT_NE(nullptr, m_peer);
        ASSERT_NE(nullptr, m_a);
        ASSERT_NE(nullptr, m_b);
    }
    void TearDown() override
    {
        // The base is torn down first, so the configurations outlive whatever its teardown still
        // touches.
        IkeConnTableFixture::TearDown();
        child_cfg_delete(m_a);
        child_cfg_delete(m_b);
        peer_cfg_delete(m_peer);
    }
    ike_cfg_t* Ike() { return peer_cfg_get_ike(m_peer); }

    peer_cfg_t* m_peer = nullptr;
    child_cfg_t* m_a = nullptr;
    child_cfg_t* m_b = nullptr;
};

TEST_F(IkeConnCfgIndex, FollowsTheConnectionAtCheckIn)
{
    ike_conn_t* conn = Receive(First(0x501), "192.0.2.1");
    ASSERT_NE(nullptr, conn);
    // The id is copied because the connection is given back at check-in, and later steps need the
    // id to check it out again.
    ike_conn_id_t id = *ike_conn_get_ike_conn_id(conn);
    ASSERT_EQ(0, ike_conn_set_peer_cfg(conn, m_peer));
    ASSERT_EQ(0, ike_conn_queue_child_task(conn, m_a, nullptr, nullptr));
    ASSERT_EQ(0, ike_conn_queue_child_task(conn, m_a, nullptr, nullptr));
    ASSERT_EQ(0, ike_conn_queue_child_task(conn, m_b, nullptr, nullptr));
    EXPECT_EQ(Cookies{}, Drain(ike_conn_mgr_new_id_enumerator_by_ike_cfg(Ike()))) << "not before the check-in";
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));

    struct {
        const char* what;
        int take; // tasks taken out before the check-in
        Cookies a, b;
    } steps[] = {
        {"two tasks of A and one of B", 0, {0x501}, {0x501}},
        {"one of the two tasks of A gone", 1, {0x501}, {0x501}},
        {"the other one gone", 1, {}, {0x501}},
        {"the task of B gone", 1, {}, {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        conn = ike_conn_mgr_checkout(&id);
        ASSERT_NE(nullptr, conn);
        // A task taken out belongs to the caller. Tasks leave in the order they were queued (A, A,
        // B), so A keeps its entry until the second take.
        for (int i = 0; i < s.take; i++) quick_mode_delete(ike_conn_take_child_task(conn));
        ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
        EXPECT_EQ(s.a, Drain(ike_conn_mgr_new_id_enumerator_by_child_cfg(m_a)));
        EXPECT_EQ(s.b, Drain(ike_conn_mgr_new_id_enumerator_by_child_cfg(m_b)));
        EXPECT_EQ(Cookies{0x501}, Drain(ike_conn_mgr_new_id_enumerator_by_ike_cfg(Ike())));
    }
    conn = ike_conn_mgr_checkout(&id);
    ASSERT_NE(nullptr, conn);
    // B lost its entry in the last row. Deleting the connection must leave none behind, even with
    // a fresh task of B queued.
    ASSERT_EQ(0, ike_conn_queue_child_task(conn, m_b, nullptr, nullptr));
    ASSERT_EQ(0, ike_conn_mgr_checkin_and_delete(conn));
    EXPECT_EQ(nullptr, ike_conn_mgr_new_id_enumerator_by_ike_cfg(Ike())) << "deleted with its connection";
    EXPECT_EQ(nullptr, ike_conn_mgr_new_id_enumerator_by_child_cfg(m_b));
}

TEST_F(IkeConnCfgIndex, TheInitiatorsIdLearnsTheResponderCookie)
{
    ike_conn_t* conn = ike_conn_mgr_checkout_by_config(m_peer);
    ASSERT_NE(nullptr, conn);
    // This reference goes with the pointer stored in the connection; the fixture still deletes its
    // own.
    peer_cfg_get_ref(m_peer); // an initiator without addresses: set as the start-up does later
    conn->p_peer_cfg = m_peer;
    ASSERT_EQ(0, ike_conn_queue_child_task(conn, m_a, nullptr, nullptr));
    uint64_t ck_i = ike_conn_get_ike_conn_id(conn)->initiator_cookie;
    // The first check-in registers the id while the responder cookie is still unknown. The second,
    // after the answer, has to replace that entry under both configurations.
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    // the peer's answer carries both cookies
    const uint64_t ck_r = 0x7766554433221100ull;
    conn = Receive(Datagram({ck_i, ck_r, 0x11, 2, 0, 40}), "192.0.2.1");
    ASSERT_NE(nullptr, conn);
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    for (vkr_list_enumerator_t* e : {ike_conn_mgr_new_id_enumerator_by_ike_cfg(Ike()),
                                     ike_conn_mgr_new_id_enumerator_by_child_cfg(m_a)}) {
        ASSERT_NE(nullptr, e);
        ike_conn_id_t* id = nullptr;
        ASSERT_TRUE(vkr_list_enumerator_enumerate(e, VKR_TRUE, reinterpret_cast<void**>(&id)));
        EXPECT_EQ(ck_i, id->initiator_cookie);
        EXPECT_EQ(ck_r, id->responder_cookie);
        // Just one id per configuration: a second one would mean the old id stayed beside the new
        // one.
        EXPECT_FALSE(vkr_list_enumerator_enumerate(e, VKR_TRUE, reinterpret_cast<void**>(&id)));
        vkr_list_enumerator_delete(e);
    }
}

} // namespace ike_cfg_index_test
