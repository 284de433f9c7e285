// Vendor IDs sent and recognised, and the NAT-D judgement.
#include "app_ike/payload/ike_vendor.h"

#include "IkeTraceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace vendor_test {

using Bytes = std::vector<unsigned char>;

// Returns a copy, so the tests can alter or extend an ID without touching the table behind
// vendor_get_known_id.
Bytes Row(vendor_index_e index)
{
    vchar_t v = vendor_get_known_id(index);
    return Bytes(static_cast<unsigned char*>(v.p_data), static_cast<unsigned char*>(v.p_data) + v.len);
}

// Builds a payload with the 4-byte ISAKMP header, whose length field counts the header too: a
// 16-byte body gives 20. Just the low length byte is written, so bodies may be at most 251 bytes.
// The other header bytes stay 0.
Bytes VidPayload(const Bytes& body)
{
    // sized once: gcc 12 at -O3 takes an insert after the four header bytes
    // for a read past them
    Bytes b(4 + body.size());
    b[3] = static_cast<unsigned char>(body.size() + 4);
    std::copy(body.begin(), body.end(), b.begin() + 4);
    return b;
}

class IkeVendor : public IkeTraceFixture {
protected:
    void SetUp() override
    {
        IkeTraceFixture::SetUp();
        m_trace = UseFile();
        m_ph1.reset(new ike_ph1_t());
        m_ph1->p_log = "peer";
        m_cfg = ike_cfg_t();
        m_ph1->p_ike_cfg = &m_cfg;
    }

    void TearDown() override
    {
        // Clearing comes first, while m_cfg and m_rx, which the structure points to, still exist.
        // The unique_ptr frees the structure itself later.
        ike_ph1_clear(m_ph1.get());
        IkeTraceFixture::TearDown();
    }

    // Keeps the message in m_rx so that rx_buf stays valid after the call. rx_len is the real size
    // received, which lets the parser notice a header that claims more.
    vkr_i32_t ParseVendor(const Bytes& pl)
    {
        m_rx = pl;
        m_ph1->rx_buf = m_rx.data();
        m_ph1->rx_len = static_cast<vkr_u32_t>(m_rx.size());
        return parse_vendor(m_rx.data(), m_ph1.get());
    }

    std::string Trace() const { return Read(m_trace); }

    std::unique_ptr<ike_ph1_t> m_ph1;
    ike_cfg_t m_cfg;
    Bytes m_rx;
    std::string m_trace;
};

}  // namespace vendor_test

using namespace vendor_test;

TEST_F(IkeVendor, ReceivedVendorIds)
{
    Bytes own = Row(VID_IDX_TVN_IKE);
    Bytes own_other_tail = own;
    // Byte 17 is the last of the 18, and the ID must still be recognised with it changed. Cutting
    // the ID to 15 bytes, in contrast, makes it unknown.
    own_other_tail[17] ^= 0xFF;
    Bytes platform = Row(VID_IDX_PLATFORM);
    auto with = [](Bytes b, unsigned char extra) {
        b.push_back(extra);
        return b;
    };
    Bytes dpd_v2 = Row(VID_IDX_DPD_V1);
    dpd_v2[14] = 2;
    // In the announced flags 2 stands for the peer's announcement; the sending test expects 1 for
    // our own, and the NAT-D tests use 3 for both. NAT-T and DPD appear only in these flags,
    // whereas the own ID sets a bit in extensions.
    struct {
        const char* name;
        Bytes body;
        ike_extension_e ext;
        vkr_u8_t nat_announced;
        vkr_u8_t dpd_announced;
        vkr_u32_t extensions;
        vkr_u8_t platform;
    } cases[] = {
        {"nat-t", Row(VID_IDX_NAT_RFC_3947), EXT_NATT, 2, 0, 0, 0},
        {"dpd", Row(VID_IDX_DPD_GM), EXT_DPD, 0, 2, 0, 0},
        {"dpd 02 00", dpd_v2, EXT_DPD, 0, 2, 0, 0},
        {"own, other tail", own_other_tail, EXT_TVN_IKE, 0, 0, EXT_TVN_IKE, 0},
        {"own cut to 15", Bytes(own.begin(), own.begin() + 15), EXT_UNKNOWN, 0, 0, 0, 0},
        {"platform linux", with(platform, 4), EXT_PLATFORM, 0, 0, 0, PLATFORM_LINUX},
        {"platform byte 9", with(platform, 9), EXT_PLATFORM, 0, 0, 0, 0},
        {"platform bare", platform, EXT_PLATFORM, 0, 0, 0, 0},
        {"nat-t one byte longer", with(Row(VID_IDX_NAT_RFC_3947), 0), EXT_UNKNOWN, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Without clearing, flags set by one row would still be there for the next. The log name
        // is set again after it.
        ike_ph1_clear(m_ph1.get());
        m_ph1->p_log = "peer";
        EXPECT_EQ(c.ext, vendor_match_known_id(c.body.data(), static_cast<vkr_i32_t>(c.body.size()))) << c.name;
        // An unknown ID is not an error: the parser returns the full payload length so the caller
        // can step over it. The ID cut to 15 bytes returns 19.
        EXPECT_EQ(static_cast<vkr_i32_t>(c.body.size() + 4), ParseVendor(VidPayload(c.body))) << c.name;
        EXPECT_EQ(c.nat_announced, m_ph1->nat_announced_flag) << c.name;
        EXPECT_EQ(c.dpd_announced, m_ph1->dpd_announced_flag) << c.name;
        EXPECT_EQ(c.extensions, m_ph1->extensions) << c.name;
        EXPECT_EQ(c.platform, m_ph1->remote_platform) << c.name;
    }
    EXPECT_EQ(0u, vendor_get_known_id(VID_IDX_MAX).len);
    EXPECT_EQ(18u, own.size());

    Bytes bad = VidPayload(Row(VID_IDX_DPD_GM));
    // The header now claims 40 bytes where 20 were received.
    bad[3] = 40;  // past the message
    EXPECT_EQ(-1, ParseVendor(bad));
    EXPECT_EQ(INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS, m_ph1->pending_notify);
    // Restores the correct length, 4 + 16, so that the non-zero reserved byte is the sole reason
    // for the refusal.
    bad[3] = 20;
    bad[1] = 1;
    EXPECT_EQ(-1, ParseVendor(bad));
}

TEST_F(IkeVendor, SentVendorIdsInOrder)
{
    // The first row sends NAT-T, DPD, own and platform IDs, the last being 16 bytes plus one
    // platform byte. The second row drops NAT-T and the platform byte. DPD is still sent with its
    // setting off; just its announced flag stays 0.
    struct {
        vkr_bool_t nat;
        vkr_bool_t dpd;
        access_platform_e platform;
        size_t vids;
        size_t last_len;
    } cases[] = {{VKR_TRUE, VKR_TRUE, PLATFORM_LINUX, 4, 17}, {VKR_FALSE, VKR_FALSE, PLATFORM_UNKNOWN, 3, 16}};
    for (const auto& c : cases) {
        ike_ph1_clear(m_ph1.get());
        m_ph1->p_ike_cfg = &m_cfg;
        m_cfg.nat_detected_flag = c.nat;
        m_cfg.dpd_flag = c.dpd;
        m_cfg.local_platform = c.platform;
        unsigned char buf[256];
        ike_wbuf_t w;
        ike_wbuf_init(&w, buf, sizeof(buf), "peer");
        vkr_i32_t total = install_vendors(&w, m_ph1.get());
        ASSERT_EQ(static_cast<vkr_i32_t>(w.pos), total);
        EXPECT_EQ(c.nat ? 1 : 0, m_ph1->nat_announced_flag);
        EXPECT_EQ(c.dpd ? 1 : 0, m_ph1->dpd_announced_flag);

        // Walk what was written: each VID names the next, the last ends.
        std::vector<Bytes> bodies;
        size_t at = 0;
        for (size_t i = 0; i < c.vids; i++) {
            // The length is big-endian and includes the header, so the body spans at + 4 to at +
            // len and the next payload begins at at + len.
            size_t len = buf[at + 2] << 8 | buf[at + 3];
            bodies.emplace_back(buf + at + 4, buf + at + len);
            EXPECT_EQ(i + 1 < c.vids ? IKE_NP_VID : IKE_NP_NONE, buf[at]);
            at += len;
        }
        EXPECT_EQ(w.pos, at);
        // k moves past the NAT-T body only when one was sent, and finally rests on the platform
        // ID.
        size_t k = 0;
        if (c.nat) {
            EXPECT_EQ(Row(VID_IDX_NAT_RFC_3947), bodies[k++]);
        }
        EXPECT_EQ(Row(VID_IDX_DPD_GM), bodies[k++]);
        EXPECT_EQ(Row(VID_IDX_TVN_IKE), bodies[k++]);
        EXPECT_EQ(c.last_len, bodies[k].size());
        EXPECT_EQ(EXT_PLATFORM, vendor_match_known_id(bodies[k].data(), static_cast<vkr_i32_t>(bodies[k].size())));
    }
    // The settings of the last row still apply, so the three payloads need 20 + 22 + 20 = 62
    // bytes. With room for 40 the call must fail and not report a partial list.
    unsigned char small[40];
    ike_wbuf_t w;
    ike_wbuf_init(&w, small, sizeof(small), "peer");
    EXPECT_EQ(-1, install_vendors(&w, m_ph1.get()));
}

TEST_F(IkeVendor, NatDetectionFromNatD)
{
    Bytes hash(32, 0x42);
    Bytes other(32, 0x43);
    // With which 1 the payload is judged for our own end, with 0 for the peer. A digest that
    // differs from the expected one means a NAT, recorded as 1 for us and 2 for the peer. Forcing
    // encapsulation records 1 despite equal digests, but not when NAT-T was never announced.
    struct {
        const char* name;
        vkr_u8_t which;
        Bytes body;
        vkr_bool_t force;
        vkr_u8_t announced;
        vkr_u8_t detected;
        const char* trace;
    } cases[] = {
        {"own end behind a NAT", 1, other, VKR_FALSE, 3, 1, "检测到本端有NAT"},
        {"peer behind a NAT", 0, other, VKR_FALSE, 3, 2, "检测到远端有NAT"},
        {"own end direct", 1, hash, VKR_FALSE, 3, 0, "检测到本端无NAT"},
        {"peer direct", 0, hash, VKR_FALSE, 3, 0, "检测到远端无NAT"},
        {"forced encapsulation", 1, hash, VKR_TRUE, 3, 1, "本端设置伪装NAT"},
        {"forced, nothing announced", 1, hash, VKR_TRUE, 0, 0, "检测到本端无NAT"},
    };
    for (const auto& c : cases) {
        m_ph1->nat_detected_flag = 0;
        m_ph1->nat_announced_flag = c.announced;
        m_cfg.force_encap = c.force;
        m_rx = VidPayload(c.body);
        m_ph1->rx_buf = m_rx.data();
        m_ph1->rx_len = static_cast<vkr_u32_t>(m_rx.size());
        // A well-formed payload returns its whole length, 4 + 32, whether or not a NAT was found.
        EXPECT_EQ(36, parse_nat_d(m_rx.data(), m_ph1.get(), c.which, hash.data(), 32)) << c.name;
        EXPECT_EQ(c.detected, m_ph1->nat_detected_flag) << c.name;
        EXPECT_NE(std::string::npos, Trace().find(c.trace)) << c.name;
    }
    // The header says 4 + 20 = 24 while the 32-byte hash calls for 36; both numbers appear in the
    // trace.
    m_rx = VidPayload(Bytes(20, 0x42));  // a 20-byte digest where SM3 gives 32
    m_ph1->rx_buf = m_rx.data();
    m_ph1->rx_len = static_cast<vkr_u32_t>(m_rx.size());
    EXPECT_EQ(-1, parse_nat_d(m_rx.data(), m_ph1.get(), 1, hash.data(), 32));
    EXPECT_NE(std::string::npos, Trace().find("载荷实际长度[36]和载荷头中的长度值[24]不一致"));
}

// A NAT-D body must be exactly as long as the negotiated hash: longer ones
// are refused too, even when the hash's bytes lead them, and record nothing.
TEST_F(IkeVendor, NatDLongerThanTheHashIsRefused)
{
    Bytes hash(32, 0x42);
    for (size_t extra : {1u, 4u}) {
        SCOPED_TRACE(extra);
        Bytes body(hash);
        // The extra bytes repeat the hash's value, so the first 32 still match. A comparison of
        // the leading bytes alone would accept this payload.
        body.resize(32 + extra, 0x42);
        m_ph1->nat_detected_flag = 0;
        m_ph1->nat_announced_flag = 3;
        m_rx = VidPayload(body);
        m_ph1->rx_buf = m_rx.data();
        m_ph1->rx_len = static_cast<vkr_u32_t>(m_rx.size());
        for (vkr_u8_t which : {0, 1}) {
            EXPECT_EQ(-1, parse_nat_d(m_rx.data(), m_ph1.get(), which, hash.data(), 32));
        }
        // A refused payload must leave no verdict behind, for either end.
        EXPECT_EQ(0, m_ph1->nat_detected_flag);
    }
}
