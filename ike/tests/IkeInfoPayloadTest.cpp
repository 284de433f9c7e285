// The payload walks of the informational and mode-configuration exchanges on
// crafted bytes: each payload lies in a heap block of exactly its size, so a
// read or write past it is caught. Also the notify texts, the SA removal
// through the host and the mode-configuration attributes built.
#include "app_ike/info/ike_info.h"
#include "app_ike/modecfg/ike_mode_config.h"
#include "trace/ike_log.h"

#include "IkeHostRecorder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace info_payload_test {

using Wire = std::vector<unsigned char>;

// An exact-size heap copy of the bytes.
struct InfoBlock {
    // The heap block ends with the last byte of the payload, so a parser that reads one byte too
    // far leaves the allocation, where a vector's spare capacity could hide the access.
    explicit InfoBlock(const Wire& w) : n(w.size()), p(new unsigned char[w.size()])
    {
        memcpy(p.get(), w.data(), n);
    }
    size_t n;
    std::unique_ptr<unsigned char[]> p;
};

// High byte first, and bits above the sixteenth are dropped: 36136 is 0x8D28 and gives 8D 28.
Wire InfoBe16(unsigned v)
{
    return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// Joins the pieces in the order given and adjusts no length field, so a case can announce more or
// fewer bytes than it carries.
Wire InfoCat(std::initializer_list<Wire> parts)
{
    Wire out;
    for (const Wire& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// NOTIFY or DELETE header: np, reserved, length, DOI, protocol, SPI size, then
// the type (NOTIFY) or the SPI count (DELETE).
Wire InfoHdr(unsigned len, unsigned protocol, unsigned spi_size, unsigned last, unsigned np = 0, unsigned rev = 0,
                unsigned doi = 1)
{
    // The fixed part is 12 bytes: 2 + 2 + 4 + 1 + 1 + 2. The length is whatever the caller claims,
    // so a well-formed payload with one 4-byte SPI must pass 16. The DOI argument fills only the
    // last of its four bytes.
    return InfoCat({{static_cast<unsigned char>(np), static_cast<unsigned char>(rev)}, InfoBe16(len),
                {0, 0, 0, static_cast<unsigned char>(doi), static_cast<unsigned char>(protocol),
                 static_cast<unsigned char>(spi_size)},
                InfoBe16(last)});
}

// A global because the log callback is a plain function with no argument for the fixture. SetUp
// empties it, so a test sees only its own codes.
std::vector<int> g_info_codes;

void InfoCollect(int, int code, char*)
{
    g_info_codes.push_back(code);
}

class IkeInfoPayload : public ::testing::Test {
protected:
    // The id can be deleted as soon as the connection exists because the connection carries its
    // own conn_id. The callback is installed last, so nothing reported while the connection is
    // created enters the collected codes.
    void SetUp() override
    {
        ike_conn_id_t* id = ike_conn_id_new(1, 0x1111111111111111ull, 0x2222222222222222ull, VKR_TRUE);
        m_conn = ike_conn_new(id, IKEGM);
        ike_conn_id_delete(id);
        ASSERT_NE(nullptr, m_conn);
        g_info_codes.clear();
        ike_log_set_callback(InfoCollect);
    }
    // The callback goes first, so whatever the deletion of the connection reports is not
    // collected.
    void TearDown() override
    {
        ike_log_set_callback(nullptr);
        ike_conn_delete(m_conn, VKR_FALSE);
    }
    // The 16-byte SPI of a phase-1 notification or DELETE: initiator cookie, then responder
    // cookie, as they lie in memory. Each fixture cookie repeats one byte, so the result is the
    // same on either byte order.
    Wire Cookies() const
    {
        Wire c(16);
        memcpy(c.data(), &m_conn->conn_id.initiator_cookie, 8);
        memcpy(c.data() + 8, &m_conn->conn_id.responder_cookie, 8);
        return c;
    }
    ike_conn_t* m_conn = nullptr;
};

// A mode-configuration attribute payload: header (reserved bytes, type 1
// request or 2 reply) and the attributes, each a type and a length or value.
Wire InfoAttrs(unsigned type, const Wire& attrs, unsigned rev2 = 0)
{
    // The announced length is computed here and covers the 8-byte header: one attribute with a
    // 4-byte value takes 8 bytes, which makes 16. Cases with a wrong inner length therefore have
    // to build the attribute by hand.
    return InfoCat({{0, 0}, InfoBe16(static_cast<unsigned>(8 + attrs.size())),
                {static_cast<unsigned char>(type), static_cast<unsigned char>(rev2), 0, 0}, attrs});
}

Wire InfoAttr(unsigned type, const Wire& value)
{
    return InfoCat({InfoBe16(type), InfoBe16(static_cast<unsigned>(value.size())), value});
}

}  // namespace info_payload_test

using namespace info_payload_test;

TEST(IkeNotifyText, TextsByType)
{
    // Type 31 lies just past 30 and has no text of its own, so both functions must answer with
    // their fallback text and not with a null pointer or a neighbour's name.
    struct {
        unsigned type;
        const char* en;
        const char* cn;
    } cases[] = {
        {1, "INVALID_PAYLOAD_TYPE", "无效的载荷类型"},
        {14, "NO_PROPOSAL_CHOSEN", "建议不被接受"},
        {30, "UNEQUAL_PAYLOAD_LENGTHS", "错误的载荷长度"},
        {31, "UNKNOWN NOTIFY TYPE", "未知通知类型"},
        {24578, "INITIAL_CONTACT", "初始交换"},
        {36137, "DPD_R_U_THERE_ACK", "DPD响应"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.en, notify_string_en(static_cast<notify_type_e>(c.type))) << c.type;
        EXPECT_STREQ(c.cn, notify_string(static_cast<notify_type_e>(c.type))) << c.type;
    }
}

// The NOTIFY checks in their order; the SPI of a 4-byte-SPI notification.
TEST_F(IkeInfoPayload, NotifyChecks)
{
    Wire spi = {0xde, 0xad, 0xbe, 0xef};
    // Each refused case spoils one thing and keeps the rest consistent, so a pass cannot come from
    // another check. SPI size 5 has length 12 + 5 = 17 and 17 bytes present. "SPI beyond the
    // length" announces 12 where 12 + 4 are needed, and "length beyond the message" announces 20
    // over 16 bytes.
    struct {
        const char* what;
        Wire bytes;
        int result;
    } cases[] = {
        {"INVALID_SPI about ESP", InfoCat({InfoHdr(16, 3, 4, 11), spi}), 16},
        {"type 0 passes", InfoHdr(12, 1, 0, 0), 12},
        {"INITIAL_CONTACT", InfoCat({InfoHdr(28, 1, 16, 24578), Cookies()}), 28},
        {"next payload", InfoHdr(12, 1, 0, 14, 13), -1},
        {"reserved", InfoHdr(12, 1, 0, 14, 0, 1), -1},
        {"DOI", InfoHdr(12, 1, 0, 14, 0, 0, 2), -1},
        {"SPI size 5", InfoCat({InfoHdr(17, 3, 5, 11), spi, {0}}), -1},
        {"type 31", InfoHdr(12, 1, 0, 31), -1},
        {"SPI beyond the length", InfoHdr(12, 3, 4, 11), -1},
        {"length beyond the message", InfoCat({InfoHdr(20, 3, 4, 11), spi}), -1},
        {"shorter than a header", Wire{0, 0, 0, 8, 0, 0, 0, 1}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InfoBlock b(c.bytes);
        vkr_u8_t protocol = 0;
        vkr_u32_t got_spi = 0;
        EXPECT_EQ(c.result, parse_notify_msg_fix(b.p.get(), b.n, &protocol, &got_spi));
        // Byte 9 of the header is the SPI size, so this picks the accepted case with a 4-byte SPI.
        // The SPI is compared as memory because the parser must hand it over without swapping its
        // bytes.
        if (c.result > 0 && c.bytes[9] == 4) {
            EXPECT_EQ(3, protocol);
            EXPECT_EQ(0, memcmp(&got_spi, spi.data(), 4)) << "as carried";
        }
    }
}

// DPD payloads: the sequence number at bytes 28..31 is read only from a
// payload that holds it; each header field is checked.
TEST_F(IkeInfoPayload, DpdPayloadChecks)
{
    Wire seq = {0, 0, 0, 7};
    Wire other = Cookies();
    // One flipped bit in the initiator cookie is enough to make it the SPI of another connection.
    other[3] ^= 1;
    // A whole payload is 12 header bytes, 16 of cookies and 4 of sequence number, 32 in all. The
    // two short cases differ in what they announce: one admits to 28 bytes, the other claims 32
    // and would lead a parser that trusts the field past the block.
    struct {
        const char* what;
        Wire bytes;
        int result;
    } cases[] = {
        {"R-U-THERE 7", InfoCat({InfoHdr(32, 1, 16, 36136), Cookies(), seq}), 32},
        {"28 bytes, no sequence number", InfoCat({InfoHdr(28, 1, 16, 36136), Cookies()}), -1},
        {"length 32, 28 bytes there", InfoCat({InfoHdr(32, 1, 16, 36136), Cookies()}), -1},
        {"reserved", InfoCat({InfoHdr(32, 1, 16, 36136, 0, 1), Cookies(), seq}), -1},
        {"DOI", InfoCat({InfoHdr(32, 1, 16, 36136, 0, 0, 0), Cookies(), seq}), -1},
        {"protocol", InfoCat({InfoHdr(32, 3, 16, 36136), Cookies(), seq}), -1},
        {"SPI size", InfoCat({InfoHdr(32, 1, 4, 36136), Cookies(), seq}), -1},
        {"another connection's cookies", InfoCat({InfoHdr(32, 1, 16, 36136), other, seq}), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The connection is shared by the cases, so the number stored by the accepted one has to
        // be cleared or it would show up in the refused ones.
        m_conn->dpd_seq_r = 0;
        InfoBlock b(c.bytes);
        EXPECT_EQ(c.result, parse_dpd(b.p.get(), b.n, m_conn));
        // An accepted sequence number 7 leaves 8, one more than was received; a refused payload
        // must leave the field at 0.
        EXPECT_EQ(c.result > 0 ? 8u : 0u, m_conn->dpd_seq_r);
    }
}

// DELETE payloads: the length must match the SPI count; a phase-1 DELETE of
// this connection marks it; a phase-2 SPI that names no child changes nothing.
TEST_F(IkeInfoPayload, DeletePayloads)
{
    // The length has to be 12 + count * SPI size. Two 16-byte SPIs need 44, so 28 is refused, and
    // 44 over a 28-byte message is refused too. SPI size 8 has a matching length of 20 and fails
    // on the size alone. The marking case stands last because the flag is not reset between cases.
    struct {
        const char* what;
        Wire bytes;
        int result;
        bool marked;
    } cases[] = {
        {"phase 1, two SPIs announced, one there", InfoCat({InfoHdr(28, 1, 16, 2), Cookies()}), -1, false},
        {"phase 1, SPI size 8", InfoCat({InfoHdr(20, 1, 8, 1), Wire(8, 1)}), -1, false},
        {"phase 1, beyond the message", InfoCat({InfoHdr(44, 1, 16, 2), Cookies()}), -1, false},
        {"phase 2, protocol 4", InfoCat({InfoHdr(16, 4, 4, 1), Wire(4, 9)}), -1, false},
        {"phase 2, unknown SPI", InfoCat({InfoHdr(16, 3, 4, 1), Wire(4, 9)}), 16, false},
        {"phase 1, this connection", InfoCat({InfoHdr(28, 1, 16, 1), Cookies()}), 28, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InfoBlock b(c.bytes);
        EXPECT_EQ(c.result, parse_del(b.p.get(), b.n, m_conn));
        EXPECT_EQ(c.marked, m_conn->del_flag != 0);
    }
    // Over all six payloads the host hears exactly one code, from the DELETE that named this
    // connection; neither the refused ones nor the unknown SPI report anything.
    EXPECT_EQ(std::vector<int>{IKE_E_NOTIFY_IKE_DELETE}, g_info_codes);
}

// SA removal of an established child: ESP in, ESP out, AH in, AH out; the
// first refusal ends it; nothing for a child still negotiating.
TEST_F(IkeInfoPayload, KernelSaRemoval)
{
    IkeHostScope host;
    ASSERT_TRUE(host.ok());
    host_t* l = host_new_from_string_and_port("10.0.0.1", 500);
    host_t* r = host_new_from_string_and_port("10.0.0.2", 500);
    // The two hosts are freed right after they are set, while the loop still reads the addresses
    // back from the connection, so the connection must not depend on these objects.
    ike_conn_set_local_host(m_conn, l);
    ike_conn_set_remote_host(m_conn, r);
    host_delete(l);
    host_delete(r);
    // Two numberings meet here: proto_id 3 on the child stands for ESP and AH together, while in
    // the recorded calls 3 is ESP and 2 is AH. A child without a protocol succeeds with no call,
    // whereas one still negotiating fails with no call.
    struct {
        const char* what;
        vkr_u8_t proto;
        vkr_u8_t status;
        int host_result;
        vkr_result_t rc;
        std::vector<std::pair<int, int>> deletions;  // protocol, direction
    } cases[] = {
        {"ESP and AH", 3, PH2_STATUS_RUNNING, 0, 0, {{3, 0}, {3, 1}, {2, 0}, {2, 1}}},
        {"no protocol", 0, PH2_STATUS_RUNNING, 0, 0, {}},
        {"host refuses", 3, PH2_STATUS_RUNNING, -1, -1, {{3, 0}}},
        {"negotiating", 1, PH2_STATUS_RECV_MSG2, 0, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        child_conn_t* child = child_conn_new(nullptr, 0);
        // The child was created without a phase 1, so the link and both addresses are filled in by
        // hand before its SAs can be removed.
        child->ph1 = m_conn;
        child->local_addr = *ike_conn_get_local_host(m_conn);
        child->remote_addr = *ike_conn_get_remote_host(m_conn);
        child->proto_id = c.proto;
        child->status = c.status;
        // Four different SPIs, in network order as the child keeps them, so that a mix-up of
        // protocol or direction shows in the recorded call.
        child->esp_spi_in = htonl(0x101);
        child->esp_spi_out = htonl(0x102);
        child->ah_spi_in = htonl(0x201);
        child->ah_spi_out = htonl(0x202);
        // The recorder is static and outlives a case: old calls must go and the host's answer must
        // be set before the removal runs.
        IkeHostRecorder::Calls().clear();
        IkeHostRecorder::Result() = c.host_result;
        EXPECT_EQ(c.rc, del_kernel_sa(child));
        std::vector<std::pair<int, int>> got;
        for (const auto& call : IkeHostRecorder::Take("delete_sa")) {
            got.emplace_back(call.sa_id.proto, call.sa_id.direction);
            // Direction 0 is inbound and 1 outbound, so ESP expects 0x101 and 0x102, and AH 0x201
            // and 0x202.
            unsigned want = call.sa_id.proto == 3 ? (call.sa_id.direction ? 0x102 : 0x101)
                                                  : (call.sa_id.direction ? 0x202 : 0x201);
            EXPECT_EQ(htonl(want), call.sa_id.spi);
            // An SA is addressed to its receiving end: the inbound one to the local host, the
            // outbound one to the remote host.
            EXPECT_STREQ(call.sa_id.direction ? "10.0.0.2[500]" : "10.0.0.1[500]", call.sa_id.dst);
        }
        EXPECT_EQ(c.deletions, got);
        // Cleanup leaves the host alone; the removal under test has already run, and a second one
        // would only add calls.
        child_conn_delete(child, VKR_FALSE);
    }
    // The answer is shared with the tests that follow, so it goes back to success.
    IkeHostRecorder::Result() = 0;
}

// Deleting a child takes its SAs from the host only when asked and only when
// they were installed; one the peer is still negotiating has none.
TEST_F(IkeInfoPayload, DeletedChildTakesItsSasAlongOnlyWhenAsked)
{
    IkeHostScope host;
    ASSERT_TRUE(host.ok());
    // proto_id 1 is ESP alone, which makes two deletions, one for each direction. The other rows
    // drop one condition each: the request to delete, or the established status.
    struct {
        const char* what;
        vkr_u8_t status;
        vkr_bool_t delete_kernel;
        size_t deletions;
    } cases[] = {
        {"established, with the host", PH2_STATUS_RUNNING, VKR_TRUE, 2},
        {"established, host left alone", PH2_STATUS_RUNNING, VKR_FALSE, 0},
        {"negotiating", PH2_STATUS_RECV_MSG2, VKR_TRUE, 0},
    };
    host_t* l = host_new_from_string_and_port("10.0.0.1", 500);
    host_t* r = host_new_from_string_and_port("10.0.0.2", 500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        child_conn_t* child = child_conn_new(nullptr, 0);
        child->local_addr = *l;
        child->remote_addr = *r;
        child->proto_id = 1;
        child->status = c.status;
        child->esp_spi_in = htonl(0x101);
        child->esp_spi_out = htonl(0x102);
        IkeHostRecorder::Calls().clear();
        child_conn_delete(child, c.delete_kernel);  // unlinked from any phase 1
        // Counted after the child is gone, so the recorder's entries must not refer to it.
        EXPECT_EQ(c.deletions, IkeHostRecorder::Take("delete_sa").size());
    }
    host_delete(l);
    host_delete(r);
}

// ---- mode configuration ----

TEST(IkeModeConfigBuild, RequestsAndSubnetAttributes)
{
    vkr_u8_t buf[128];
    // An 8-byte header and four short-form attributes of 4 bytes make 24. 0x8001, 0x8005, 0x8003
    // and 0xC000 are types 1, 5, 3 and 16384 with the top bit set, each with the value 0.
    Wire plain = {0, 0, 0, 24, 1, 0, 0, 0, 0x80, 1, 0, 0, 0x80, 5, 0, 0, 0x80, 3, 0, 0, 0xC0, 0, 0, 0};
    ASSERT_EQ(24, install_mode_config_request(buf, nullptr));
    EXPECT_EQ(plain, Wire(buf, buf + 24)) << "a first request without an address";

    // as a reply leaves it: the address, then the mask's prefix
    const vkr_u8_t addr[4] = {10, 1, 2, 3};
    traffic_selector_t* held = ts_new_from_id(TS_IPV4_ADDR, 0, 0, addr, nullptr);
    held->netbits = 24;
    // The empty 4-byte address attribute gives way to an address and a mask of 8 bytes each: 24 -
    // 4 + 16 = 36. The mask ff ff ff 00 is derived from the 24 prefix bits.
    Wire again = {0, 0, 0, 36, 1, 0, 0, 0, 0, 1, 0, 4, 10, 1, 2, 3, 0, 2, 0, 4, 0xff, 0xff, 0xff, 0,
                  0x80, 5, 0, 0, 0x80, 3, 0, 0, 0xC0, 0, 0, 0};
    ASSERT_EQ(36, install_mode_config_request(buf, held));
    EXPECT_EQ(again, Wire(buf, buf + 36)) << "a client that holds an address asks for it again";
    ts_delete(held);

    host_t* net6 = host_new_from_string_and_port("2001:db8::", 0);
    traffic_selector_t* sub6 = ts_new_from_subnet(net6, 64, TS_IPV6_ADDR_SUBNET, 0, 0, 0);
    // The returned 36 counts the value only: 4 bytes that start with the family, 16 of address and
    // 16 of mask. With the attribute's own 4-byte header 40 bytes are written, and the mask lies
    // at 24 to 39.
    ASSERT_EQ(36, install_attribute_subnet(buf, sub6));
    Wire mask6 = InfoCat({Wire(8, 0xff), Wire(8, 0)});
    EXPECT_EQ(Wire({0x40, 0, 0, 36, 6}), Wire(buf, buf + 5));
    EXPECT_EQ(mask6, Wire(buf + 24, buf + 40));
    ts_delete(sub6);
    host_delete(net6);

    struct {
        Wire mask;
        unsigned family;
        int bits;
    } masks[] = {{{255, 255, 255, 0}, AF_INET, 24}, {{255, 255, 255, 255}, AF_INET, 32}, {{255, 240, 0, 0}, AF_INET, 12},
                 {{0, 0, 0, 0}, AF_INET, 0},        {{255, 0, 0, 0}, 99, 0}};
    for (const auto& m : masks) {
        EXPECT_EQ(m.bits, get_netmask_bits(static_cast<vkr_u16_t>(m.family), m.mask.data())) << m.bits;
    }
}

// Reply walks: what a good reply sets, and malformed attributes that end the
// walk without reading or writing past the payload; values read before a
// refused attribute stay.
TEST_F(IkeInfoPayload, ModeConfigReplyWalk)
{
    Wire life(4);
    vkr_u32_t seconds = 300;
    memcpy(life.data(), &seconds, 4);  // in the sender's own byte order
    Wire addr = InfoAttr(1, {8, 0, 0, 2});
    // An IPv4 subnet takes 12 bytes: the family and three zero bytes, the address, the mask. An
    // IPv6 one takes 4 + 16 + 16 = 36, which is why the same 12 bytes with family 6 are refused
    // below.
    Wire subnet16 = InfoAttr(16384, {4, 0, 0, 0, 10, 1, 0, 0, 255, 255, 0, 0});
    // The address comes first in most refused replies to show that it survives the failure. In the
    // case of attribute 7 a good subnet follows, and its count of 0 proves that the walk stopped
    // there. A bad second reserved byte is refused before any attribute is taken.
    struct {
        const char* what;
        Wire payload;
        vkr_result_t rc;
        const char* address;
        size_t subnets;
    } cases[] = {
        {"address, mask, lifetime, DNS, subnet",
         InfoAttrs(2, InfoCat({addr, InfoAttr(2, {255, 255, 255, 255}), InfoAttr(5, life), InfoAttr(3, {10, 0, 0, 53}), subnet16})), 0,
         "8.0.0.2/32[any]", 1},
        {"address of 20 bytes", InfoAttrs(2, InfoAttr(1, Wire(20, 7))), -1, nullptr, 0},
        {"subnet of 8 bytes at the end", InfoAttrs(2, InfoCat({addr, InfoAttr(16384, {4, 0, 0, 0, 10, 1, 0, 0})})), -1,
         "8.0.0.2/32[any]", 0},
        {"IPv6 subnet in 12 bytes", InfoAttrs(2, InfoCat({addr, InfoAttr(16384, {6, 0, 0, 0, 0x20, 1, 0x0d, 0xb8, 255, 255, 0, 0})})),
         -1, "8.0.0.2/32[any]", 0},
        {"IPv6 subnet", InfoAttrs(2, InfoCat({addr, InfoAttr(16384, InfoCat({{6, 0, 0, 0, 0x20, 1, 0x0d, 0xb8}, Wire(12, 0),
                                                                             Wire(8, 0xff), Wire(8, 0)}))})),
         0, "8.0.0.2/32[any]", 1},
        {"length past the payload", InfoCat({InfoAttrs(2, InfoCat({addr, InfoBe16(3), InfoBe16(8)})), Wire{}}), -1, "8.0.0.2/32[any]", 0},
        {"unknown attribute 7 after the address", InfoAttrs(2, InfoCat({addr, InfoAttr(7, {1, 2, 3, 4}), subnet16})), -1,
         "8.0.0.2/32[any]", 0},
        {"second reserved byte", InfoAttrs(2, addr, 9), -1, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_t* conn = m_conn;
        // The cases share one connection, so what the previous reply set must be dropped, or a
        // refused reply would seem to have delivered it.
        mode_config_release(conn);
        InfoBlock b(c.payload);
        EXPECT_EQ(c.rc, parse_attribute(b.p.get(), b.n, conn));
        char text[64];
        if (c.address == nullptr) {
            EXPECT_EQ(nullptr, conn->vip.p_ts_reply);
        } else {
            ASSERT_NE(nullptr, conn->vip.p_ts_reply);
            // The text ends in /32 also where the reply carried no mask: an address alone counts
            // as a single host.
            EXPECT_STREQ(c.address, ts_string(conn->vip.p_ts_reply, text, sizeof(text)));
            EXPECT_TRUE(conn->vip.install_ip);
        }
        // The list may not exist when no subnet was taken, which counts as none.
        EXPECT_EQ(c.subnets, conn->vip.p_ts_list != nullptr ? vkr_list_get_nelem(conn->vip.p_ts_list) : 0u);
    }
    // the good reply's other values
    mode_config_release(m_conn);
    InfoBlock good(cases[0].payload);
    ASSERT_EQ(0, parse_attribute(good.p.get(), good.n, m_conn));
    char text[64];
    // 300 comes back unchanged because the lifetime is read in the byte order it was written in,
    // unlike the attribute's type and length.
    EXPECT_EQ(300u, m_conn->vip.life_time);
    EXPECT_STREQ("10.0.0.53", host_ip_string(m_conn->vip.p_host_dns, text, sizeof(text)));
    EXPECT_STREQ("10.1.0.0/16[any]", ts_string(ts_list_first(m_conn->vip.p_ts_list), text, sizeof(text)));
    // the same address again under a /24 mask the client held: a change
    m_conn->vip.p_ts_reply->netbits = 24;
    // Cleared so that the flag seen afterwards can only come from the second parse. Nothing is
    // released in between: the held /24 has to be there for the new /32 to differ from it.
    m_conn->vip.install_ip = VKR_FALSE;
    ASSERT_EQ(0, parse_attribute(good.p.get(), good.n, m_conn));
    EXPECT_TRUE(m_conn->vip.install_ip);
    ASSERT_NE(nullptr, m_conn->vip.p_ts_reply_old);
    // The replaced selector is kept with its old prefix.
    EXPECT_EQ(24, m_conn->vip.p_ts_reply_old->netbits);
}

// Request walks (server side): what the client asked for, and attributes
// refused with the walk ended.
TEST_F(IkeInfoPayload, ModeConfigRequestWalk)
{
    // Types 5, 3 and 16384 in short form with the value 0: a client asking for these values
    // without proposing any.
    Wire basics = InfoCat({InfoBe16(0x8005), InfoBe16(0), InfoBe16(0x8003), InfoBe16(0), InfoBe16(0xC000), InfoBe16(0)});
    // Basics raises both flags. In the 8-byte case it follows the bad attribute, so the flags
    // staying false shows that the walk ended. Type 3 with a 4-byte value is fine in a reply but
    // refused in a request, and payload type 3 is refused although its attributes are good.
    struct {
        const char* what;
        Wire payload;
        vkr_result_t rc;
        bool dns;
        bool nets;
        const char* requested;
    } cases[] = {
        {"no address", InfoAttrs(1, InfoCat({InfoBe16(0x8001), InfoBe16(0), basics})), 0, true, true, nullptr},
        {"an address with its mask", InfoAttrs(1, InfoCat({InfoAttr(1, {10, 1, 2, 3}), InfoAttr(2, {255, 255, 255, 0}), basics})), 0,
         true, true, "10.1.2.3/24[any]"},
        {"an attribute of 8 bytes", InfoAttrs(1, InfoCat({InfoAttr(1, Wire(8, 1)), basics})), -1, false, false, nullptr},
        {"type 3 in variable form", InfoAttrs(1, InfoAttr(3, {1, 2, 3, 4})), -1, false, false, nullptr},
        {"payload type 3", InfoAttrs(3, basics), -1, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This has to clear the two flags as well as the requested address, since the refused
        // cases come after ones that set them.
        mode_config_release(m_conn);
        InfoBlock b(c.payload);
        EXPECT_EQ(c.rc, parse_attribute(b.p.get(), b.n, m_conn));
        EXPECT_EQ(c.dns, m_conn->vip.dns_attr != 0);
        EXPECT_EQ(c.nets, m_conn->vip.net_attr != 0);
        char text[64];
        // The dash stands for no requested address on both sides, so one comparison covers a
        // missing selector and a wrong one.
        EXPECT_STREQ(c.requested != nullptr ? c.requested : "-",
                     m_conn->vip.p_ts_request != nullptr ? ts_string(m_conn->vip.p_ts_request, text, sizeof(text)) : "-");
    }
}

// A reply's last attribute may carry no value at all: its value is not read
// (the payload ends with the attribute's header), whatever its type.
TEST_F(IkeInfoPayload, ModeConfigEmptyValueAtTheEndIsNotRead)
{
    Wire addr = InfoAttr(1, {8, 0, 0, 2});
    struct {
        const char* what;
        unsigned type;
        vkr_result_t rc;
    } cases[] = {
        {"subnet", 16384, -1},
        {"address", 1, -1},
        {"DNS", 3, -1},
        {"IPv6 subnet", 15, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mode_config_release(m_conn);
        // The payload is 8 + 8 + 4 = 20 bytes and the block ends right behind the last attribute's
        // header, so touching even the first value byte would be caught.
        InfoBlock b(InfoAttrs(2, InfoCat({addr, InfoAttr(c.type, {})})));
        EXPECT_EQ(c.rc, parse_attribute(b.p.get(), b.n, m_conn));
        // Type 15 is accepted with an empty value, yet it must not add a subnet.
        EXPECT_EQ(0u, m_conn->vip.p_ts_list != nullptr ? vkr_list_get_nelem(m_conn->vip.p_ts_list) : 0u);
    }
}
