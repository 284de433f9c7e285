// The phase-1 connection table on one thread: first messages, their
// retransmissions, the tunnel limit, the half-open index and the draws.
#include "app_ike/network/ike_network.h"
#include "base/identification.h"
#include "trace/ike_log.h"

#include "IkeConnTableFixture.h"

#include <set>
#include <vector>

namespace {

// Drives the process-wide table from one thread: Receive parses a datagram and checks out the
// connection it belongs to, the test inspects or changes it, and a check-in hands it back. The
// counts, the half-open index and the list of established peers are then compared with what was
// done. A connection stays held until its check-in, so a second check-out by id on this thread
// would wait for itself, and so would the flush in TearDown. Several tests therefore copy the id
// while holding the connection and find it again by that copy. The log lines gathered below serve
// the tunnel-limit test, which clears them first.
std::vector<std::string> g_conn_table_log;

// Stores each line as the code, a space and the text, the form in which the tunnel-limit test
// compares it. The first argument is dropped.
void ConnTableLogCollect(int, int code, char* text)
{
    g_conn_table_log.push_back(std::to_string(code) + " " + text);
}

class IkeConnTable : public IkeConnTableFixture {};

// Sends identical bytes at three moments: while the connection is held, after its check-in, and
// from another address. The responder cookie, drawn when a connection is created, tells whether a
// later result is the old connection or a new one.
TEST_F(IkeConnTable, RetransmittedFirstMessageMapsToOneConnection)
{
    std::string first = First(0x1122334455667788ull);
    ike_conn_t* conn = Receive(first, "192.0.2.1");
    ASSERT_NE(nullptr, conn);
    // Copied by value, so that the later comparisons do not depend on the connection's own id
    // staying as it was.
    uint64_t cookie = ike_conn_get_ike_conn_id(conn)->responder_cookie;
    EXPECT_NE(0u, cookie);
    EXPECT_FALSE(ike_conn_get_ike_conn_id(conn)->is_initiator);
    // still being processed: the copy is ignored
    EXPECT_EQ(nullptr, Receive(first, "192.0.2.1"));
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    // processed: the retransmission reaches the same connection
    EXPECT_EQ(conn, Receive(first, "192.0.2.1"));
    EXPECT_EQ(cookie, ike_conn_get_ike_conn_id(conn)->responder_cookie);
    EXPECT_EQ(1u, ike_conn_mgr_get_count());
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));

    // the source address is part of the hash: another peer, another connection
    ike_conn_t* other = Receive(first, "192.0.2.2");
    ASSERT_NE(nullptr, other);
    EXPECT_NE(conn, other);
    // Both peers sent the same initiator cookie, so only the source address and the responder
    // cookie keep the two connections apart.
    EXPECT_NE(cookie, ike_conn_get_ike_conn_id(other)->responder_cookie);
    EXPECT_EQ(2u, ike_conn_mgr_get_count());
    ASSERT_EQ(0, ike_conn_mgr_checkin(other));
}

// The rows differ in the version byte alone, apart from a fresh cookie, so a refusal can only come
// from the version.
TEST_F(IkeConnTable, FirstMessageVersionDecidesCreation)
{
    struct Case {
        uint8_t version;
        bool created;
    } cases[] = {{0x11, true}, {0x10, false}, {0x12, false}};
    // Incremented before use, giving 0x0101, 0x0102 and 0x0103: no case can pass for a
    // retransmission of the one before.
    uint64_t ck = 0x0100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        std::string d = Datagram({++ck, 0, c.version, 2, 0, 16});
        ike_conn_t* conn = Receive(d, "192.0.2.9");
        EXPECT_EQ(c.created, conn != nullptr);
        if (conn != nullptr) {
            EXPECT_EQ(IKEGM, conn->version);
            ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
        } else {
            // the hash was forgotten: the same bytes are judged afresh, not
            // taken for a retransmission of a connection that does not exist
            EXPECT_EQ(nullptr, Receive(d, "192.0.2.9"));
        }
    }
    // Only the 0x11 row leaves an entry; the two refused versions were each sent twice and still
    // add nothing to the count.
    EXPECT_EQ(1u, ike_conn_mgr_get_count());
}

// Only a main-mode message without responder cookie and with message id 0
// opens a responder connection; anything else must belong to one.
TEST_F(IkeConnTable, OnlyATrueFirstMessageOpensAConnection)
{
    // Each refused row departs from the accepted one in a single field besides its own cookie:
    // message id 7, exchange 5 or responder cookie 0x99. When a row fails, its field names the
    // check that changed.
    struct Case {
        const char* what;
        IkeConnTableHeader header;
        bool created;
    } cases[] = {
        {"first main-mode message", {0x0201, 0, 0x11, 2, 0, 40}, true},
        {"main mode with a message id", {0x0202, 0, 0x11, 2, 7, 40}, false},
        {"informational", {0x0203, 0, 0x11, 5, 0, 40}, false},
        {"an unknown responder cookie", {0x0204, 0x99, 0x11, 2, 0, 40}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_t* conn = Receive(Datagram(c.header), "192.0.2.10");
        EXPECT_EQ(c.created, conn != nullptr);
        if (conn != nullptr) {
            ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
        }
    }
    EXPECT_EQ(1u, ike_conn_mgr_get_count());
}

// Fills the table to its limit, then checks three things: a new first message is refused with one
// warning, a connection already in the table is still reachable, and deleting one makes room for
// exactly the message refused before.
TEST_F(IkeConnTable, TunnelLimitRefusesNewPeersOnly)
{
    for (uint32_t i = 0; i < IKE_CONN_MGR_TUNNEL_LIMIT; i++) {
        // All come from one address, so the cookie alone makes them distinct. Each is checked in
        // at once, which leaves none held when the limit is reached.
        ike_conn_t* conn = Receive(First(0x7000000000000000ull + i), "192.0.2.1");
        ASSERT_NE(nullptr, conn) << i;
        ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    }
    EXPECT_EQ(IKE_CONN_MGR_TUNNEL_LIMIT, ike_conn_mgr_get_count());
    g_conn_table_log.clear();
    // The callback is set only around the refused message, so the single expected line cannot be
    // mixed with output from filling the table or from the later steps.
    ike_log_set_callback(ConnTableLogCollect);
    std::string refused = First(0x6000000000000000ull);
    EXPECT_EQ(nullptr, Receive(refused, "192.0.2.1"));
    ike_log_set_callback(nullptr);
    ASSERT_EQ(1u, g_conn_table_log.size());
    EXPECT_EQ(std::to_string(IKE_E_COMMON_WARN) + " 超过最大隧道数限制，忽略新的协商报文", g_conn_table_log[0]);

    // a message of an existing connection is still served
    ike_conn_id_t id = {1, 0x7000000000000005ull, 0, VKR_FALSE};
    // The loop kept no responder cookies, so the id carries 0 there. The look-up still has to find
    // the connection made with i = 5 by its initiator cookie.
    ike_conn_t* known = ike_conn_mgr_checkout(&id);
    ASSERT_NE(nullptr, known);
    // The datagram below needs the real responder cookie: with 0 in its place it would count as a
    // first message instead of one for an existing connection.
    uint64_t ck_r = ike_conn_get_ike_conn_id(known)->responder_cookie;
    ASSERT_EQ(0, ike_conn_mgr_checkin(known));
    EXPECT_EQ(known, Receive(Datagram({0x7000000000000005ull, ck_r, 0x11, 2, 0, 60}), "192.0.2.1"));

    // room again: the refused message is judged afresh
    ASSERT_EQ(0, ike_conn_mgr_checkin_and_delete(known));
    // The deletion brought the count to one below the limit. The same bytes are sent again on
    // purpose: had the refusal left a record of them, they would be taken for a retransmission and
    // yield null.
    ike_conn_t* late = Receive(refused, "192.0.2.1");
    ASSERT_NE(nullptr, late);
    ASSERT_EQ(0, ike_conn_mgr_checkin(late));
}

// Follows an initiator's id from creation, when the peer's cookie is unknown and 0, to the answer
// that supplies it, after which look-ups must match both cookies.
TEST_F(IkeConnTable, InitiatorLearnsResponderCookieFromAnswer)
{
    ike_conn_t* conn = ike_conn_mgr_checkout_new(IKEGM, VKR_TRUE);
    ASSERT_NE(nullptr, conn);
    ike_conn_id_t* id = ike_conn_get_ike_conn_id(conn);
    EXPECT_TRUE(id->is_initiator);
    EXPECT_EQ(0u, id->responder_cookie);
    uint64_t ck_i = id->initiator_cookie;
    ASSERT_NE(0u, ck_i);
    EXPECT_EQ(0u, ike_conn_mgr_get_count()); // enters at its first check-in
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    EXPECT_EQ(1u, ike_conn_mgr_get_count());

    const uint64_t ck_r = 0xA1A2A3A4A5A6A7A8ull;
    // The table holds the connection under responder cookie 0, so the answer is matched by the
    // initiator cookie and its own responder cookie is then written into the connection's id.
    EXPECT_EQ(conn, Receive(Datagram({ck_i, ck_r, 0x11, 2, 0, 40}), "203.0.113.5"));
    EXPECT_EQ(ck_r, ike_conn_get_ike_conn_id(conn)->responder_cookie);
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));

    ike_conn_id_t full = {1, ck_i, ck_r, VKR_TRUE};
    EXPECT_EQ(conn, ike_conn_mgr_checkout(&full));
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    // Once learned, the responder cookie is binding: an id ending in A9 instead of A8 must not
    // find the connection, although its initiator cookie is right.
    ike_conn_id_t wrong = {1, ck_i, ck_r + 1, VKR_TRUE};
    EXPECT_EQ(nullptr, ike_conn_mgr_checkout(&wrong));
    // a message for no connection at all
    EXPECT_EQ(nullptr, Receive(Datagram({ck_i + 1, ck_r, 0x11, 2, 0, 40}), "203.0.113.5"));
}

// Walks three connections through establishment, expiry, a change of address and deletion. Each
// change is made while the connection is held, and the index is read after the check-in that makes
// it count.
TEST_F(IkeConnTable, HalfOpenIndexFollowsStateAndAddress)
{
    host_t* a = Host("192.0.2.10");
    host_t* b = Host("192.0.2.11");
    host_t* c = Host("2001:db8::c");
    ike_conn_t* a1 = Receive(First(0xA1), "192.0.2.10");
    ike_conn_t* a2 = Receive(First(0xA2), "192.0.2.10");
    ike_conn_t* b1 = Receive(First(0xB1), "192.0.2.11");
    ASSERT_TRUE(a1 && a2 && b1);
    EXPECT_EQ(0u, ike_conn_mgr_get_half_open_count(nullptr)); // counted from the first check-in
    ASSERT_EQ(0, ike_conn_mgr_checkin(a1));
    ASSERT_EQ(0, ike_conn_mgr_checkin(a2));
    ASSERT_EQ(0, ike_conn_mgr_checkin(b1));

    struct Expect {
        const char* step;
        uint32_t a, b, c;
    };
    // The total asked for with null must equal the sum of the three peers, so an entry left behind
    // under an old address shows up as well as a missing one.
    auto check = [&](const Expect& e) {
        SCOPED_TRACE(e.step);
        EXPECT_EQ(e.a, ike_conn_mgr_get_half_open_count(a));
        EXPECT_EQ(e.b, ike_conn_mgr_get_half_open_count(b));
        EXPECT_EQ(e.c, ike_conn_mgr_get_half_open_count(c));
        EXPECT_EQ(e.a + e.b + e.c, ike_conn_mgr_get_half_open_count(nullptr));
    };
    check({"three peers half open", 2, 1, 0});

    ike_conn_id_t id = *ike_conn_get_ike_conn_id(a1);
    ASSERT_EQ(a1, ike_conn_mgr_checkout(&id));
    // Leaving the half-open state takes a1 out of the index at check-in: the count for its address
    // falls from 2 to 1, while the connection itself stays in the table.
    ike_conn_set_state(a1, PH1_STATUS_RUNNING);
    ASSERT_EQ(0, ike_conn_mgr_checkin(a1));
    check({"one established", 1, 1, 0});
    // established connections are not made half-open again
    ASSERT_EQ(a1, ike_conn_mgr_checkout(&id));
    ike_conn_set_state(a1, PH1_STATUS_EXPIRE);
    ASSERT_EQ(0, ike_conn_mgr_checkin(a1));
    check({"expired", 1, 1, 0});

    id = *ike_conn_get_ike_conn_id(b1);
    ASSERT_EQ(b1, ike_conn_mgr_checkout(&id));
    // The entry has to follow the new address at check-in, from b (1 to 0) to c (0 to 1), here
    // even from IPv4 to IPv6, with the total still 2.
    ike_conn_set_remote_host(b1, c);
    ASSERT_EQ(0, ike_conn_mgr_checkin(b1));
    check({"peer moved", 1, 0, 1});

    id = *ike_conn_get_ike_conn_id(a2);
    ASSERT_EQ(a2, ike_conn_mgr_checkout(&id));
    // a2 was the last half-open connection of its address, so a falls to 0 although a1 is still in
    // the table. The remaining 1 is b1 under its new address.
    ASSERT_EQ(0, ike_conn_mgr_checkin_and_delete(a2));
    check({"deleted", 0, 0, 1});
    host_delete(a);
    host_delete(b);
    host_delete(c);
}

// The transport's flood guard reads the half-open counts of the table.
TEST_F(IkeConnTable, HalfOpenLimitsDropFirstMessages)
{
    const char* peers[] = {"192.0.2.20", "192.0.2.20", "192.0.2.21"};
    uint64_t ck = 0x5100;
    for (const char* peer : peers) {
        ike_conn_t* conn = Receive(First(++ck), peer);
        ASSERT_NE(nullptr, conn);
        ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    }
    // A message is dropped once the count has reached the limit, not only when it exceeds it: 2 of
    // 2 drops and 2 of 3 passes for one peer, 3 of 3 drops and 3 of 4 passes for all together.
    struct Case {
        uint32_t peer_limit, global_limit;
        const char* src;
        bool dropped;
    } cases[] = {
        {2, 0, "192.0.2.20", true},   // that peer has reached its limit
        {2, 0, "192.0.2.21", false},  // another peer has not
        {3, 0, "192.0.2.20", false},
        {0, 3, "192.0.2.22", true},   // all peers together have reached it
        {0, 4, "192.0.2.22", false},
        {0, 0, "192.0.2.20", false},  // 0: no limit
        {1500, 3000, "192.0.2.20", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " " + std::to_string(c.peer_limit) + "/" + std::to_string(c.global_limit));
        // A local, zeroed network object carries just the two limits, so each case sets its own
        // without touching the library's network. The counts still come from the table.
        ike_network_t net = {};
        net.peer_half_open_limit = c.peer_limit;
        net.global_half_open_limit = c.global_limit;
        // The message goes to the guard alone and never to the table, so the counts stay at 2, 1
        // and 3 through the cases and one cookie serves them all.
        std::string d = First(0x5200);
        packet_t* p = packet_new_from_data(Host(c.src), Host("198.51.100.7"),
                                           vchar_new_data(d.data(), static_cast<vkr_u32_t>(d.size())));
        message_t* m = message_new_from_packet(p);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(c.dropped, drop_init_msg(&net, m) == VKR_TRUE);
        message_delete(m);
    }
}

// The encoding is the bare name without its terminating zero, as the length comes from strlen.
identification_t* ConnTableFqdn(const char* name)
{
    return identification_new_from_encoding(ID_FQDN, vchar_new_data(name, static_cast<vkr_u32_t>(strlen(name))));
}

// Established connections are listed per pair of identities and addresses.
TEST_F(IkeConnTable, ConnectedPeersListEstablishedConnections)
{
    // 0xE1 and 0xE2 share both identities and 0xE3 has another remote one, so a look-up for
    // gw.example must leave out 0xE3 even when it is established.
    struct Conn {
        uint64_t ck;
        const char* remote_id;
        ike_conn_t* conn;
        ike_conn_id_t id;
    } conns[] = {{0xE1, "gw.example", nullptr, {}}, {0xE2, "gw.example", nullptr, {}}, {0xE3, "other.example", nullptr, {}}};
    for (auto& c : conns) {
        c.conn = Receive(First(c.ck), "192.0.2.30");
        ASSERT_NE(nullptr, c.conn);
        // Each connection is given fresh identities that are not deleted here, unlike me and gw,
        // which serve the look-ups and are deleted at the end.
        ike_conn_set_local_id(c.conn, ConnTableFqdn("me.example"));
        ike_conn_set_remote_id(c.conn, ConnTableFqdn(c.remote_id));
        c.id = *ike_conn_get_ike_conn_id(c.conn);
        ASSERT_EQ(0, ike_conn_mgr_checkin(c.conn));
    }
    identification_t* me = ConnTableFqdn("me.example");
    identification_t* gw = ConnTableFqdn("gw.example");
    host_t* local = Host("198.51.100.7");
    host_t* remote = Host("192.0.2.30");
    // Collects the initiator cookies of the listed ids. A null enumerator counts as an empty list,
    // and family 0 sets no limit on the address family.
    auto listed = [&](int family) {
        std::set<uint64_t> cks;
        vkr_list_enumerator_t* e = ike_conn_mgr_new_id_enumerator(me, gw, local, remote, family);
        if (e == nullptr) return cks;
        void* item = nullptr;
        while (vkr_list_enumerator_enumerate(e, VKR_TRUE, &item)) {
            cks.insert(static_cast<ike_conn_id_t*>(item)->initiator_cookie);
        }
        vkr_list_enumerator_delete(e);
        return cks;
    };
    // Takes the connection out by its copied id and marks it running; the check-in then puts it on
    // the list. It must not be held when this is called, or the check-out would wait for this same
    // thread.
    auto establish = [&](Conn& c) {
        ASSERT_EQ(c.conn, ike_conn_mgr_checkout(&c.id));
        ike_conn_set_state(c.conn, PH1_STATUS_RUNNING);
        ASSERT_EQ(0, ike_conn_mgr_checkin(c.conn));
    };
    EXPECT_TRUE(listed(0).empty()) << "half-open connections are not connected peers";
    establish(conns[0]);
    EXPECT_EQ(std::set<uint64_t>({0xE1}), listed(0));
    ASSERT_EQ(conns[1].conn, ike_conn_mgr_checkout(&conns[1].id));
    // This connection is still half open itself; the contact found is 0xE1, already established
    // with the same identities and addresses.
    EXPECT_TRUE(ike_conn_mgr_has_contact(conns[1].conn)) << "same identities, same addresses";
    ASSERT_EQ(0, ike_conn_mgr_checkin(conns[1].conn));
    establish(conns[1]);
    establish(conns[2]);
    establish(conns[0]); // checked in again: listed once
    EXPECT_EQ(std::set<uint64_t>({0xE1, 0xE2}), listed(0));
    EXPECT_EQ(std::set<uint64_t>({0xE1, 0xE2}), listed(AF_INET));
    EXPECT_TRUE(listed(AF_INET6).empty());
    ASSERT_EQ(conns[0].conn, ike_conn_mgr_checkout(&conns[0].id));
    ASSERT_EQ(0, ike_conn_mgr_checkin_and_delete(conns[0].conn));
    EXPECT_EQ(std::set<uint64_t>({0xE2}), listed(0));
    ASSERT_EQ(conns[1].conn, ike_conn_mgr_checkout(&conns[1].id));
    ASSERT_EQ(0, ike_conn_mgr_checkin_and_delete(conns[1].conn));
    // 0xE3 is still established at this point, but under other.example, so the list for gw.example
    // is empty.
    EXPECT_TRUE(listed(0).empty());
    identification_delete(me);
    identification_delete(gw);
    host_delete(local);
    host_delete(remote);
}

// An initiator enters the table at its first check-in but counts as half open only from the
// second, whereas a responder counts from its first.
TEST_F(IkeConnTable, InitiatorBecomesHalfOpenAtSecondCheckin)
{
    host_t* peer = Host("203.0.113.9");
    ike_conn_t* conn = ike_conn_mgr_checkout_new(IKEGM, VKR_TRUE);
    ASSERT_NE(nullptr, conn);
    // Set before the first check-in because the half-open count is asked for by peer address.
    ike_conn_set_remote_host(conn, peer);
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    EXPECT_EQ(0u, ike_conn_mgr_get_half_open_count(peer));
    ike_conn_id_t id = *ike_conn_get_ike_conn_id(conn);
    ASSERT_EQ(conn, ike_conn_mgr_checkout(&id));
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    EXPECT_EQ(1u, ike_conn_mgr_get_half_open_count(peer));
    host_delete(peer);
}

// Sends the same first message before and after a flush. A record of it that survived would make
// the second copy look like a retransmission; a new connection with another responder cookie shows
// that it is gone.
TEST_F(IkeConnTable, FlushForgetsConnectionsAndFirstMessages)
{
    std::string first = First(0xF1);
    ike_conn_t* conn = Receive(first, "192.0.2.1");
    ASSERT_NE(nullptr, conn);
    uint64_t cookie = ike_conn_get_ike_conn_id(conn)->responder_cookie;
    // The flush waits for held connections, so this one must be back in the table first.
    ASSERT_EQ(0, ike_conn_mgr_checkin(conn));
    ASSERT_EQ(0, ike_conn_mgr_flush(VKR_TRUE));
    EXPECT_EQ(0u, ike_conn_mgr_get_count());
    EXPECT_EQ(0u, ike_conn_mgr_get_half_open_count(nullptr));
    ike_conn_t* again = Receive(first, "192.0.2.1");
    ASSERT_NE(nullptr, again);
    EXPECT_NE(cookie, ike_conn_get_ike_conn_id(again)->responder_cookie);
    ASSERT_EQ(0, ike_conn_mgr_checkin(again));
}

TEST_F(IkeConnTable, ConnectionsOutsideTheTable)
{
    // a connection never checked in is deleted directly (ASan sees a leak otherwise)
    ike_conn_t* conn = ike_conn_mgr_checkout_new(IKEGM, VKR_FALSE);
    ASSERT_NE(nullptr, conn);
    // The responder role mirrors the initiator's: here the responder cookie is drawn and the
    // initiator cookie stays 0 until a peer supplies one.
    EXPECT_FALSE(ike_conn_get_ike_conn_id(conn)->is_initiator);
    EXPECT_EQ(0u, ike_conn_get_ike_conn_id(conn)->initiator_cookie);
    EXPECT_NE(0u, ike_conn_get_ike_conn_id(conn)->responder_cookie);
    EXPECT_EQ(0, ike_conn_mgr_checkin_and_delete(conn));
    EXPECT_EQ(0u, ike_conn_mgr_get_count());
    // Creation is refused for this version, and null arguments give null from a check-out and -1
    // from a check-in.
    EXPECT_EQ(nullptr, ike_conn_mgr_checkout_new(IKEV1, VKR_TRUE));
    EXPECT_EQ(nullptr, ike_conn_mgr_checkout(nullptr));
    EXPECT_EQ(-1, ike_conn_mgr_checkin(nullptr));
}

TEST_F(IkeConnTable, SpisLieInTheReservedRangeAsDrawn)
{
    EXPECT_EQ(-1, ike_conn_mgr_get_spi(nullptr));
    std::set<uint32_t> seen;
    for (int i = 0; i < 200; i++) {
        uint32_t spi = 0;
        ASSERT_EQ(0, ike_conn_mgr_get_spi(&spi));
        unsigned char b[4];
        memcpy(b, &spi, 4);
        // Rebuilds the number with the first byte lowest, whatever the host's byte order: bytes 01
        // 00 00 F0 give 0xF0000001. The top byte is widened to unsigned first, as shifting 0xF0 by
        // 24 would overflow an int.
        uint32_t value = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        // Both bounds are exclusive, so the lowest value accepted is 0xF0000001 and the highest
        // 0xFFFFFFFE.
        ASSERT_GT(value, 0xF0000000u);
        ASSERT_LT(value, 0xFFFFFFFFu);
        seen.insert(spi);
    }
    EXPECT_EQ(200u, seen.size()); // drawn, not repeated
}

} // namespace
