// SA payloads as offered and echoed: attribute order and values by product
// version, numbering, SPIs and the phase-2 lifetimes.
#include "app_ike/payload/sa_build.h"
#include "app_ike/payload/sa_payload.h"

#include "IkeCryptoFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace sa_build_test {

// Attributes of one transform as (type, value) pairs in wire order.
std::vector<std::pair<int, unsigned>> Attributes(const transform_substructure_t* t)
{
    std::vector<std::pair<int, unsigned>> out;
    for (vkr_list_iter_t* it = vkr_list_begin(t->p_attributes); it != nullptr; it = vkr_list_iter_next(it)) {
        const transform_attribute_t* a = static_cast<transform_attribute_t*>(it->p_data);
        // With the format bit set this field is the value itself. With it clear the field is a
        // length and the value is in attribute_value.
        unsigned v = a->attribute_length_or_value;
        if (!a->attribute_format) {
            const unsigned char* p = static_cast<unsigned char*>(a->attribute_value.p_data);
            // Read big-endian as exactly four bytes, without looking at the length, so a variable
            // attribute must carry at least four. 86400 arrives as 00 01 51 80.
            v = p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
        }
        out.emplace_back(a->attribute_type, v);
    }
    return out;
}

// Walks n steps from the head and returns null when the list has n or fewer entries. The tests use
// the result unchecked, so the list length has to be known first.
template <typename T>
T* Nth(vkr_list_t* list, int n)
{
    vkr_list_iter_t* it = vkr_list_begin(list);
    while (n-- > 0 && it != nullptr) {
        it = vkr_list_iter_next(it);
    }
    return it != nullptr ? static_cast<T*>(it->p_data) : nullptr;
}

// Joins one builder record, one output buffer and the last parsed payload. A test fills the
// record, builds into m_w, and passes the returned length to Written to look at the bytes in
// parsed form.
class IkeSaBuild : public IkeCryptoFixture {
protected:
    void SetUp() override
    {
        IkeCryptoFixture::SetUp();
        m_ph1.reset(new ike_ph1_t());
        m_cfg = ike_cfg_t();
        // The record only points at m_cfg, so proposal sets a test puts into m_cfg later are seen
        // by the builder.
        m_ph1->p_ike_cfg = &m_cfg;
        m_ph1->version = IKEGM;
        // Comes back as attribute 20 with value 2 in the phase-1 transforms.
        m_ph1->asym_alg = 2;
        ike_wbuf_init(&m_w, m_buf, sizeof(m_buf), "peer");
    }

    void TearDown() override
    {
        sa_payload_delete(m_sa);
        IkeCryptoFixture::TearDown();
    }

    // Parses what was written; the payload must be exactly that long.
    sa_payload_t* Written(vkr_i32_t len)
    {
        // The builder's return value has to equal the number of bytes it moved the writer, so a
        // test must start the writer at the buffer's beginning before each build.
        EXPECT_EQ(static_cast<vkr_i32_t>(m_w.pos), len);
        // The previous payload goes here, so proposal and transform pointers taken from it must be
        // fetched again after each call.
        sa_payload_delete(m_sa);
        m_sa = parse_sa_payload(m_buf, static_cast<vkr_i32_t>(m_w.pos));
        return m_sa;
    }

    std::unique_ptr<ike_ph1_t> m_ph1;
    ike_cfg_t m_cfg;
    unsigned char m_buf[IKE_MSG_BUF_SIZE];
    ike_wbuf_t m_w;
    // Owned by the fixture: replaced by Written and freed in TearDown.
    sa_payload_t* m_sa = nullptr;
};

}  // namespace sa_build_test

using namespace sa_build_test;

TEST_F(IkeSaBuild, MainModeOfferAndEchoByVersion)
{
    using Attrs = std::vector<std::pair<int, unsigned>>;
    // The version decides two things in the offer: the number sent for SM4, and whether attribute
    // 4, the group, is present.
    struct {
        int product;
        unsigned sm4_id;
        bool group;
    } cases[] = {{PRODUCT_IKEGM_V1, 127, true},
                 {PRODUCT_IKEGM_V2, 127, false},
                 {PRODUCT_IKEGM_V3, 129, false},
                 {PRODUCT_IKEGM_V4, 0, true}};
    // Each configured set must become one transform, in the same order. The first set's lifetime
    // of 86400 does not fit the 16 bits of a basic attribute.
    m_cfg.ike_prop_set_cnt = 3;
    m_cfg.ike_prop_set[0] = {ENCR_SM4, HASH_SM3, 86400};
    m_cfg.ike_prop_set[1] = {ENCR_SM1, HASH_SM3, 3600};
    m_cfg.ike_prop_set[2] = {ENCR_QX_USR1, HASH_SM3, 600};
    for (const auto& c : cases) {
        m_ph1->product_ver = c.product;
        ike_wbuf_init(&m_w, m_buf, sizeof(m_buf), "peer");
        sa_payload_t* sa = Written(install_sa_msg1_ph1(&m_w, IKE_NP_VID, m_ph1.get()));
        ASSERT_NE(nullptr, sa) << c.product;
        EXPECT_EQ(IKE_NP_VID, sa->next_payload);
        ASSERT_EQ(1, vkr_list_len(sa->p_proposals));
        proposal_substructure_t* prop = Nth<proposal_substructure_t>(sa->p_proposals, 0);
        EXPECT_EQ(0, prop->proposal_number);
        EXPECT_EQ(1, prop->protocol_id);
        EXPECT_EQ(3, prop->transforms_count);
        ASSERT_EQ(3, vkr_list_len(prop->p_transforms));
        for (int i = 0; i < 3; i++) {
            transform_substructure_t* t = Nth<transform_substructure_t>(prop->p_transforms, i);
            EXPECT_EQ(i, t->transform_number);
            EXPECT_EQ(i < 2 ? IKE_NP_TRANSFORM : IKE_NP_NONE, t->next_payload);
            // Eight header bytes, five basic attributes of four bytes and an eight-byte duration
            // make 36; the group adds four. Sets with 3600 and 600 seconds have the same length,
            // so the duration takes the variable form even when it would fit 16 bits.
            EXPECT_EQ(c.group ? 40 : 36, t->transform_length);
        }
        Attrs first = {{1, c.sm4_id}, {20, 2}, {2, 20}, {3, 10}};
        // In the offer the group stands before the life type, so it has to be added between the
        // two halves of the list.
        if (c.group) {
            first.emplace_back(4, 2);
        }
        first.emplace_back(11, 1);
        first.emplace_back(12, 86400);
        EXPECT_EQ(first, Attributes(Nth<transform_substructure_t>(prop->p_transforms, 0))) << c.product;

        // The echo puts the group between the life type and the duration.
        m_ph1->sym_alg = 128;
        m_ph1->hash_alg = 20;
        m_ph1->life_time = 3600;
        ike_wbuf_init(&m_w, m_buf, sizeof(m_buf), "peer");
        sa = Written(install_sa_msg2_ph1(&m_w, m_ph1.get()));
        ASSERT_NE(nullptr, sa);
        // No next-payload argument is passed for the echo; the builder itself announces a
        // certificate payload.
        EXPECT_EQ(IKE_NP_CERT, sa->next_payload);
        prop = Nth<proposal_substructure_t>(sa->p_proposals, 0);
        EXPECT_EQ(1, prop->transforms_count);
        Attrs echo = {{1, 128}, {20, 2}, {2, 20}, {3, 10}, {11, 1}};
        if (c.group) {
            echo.emplace_back(4, 2);
        }
        echo.emplace_back(12, 3600);
        EXPECT_EQ(echo, Attributes(Nth<transform_substructure_t>(prop->p_transforms, 0))) << c.product;
    }
}

// The kilobyte lifetime is offered in kilobytes, not bytes.
TEST_F(IkeSaBuild, QuickModeOffer)
{
    child_cfg_t* cfg = child_cfg_new();
    ASSERT_NE(nullptr, cfg);
    // Only the second set names an algorithm in the third field. The checks below look at the
    // first transform, which comes from the SM4 set.
    cfg->child_prop_set_cnt = 2;
    cfg->child_prop_set[0] = {ENCR_SM4, AUTH_HMAC_SM3, 0, 3600, 0};
    cfg->child_prop_set[1] = {ENCR_SM1, AUTH_HMAC_SM3, AUTH_HMAC_SM3, 1800, 0};
    ASSERT_EQ(0, child_cfg_set_lifebytes("5000", cfg));
    // Detected NAT raises the mode sent by two: tunnel goes from 1 to 3, transport from 2 to 4.
    // ESP with AH yields two proposals instead of one.
    struct {
        ipsec_protocol_x_e proto;
        enc_mode_e mode;
        vkr_u8_t nat;
        int proposals;
        unsigned mode_sent;
    } cases[] = {{PROTO_X_ESP, ENC_MODE_TUNNEL, 0, 1, 1},
                 {PROTO_X_ESP, ENC_MODE_TUNNEL, 1, 1, 3},
                 {PROTO_X_ESP, ENC_MODE_TRNS, 1, 1, 4},
                 {PROTO_X_AHESP, ENC_MODE_TRNS, 0, 2, 2}};
    for (const auto& c : cases) {
        cfg->proto = c.proto;
        cfg->mode = c.mode;
        // A zeroed record for each case, so the SPIs, mode and protocol bits checked below are not
        // left over from the one before.
        ike_ph2_sa_t ph2 = {};
        ph2.p_log = "child";
        ph2.p_cfg = cfg;
        ph2.version = IKEGM;
        ph2.product_ver = PRODUCT_IKEGM_V2;
        ph2.nat_detected_flag = c.nat;
        ike_wbuf_init(&m_w, m_buf, sizeof(m_buf), "child");
        sa_payload_t* sa = Written(install_sa_msg1_ph2(&m_w, IKE_NP_NONCE, &ph2));
        ASSERT_NE(nullptr, sa);
        ASSERT_EQ(c.proposals, vkr_list_len(sa->p_proposals));
        proposal_substructure_t* esp = Nth<proposal_substructure_t>(sa->p_proposals, 0);
        EXPECT_EQ(3, esp->protocol_id);
        // Compared as raw bytes, so the record must hold the SPI in the order it has on the wire.
        EXPECT_EQ(0, memcmp(esp->spi.p_data, &ph2.esp_spi_in, 4));
        EXPECT_EQ(c.proposals == 2 ? IKE_NP_PROPOSAL : IKE_NP_NONE, esp->next_payload);
        transform_substructure_t* t = Nth<transform_substructure_t>(esp->p_transforms, 0);
        EXPECT_EQ(127, t->transform_id_v1);
        EXPECT_EQ(40, t->transform_length);
        // Types 1 and 2 occur twice: each life type governs the duration after it, first 3600
        // seconds, then 5000 kilobytes.
        std::vector<std::pair<int, unsigned>> attrs = {{1, 1}, {2, 3600}, {1, 2}, {2, 5000}, {4, c.mode_sent}, {5, 20}};
        EXPECT_EQ(attrs, Attributes(t));
        EXPECT_EQ(5000u, ph2.life_flow);
        // The record keeps the mode as sent, NAT variant included, not the configured one.
        EXPECT_EQ(c.mode_sent, ph2.mode);
        if (c.proposals == 2) {
            proposal_substructure_t* ah = Nth<proposal_substructure_t>(sa->p_proposals, 1);
            EXPECT_EQ(2, ah->protocol_id);
            EXPECT_EQ(0, ah->proposal_number);
            EXPECT_EQ(0, memcmp(ah->spi.p_data, &ph2.ah_spi_in, 4));
            EXPECT_EQ(PH2_PROTO_BIT_ESP | PH2_PROTO_BIT_AH, ph2.proto_id);
            // Four bytes less than the ESP transform, the size of one basic attribute.
            EXPECT_EQ(36, Nth<transform_substructure_t>(ah->p_transforms, 0)->transform_length);
        } else {
            EXPECT_EQ(PH2_PROTO_BIT_ESP, ph2.proto_id);
        }
    }
    // Without a kilobyte lifetime only the seconds pair is sent.
    ASSERT_EQ(0, child_cfg_set_lifebytes("0", cfg));
    cfg->proto = PROTO_X_ESP;
    ike_ph2_sa_t ph2 = {};
    ph2.p_cfg = cfg;
    ph2.version = IKEGM;
    ph2.product_ver = PRODUCT_IKEGM_V2;
    ike_wbuf_init(&m_w, m_buf, sizeof(m_buf), "child");
    sa_payload_t* sa = Written(install_sa_msg1_ph2(&m_w, IKE_NP_NONCE, &ph2));
    ASSERT_NE(nullptr, sa);
    // The kilobyte pair took 4 + 8 bytes, so 40 shrinks to 28.
    EXPECT_EQ(28, Nth<transform_substructure_t>(Nth<proposal_substructure_t>(sa->p_proposals, 0)->p_transforms, 0)
                      ->transform_length);

    cfg->proto = PROTO_X_AH;
    ike_wbuf_init(&m_w, m_buf, sizeof(m_buf), "child");
    // AH alone is refused with -1 and a trace that names the protocol number.
    EXPECT_EQ(-1, install_sa_msg1_ph2(&m_w, IKE_NP_NONCE, &ph2));
    EXPECT_NE(std::string::npos, Trace().find("暂时不支持此协议ID[2]"));

    // The echo carries the accepted values with a fresh SPI.
    ph2.proto_id = PH2_PROTO_BIT_ESP;
    // The accepted values are set by hand, because the echo is written from the record. 1200 and 7
    // differ from the configured 3600 and 5000 to show that.
    ph2.sym_alg = 128;
    ph2.hash_alg = 20;
    ph2.life_time = 1200;
    ph2.life_flow = 7;
    ph2.mode = 1;
    ike_wbuf_init(&m_w, m_buf, sizeof(m_buf), "child");
    sa = Written(install_sa_msg2_ph2(&m_w, &ph2));
    ASSERT_NE(nullptr, sa);
    EXPECT_EQ(IKE_NP_NONCE, sa->next_payload);
    proposal_substructure_t* esp = Nth<proposal_substructure_t>(sa->p_proposals, 0);
    EXPECT_EQ(0, memcmp(esp->spi.p_data, &ph2.esp_spi_in, 4));
    std::vector<std::pair<int, unsigned>> echo = {{1, 1}, {2, 1200}, {1, 2}, {2, 7}, {4, 1}, {5, 20}};
    EXPECT_EQ(echo, Attributes(Nth<transform_substructure_t>(esp->p_transforms, 0)));
    child_cfg_delete(cfg);
}
