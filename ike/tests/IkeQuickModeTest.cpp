// Pieces of quick mode without the network: KEYMAT against an independent
// HMAC chain, quick-mode IDs from selectors, the phase-2 proposal choice.
#include "app_ike/conn/child_conn_sp.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/keys/ph2_keys.h"
#include "app_ike/payload/sa_build.h"
#include "app_ike/payload/sa_payload.h"
#include "app_ike/phase1/ike_ph1.h"
#include "app_ike/phase2/ph2_fsm.h"
#include "app_ike/phase2/ph2_match.h"

#include "trace/ike_log.h"

#include "IkeCryptoFixture.h"
#include "IkeHostLogRecord.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qm_unit_test {

// Checks quick-mode building blocks by calling the library directly, with no sockets and no peer.
// Expected values come from a second calculation, as with the HMAC chain, or from tables of cases
// that run through one loop. The fixture builds a phase-1 connection, a child configuration and a
// child connection tied to both, and the tests set fields on these by hand to reach the state a
// function expects. Loops reuse the same child and work area, so results of one case are cleared
// or overwritten before the next. Message tests write a decrypted image into the work area and set
// the status fields that the state machine would have set.
typedef std::vector<unsigned char> QmBytes;

// RFC 2409 KEYMAT straight from OpenSSL: K1 = prf(seed), Kn = prf(Kn-1 | seed).
QmBytes QmReferenceKeymat(const EVP_MD* md, const QmBytes& key, const QmBytes& seed, size_t need)
{
    // The chain grows by whole digests and is cut at the end. For 48 bytes under SHA-1, out
    // reaches 20, 40 and then 60 bytes, and the last 12 are dropped; under SM3 it reaches 32 and
    // then 64. A need of 0 returns an empty result without calling HMAC.
    QmBytes out;
    QmBytes prev;
    while (out.size() < need) {
        // prev is empty in the first round, so K1 covers the seed alone; from then on the previous
        // digest stands in front of the seed.
        QmBytes in(prev);
        in.insert(in.end(), seed.begin(), seed.end());
        unsigned char k[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(md, key.data(), static_cast<int>(key.size()), in.data(), in.size(), k, &len);
        prev.assign(k, k + len);
        out.insert(out.end(), prev.begin(), prev.end());
    }
    out.resize(need);
    return out;
}

std::string QmHex(const unsigned char* p, size_t n, const char* sep)
{
    // The separator goes between bytes and not before the first: 30 31 with a space as separator,
    // 3031 with an empty one. Callers use both spellings to search a log.
    std::string s;
    // Two hex digits and the terminator need three of these bytes.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += (i ? sep : "");
        s += b;
    }
    return s;
}

}  // namespace qm_unit_test

using namespace qm_unit_test;

// Holds one connection, one child configuration and one child made from it. No exchange is run:
// tests fill in keys, nonces, SPIs and status themselves. The child points to the connection, and
// the phase-1 state belongs to the fixture, which decides the order in TearDown.
class IkeQuickMode : public IkeCryptoFixture {
protected:
    void SetUp() override
    {
        IkeCryptoFixture::SetUp();
        ike_conn_id_t* id = ike_conn_id_new(1, 0x4141414141414141ull, 0x4242424242424242ull, VKR_TRUE);
        m_conn = ike_conn_new(id, IKEGM);
        ike_conn_id_delete(id);
        ASSERT_NE(nullptr, m_conn);
        // The parentheses value-initialise the phase-1 state, so a test starts without leftover
        // key lengths, signer or crypter and sets what it needs.
        m_conn->p_ph1 = new ike_ph1_t();
        m_conn->product_ver = PRODUCT_IKEGM_V3;
        m_cfg = child_cfg_new();
        m_cfg->mode = ENC_MODE_TUNNEL;
        m_cfg->proto = PROTO_X_ESP;
        m_cfg->child_prop_set_cnt = 1;
        // The lifetime of 3600 is what the proposal tests look for later; the SM4 and HMAC-SM3
        // pair leads to keys of 16 and 32 bytes.
        m_cfg->child_prop_set[0] = {ENCR_SM4, AUTH_HMAC_SM3, 0, 3600, 0};
        m_child = child_conn_new(m_cfg, 0);
        // Despite its name, the child's ph1 field holds the connection; the phase-1 state is one
        // step further, at ph1->p_ph1.
        m_child->ph1 = m_conn;
    }

    void TearDown() override
    {
        // The child goes first because it refers to both the configuration and the connection.
        child_conn_delete(m_child, VKR_FALSE);
        child_cfg_delete(m_cfg);
        // The phase-1 state was made with new in SetUp, so it is released with delete here. The
        // pointer is cleared before ike_conn_delete, which would otherwise be handed a pointer to
        // freed memory.
        delete m_conn->p_ph1;
        m_conn->p_ph1 = nullptr;
        ike_conn_delete(m_conn, VKR_FALSE);
        IkeCryptoFixture::TearDown();
    }

    ike_conn_t* m_conn = nullptr;
    child_cfg_t* m_cfg = nullptr;
    child_conn_t* m_child = nullptr;
};

// The keys of both directions come from KEYMAT as RFC 2409 extends it:
// an SM4 key with an HMAC-SM3 key under an HMAC-SHA1 phase 1 takes 48
// bytes, more than two 20-byte blocks. No key reaches the trace.
TEST_F(IkeQuickMode, KeymatGrowsByFurtherBlocks)
{
    // key_len is the PRF's output size and also the length of skeyid_d; enc and auth are the sizes
    // cut from KEYMAT. With 16 + 32 bytes under SHA-1, the authentication key covers bytes 16 to
    // 47 and so runs through three blocks. With 16 + 20 it ends at byte 35, inside the second
    // block, which checks a cut in mid-block.
    struct {
        const char* what;
        integrity_algorithm_t prf;
        const EVP_MD* md;
        vkr_u32_t key_len;
        vkr_i32_t enc;
        vkr_i32_t auth;
    } cases[] = {
        {"SHA-1 prf, 48 bytes from three blocks", AUTH_HMAC_SHA1_160, EVP_sha1(), 20, 16, 32},
        {"SHA-1 prf, 36 bytes", AUTH_HMAC_SHA1_160, EVP_sha1(), 20, 16, 20},
        {"SM3 prf, 48 bytes from two blocks", AUTH_HMAC_SM3, EVP_sm3(), 32, 16, 32},
    };
    // The nonces differ in length as well as content, so swapping them or assuming one common size
    // changes the seed.
    const unsigned char ni[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char nr[20] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
                                  0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0xb2, 0xb3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_ph1_t* ph1 = m_conn->p_ph1;
        ph1->prf_alg = c.prf;
        ph1->key_len = c.key_len;
        // A counting pattern, 0x30 up to 0x43 for 20 bytes or 0x4f for 32, makes a wrong length or
        // offset show up in the derived keys.
        for (vkr_u32_t i = 0; i < c.key_len; i++) ph1->skeyid_d[i] = static_cast<vkr_u8_t>(0x30 + i);
        m_child->enc_key_len = c.enc;
        m_child->hmac_key_len = c.auth;
        // The two SPIs must differ: they are the one part of the seed that separates the inbound
        // keys from the outbound ones.
        m_child->esp_spi_in = 0x11223344;
        m_child->esp_spi_out = 0x55667788;
        // The child still holds the previous case's nonces from the second round on; they are
        // released before the pointers are replaced.
        vchar_delete(&m_child->vnonce_i);
        vchar_delete(&m_child->vnonce_r);
        m_child->vnonce_i = vchar_new_data(ni, sizeof(ni));
        m_child->vnonce_r = vchar_new_data(nr, sizeof(nr));
        ASSERT_EQ(0, ph2_calc_key(m_child));
        // The reference is keyed with the same skeyid_d bytes, cut to key_len and not to the size
        // of the array.
        QmBytes key(ph1->skeyid_d, ph1->skeyid_d + c.key_len);
        struct {
            vkr_u32_t spi;
            const vkr_u8_t* enc;
            const vkr_u8_t* auth;
        } dirs[] = {{m_child->esp_spi_in, m_child->esp_key_in, m_child->hash_key_in},
                    {m_child->esp_spi_out, m_child->esp_key_out, m_child->hash_key_out}};
        for (const auto& d : dirs) {
            // The seed is protocol, SPI, initiator nonce, responder nonce: 1 + 4 + 16 + 20 = 41
            // bytes. The 3 is the protocol number of ESP.
            QmBytes seed = {3};
            // The SPI goes in as its four bytes lie in memory, with no byte-order conversion.
            // Converting it here would give a different seed and fail both directions.
            seed.insert(seed.end(), reinterpret_cast<const unsigned char*>(&d.spi),
                        reinterpret_cast<const unsigned char*>(&d.spi) + 4);
            seed.insert(seed.end(), ni, ni + sizeof(ni));
            seed.insert(seed.end(), nr, nr + sizeof(nr));
            QmBytes want = QmReferenceKeymat(c.md, key, seed, static_cast<size_t>(c.enc + c.auth));
            // The encryption key is taken from the front of KEYMAT and the authentication key from
            // what follows; reversing the two would still give the right lengths but the wrong
            // keys.
            EXPECT_EQ(QmBytes(want.begin(), want.begin() + c.enc), QmBytes(d.enc, d.enc + c.enc));
            EXPECT_EQ(QmBytes(want.begin() + c.enc, want.end()), QmBytes(d.auth, d.auth + c.auth));
            std::string trace = Trace();
            // The first 8 bytes of a key are searched for, written together and with spaces, so a
            // dump that prints just the start of a key is found as well.
            for (const char* sep : {"", " "}) {
                EXPECT_EQ(std::string::npos, trace.find(QmHex(d.enc, 8, sep)));
                EXPECT_EQ(std::string::npos, trace.find(QmHex(d.auth, 8, sep)));
            }
        }
        EXPECT_NE(0, memcmp(m_child->esp_key_in, m_child->esp_key_out, 16)) << "the SPI sets the directions apart";
    }
}

// Selectors become quick-mode IDs: a single host is an address, a network
// an address with its mask; the ID gives the same selector back.
TEST_F(IkeQuickMode, SelectorsToIds)
{
    // The ID types are the numbers that go on the wire: 1 for an IPv4 address, 4 for an IPv4
    // subnet, 6 for an IPv6 subnet. The /23 row ends inside a byte: 16 bits fill two bytes and the
    // other 7 give 0xfe. A /32 becomes a plain address, whose mask stays zero rather than all
    // ones.
    struct {
        const char* net;
        int family;
        vkr_u8_t bits;
        ts_type_e ts_type;
        vkr_u8_t id_type;
        QmBytes mask;
    } cases[] = {
        {"10.1.2.0", AF_INET, 24, TS_IPV4_ADDR_SUBNET, 4, {0xff, 0xff, 0xff, 0}},
        {"10.1.2.3", AF_INET, 32, TS_IPV4_ADDR, 1, {0, 0, 0, 0}},
        {"10.1.2.0", AF_INET, 23, TS_IPV4_ADDR_SUBNET, 4, {0xff, 0xff, 0xfe, 0}},
        {"2001:db8::", AF_INET6, 64, TS_IPV6_ADDR_SUBNET, 6,
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.net);
        host_t* net = host_new_from_string_and_port(c.net, 0);
        // An ID has room for a single port, so the selector covers the one-port range 53 to 53,
        // which can survive the way there and back.
        traffic_selector_t* ts = ts_new_from_subnet(net, c.bits, c.ts_type, 17, 53, 53);
        host_delete(net);
        ASSERT_NE(nullptr, ts);
        ph2_id_t id;
        ASSERT_EQ(0, tstoid(ts, &id));
        EXPECT_EQ(c.id_type, id.type);
        // The size of the expected mask sets how much is compared: 4 bytes for IPv4 and 16 for
        // IPv6.
        EXPECT_EQ(c.mask, QmBytes(id.netmask, id.netmask + c.mask.size()));
        EXPECT_EQ(17, id.protocol);
        EXPECT_EQ(53, id.port);
        traffic_selector_t* back = ph2_id_to_ts(&id);
        ASSERT_NE(nullptr, back);
        // The strict comparison closes the circle: nothing of the selector may be lost by going
        // through the ID.
        EXPECT_TRUE(ts_is_equals_strict(ts, back));
        ts_delete(back);
        ts_delete(ts);
    }
    // the two selectors of a child must name the same protocol
    host_t* net = host_new_from_string_and_port("10.1.0.0", 0);
    // Both selectors cover the same network and differ in protocol alone, 6 against 0. The refusal
    // shows that 0 is not taken as a wildcard here.
    m_child->p_local_ts = ts_new_from_subnet(net, 16, TS_IPV4_ADDR_SUBNET, 6, 0, 0);
    m_child->p_remote_ts = ts_new_from_subnet(net, 16, TS_IPV4_ADDR_SUBNET, 0, 0, 0);
    host_delete(net);
    EXPECT_EQ(-1, ts2id(m_child));
    // Changing just this field turns the refusal into success, which ties the -1 above to the
    // protocol.
    m_child->p_remote_ts->protocol = 6;
    EXPECT_EQ(0, ts2id(m_child));
}

// The encapsulation mode must be the configured one, moved up by 2 behind a
// NAT; message 2 carries exactly one proposal.
TEST_F(IkeQuickMode, ProposalChoice)
{
    // offered_nat shapes the sender's proposal and child_nat the receiver's expectation; the mode
    // agrees when both flags do. With tunnel mode configured, that means 1 against 1 or 3 against
    // 3. Refused rows expect mode 0, the value set before the call, so a refusal must not leave a
    // mode behind. Rows without a cipher fall back to SM4 through the member's default.
    struct {
        const char* what;
        vkr_u8_t offered_nat;
        vkr_u8_t child_nat;
        vkr_u32_t sets;
        vkr_bool_t round_two;
        vkr_i32_t rc;
        vkr_u8_t mode;
        vkr_i32_t cipher = ENCR_SM4;
    } cases[] = {
        {"tunnel both ways", 0, 0, 1, VKR_FALSE, 0, ENC_MODE_TUNNEL},
        {"NAT tunnel both ways", 1, 1, 1, VKR_TRUE, 0, ENC_MODE_NAT_TUNNEL},
        {"mode 3 offered, no NAT here", 1, 0, 1, VKR_FALSE, -1, 0},
        {"mode 1 offered, NAT here", 0, 1, 1, VKR_FALSE, -1, 0},
        {"two proposals in message 1", 0, 0, 2, VKR_FALSE, 0, ENC_MODE_TUNNEL},
        {"two proposals in message 2", 0, 0, 2, VKR_TRUE, -1, 0},
        // no provider here makes SM1: agreeing on it would give a key of 0 bytes
        {"a cipher no provider makes, message 1", 0, 0, 1, VKR_FALSE, -1, 0, ENCR_SM1},
        {"a cipher no provider makes, message 2", 0, 0, 1, VKR_TRUE, -1, 0, ENCR_SM1},
    };
    // The second proposal differs from the first in its lifetime, 1800 against 3600, so the
    // lifetime that ends up in the child tells which of the two was chosen.
    m_cfg->child_prop_set[1] = {ENCR_SM4, AUTH_HMAC_SM3, 0, 1800, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_cfg->child_prop_set_cnt = c.sets;
        // The offer is built from the same configuration the child was made from, so in the SM1
        // rows both sides name the same cipher, and the refusal cannot come from a mismatch
        // between them.
        m_cfg->child_prop_set[0].esp_enc_alg = c.cipher;
        vkr_u8_t buf[IKE_MSG_BUF_SIZE];
        ike_wbuf_t w;
        ike_wbuf_init(&w, buf, sizeof(buf), "offer");
        // No SPI is set here. The check further down reads offer.esp_spi_in after the payload has
        // been built.
        ike_ph2_sa_t offer = {};
        offer.p_log = "offer";
        offer.p_cfg = m_cfg;
        offer.version = IKEGM;
        offer.product_ver = PRODUCT_IKEGM_V3;
        offer.nat_detected_flag = c.offered_nat;
        // The returned length is also what the parser is given, so a result of 0 or less has to
        // stop the test here.
        vkr_i32_t len = install_sa_msg1_ph2(&w, IKE_NP_NONCE, &offer);
        ASSERT_GT(len, 0);
        sa_payload_t* sa = parse_sa_payload(buf, len);
        ASSERT_NE(nullptr, sa);
        m_child->nat_detected_flag = c.child_nat;
        // An accepted case leaves its mode and SPI in the child; without this reset a later
        // refusal would seem to have set them.
        m_child->mode = 0;
        m_child->esp_spi_out = 0;
        EXPECT_EQ(c.rc, child_conn_match_proposal_substructures(m_child, sa->p_proposals, c.round_two));
        EXPECT_EQ(c.mode, m_child->mode);
        // The agreed values are looked at on success alone, since the child may still hold key
        // lengths and a lifetime from an earlier case.
        if (c.rc == 0) {
            EXPECT_EQ(offer.esp_spi_in, m_child->esp_spi_out) << "the peer's SPI is the outbound one";
            EXPECT_EQ(16, m_child->enc_key_len);
            EXPECT_EQ(32, m_child->hmac_key_len);
            EXPECT_EQ(3600u, m_child->life_time) << "the first acceptable proposal";
        }
        sa_payload_delete(sa);
    }
}

TEST_F(IkeQuickMode, ChildNames)
{
    // The cut is made at the first #, so a#b#c gives b#c; a name without # is shown whole.
    struct {
        const char* name;
        const char* shown;
    } cases[] = {{"office#branch", "branch"}, {"branch", "branch"}, {"a#b#c", "b#c"}, {"#x", "x"}};
    for (const auto& c : cases) EXPECT_STREQ(c.shown, child_conn_name(c.name)) << c.name;
}

// The phase-2 connection's own operations: the SPI of its protocol, the
// closing mark, the exchange IV at the phase-1 IV length, the rekey log
// text, and the policy usage the host reports.
TEST_F(IkeQuickMode, ChildOperations)
{
    // Four different SPIs, so that a mix-up of protocol or direction gives a wrong number and not
    // a lucky match.
    m_child->esp_spi_in = 0x11, m_child->esp_spi_out = 0x12, m_child->ah_spi_in = 0x21, m_child->ah_spi_out = 0x22;
    // An SPI is returned when exactly one protocol is set. With ESP and AH together, or with
    // neither, there is no single answer and the result is 0, the same as for a null child.
    struct {
        vkr_u8_t proto;
        vkr_u32_t in, out;
    } spis[] = {{CHILD_PROTO_ESP, 0x11, 0x12}, {CHILD_PROTO_AH, 0x21, 0x22}, {CHILD_PROTO_ESP | CHILD_PROTO_AH, 0, 0}, {0, 0, 0}};
    for (const auto& c : spis) {
        SCOPED_TRACE(static_cast<int>(c.proto));
        m_child->proto_id = c.proto;
        EXPECT_EQ(c.in, child_conn_get_spi(m_child, VKR_TRUE));
        EXPECT_EQ(c.out, child_conn_get_spi(m_child, VKR_FALSE));
    }
    EXPECT_EQ(0u, child_conn_get_spi(nullptr, VKR_TRUE));

    EXPECT_FALSE(m_child->closing);
    child_conn_mark_closing(m_child);
    EXPECT_TRUE(m_child->closing);
    child_conn_mark_closing(nullptr);

    // The source is as long as the whole IV field. With iv_len 8, bytes from the ninth on must
    // stay zero, so copying the full field would be noticed.
    const std::vector<vkr_u8_t> data(sizeof(m_child->iv), 0xAB);
    for (vkr_u32_t len : {8u, 16u}) {
        SCOPED_TRACE(len);
        memset(m_child->iv, 0, sizeof(m_child->iv));
        m_conn->p_ph1->iv_len = len;
        child_conn_update_iv(m_child, data.data());
        std::vector<vkr_u8_t> want(sizeof(m_child->iv), 0);
        std::fill(want.begin(), want.begin() + len, 0xAB);
        EXPECT_EQ(want, std::vector<vkr_u8_t>(m_child->iv, m_child->iv + sizeof(m_child->iv)));
    }
    // Neither a null source nor a child without a connection may change the IV; both calls run
    // before the one comparison with zeros.
    memset(m_child->iv, 0, sizeof(m_child->iv));
    child_conn_update_iv(m_child, nullptr);
    m_child->ph1 = nullptr;
    child_conn_update_iv(m_child, data.data());
    // The connection has to be back before the log texts below, which begin with the connection's
    // own text.
    m_child->ph1 = m_conn;
    EXPECT_EQ(std::vector<vkr_u8_t>(sizeof(m_child->iv), 0), std::vector<vkr_u8_t>(m_child->iv, m_child->iv + sizeof(m_child->iv)));

    ASSERT_EQ(0, child_cfg_set_name("office#branch", m_cfg));
    // Made from the same configuration, the successor shares the name, and the two unique ids are
    // what tell old from new.
    child_conn_t* successor = child_conn_new(m_cfg, 0);
    ASSERT_NE(nullptr, successor);
    vkr_i8_t ph1[IKE_CONN_LOG_SIZE];
    // The expected form is the connection's text, then -branch, then [[old id->new id]]; the part
    // of the name up to the # is left out.
    const std::string want = std::string(ike_conn_log_string(m_conn, ph1, sizeof(ph1))) + "-branch[[" +
                             std::to_string(m_child->unique_id) + "->" + std::to_string(successor->unique_id) + "]]";
    const vkr_i8_t* text = child_conn_rekey_log_string(m_child, successor);
    // The content must be compared before the next call: child_conn_log_string writes into the
    // same buffer and replaces the rekey text.
    EXPECT_EQ(want, text);
    // Both sides are pointers, so this compares addresses and not characters. A caller that needs
    // both texts has to copy the first.
    EXPECT_EQ(text, child_conn_log_string(m_child)) << "one buffer for both texts";
    child_conn_delete(successor, VKR_FALSE);

    // Without policy pairs, or without a host that reports usage, nothing
    // was used.
    for (vkr_i32_t dir : {1, 2, 3}) EXPECT_EQ(0u, child_conn_query_sp(m_child, dir)) << dir;
    EXPECT_EQ(0u, child_conn_query_sp(nullptr, 1));
}

// The payload chain of quick-mode messages 1 and 2 (HASH, SA, NONCE, IDci,
// IDcr), refused at each next-payload field in the words of its message;
// message 2's NONCE check in the words of the product version. A message 1
// whose HASH names another payload next is refused without words.
TEST_F(IkeQuickMode, ChainRefusalsInEachMessagesWords)
{
    // a plaintext message-1 body: HASH(36) SA(52) NONCE(20) IDci(16) IDcr(16)
    static const unsigned char body[] = {
        0x01, 0x00, 0x00, 0x24, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
        0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
        0x0a, 0x00, 0x00, 0x34, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x28, 0x01, 0x03,
        0x04, 0x01, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x7f, 0x00, 0x00, 0x80, 0x01, 0x00, 0x01,
        0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x0e, 0x10, 0x80, 0x04, 0x00, 0x01, 0x80, 0x05, 0x00, 0x14, 0x05, 0x00,
        0x00, 0x14, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e,
        0x05, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x10, 0x04, 0x00, 0x00, 0x00, 0x0a, 0x02, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00};
    // Offsets of each payload's first byte, its next-payload field, found by adding up the
    // lengths: 36 is 0x24, plus 52 is 0x58, plus 20 is 0x6c, plus 16 is 0x7c. kWhole leaves the
    // body undamaged. A change to a payload's size in body moves the offsets behind it.
    enum { kHashNp = 0, kSaNp = 0x24, kNonceNp = 0x58, kIdNp = 0x6c, kLastNp = 0x7c, kWhole = -1 };
    // In these rows a damaged message 1 gives PH2_RETRY, while message 2 gives PH2_FATAL except at
    // the SA payload's field, where it is PH2_RETRY too. The two product versions differ in the
    // English NONCE text of message 2, and there just in wording and spacing. The texts are
    // compared exactly, so their uneven punctuation is part of what is expected.
    struct {
        unsigned msg;
        int product;
        int at;
        vkr_i32_t rc;
        const char* chn;  // nullptr: no words
        const char* eng;
    } cases[] = {
        {1, PRODUCT_IKEGM_V2, kWhole, PH2_OK, nullptr, nullptr},
        {2, PRODUCT_IKEGM_V3, kWhole, PH2_OK, nullptr, nullptr},
        {1, PRODUCT_IKEGM_V2, kHashNp, PH2_RETRY, nullptr, nullptr},
        {2, PRODUCT_IKEGM_V2, kHashNp, PH2_FATAL, "解析阶段二消息2-(%s): HASH载荷的下一个载荷[8]应该是SA[1]",
         "PARSE-PH2-MSG2 -(%s): next payload of HASH payload is [8],but expect SA[1]"},
        {1, PRODUCT_IKEGM_V2, kSaNp, PH2_RETRY, "解析阶段二消息1-(%s): SA下一个载荷是[8],应该是NONCE[10]",
         "PARSE-PH2-MSG1 -(%s): next payload of SA payload is [8],but expect NONCE payload[10]"},
        {2, PRODUCT_IKEGM_V2, kSaNp, PH2_RETRY, "解析阶段二消息2-(%s): SA载荷下一个载荷是[8],应该是NONCE载荷[10]",
         "PARSE-PH2-MSG2 -(%s): next payload of SA payload is[8],but expect NONCE payload[10]"},
        {1, PRODUCT_IKEGM_V2, kNonceNp, PH2_RETRY, "解析阶段二消息1-(%s): NONCE载荷下一个载荷应该是ID载荷",
         "PARSE-PH2-MSG1 -(%s): next payload of NONCE payload is ID payload"},
        {2, PRODUCT_IKEGM_V2, kNonceNp, PH2_FATAL, "解析阶段二消息2-(%s): NONCE载荷下一个载荷[8]应该是ID载荷[5]",
         "PARSE-PH2-MSG2 -(%s): next payload of NONCE payload is [8], but expect ID payload[5]"},
        {2, PRODUCT_IKEGM_V3, kNonceNp, PH2_FATAL, "解析阶段二消息2-(%s): NONCE载荷下一个载荷[8]应该是ID载荷[5]",
         "PARSE-PH2-MSG2 -(%s): next payload of NONCE payload [8],but expect ID payload[5]"},
        {1, PRODUCT_IKEGM_V2, kIdNp, PH2_RETRY, "解析阶段二消息1-(%s): ID载荷下一个载荷[8]应该是ID载荷[5]",
         "PARSE-PH2-MSG1 -(%s): next payload of ID payload is [8], but expect ID payload[5]"},
        {2, PRODUCT_IKEGM_V2, kIdNp, PH2_FATAL, "解析阶段二消息2-(%s): ID载荷下一个载荷[8]应该是ID载荷[5]",
         "PARSE-PH2-MSG2 -(%s): next payload of ID payload is [8],but expect ID payload[5]"},
        {1, PRODUCT_IKEGM_V2, kLastNp, PH2_RETRY, "解析阶段二消息1-(%s): 最后一个载荷的下一个载荷应该是空",
         "PARSE-PH2-MSG1 -(%s): next payload of the final payload is NULL"},
        {2, PRODUCT_IKEGM_V2, kLastNp, PH2_FATAL, "解析阶段二消息2-(%s): 最后一个载荷的下一个载荷[8]应该是空",
         "PARSE-PH2-MSG2: next payload of the final payload is [8], but expect NULL"},
    };
    ike_log_set_callback(ike_host_log::Collect);
    std::unique_ptr<ph2_work_t> work(new ph2_work_t());
    for (const auto& c : cases) {
        for (bool english : {false, true}) {
            SCOPED_TRACE(std::to_string(c.msg) + "/" + std::to_string(c.at) + (english ? " en" : " zh"));
            m_conn->product_ver = c.product;
            // Each run starts from an empty work area, which also clears notify. The nonces of the
            // last run must have been released by then, because this wipes their pointers.
            memset(work.get(), 0, sizeof(ph2_work_t));
            memcpy(work->rx_buf + IKE_HDR_LEN, body, sizeof(body));
            // Byte 16 of the ISAKMP header is its next-payload field, which says that the body
            // begins with a HASH; the total length goes in at byte 24.
            work->rx_buf[16] = IKE_NP_HASH;
            work->rx_len = IKE_HDR_LEN + sizeof(body);
            ike_put32(work->rx_buf + 24, work->rx_len);
            // One byte is damaged per run. The value put in is HASH, 8, which is the [8] quoted in
            // the expected texts.
            if (c.at >= 0) work->rx_buf[IKE_HDR_LEN + c.at] = IKE_NP_HASH;
            // the parser's view, as the state machine sets it after decryption
            work->prx.rx_buf = work->rx_buf;
            work->prx.rx_len = work->rx_len;
            work->prx.p_log = child_conn_log_string(m_child);
            work->prx.direction = m_child->direction;
            ike_log_set_language(english ? LOG_LANG_ENG : LOG_LANG_CHN);
            // Records are dropped right before the call, so what is counted afterwards comes from
            // this walk.
            ike_host_log::g_records.clear();
            ph2_chain_t chain;
            EXPECT_EQ(c.rc, ph2_walk_chain(m_child, work.get(), c.msg, &chain));
            // A refused walk is cleaned up in the same way as a good one. As chain is not
            // initialised above, this relies on ph2_walk_chain setting p_sa_payload on every
            // return.
            sa_payload_delete(chain.p_sa_payload);
            vchar_delete(&work->prx.vnonce_i);
            vchar_delete(&work->prx.vnonce_r);
            if (c.chn == nullptr) {
                // The text of the first record is read when the check fails, that is, when there
                // is a record to read.
                EXPECT_TRUE(ike_host_log::g_records.empty()) << ike_host_log::g_records[0].text;
            } else {
                char want[512];
                // The last English text for message 2 has no place for the name; snprintf then
                // ignores the extra argument.
                snprintf(want, sizeof(want), english ? c.eng : c.chn, child_conn_log_string(m_child));
                // Must stop the run when it fails, since the next line reads the first record.
                ASSERT_EQ(1u, ike_host_log::g_records.size());
                EXPECT_EQ(std::string(want), ike_host_log::g_records[0].text);
            }
            // The notify code does not depend on words being logged: the silent refusal of message
            // 1 sets it as well.
            EXPECT_EQ(c.rc == PH2_OK ? 0 : INFO_TYPE_INVALID_PAYLOAD_TYPE, work->notify);
        }
    }
    // Callback and language are global to the process and would carry over into later tests.
    ike_log_set_callback(nullptr);
    ike_log_set_language(LOG_LANG_CHN);
}

// The responder's first checks of a quick-mode message, on the decrypted
// image as the state machine leaves it: message 1's HASH payload must be
// exactly as long as the phase-1 PRF's output (refused with
// UNEQUAL_PAYLOAD_LENGTHS before anything else is read, shorter or longer),
// message 3 must carry the message id of its exchange (refused at once with
// INVALID_MESSAGE_ID, before decryption) and end with its HASH.
TEST_F(IkeQuickMode, ResponderChecksHashLengthAndMessageId)
{
    // The signer and crypter are placed by hand, as no phase 1 has run. The signer's 32-byte
    // output makes the right HASH payload 4 + 32 = 36 bytes long.
    ike_ph1_t* ph1 = m_conn->p_ph1;
    ph1->p_signer = crypto_signer_new(AUTH_HMAC_SM3);  // HASH of 32 bytes
    ph1->p_crypter = crypto_crypter_new(ENCR_SM4, 16);
    ph1->iv_len = 16;
    ph1->key_size = 16;
    ASSERT_NE(nullptr, ph1->p_signer);
    ASSERT_NE(nullptr, ph1->p_crypter);
    m_child->direction = 1;
    std::unique_ptr<ph2_work_t> work(new ph2_work_t());
    // Builds a message with a zeroed body of the given size. The message id is copied as it lies
    // in memory, the same form in which the child holds it, so equal numbers compare equal. Wiping
    // the work area also drops the nonce pointers, so they must be released before the next call.
    auto image = [&](size_t body, vkr_u32_t msg_id) {
        memset(work.get(), 0, sizeof(ph2_work_t));
        work->rx_buf[16] = IKE_NP_HASH;
        work->rx_buf[18] = PH2_EXCHANGE_QUICK;
        work->rx_buf[19] = PH2_FLAG_ENCRYPTED;
        memcpy(work->rx_buf + 20, &msg_id, 4);
        work->rx_len = static_cast<vkr_u32_t>(IKE_HDR_LEN + body);
        ike_put32(work->rx_buf + 24, work->rx_len);
        work->prx.rx_buf = work->rx_buf;
        work->prx.rx_len = work->rx_len;
        work->prx.direction = 1;
    };
    // 35 is one byte short and 40 is too long, so a check for a minimum or a maximum alone would
    // let one of them through.
    struct {
        unsigned hash_len;  // the HASH payload's length field
        vkr_u16_t notify;
    } cases[] = {{24, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
                 {35, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
                 {40, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
                 {36, 0}};  // the right length: refused later, at the SA that is not there
    for (const auto& c : cases) {
        SCOPED_TRACE("HASH payload of " + std::to_string(c.hash_len) + " bytes");
        // The body is as long as the payload claims to be, so the refusal cannot be put down to a
        // truncated message.
        image(c.hash_len, 0x01020304);
        work->rx_buf[IKE_HDR_LEN] = IKE_NP_SA;
        // The length field takes bytes 2 and 3; the high byte is already zero, which is enough for
        // values below 256.
        work->rx_buf[IKE_HDR_LEN + 3] = static_cast<unsigned char>(c.hash_len);
        m_child->status = PH2_STATUS_INIT;
        // Sub-status 1 skips decryption, so the plain bytes above are parsed as they stand.
        m_child->sub_status = 1;  // message 1 decrypted
        // All four rows return PH2_RETRY; it is notify that shows whether the HASH length was the
        // reason.
        EXPECT_EQ(PH2_RETRY, ph2_parse_msg1_install_msg2_gm(m_child, work.get()));
        EXPECT_EQ(c.notify, work->notify);
        vchar_delete(&work->prx.vnonce_i);
    }

    m_child->msg_id = 0x0a0b0c0d;
    for (vkr_u32_t msg_id : {0x0a0b0c0du, 0x0a0b0c0eu}) {
        SCOPED_TRACE(msg_id);
        // 32 bytes are two whole 16-byte cipher blocks, so the message with the right id gets as
        // far as decryption.
        image(32, msg_id);
        m_child->status = PH2_STATUS_RECV_MSG3;
        // Sub-status 0 means not yet decrypted, the stage at which the message id is checked.
        m_child->sub_status = 0;
        const bool own = msg_id == m_child->msg_id;
        // its own message id: opened, and refused at the padding of these bytes
        EXPECT_EQ(own ? PH2_RETRY : PH2_FATAL, ph2_parse_msg3_gm(m_child, work.get()));
        EXPECT_EQ(own ? 0 : PH2_NOTIFY_INVALID_MESSAGE_ID, work->notify);
    }

    // message 3 is its HASH alone: the right HASH naming another payload next
    // is refused at once with INVALID_PAYLOAD_TYPE
    ph1->key_len = 32;
    // HASH(3) covers the message id and both nonces, so these have to be in the child before
    // ph2_hash_3 runs, and must stay unchanged until the messages below are parsed.
    const unsigned char ni[16] = {1}, nr[16] = {2};
    m_child->vnonce_i = vchar_new_data(ni, sizeof(ni));
    m_child->vnonce_r = vchar_new_data(nr, sizeof(nr));
    vkr_u8_t hash3[32];
    ASSERT_EQ(32, ph2_hash_3(m_child, hash3));
    // Both rows carry the correct HASH, so the next-payload field alone decides between them.
    struct {
        vkr_u8_t np;
        vkr_i32_t rc;
        vkr_u16_t notify;
    } next[] = {{IKE_NP_SA, PH2_FATAL, INFO_TYPE_INVALID_PAYLOAD_TYPE},
                {IKE_NP_NONE, PH2_RETRY, 0}};  // taken; the keys cannot be made here
    for (const auto& n : next) {
        SCOPED_TRACE("HASH(3) names " + std::to_string(n.np) + " next");
        image(36, m_child->msg_id);
        work->rx_buf[IKE_HDR_LEN] = n.np;
        work->rx_buf[IKE_HDR_LEN + 3] = 36;
        // The digest follows the 4-byte payload header, which fills the 36-byte body exactly.
        memcpy(work->rx_buf + IKE_HDR_LEN + 4, hash3, sizeof(hash3));
        m_child->status = PH2_STATUS_RECV_MSG3;
        m_child->sub_status = 1;  // message 3 decrypted
        EXPECT_EQ(n.rc, ph2_parse_msg3_gm(m_child, work.get()));
        EXPECT_EQ(n.notify, work->notify);
    }
    // TearDown frees the phase-1 state with a plain delete, so the test releases the signer and
    // crypter it created and clears the pointers.
    crypto_signer_delete(ph1->p_signer);
    crypto_crypter_delete(ph1->p_crypter);
    ph1->p_signer = nullptr;
    ph1->p_crypter = nullptr;
}

// A proposal whose SPI is 0 names no SA the peer could receive on: it is
// passed over as too short, and nothing of it is taken.
TEST_F(IkeQuickMode, ProposalWithSpiZeroIsPassedOver)
{
    // The first round leaves the SPI alone and must succeed, which proves the offer acceptable;
    // the second differs in the SPI alone.
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "SPI 0" : "the SPI as offered");
        vkr_u8_t buf[IKE_MSG_BUF_SIZE];
        ike_wbuf_t w;
        ike_wbuf_init(&w, buf, sizeof(buf), "offer");
        ike_ph2_sa_t offer = {};
        offer.p_log = "offer";
        offer.p_cfg = m_cfg;
        offer.version = IKEGM;
        offer.product_ver = PRODUCT_IKEGM_V3;
        vkr_i32_t len = install_sa_msg1_ph2(&w, IKE_NP_NONCE, &offer);
        ASSERT_GT(len, 0);
        sa_payload_t* sa = parse_sa_payload(buf, len);
        ASSERT_NE(nullptr, sa);
        vkr_list_iter_t* first = vkr_list_begin(sa->p_proposals);
        ASSERT_NE(nullptr, first);
        // The struct is copied, but its p_data still points at the proposal's own bytes, so the
        // memset below changes the parsed proposal.
        vchar_t spi = static_cast<proposal_substructure_t*>(first->p_data)->spi;
        ASSERT_EQ(4u, spi.len);
        if (zero) memset(spi.p_data, 0, 4);
        // The first round leaves tunnel mode and an SPI in the child; without the reset, the check
        // for mode 0 after the refusal would fail.
        m_child->mode = 0;
        m_child->esp_spi_out = 0;
        EXPECT_EQ(zero ? -1 : 0, child_conn_match_proposal_substructures(m_child, sa->p_proposals, VKR_FALSE));
        EXPECT_EQ(zero ? 0 : ENC_MODE_TUNNEL, m_child->mode);
        sa_payload_delete(sa);
    }
}
