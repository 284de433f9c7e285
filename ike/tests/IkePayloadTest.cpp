// Payload builders and parsers: the wire layout, the room check of the
// message buffer and the parsers' bounds against the received message.
#include "app_ike/payload/ike_payload.h"

#include "IkeSm2CertDir.h"
#include "IkeTraceFixture.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace payload_test {

using Bytes = std::vector<unsigned char>;

// Fixture state is one phase-1 and one phase-2 context plus the message they both point into.
// Receive() and Decrypted() set the two inputs a parser can draw on, the bytes on the wire and the
// plaintext in alg_buf, so a test chooses each independently.
class IkePayload : public IkeTraceFixture {
protected:
    void SetUp() override
    {
        IkeTraceFixture::SetUp();
        m_trace = UseFile();
        // The parentheses value-initialize the structure, so its plain fields start at zero. Tests
        // count on this when they expect a null certificate or identity pointer without having set
        // one.
        m_ph1.reset(new ike_ph1_t());
        m_ph1->p_log = "peer";
        m_ph2.reset(new ike_ph2_rx_t());
        m_ph2->p_log = "child";
    }

    void TearDown() override
    {
        // Runs while m_rx is still alive, since the contexts keep raw pointers into it. The
        // phase-2 nonces are released one by one because they hang off a plain structure that
        // unique_ptr deletes without looking inside.
        ike_ph1_clear(m_ph1.get());
        vchar_delete(&m_ph2->vnonce_i);
        vchar_delete(&m_ph2->vnonce_r);
        IkeTraceFixture::TearDown();
    }

    // A received message of exactly these bytes: reading past it is a
    // sanitizer fault, not a silent success.
    void Receive(const Bytes& msg)
    {
        // The block has no spare capacity, unlike a vector that may have grown, so the first byte
        // after the message is already out of bounds. Assigning m_rx frees the previous message,
        // so pointers taken from an earlier Receive() must not be used afterwards.
        m_rx = std::make_unique<unsigned char[]>(msg.size());
        memcpy(m_rx.get(), msg.data(), msg.size());
        m_ph1->rx_buf = m_rx.get();
        m_ph1->rx_len = static_cast<vkr_u32_t>(msg.size());
        // Both contexts see the same bytes, so either phase's parsers can run after one call.
        m_ph2->rx_buf = m_rx.get();
        m_ph2->rx_len = m_ph1->rx_len;
    }

    void Decrypted(const Bytes& body)
    {
        // Fills alg_buf directly, so no key or cipher is needed to test parsers that read
        // decrypted content. The body has to fit alg_buf, as its size is not checked here.
        memcpy(m_ph1->alg_buf, body.data(), body.size());
        m_ph1->alg_buf_len = static_cast<vkr_u32_t>(body.size());
    }

    std::string Trace() const { return Read(m_trace); }

    std::unique_ptr<ike_ph1_t> m_ph1;
    std::unique_ptr<ike_ph2_rx_t> m_ph2;
    std::unique_ptr<unsigned char[]> m_rx;
    std::string m_trace;
};

// A generic payload: next payload, reserved, length field, body.
Bytes Payload(const Bytes& body, int np = 0, int reserved = 0, int length = -1)
{
    // A negative length means derive it: a 5-byte body gives 9. Any other value, zero included,
    // goes into the header as it is, which lets a test announce a length that does not match the
    // bytes.
    int len = length >= 0 ? length : static_cast<int>(body.size()) + 4;
    // sized once: gcc 12 at -O3 takes an insert after the four header bytes
    // for a read past them
    Bytes out(4 + body.size());
    out[0] = static_cast<unsigned char>(np);
    out[1] = static_cast<unsigned char>(reserved);
    // The length is big-endian: 2105 is 0x0839 and becomes 08 39.
    out[2] = static_cast<unsigned char>(len >> 8);
    out[3] = static_cast<unsigned char>(len);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

Bytes Written(const ike_wbuf_t& w)
{
    // Copies only the bytes up to the write position, so stale buffer content never enters a
    // comparison and the result survives a later ike_wbuf_init on the same buffer.
    return Bytes(w.p_buf, w.p_buf + w.pos);
}

}  // namespace payload_test

using namespace payload_test;

TEST_F(IkePayload, ByteStringBuildersWriteHeaderAndBody)
{
    using Builder = vkr_i32_t (*)(ike_wbuf_t*, vkr_u8_t, const vkr_u8_t*, vkr_u32_t);
    // These seven share one signature and one layout, header then raw body, so a single loop
    // covers them. Builders with extra fixed fields are tested separately below.
    const Builder builders[] = {install_hash, install_sig,    install_nonce, install_sk,
                                install_vendor, install_nat_d, install_id_ph1};
    const Bytes body = {1, 2, 3, 4, 5};
    for (Builder build : builders) {
        unsigned char buf[64];
        ike_wbuf_t w;
        ike_wbuf_init(&w, buf, sizeof(buf), "peer");
        // 4 header bytes plus 5 of body.
        EXPECT_EQ(9, build(&w, IKE_NP_VID, body.data(), 5));
        // This call appends at position 9 and must return its own 4 bytes, not the running total
        // of 13. The final comparison covers both payloads, so it also proves the second did not
        // overwrite the first.
        EXPECT_EQ(4, build(&w, IKE_NP_NONE, nullptr, 0));  // an empty body is the header alone
        Bytes expected = Payload(body, IKE_NP_VID);
        Bytes empty = Payload({}, 0);
        expected.insert(expected.end(), empty.begin(), empty.end());
        EXPECT_EQ(expected, Written(w));
    }
}

TEST_F(IkePayload, FixedLayouts)
{
    unsigned char buf[128];
    ike_wbuf_t w;
    const unsigned char cookies[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The two cookies hold different bytes, 1 to 8 and 9 to 16, so writing them in the wrong order
    // would show.
    memcpy(m_ph1->ck_i, cookies, 8);
    memcpy(m_ph1->ck_r, cookies + 8, 8);

    ike_wbuf_init(&w, buf, sizeof(buf), "peer");
    // 32 is 4 header, 4 DOI, 1 protocol, 1 SPI size, 2 message type, 16 cookie bytes and a 4-byte
    // sequence number. The number is passed in host order and must come out as 01 02 03 04.
    ASSERT_EQ(32, install_dpd_info(&w, IKE_NP_NONE, INFO_TYPE_DPD_R_U_THERE, m_ph1.get(), 0x01020304));
    Bytes dpd = Written(w);
    EXPECT_EQ(Bytes({0, 0, 0, 32, 0, 0, 0, 1, 1, 16, 0x8D, 0x28}), Bytes(dpd.begin(), dpd.begin() + 12));
    EXPECT_EQ(Bytes(cookies, cookies + 16), Bytes(dpd.begin() + 12, dpd.begin() + 28));
    EXPECT_EQ(Bytes({1, 2, 3, 4}), Bytes(dpd.begin() + 28, dpd.end()));

    ike_wbuf_init(&w, buf, sizeof(buf), "peer");
    // Same first 10 bytes as a notification, but the next two hold the count of SPIs, here 1,
    // instead of a message type. With both cookies as the SPI that makes 12 + 16 = 28.
    ASSERT_EQ(28, install_del_ph1(&w, IKE_NP_NONE, cookies));
    Bytes del1 = Written(w);
    EXPECT_EQ(Bytes({0, 0, 0, 28, 0, 0, 0, 1, 1, 16, 0, 1}), Bytes(del1.begin(), del1.begin() + 12));
    EXPECT_EQ(Bytes(cookies, cookies + 16), Bytes(del1.begin() + 12, del1.end()));

    ike_wbuf_init(&w, buf, sizeof(buf), "peer");
    // The SPI is handed over already in network order, so the builder must copy it unchanged. A
    // second conversion would reverse the bytes on a little-endian host.
    vkr_u32_t spi = htonl(0xA1B2C3D4);
    ASSERT_EQ(16, install_del_ph2(&w, IKE_NP_NONE, 3, spi));
    EXPECT_EQ(Bytes({0, 0, 0, 16, 0, 0, 0, 1, 3, 4, 0, 1, 0xA1, 0xB2, 0xC3, 0xD4}), Written(w));

    ike_wbuf_init(&w, buf, sizeof(buf), "peer");
    // With no data the SPI size byte is 0 and the payload ends after its 12 fixed bytes; a null
    // pointer is accepted because the length is 0.
    ASSERT_EQ(12, install_notify_msg_ex(&w, INFO_TYPE_NO_PROPOSAL_CHOSEN, 3, nullptr, 0));
    EXPECT_EQ(Bytes({0, 0, 0, 12, 0, 0, 0, 1, 3, 0, 0, 14}), Written(w));
    ike_wbuf_init(&w, buf, sizeof(buf), "peer");
    ASSERT_EQ(28, install_notify_msg(&w, INFO_TYPE_INITIAL_CONTACT, cookies, 16));
    Bytes ic = Written(w);
    EXPECT_EQ(Bytes({0, 0, 0, 28, 0, 0, 0, 1, 1, 16, 0x60, 0x02}), Bytes(ic.begin(), ic.begin() + 12));
    // The writer still has 100 of its 128 bytes free, so both refusals come from the length
    // argument and not from lack of room. 16 was accepted above, which makes 17 the first size too
    // large.
    EXPECT_EQ(-1, install_notify_msg_ex(&w, 1, 1, cookies, -1));
    EXPECT_EQ(-1, install_notify_msg(&w, 1, cookies, 17));

    ike_wbuf_init(&w, buf, sizeof(buf), "peer");
    const unsigned char der[3] = {0x30, 0x01, 0x00};
    // The length counts the encoding byte: 4 + 1 + 3 = 8.
    ASSERT_EQ(8, install_cert(&w, IKE_NP_CERT, IKE_CERT_ENC_ENCR, der, 3));
    EXPECT_EQ(Bytes({IKE_NP_CERT, 0, 0, 8, 5, 0x30, 0x01, 0x00}), Written(w));
}

TEST_F(IkePayload, Phase2IdentitiesByType)
{
    // Lengths are 8 fixed bytes plus the address data: 4 for type 1, 4 + 4 with a mask for type 4,
    // 16 for type 5 and 16 + 16 for type 6. The remaining types must be refused.
    struct {
        vkr_u8_t type;
        int length;
    } cases[] = {{1, 12}, {4, 16}, {5, 24}, {6, 40}, {0, -1}, {2, -1}, {3, -1}, {7, -1}};
    for (const auto& c : cases) {
        ph2_id_t id = {};
        id.type = c.type;
        id.protocol = 17;
        id.port = 500;  // as the selector holds it
        // Addresses run from 0x10 and masks from 0xF0, so no mask byte can pass for an address
        // byte if the two fields are mixed up.
        for (int i = 0; i < 16; i++) {
            id.ip[i] = static_cast<unsigned char>(0x10 + i);
            id.netmask[i] = static_cast<unsigned char>(0xF0 + (i & 7));
        }
        unsigned char buf[64];
        ike_wbuf_t w;
        ike_wbuf_init(&w, buf, sizeof(buf), "child");
        ASSERT_EQ(c.length, install_id_ph2(&w, IKE_NP_ID, &id)) << int(c.type);
        if (c.length < 0) {
            // A refused type must leave the writer untouched, without even a header.
            EXPECT_EQ(0u, w.pos);
            continue;
        }
        Bytes out = Written(w);
        EXPECT_EQ(c.length, out[2] << 8 | out[3]);
        EXPECT_EQ(c.type, out[4]);
        EXPECT_EQ(17, out[5]);
        // 500 is 0x01F4. The round trip below would still pass if builder and parser both swapped
        // the port, so the raw bytes are pinned here as well.
        EXPECT_EQ(0xF4, out[6]);  // low byte first, as held in memory
        EXPECT_EQ(0x01, out[7]);

        // What the parser reads back is what was written.
        Receive(out);
        ph2_id_t* back = &m_ph2->idr;
        // With 1 as the last argument the identity lands in idr, which is why back points there.
        ASSERT_EQ(c.length, parse_id_ph2(m_rx.get(), m_ph2.get(), 1));
        EXPECT_EQ(500, back->port);
        EXPECT_EQ(c.type, back->type);
        size_t addr = (c.type == 1 || c.type == 4) ? 4 : 16;
        EXPECT_EQ(0, memcmp(back->ip, id.ip, addr));
        // Only the subnet types carry a mask on the wire, so for the host types there is nothing
        // to compare.
        if (c.type == 4 || c.type == 6) {
            EXPECT_EQ(0, memcmp(back->netmask, id.netmask, addr));
        }
    }
}

TEST_F(IkePayload, NatOriginalAddressByFamily)
{
    struct {
        const char* addr;
        int length;
        int id_type;
    } cases[] = {{"192.0.2.7", 12, 1}, {"2001:db8::7", 24, 5}};
    for (const auto& c : cases) {
        host_t* host = host_new_from_string_and_port(c.addr, 4500);
        ASSERT_NE(nullptr, host);
        unsigned char buf[64];
        ike_wbuf_t w;
        ike_wbuf_init(&w, buf, sizeof(buf), "child");
        ASSERT_EQ(c.length, install_nat_oa_ph2(&w, IKE_NP_NAT_OA, host));
        Bytes out = Written(w);
        EXPECT_EQ(c.id_type, out[4]);
        EXPECT_EQ(Bytes({0, 0, 0}), Bytes(out.begin() + 5, out.begin() + 8));
        vchar_t raw = host_get_address(host);
        EXPECT_EQ(0, memcmp(out.data() + 8, raw.p_data, raw.len));

        // The first NAT-OA describes the initiator: which field it fills
        // depends on the side that receives it.
        Receive(out);
        for (int direction = 0; direction < 2; direction++) {
            for (int first = 0; first < 2; first++) {
                // Both fields are cleared before each combination. Otherwise an address left by
                // the previous round could pass for a fresh one, and the family check on the other
                // field would fail.
                memset(&m_ph2->natoa_src, 0, sizeof(host_t));
                memset(&m_ph2->natoa_dst, 0, sizeof(host_t));
                m_ph2->direction = static_cast<vkr_u8_t>(direction);
                ASSERT_EQ(c.length, parse_nat_oa_ph2(m_rx.get(), m_ph2.get(), first != 0 ? VKR_TRUE : VKR_FALSE));
                // Direction 0 puts the first address in natoa_src and the second in natoa_dst;
                // direction 1 swaps them. The field is src exactly when "direction is 0" and "is
                // first" are both true or both false.
                host_t* filled = ((direction == 0) == (first != 0)) ? &m_ph2->natoa_src : &m_ph2->natoa_dst;
                host_t* other = filled == &m_ph2->natoa_src ? &m_ph2->natoa_dst : &m_ph2->natoa_src;
                EXPECT_TRUE(host_is_ip_equals(filled, host)) << direction << first;
                EXPECT_EQ(0, host_get_family(other));
            }
        }
        host_delete(host);
    }
    // A zeroed host has family 0, neither IPv4 nor IPv6, so there is no identity type to write for
    // it.
    host_t unknown = {};
    unsigned char buf[64];
    ike_wbuf_t w;
    ike_wbuf_init(&w, buf, sizeof(buf), "child");
    EXPECT_EQ(-1, install_nat_oa_ph2(&w, IKE_NP_NONE, &unknown));
}

// Messages 2 and 3 carry two certificates of whatever size the credentials
// have: a payload that does not fit is refused, nothing is written past the
// buffer and the writer stays where it was.
TEST_F(IkePayload, BuildersRefuseWhatDoesNotFit)
{
    // The writer is told of IKE_MSG_BUF_SIZE bytes only. The 64 behind them stay 0xCC unless a
    // builder runs past its limit, and the vector keeps such an overrun inside owned memory.
    std::vector<unsigned char> guard(IKE_MSG_BUF_SIZE + 64, 0xCC);
    ike_wbuf_t w;
    ike_wbuf_init(&w, guard.data(), IKE_MSG_BUF_SIZE, "peer");
    ASSERT_NE(nullptr, ike_wbuf_reserve(&w, 32));  // the header
    Bytes cert(2100, 0x30);
    // 4 + 1 + 2100 = 2105, which brings the writer to 2137 after the 32 reserved bytes. The second
    // certificate would need 4242, so this test relies on IKE_MSG_BUF_SIZE lying between the two.
    ASSERT_EQ(2105, install_cert(&w, IKE_NP_CERT, IKE_CERT_ENC_SIGN, cert.data(), 2100));
    vkr_u32_t before = w.pos;
    EXPECT_EQ(-1, install_cert(&w, IKE_NP_VID, IKE_CERT_ENC_ENCR, cert.data(), 2100));
    EXPECT_EQ(before, w.pos);
    for (size_t i = IKE_MSG_BUF_SIZE; i < guard.size(); i++) {
        ASSERT_EQ(0xCC, guard[i]);
    }
    EXPECT_NE(std::string::npos, Trace().find("超出消息缓冲区剩余空间"));

    // What exactly fills the rest is accepted.
    vkr_u32_t left = IKE_MSG_BUF_SIZE - w.pos;
    // The body leaves exactly 4 bytes for the header, so an off-by-one in the room check would
    // refuse this payload.
    Bytes body(left - 4, 7);
    EXPECT_EQ(static_cast<vkr_i32_t>(left), install_sig(&w, IKE_NP_NONE, body.data(), left - 4));
    // An empty payload still needs its 4 header bytes, and now there are none left.
    EXPECT_EQ(-1, install_hash(&w, IKE_NP_NONE, nullptr, 0));
}

// The parsers that take a phase-1 connection share the bounds and reserved
// checks: a payload reaching exactly the last byte passes, one byte more or a
// header cut by the message end is refused.
TEST_F(IkePayload, Phase1ParsersStayInsideTheMessage)
{
    using Parser = vkr_i32_t (*)(const vkr_u8_t*, ike_ph1_t*);
    struct {
        const char* name;
        Parser parse;
        const char* refused_text;
    } parsers[] = {
        {"sig", parse_sig, "解析阶段一签名载荷失败"},
        {"nonce", parse_nonce_ph1, "解析阶段一 NONCE载荷"},
        {"sk", parse_sk, "解析阶段一 对称密钥载荷错误"},
        {"id", parse_id_ph1, "解析阶段一 ID载荷失败"},
    };
    // One plaintext has to suit all the parsers in the table. parse_id_ph1 is the strict one: it
    // needs type 9 with protocol and port zero, followed here by an empty DER sequence.
    Decrypted({9, 0, 0, 0, 0x30, 0x00});
    m_ph1->is_initiator = VKR_TRUE;
    // The payload starts at offset 28, so the bound has to be worked out from rx_buf and rx_len.
    // Valid case: 28 + 12 = 40, exactly the message size.
    Bytes header(28, 0);
    for (const auto& p : parsers) {
        Bytes msg = header;
        Bytes pl = Payload(Bytes(8, 0x55));
        msg.insert(msg.end(), pl.begin(), pl.end());
        Receive(msg);
        EXPECT_EQ(12, p.parse(m_rx.get() + 28, m_ph1.get())) << p.name;

        // 28 + 13 = 41 against 40 bytes received.
        msg[28 + 3] = 13;  // one byte past the end
        Receive(msg);
        EXPECT_EQ(-1, p.parse(m_rx.get() + 28, m_ph1.get())) << p.name;
        EXPECT_NE(std::string::npos, Trace().find(p.refused_text)) << p.name;

        // The length is made valid again so that the reserved byte alone causes the refusal.
        msg[28 + 3] = 12;
        msg[28 + 1] = 1;  // reserved byte
        Receive(msg);
        EXPECT_EQ(-1, p.parse(m_rx.get() + 28, m_ph1.get())) << p.name;

        Bytes cut = header;
        cut.push_back(0);
        cut.push_back(0);
        // Only 2 of the 4 header bytes arrived, so reading the length field would already leave
        // the message. The room for the header must be checked first.
        Receive(cut);  // the header itself does not fit
        EXPECT_EQ(-1, p.parse(m_rx.get() + 28, m_ph1.get())) << p.name;

        Bytes tiny = header;
        // Subtracting the 4 header bytes from a length of 2 would wrap in unsigned arithmetic and
        // give a huge body.
        Bytes zero = Payload({}, 0, 0, 2);  // a length below the header
        tiny.insert(tiny.end(), zero.begin(), zero.end());
        Receive(tiny);
        EXPECT_EQ(-1, p.parse(m_rx.get() + 28, m_ph1.get())) << p.name;
    }
}

TEST_F(IkePayload, Phase1ValuesGoToThePeersSide)
{
    // The wire body is 32 zero bytes and the plaintext 16 bytes of 0xAB. The stored values must
    // therefore come from alg_buf, while the return value, 36, is the size on the wire.
    Bytes pl = Payload(Bytes(32, 0));
    Receive(pl);
    Decrypted(Bytes(16, 0xAB));
    // Pointers to members name the fields each role must fill: an initiator stores what it
    // receives as the responder's values, and the other way round.
    struct {
        vkr_bool_t initiator;
        vchar_t ike_ph1_t::*nonce;
        vchar_t ike_ph1_t::*sk;
    } cases[] = {{VKR_TRUE, &ike_ph1_t::vnonce_r, &ike_ph1_t::vsk_r}, {VKR_FALSE, &ike_ph1_t::vnonce_i, &ike_ph1_t::vsk_i}};
    for (const auto& c : cases) {
        // Drops the previous role's values, so the length sum below counts this round only. The
        // receive fields and the plaintext are set again afterwards, so the test does not depend
        // on what clearing leaves behind.
        ike_ph1_clear(m_ph1.get());
        m_ph1->rx_buf = m_rx.get();
        m_ph1->rx_len = static_cast<vkr_u32_t>(pl.size());
        Decrypted(Bytes(16, 0xAB));
        m_ph1->is_initiator = c.initiator;
        ASSERT_EQ(36, parse_nonce_ph1(m_rx.get(), m_ph1.get()));
        ASSERT_EQ(36, parse_sk(m_rx.get(), m_ph1.get()));
        EXPECT_EQ(Bytes(16, 0xAB), Bytes((unsigned char*)(m_ph1.get()->*c.nonce).p_data,
                                         (unsigned char*)(m_ph1.get()->*c.nonce).p_data + 16));
        EXPECT_EQ(16u, (m_ph1.get()->*c.sk).len);
        EXPECT_EQ(16u, m_ph1->vnonce_i.len + m_ph1->vnonce_r.len);  // only one side filled
    }
    // A role that is neither true nor false must be refused, not treated as one of the two.
    m_ph1->is_initiator = static_cast<vkr_bool_t>(2);
    EXPECT_EQ(-1, parse_nonce_ph1(m_rx.get(), m_ph1.get()));
}

TEST_F(IkePayload, Phase1IdentityChecks)
{
    // The wire payload stays valid throughout; only the decrypted identity varies.
    Bytes pl = Payload(Bytes(16, 0));
    Receive(pl);
    // The first three bodies each break one field: type, protocol, then port, where 01 F4 is 500
    // in network order. The last has the right type but ends before the four fixed bytes are
    // complete.
    struct {
        Bytes body;
        const char* fault;
    } cases[] = {
        {{8, 0, 0, 0, 0x30, 0}, "标识类型是[8]"},
        {{9, 17, 0, 0, 0x30, 0}, "协议ID是[17]"},
        {{9, 0, 1, 0xF4, 0x30, 0}, "ID载荷端口号是[500]"},
        {{9, 0}, "标识类型是[9]"},
    };
    for (const auto& c : cases) {
        Decrypted(c.body);
        EXPECT_EQ(-1, parse_id_ph1(m_rx.get(), m_ph1.get()));
        EXPECT_NE(std::string::npos, Trace().find(c.fault)) << c.fault;
        EXPECT_EQ(nullptr, m_ph1->p_id_rm);
    }
    Bytes good = {9, 0, 0, 0, 0x30, 0x03, 0x31, 0x01, 0x00};
    Decrypted(good);
    ASSERT_EQ(20, parse_id_ph1(m_rx.get(), m_ph1.get()));
    ASSERT_NE(nullptr, m_ph1->p_id_rm);
    EXPECT_EQ(ID_DER_ASN1_DN, identification_get_type(m_ph1->p_id_rm));
    vchar_t enc = identification_get_encoding(m_ph1->p_id_rm);
    // The encoding is expected to be all nine bytes, so the four fixed bytes stay in front of the
    // DER name.
    EXPECT_EQ(good, Bytes((unsigned char*)enc.p_data, (unsigned char*)enc.p_data + enc.len));
}

TEST_F(IkePayload, HashComparedWholly)
{
    Bytes expected(32, 0x5A);
    struct {
        size_t body;
        int result;
    } cases[] = {{32, 36}, {31, -1}, {33, -1}};
    // The bytes always match and only the length differs: a correct 31-byte prefix and a correct
    // hash with one extra byte must both fail.
    for (const auto& c : cases) {
        Bytes body(c.body, 0x5A);
        Bytes pl = Payload(body);
        EXPECT_EQ(c.result, parse_hash(pl.data(), expected.data(), 32)) << c.body;
    }
    Bytes pl = Payload(expected);
    for (size_t at : {4, 20, 35}) {  // the first, a middle and the last byte of the hash
        pl[at] ^= 1;
        EXPECT_EQ(-1, parse_hash(pl.data(), expected.data(), 32)) << at;
        // Undoes the flip, so each round has a single wrong byte.
        pl[at] ^= 1;
    }
    pl[1] = 1;
    EXPECT_EQ(-1, parse_hash(pl.data(), expected.data(), 32));
}

TEST_F(IkePayload, CertificatesByEncoding)
{
    std::string dir = IkeMakeSm2CertDir("ike_payload_cert");
    ASSERT_FALSE(dir.empty());
    std::string der = qgtest::ReadFile(dir + "/sign.der");
    ASSERT_FALSE(der.empty());
    Bytes cert(der.begin(), der.end());
    // Bytes{4} is one byte of value 4, the encoding, not four bytes. Payload() computed its length
    // before the certificate was appended, so the length field is rewritten below.
    Bytes sign = Payload(Bytes{4});
    sign.insert(sign.end(), cert.begin(), cert.end());
    sign[2] = static_cast<unsigned char>(sign.size() >> 8);
    sign[3] = static_cast<unsigned char>(sign.size());
    Receive(sign);

    // Encoding 4 where 5 is expected: notification 19, nothing stored.
    EXPECT_EQ(-1, parse_cert(m_rx.get(), m_ph1.get(), IKE_CERT_ENC_ENCR));
    EXPECT_EQ(INFO_TYPE_INVALID_CERT_ENCODING, m_ph1->pending_notify);
    EXPECT_EQ(nullptr, m_ph1->p_remote_encr_cert);
    EXPECT_EQ(0u, m_ph1->enc_crt.len);

    ASSERT_EQ(static_cast<vkr_i32_t>(sign.size()), parse_cert(m_rx.get(), m_ph1.get(), IKE_CERT_ENC_SIGN));
    EXPECT_NE(nullptr, m_ph1->p_remote_sign_cert);

    Bytes encr = sign;
    // Offset 4 is the encoding byte, right after the generic header. The same certificate now
    // counts as the encryption one.
    encr[4] = 5;
    Receive(encr);
    ASSERT_EQ(static_cast<vkr_i32_t>(sign.size()), parse_cert(m_rx.get(), m_ph1.get(), IKE_CERT_ENC_ENCR));
    EXPECT_NE(nullptr, m_ph1->p_remote_encr_cert);
    // enc_crt keeps the bare DER, without the encoding byte before it.
    EXPECT_EQ(cert, Bytes((unsigned char*)m_ph1->enc_crt.p_data, (unsigned char*)m_ph1->enc_crt.p_data + m_ph1->enc_crt.len));

    m_ph1->pending_notify = 0;
    encr.pop_back();  // the length field now passes the end
    Receive(encr);
    EXPECT_EQ(-1, parse_cert(m_rx.get(), m_ph1.get(), IKE_CERT_ENC_ENCR));
    EXPECT_EQ(INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS, m_ph1->pending_notify);

    // The length of 4 is consistent with the message, so the bounds check alone does not catch
    // this; reading the encoding would go one byte past the end.
    Bytes bare = Payload({});  // no encoding byte at all
    Receive(bare);
    EXPECT_EQ(-1, parse_cert(m_rx.get(), m_ph1.get(), IKE_CERT_ENC_SIGN));
    EXPECT_EQ(0, IkeRemoveCertDir(dir));
}

// A phase-2 ID or NAT-OA shorter than its type needs is refused with
// notification 30 instead of being read past its end; one whose reserved
// byte is set is refused too.
TEST_F(IkePayload, Phase2PayloadsShorterThanTheirType)
{
    // 4 fixed bytes plus 15 of the 16 address bytes.
    Bytes v6Short(19, 0);  // an IPv6 address one byte short
    v6Short[0] = 5;
    struct {
        const char* name;
        Bytes body;
        bool nat_oa;
        int notify;
    } cases[] = {
        {"id v4 cut", {1, 0, 0, 0, 10, 0}, false, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"id subnet v4 without mask", {4, 0, 0, 0, 10, 0, 0, 1}, false, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"id v6 as v4", {5, 0, 0, 0, 10, 0, 0, 1}, false, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"id subnet v6 without mask", Bytes(20, 0), false, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"id v6 one address byte short", v6Short, false, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"id header only", {}, false, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"id cut inside its fixed fields", {2, 0, 0}, false, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"id fqdn", {2, 0, 0, 0, 'a', 'b', 'c', 'd'}, false, INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED},
        {"nat-oa v6 as v4", {5, 0, 0, 0, 10, 0, 0, 1}, true, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"nat-oa v4 cut", {1, 0, 0, 0, 10}, true, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"nat-oa v6 one address byte short", v6Short, true, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
    };
    // Bytes(20, 0) could not carry its type in the table, so it is set here. The index is tied to
    // the table order: a case inserted before it needs the index moved too.
    cases[3].body[0] = 6;
    for (const auto& c : cases) {
        Receive(Payload(c.body));
        m_ph2->pending_notify = 0;
        vkr_i32_t rc = c.nat_oa ? parse_nat_oa_ph2(m_rx.get(), m_ph2.get(), VKR_TRUE)
                                : parse_id_ph2(m_rx.get(), m_ph2.get(), 0);
        EXPECT_EQ(-1, rc) << c.name;
        // Type 2 appears twice with different results. Cut to three bytes it is a length error,
        // since the fixed fields are checked before the type; complete, it is an unsupported type.
        EXPECT_EQ(c.notify, m_ph2->pending_notify) << c.name;
    }
    Bytes big = Payload({1, 0, 0, 0, 10, 0, 0, 1});
    // The payload has 12 bytes but claims 40. Its content is a valid IPv4 identity, so only the
    // message bound can refuse it.
    big[3] = 40;  // longer than the message
    Receive(big);
    m_ph2->pending_notify = 0;
    EXPECT_EQ(-1, parse_id_ph2(m_rx.get(), m_ph2.get(), 0));
    EXPECT_EQ(INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS, m_ph2->pending_notify);
    Bytes reserved = Payload({1, 0, 0, 0, 10, 0, 0, 1});
    reserved[1] = 1;  // the generic header's reserved byte
    Receive(reserved);
    EXPECT_EQ(-1, parse_id_ph2(m_rx.get(), m_ph2.get(), 0));
}

TEST_F(IkePayload, Phase2NonceByDirection)
{
    Receive(Payload(Bytes(16, 0x77)));
    for (vkr_u8_t direction : {0, 1}) {
        // Both nonces are emptied first, because the check that the other side has length 0 would
        // otherwise see the previous round's value.
        vchar_delete(&m_ph2->vnonce_i);
        vchar_delete(&m_ph2->vnonce_r);
        m_ph2->direction = direction;
        ASSERT_EQ(20, parse_nonce_ph2(m_rx.get(), m_ph2.get()));
        // Direction 0 stores the received nonce as the responder's, direction 1 as the
        // initiator's.
        EXPECT_EQ(16u, (direction == 0 ? m_ph2->vnonce_r : m_ph2->vnonce_i).len);
        EXPECT_EQ(0u, (direction == 0 ? m_ph2->vnonce_i : m_ph2->vnonce_r).len);
    }
    // A direction outside 0 and 1 has no field to fill and must be refused.
    m_ph2->direction = 2;
    EXPECT_EQ(-1, parse_nonce_ph2(m_rx.get(), m_ph2.get()));
}
