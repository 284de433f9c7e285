// ISAKMP messages from datagrams built by scapy, packets, connection ids,
// identities and reference counts.
#include "base/atomics.h"
#include "base/identification.h"
#include "base/ike_message.h"

#include "IkeReference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The hosts and the copied-in data are handed to the packet, which the caller must end once: with
// packet_delete, or with message_delete when a message was built from it. Callers may pass a
// temporary string, as SkipView does, so the packet has to hold bytes of its own.
packet_t* PacketOf(const std::string& bytes)
{
    host_t* src = host_new_from_string_and_port("192.0.2.1", 4500);
    host_t* dst = host_new_from_string_and_port("198.51.100.7", 4500);
    return packet_new_from_data(src, dst, vchar_new_data(bytes.data(), static_cast<vkr_u32_t>(bytes.size())));
}

// Takes the integer's bytes in memory order, not as a number. The result matches the reference's
// hex when the getter hands out the eight wire bytes unswapped, whatever the host's byte order.
std::string Cookie(uint64_t raw)
{
    return iketest::Hex(&raw, sizeof(raw));
}

// Fields of a reference line, by index: 0 the datagram in hex, 1 the bytes to skip, 2 whether it
// must parse, 3 and 4 major and minor version, 5 exchange type, 6 message id, 7 and 8 the
// initiator and responder cookies.
TEST(IkeMessage, ParsesScapyDatagrams)
{
    auto lines = iketest::ReferenceLines("isakmp_reference.py", "2026");
    // The exact count keeps a script that failed or stopped early from passing with an empty or
    // shortened loop.
    ASSERT_EQ(40u, lines.size()) << "reference script failed (python3-scapy installed?)";
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        auto f = iketest::Fields(line);
        // A lone dash stands for an empty datagram, which could not be told from a missing field
        // otherwise.
        std::string wire = f[0] == "-" ? std::string() : iketest::Unhex(f[0]);
        int skip = std::stoi(f[1]);
        bool valid = f[2] == "1";
        packet_t* packet = PacketOf(wire);
        ASSERT_NE(nullptr, packet);
        if (skip > 0) {
            // Skipping has to come before parsing, because the message is read from what is left
            // of the packet's view.
            ASSERT_EQ(0, packet_skip_bytes(packet, static_cast<vkr_u32_t>(skip)));
        }
        message_t* msg = message_new_from_packet(packet);
        if (!valid) {
            EXPECT_EQ(nullptr, msg);
            packet_delete(packet);  // the caller keeps the packet on failure
            continue;
        }
        ASSERT_NE(nullptr, msg);
        EXPECT_EQ(std::stoul(f[3]), message_get_major_version(msg));
        EXPECT_EQ(std::stoul(f[4]), message_get_minor_version(msg));
        EXPECT_EQ(std::stoul(f[5]), message_get_exchange_type(msg));
        EXPECT_EQ(std::stoul(f[6]), message_get_message_id(msg));
        EXPECT_FALSE(message_is_request(msg));
        ike_conn_id_t* id = message_get_ike_conn_id(msg);
        EXPECT_EQ(f[7], Cookie(ike_conn_id_get_initiator_cookie(id)));
        EXPECT_EQ(f[8], Cookie(ike_conn_id_get_responder_cookie(id)));
        EXPECT_EQ(std::stoul(f[3]), ike_conn_id_get_major_version(id));
        EXPECT_FALSE(ike_conn_id_is_initiator(id));
        vchar_t data = message_get_packet_data(msg);
        // The message covers the view and not the whole datagram: 32 bytes with 4 skipped would
        // give 28.
        EXPECT_EQ(wire.size() - static_cast<size_t>(skip), data.len);
        // Compares pointers: the message hands out the packet's own host, so this must run before
        // message_delete frees both.
        EXPECT_EQ(packet_get_source(packet), message_get_source(msg));
        EXPECT_EQ(0, message_delete(msg));  // frees the packet too
    }
}

TEST(IkeMessage, HeaderLengthEdges)
{
    // The smallest ISAKMP message is a bare 28-byte header. Byte 17 holds the version, major 1 and
    // minor 1 in its two halves, and bytes 24 to 27 hold the total length in network order, so
    // setting the last one to 28 is enough.
    std::string hdr(28, '\0');
    hdr[17] = 0x11;
    hdr[27] = 28;
    // The claimed length must equal the bytes present: one byte short of a header, a claim one too
    // high and one byte of trailing data are refused alike.
    struct {
        std::string bytes;
        bool ok;
    } cases[] = {
        {hdr.substr(0, 27), false},
        {hdr, true},
        {hdr.substr(0, 27) + std::string(1, 29), false},  // claims 29 on 28 bytes
        {hdr + "x", false},
    };
    for (const auto& c : cases) {
        packet_t* p = PacketOf(c.bytes);
        message_t* m = message_new_from_packet(p);
        EXPECT_EQ(c.ok, m != nullptr) << c.bytes.size() << " bytes";
        // Ownership depends on the outcome: a message takes the packet with it, a refusal leaves
        // it to the caller.
        if (m != nullptr) {
            message_delete(m);
        } else {
            packet_delete(p);
        }
    }
    EXPECT_EQ(nullptr, message_new_from_packet(nullptr));
    EXPECT_EQ(-1, message_delete(nullptr));
    EXPECT_EQ(0, message_get_exchange_type(nullptr));
    EXPECT_EQ(0u, message_get_packet_data(nullptr).len);
}

TEST(IkeMessage, SkipView)
{
    packet_t* p = PacketOf("abcdef");
    // A shallow copy, kept to compare its pointer later; it must not be dereferenced once
    // packet_set_data has replaced the bytes.
    vchar_t owned = p->data;
    EXPECT_EQ(0, packet_skip_bytes(p, 2));
    vchar_t view = packet_get_data(p);
    EXPECT_EQ("cdef", std::string(static_cast<char*>(view.p_data), view.len));
    // Skips add up and are measured against the current view: 2 of 6 leaves 4, and 4 more leaves
    // nothing.
    EXPECT_EQ(0, packet_skip_bytes(p, 4));  // exactly the rest: empty view
    EXPECT_EQ(nullptr, packet_get_data(p).p_data);
    EXPECT_EQ(0u, packet_get_data(p).len);
    // New data starts with a fresh view, so the 6 bytes skipped before do not count against these
    // 3.
    EXPECT_EQ(0, packet_set_data(p, vchar_new_data("xyz", 3)));
    // A skip that fails is not without effect: the view is empty afterwards, though the packet
    // still owns its 3 bytes.
    EXPECT_EQ(-1, packet_skip_bytes(p, 4));  // one more than the view
    EXPECT_EQ(0u, packet_get_data(p).len);
    EXPECT_EQ(3u, p->data.len);  // the owned bytes are never moved
    EXPECT_NE(owned.p_data, p->data.p_data);
    EXPECT_EQ(-1, packet_skip_bytes(nullptr, 0));
    EXPECT_EQ(-1, packet_set_source(p, nullptr));
    EXPECT_EQ(0, packet_set_source(p, host_new_from_string_and_port("10.0.0.1", 1)));
    EXPECT_EQ(0, packet_delete(p));
    EXPECT_EQ(-1, packet_delete(nullptr));
}

TEST(IkeConnId, EqualityIgnoresTheInitiatorFlag)
{
    // Version, initiator cookie, responder cookie and the initiator flag; a and b differ in the
    // flag alone.
    ike_conn_id_t* a = ike_conn_id_new(1, 0x1122334455667788ULL, 0x99, VKR_TRUE);
    ike_conn_id_t* b = ike_conn_id_new(1, 0x1122334455667788ULL, 0x99, VKR_FALSE);
    ike_conn_id_t* c = ike_conn_id_clone(a);
    struct {
        ike_conn_id_t* other;
        bool equal;
    } cases[] = {
        {b, true},
        {c, true},
        {nullptr, false},
    };
    for (const auto& cs : cases) {
        EXPECT_EQ(cs.equal, ike_conn_id_equals(a, cs.other) != 0);
    }
    EXPECT_TRUE(ike_conn_id_is_initiator(c));
    EXPECT_NE(a, c);
    ike_conn_id_set_responder_cookie(b, 0x98);
    EXPECT_FALSE(ike_conn_id_equals(a, b));
    ike_conn_id_t* v2 = ike_conn_id_new(2, 0x1122334455667788ULL, 0x99, VKR_TRUE);
    EXPECT_FALSE(ike_conn_id_equals(a, v2));
    // The clone c takes over the values of v2, including the major version that made the two
    // differ. Its flag stays set, since v2 has it set too, so the switch that follows must clear
    // it.
    EXPECT_EQ(0, ike_conn_id_replace_values(c, v2));
    EXPECT_TRUE(ike_conn_id_equals(c, v2));
    EXPECT_EQ(0, ike_conn_id_switch_initiator(c));
    EXPECT_FALSE(ike_conn_id_is_initiator(c));
    EXPECT_EQ(-1, ike_conn_id_switch_initiator(nullptr));
    EXPECT_EQ(nullptr, ike_conn_id_clone(nullptr));

    // The null element is dropped, so three entries give two clones, in order. By now a and b
    // differ in the responder cookie, so the check on the first clone tells them apart.
    vkr_list_t* from = vkr_list_new(0);
    vkr_list_t* to = vkr_list_new(0);
    vkr_list_append(from, a);
    vkr_list_append(from, nullptr);
    vkr_list_append(from, b);
    EXPECT_EQ(0, ike_conn_id_list_clone(from, to));
    ASSERT_EQ(2u, vkr_list_get_nelem(to));
    EXPECT_TRUE(ike_conn_id_equals(a, static_cast<ike_conn_id_t*>(vkr_list_begin(to)->p_data)));
    ike_conn_id_list_clear(to);
    // Deleting this list leaves its elements alone; the loop below frees them one by one.
    vkr_list_delete(from);
    for (ike_conn_id_t* id : {a, b, c, v2}) {
        EXPECT_EQ(0, ike_conn_id_delete(id));
    }
    // Starting from -1 shows up a call that returns 0 without writing the microseconds.
    vkr_timeval_t tv = {-1, -1};
    EXPECT_EQ(0, time_monotonic(&tv));
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_EQ(-1, time_monotonic(nullptr));
}

TEST(IkeIdentification, CloneAndEquality)
{
    identification_t* fqdn = identification_new_from_encoding(ID_FQDN, vchar_new_data("gw.example", 10));
    identification_t* copy = identification_clone(fqdn);
    ASSERT_NE(nullptr, copy);
    // Differing pointers prove a deep copy, which lets both be deleted independently at the end.
    EXPECT_NE(fqdn->encoded.p_data, copy->encoded.p_data);
    identification_t* other_type = identification_new_from_encoding(ID_USER_FQDN, vchar_new_data("gw.example", 10));
    // An identification without encoded bytes is still valid: its clone must be a real object that
    // keeps the type, not null.
    identification_t* empty = identification_new_from_encoding(ID_KEY_ID, vchar_empty);
    identification_t* empty_copy = identification_clone(empty);
    ASSERT_NE(nullptr, empty_copy);
    EXPECT_EQ(ID_KEY_ID, identification_get_type(empty_copy));
    EXPECT_EQ(0u, identification_get_encoding(empty_copy).len);
    struct {
        identification_t* a;
        identification_t* b;
        bool equal;
    } cases[] = {
        {fqdn, copy, true},
        {fqdn, other_type, false},
        {empty, empty_copy, true},
        {fqdn, nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.equal, identification_equals(c.a, c.b) != 0);
    }
    EXPECT_EQ(ID_ANY, identification_get_type(nullptr));
    for (identification_t* id : {fqdn, copy, other_type, empty, empty_copy}) {
        EXPECT_EQ(0, identification_delete(id));
    }
    EXPECT_EQ(-1, identification_delete(nullptr));
}

TEST(IkeReference, CountsAndIds)
{
    ASSERT_EQ(0, atomics_init());
    vkr_u32_t count = 1;
    // A put returns true when it drops the last reference, here 1 to 0. A get returns the count
    // after the increment, so the later put from 2 to 1 is false.
    EXPECT_TRUE(reference_put(&count));
    EXPECT_EQ(0u, reference_cur(&count));
    EXPECT_EQ(1u, reference_get(&count));
    EXPECT_EQ(2u, reference_get(&count));
    EXPECT_FALSE(reference_put(&count));
    // Started at 0, the same counter hands out ids from 1 upwards.
    vkr_u32_t ids = 0;
    EXPECT_EQ(1u, reference_get(&ids));
    EXPECT_EQ(0, atomics_final());
    EXPECT_EQ(2u, reference_get(&ids));  // without the mutex counts still change
}

}  // namespace
