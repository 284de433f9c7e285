// Two negotiations of this library, initiator and responder, complete main
// mode by handing each other their messages; and the exchange refuses a
// wrong HASH, a bad signature and an identity its certificate does not name.
#include "app_ike/phase1/ike_mm.h"
#include "app_ike/phase1/ike_send.h"

#include "app_ike/config/ike_cfg.h"
#include "app_ike/crypto/alg/ike_alg.h"
#include "app_ike/crypto/cert/key.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/keys/ph1_keys.h"
#include "app_ike/payload/sa_payload.h"
#include "base/ike_message.h"
#include "support/standin_crypter.h"
#include "trace/ike_log.h"

#include "IkeCryptoFixture.h"
#include "IkeHostLogRecord.h"
#include "IkeMmCreds.h"
#include "IkeSm2CertDir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include <string>

namespace main_mode_test {

using ike_mm_creds::Creds;
using ike_mm_creds::IssuePairs;
using ike_host_log::g_records;

class IkeMainMode : public IkeCryptoFixture {
protected:
    static void SetUpTestSuite()
    {
        s_dir = IkeMakeSm2CertDir("ike_main_mode");
        if (!s_dir.empty() && !IssuePairs(s_dir)) {
            s_dir.clear();
        }
    }

    static void TearDownTestSuite()
    {
        if (!s_dir.empty()) {
            IkeRemoveCertDir(s_dir);
        }
    }

    void SetUp() override
    {
        IkeCryptoFixture::SetUp();
        ASSERT_FALSE(s_dir.empty());
        crypto_final();
        ASSERT_EQ(0, crypto_init());
        ASSERT_TRUE(standin_crypter_register());
        ASSERT_TRUE(crypto_load_plugins());
        ASSERT_TRUE(m_alice.Load(s_dir, "alice"));
        ASSERT_TRUE(m_bob.Load(s_dir, "bob"));
        ASSERT_TRUE(m_mixed.Load(s_dir, "mixed"));
        ASSERT_TRUE(m_eve.Load(s_dir, "eve"));
        m_i.reset(new ike_ph1_t());
        m_r.reset(new ike_ph1_t());
        g_records.clear();
        ike_log_set_callback(ike_host_log::Collect);
    }

    void TearDown() override
    {
        ike_log_set_callback(nullptr);
        ike_log_set_language(LOG_LANG_CHN);
        ike_ph1_clear(m_i.get());
        ike_ph1_clear(m_r.get());
        IkeCryptoFixture::TearDown();
    }

    // Both sides configured alike for the product version and cipher.
    void Configure(int product, vkr_i32_t cipher, bool nat)
    {
        ike_ph1_clear(m_i.get());
        ike_ph1_clear(m_r.get());
        for (ike_cfg_t* cfg : {&m_cfg_i, &m_cfg_r}) {
            *cfg = ike_cfg_t();
            cfg->version = IKEGM;
            cfg->local_prod_ver = static_cast<vkr_u8_t>(product);
            cfg->ike_prop_set_cnt = 2;
            cfg->ike_prop_set[0] = {ENCR_AES_CBC, HASH_SM3, 3600};  // no id in these versions
            cfg->ike_prop_set[1] = {cipher, HASH_SM3, 86400};
            cfg->nat_detected_flag = nat ? VKR_TRUE : VKR_FALSE;
            cfg->dpd_flag = VKR_TRUE;
        }
        Side(m_i.get(), &m_cfg_i, &m_alice, "initiator", "10.0.0.1", "10.0.0.2");
        Side(m_r.get(), &m_cfg_r, &m_bob, "responder", "10.0.0.2", "10.0.0.1");
        memset(m_i->ck_i, 0x11, 8);
        memset(m_r->ck_r, 0x22, 8);
    }

    static void Side(ike_ph1_t* p, const ike_cfg_t* cfg, Creds* creds, const char* log, const char* local,
                     const char* remote)
    {
        p->p_log = log;
        p->p_ike_cfg = cfg;
        p->p_creds = &creds->cfg;
        host_t* l = host_new_from_string_and_port(local, 500);
        host_t* r = host_new_from_string_and_port(remote, 500);
        p->local = *l;
        p->remote = *r;
        host_delete(l);
        host_delete(r);
    }

    // One message from one side to the other, optionally changed on the way.
    using Step = vkr_i32_t (*)(ike_ph1_t*, const vkr_u8_t*, vkr_u32_t);
    vkr_i32_t Pass(ike_ph1_t* from, ike_ph1_t* to, Step step, const std::function<void(Bytes&)>& alter = nullptr)
    {
        Bytes msg(from->tx_buf, from->tx_buf + from->tx_len);
        if (alter) alter(msg);
        m_last = msg;
        m_msgs.push_back(msg);
        return step(to, msg.data(), static_cast<vkr_u32_t>(msg.size()));
    }

    // Runs messages 1 to 6 and stops at the first refused one.
    int Run(int alter_at = 0, const std::function<void(Bytes&)>& alter = nullptr)
    {
        Step steps[] = {ph1_parse_msg1_install_msg2_gm, ph1_parse_msg2_install_msg3_gm, ph1_parse_msg3_install_msg4_gm,
                        ph1_parse_msg4_install_msg5_gm, ph1_parse_msg5_install_msg6_gm, ph1_parse_msg6_start_ph2_gm};
        m_msgs.clear();
        if (ike_mm_build_msg1(m_i.get()) != 0) return 0;
        for (int n = 1; n <= 6; n++) {
            ike_ph1_t* from = n % 2 ? m_i.get() : m_r.get();
            ike_ph1_t* to = n % 2 ? m_r.get() : m_i.get();
            m_rc = Pass(from, to, steps[n - 1], n == alter_at ? alter : nullptr);
            if (m_rc != 0) return n;
        }
        return 7;
    }

    static std::string s_dir;
    Creds m_alice, m_bob, m_mixed, m_eve;
    ike_cfg_t m_cfg_i, m_cfg_r;
    std::unique_ptr<ike_ph1_t> m_i, m_r;
    Bytes m_last;
    std::vector<Bytes> m_msgs;
    vkr_i32_t m_rc = 0;
};

std::string IkeMainMode::s_dir;

Bytes Key(const vkr_u8_t* p, size_t n)
{
    return Bytes(p, p + n);
}

// Where the n-th payload (from 0) of a message starts.
size_t PayloadAt(const Bytes& m, int n)
{
    size_t at = IKE_HDR_LEN;
    for (int i = 0; i < n && at + 4 <= m.size(); i++) at += (m[at + 2] << 8) | m[at + 3];
    return at;
}

// The bytes of every hex dump in a trace, one run: a key dumped anywhere
// shows in it whatever the line breaks.
std::string DumpedHex(const std::string& trace)
{
    std::string hex;
    size_t from = 0;
    while (from < trace.size()) {
        size_t end = trace.find('\n', from);
        if (end == std::string::npos) end = trace.size();
        std::string line = trace.substr(from, end - from);
        size_t colon = line.find(": ");
        bool numbered = colon != std::string::npos && colon > 0 && line.find_first_not_of(" 0123456789") == colon;
        if (numbered) {
            for (char ch : line.substr(colon + 2)) {
                if (ch != ' ') hex += ch;
            }
        }
        from = end + 1;
    }
    return hex;
}

std::string UpperHex(const vkr_u8_t* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace main_mode_test

using namespace main_mode_test;

TEST_F(IkeMainMode, CompletesForEveryProductVersion)
{
    struct {
        int product;
        vkr_i32_t cipher;
        unsigned char envelope_first;  // 0x04 raw, 0x30 DER
        vkr_u32_t key_size;
    } cases[] = {{PRODUCT_IKEGM_V1, ENCR_SM4, 0x04, 16},
                 {PRODUCT_IKEGM_V2, ENCR_SM4, 0x30, 16},
                 {PRODUCT_IKEGM_V3, ENCR_SM4, 0x30, 16},
                 {PRODUCT_IKEGM_V3, ENCR_SM1, 0x30, 16},
                 {PRODUCT_IKEGM_V4, ENCR_QX_USR1, 0x04, 32}};
    for (const auto& c : cases) {
        for (bool nat : {false, true}) {
            Configure(c.product, c.cipher, nat);
            ASSERT_EQ(7, Run()) << c.product << " stopped with " << m_rc;
            EXPECT_EQ(PH1_STATUS_RUNNING, m_i->status);
            EXPECT_EQ(PH1_STATUS_RUNNING, m_r->status);
            EXPECT_EQ(c.key_size, m_i->key_size);
            // Both ends hold the same keys and the same IV to go on from.
            EXPECT_EQ(Key(m_i->skeyid, 32), Key(m_r->skeyid, 32));
            EXPECT_EQ(Key(m_i->skeyid_d, 32), Key(m_r->skeyid_d, 32));
            EXPECT_EQ(Key(m_i->skeyid_a, 32), Key(m_r->skeyid_a, 32));
            EXPECT_EQ(Key(m_i->skeyid_e, 32), Key(m_r->skeyid_e, 32));
            EXPECT_EQ(Key(m_i->iv, 16), Key(m_r->iv, 16));
            EXPECT_EQ(0u, m_i->nat_detected_flag);  // same addresses on both sides
            EXPECT_EQ(nat ? 3 : 0, m_i->nat_announced_flag);
            EXPECT_EQ(3, m_i->dpd_announced_flag);
            EXPECT_TRUE(m_i->extensions & EXT_TVN_IKE);
            // Each knows the other by its signing certificate's subject.
            EXPECT_TRUE(identification_equals(m_i->p_id_rm, m_bob.cfg.id_lc));
            EXPECT_TRUE(identification_equals(m_r->p_id_rm, m_alice.cfg.id_lc));
        }
        // The envelope form of the version: the SK body of message 4.
        Configure(c.product, c.cipher, false);
        ASSERT_EQ(7, Run(4, [&](Bytes& m) { EXPECT_EQ(c.envelope_first, m[IKE_HDR_LEN + 4]) << c.product; }));
    }
}

// A NAT on the way changes the addresses the NAT-D values were made for.
TEST_F(IkeMainMode, NatFoundFromNatD)
{
    Configure(PRODUCT_IKEGM_V2, ENCR_SM4, true);
    host_t* seen = host_new_from_string_and_port("192.0.2.9", 4500);  // the initiator as the responder sees it
    m_r->remote = *seen;
    host_delete(seen);
    ASSERT_EQ(7, Run()) << Trace();
    EXPECT_EQ(1, m_i->nat_detected_flag & 1) << "the initiator's own end is translated";
    EXPECT_EQ(2, m_r->nat_detected_flag & 2) << "the responder finds a NAT in front of the peer";
    // From message 5 on the initiator talks on the NAT-traversal port.
    EXPECT_EQ(4500, host_get_port(&m_i->local));
    EXPECT_EQ(4500, host_get_port(&m_i->remote));
}

// Without a NAT the ports stay; the datagram carries the non-ESP marker
// exactly when one end is on port 4500, and a failed send (no network
// here) still keeps the datagram for the retransmission.
TEST_F(IkeMainMode, SendPathMarkerAndKeptPacket)
{
    Configure(PRODUCT_IKEGM_V2, ENCR_SM4, true);
    ASSERT_EQ(7, Run());
    EXPECT_EQ(500, host_get_port(&m_i->local));
    struct {
        vkr_u16_t local;
        vkr_u16_t remote;
        bool marker;
    } cases[] = {{500, 500, false}, {500, 4500, true}, {4500, 500, true}, {4500, 4500, true}};
    for (const auto& c : cases) {
        host_set_port(&m_i->local, c.local);
        host_set_port(&m_i->remote, c.remote);
        packet_t* before = m_i->p_last_packet;
        EXPECT_NE(0, ike_send_ph1(m_i.get()));
        ASSERT_NE(nullptr, m_i->p_last_packet);
        EXPECT_NE(before, m_i->p_last_packet);
        vchar_t data = packet_get_data(m_i->p_last_packet);
        Bytes sent(static_cast<unsigned char*>(data.p_data), static_cast<unsigned char*>(data.p_data) + data.len);
        Bytes image(m_i->tx_buf, m_i->tx_buf + m_i->tx_len);
        if (c.marker) {
            image.insert(image.begin(), 4, 0);
        }
        EXPECT_EQ(image, sent) << c.local << "->" << c.remote;
        EXPECT_EQ(c.remote, host_get_port(packet_get_destination(m_i->p_last_packet)));
    }
    EXPECT_NE(std::string::npos, Trace().find("ike_send_ph1 send error"));
}

TEST_F(IkeMainMode, RefusedMessages)
{
    struct {
        const char* name;
        int at;
        std::function<void(Bytes&)> alter;
        vkr_i32_t rc;
        bool retransmitted;  // the good message sent again afterwards
    } cases[] = {
        {"message 6 with another HASH", 6, [](Bytes& m) { m[IKE_HDR_LEN + 5] ^= 1; }, IKE_MM_FATAL, true},
        {"message 5 with another HASH", 5, [](Bytes& m) { m[IKE_HDR_LEN + 5] ^= 1; }, IKE_MM_FATAL, true},
        {"message 5 cut inside a block", 5,
         [](Bytes& m) {
             m.resize(m.size() - 8);
             m[27] = static_cast<unsigned char>(m.size());
             m[26] = static_cast<unsigned char>(m.size() >> 8);
         },
         IKE_MM_FATAL, true},
        {"message 4 signature changed", 4, [](Bytes& m) { m[m.size() - 3] ^= 1; }, IKE_MM_RETRY, false},
        {"message 2 length field", 2, [](Bytes& m) { m[27] ^= 1; }, IKE_MM_FATAL, false},
        {"message 3 with another responder cookie", 3, [](Bytes& m) { m[8] ^= 1; }, IKE_MM_FATAL, false},
        {"message 5 with another initiator cookie", 5, [](Bytes& m) { m[0] ^= 1; }, IKE_MM_FATAL, false},
        {"message 3 cut short", 3,
         [](Bytes& m) {
             m.resize(m.size() - 10);
             m[27] = static_cast<unsigned char>(m.size());
             m[26] = static_cast<unsigned char>(m.size() >> 8);
         },
         IKE_MM_FATAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
        ike_ph1_t* to = c.at % 2 ? m_r.get() : m_i.get();
        Bytes iv_before;
        EXPECT_EQ(c.at, Run(c.at, [&](Bytes& m) {
                      iv_before = Key(to->iv, 16);
                      c.alter(m);
                  }));
        EXPECT_EQ(c.rc, m_rc);
        if (!c.retransmitted) continue;
        // The IV the receiver held when the refused message came in stays,
        // and the good retransmission then passes: both ends go on from the
        // same IV.
        EXPECT_EQ(iv_before, Key(to->iv, 16));
        if (c.at == 5) {
            EXPECT_EQ(0, ph1_parse_msg5_install_msg6_gm(m_r.get(), m_i->tx_buf, m_i->tx_len));
        }
        EXPECT_EQ(0, ph1_parse_msg6_start_ph2_gm(m_i.get(), m_r->tx_buf, m_r->tx_len));
        EXPECT_EQ(PH1_STATUS_RUNNING, m_i->status);
        EXPECT_EQ(PH1_STATUS_RUNNING, m_r->status);
        EXPECT_EQ(Key(m_i->iv, 16), Key(m_r->iv, 16));
    }
}

namespace main_mode_test {

// Message 3 or 4 as its sender would have built it around a nonce of len
// bytes: the nonce and the identity sealed again under the sender's session
// key (the identity's IV follows the nonce's last block), and the signature
// made again over the new nonce with the sender's signing key. A len of 16
// keeps the sender's own nonce.
bool ResealWithNonce(ike_ph1_t* from, size_t len, Bytes& m)
{
    const vchar_t sk = from->is_initiator ? from->vsk_i : from->vsk_r;
    const vchar_t own = from->is_initiator ? from->vnonce_i : from->vnonce_r;
    const int sig_index = from->is_initiator ? 5 : 3;
    auto length_at = [&m](size_t at) { return static_cast<size_t>((m[at + 2] << 8) | m[at + 3]); };
    const size_t nonce_at = PayloadAt(m, 1), id_at = PayloadAt(m, 2), sig_at = PayloadAt(m, sig_index);
    const size_t sig_end = sig_at + length_at(sig_at);
    if (sk.p_data == nullptr || own.len != 16 || sig_end > m.size() || m[IKE_HDR_LEN] != IKE_NP_NONCE) return false;
    const auto* key = static_cast<const vkr_u8_t*>(sk.p_data);
    auto cbc = [&](bool encrypt, const unsigned char* iv, Bytes& data) {
        return ph1_cbc(from, encrypt ? VKR_TRUE : VKR_FALSE, key, sk.len, iv, data.data(),
                       static_cast<vkr_u32_t>(data.size())) == 0;
    };
    // The identity with its padding, opened with the IV the sender's nonce left.
    Bytes id(m.begin() + id_at + 4, m.begin() + id_at + length_at(id_at));
    const Bytes id_iv(m.begin() + id_at - 16, m.begin() + id_at);
    if (!cbc(false, id_iv.data(), id)) return false;
    const vkr_i32_t id_len = un_ike_fill(id.data(), static_cast<vkr_u32_t>(id.size()));
    if (id_len < 0) return false;
    Bytes id_plain(id.begin(), id.begin() + id_len);
    // The nonce of the wanted length, sealed with the zero IV, and the
    // identity after it.
    Bytes nonce(static_cast<const unsigned char*>(own.p_data), static_cast<const unsigned char*>(own.p_data) + 16);
    nonce.resize(len, 0xa5);
    Bytes sealed(nonce);
    sealed.resize(len + 16);
    sealed.resize(ike_fill(sealed.data(), static_cast<vkr_u32_t>(len)));
    const Bytes zero(16, 0);
    if (!cbc(true, zero.data(), sealed)) return false;
    if (!cbc(true, sealed.data() + sealed.size() - 16, id)) return false;
    // The signature over session key, nonce, identity and encryption certificate.
    vchar_t n = {nonce.data(), static_cast<vkr_u32_t>(nonce.size())};
    vchar_t id_b = {id_plain.data(), static_cast<vkr_u32_t>(id_plain.size())};
    vchar_t data = ph1_sig_data(sk, n, id_b, from->p_creds->encr_cert);
    vchar_t sig = vchar_new(CRYPTO_PK_WORK_SIZE);
    const auto hash = static_cast<hash_algorithm_t>(
        ike_alg_nego_to_internal(IKEGM, from->product_ver, CRYPTO_HASHER, from->hash_alg));
    const bool signed_ok = data.p_data != nullptr && sig.p_data != nullptr &&
                           crypto_prikey_sign(from->p_creds->p_sign_priv_key, data, &sig, hash,
                                              ike_conn_sign_with_id_pubkey(from->product_ver)) == 0;
    Bytes signature;
    if (signed_ok) {
        signature.assign(static_cast<unsigned char*>(sig.p_data), static_cast<unsigned char*>(sig.p_data) + sig.len);
    }
    vchar_delete(&data);
    vchar_delete(&sig);
    if (!signed_ok) return false;
    // The message again: header and SK, the new NONCE and ID, the payloads
    // up to SIG as they were, the new SIG, the rest; the lengths follow.
    Bytes out(m.begin(), m.begin() + nonce_at);
    auto put = [&out](unsigned char np, const Bytes& body) {
        const size_t n = body.size() + 4;
        out.insert(out.end(), {np, 0, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
        out.insert(out.end(), body.begin(), body.end());
    };
    put(m[nonce_at], sealed);
    put(m[id_at], id);
    out.insert(out.end(), m.begin() + PayloadAt(m, 3), m.begin() + sig_at);
    put(m[sig_at], signature);
    out.insert(out.end(), m.begin() + sig_end, m.end());
    for (int k = 0; k < 4; k++) out[24 + k] = static_cast<unsigned char>(out.size() >> (24 - 8 * k));
    m = out;
    return true;
}

}  // namespace main_mode_test

// Messages 3 and 4 carry a nonce of exactly 16 bytes: one of another
// length, sealed and signed as its sender would, is refused as a payload
// that does not read; the sender's own nonce sealed again the same way goes
// through to the end.
TEST_F(IkeMainMode, NonceOfAnotherLengthIsRefused)
{
    struct {
        int at;
        size_t len;
        int reached;  // 7: the exchange completed
    } cases[] = {{3, 16, 7}, {4, 16, 7}, {3, 8, 3},  {3, 15, 3}, {3, 17, 3},
                 {3, 32, 3}, {4, 8, 4},  {4, 15, 4}, {4, 17, 4}, {4, 32, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE("message " + std::to_string(c.at) + ", nonce of " + std::to_string(c.len) + " bytes");
        Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
        g_records.clear();
        bool resealed = false;
        ike_ph1_t* from = c.at == 3 ? m_i.get() : m_r.get();
        EXPECT_EQ(c.reached, Run(c.at, [&](Bytes& m) { resealed = ResealWithNonce(from, c.len, m); })) << m_rc;
        ASSERT_TRUE(resealed);
        if (c.reached == 7) continue;
        EXPECT_EQ(IKE_MM_RETRY, m_rc);
        ASSERT_EQ(1u, g_records.size());
        EXPECT_NE(std::string::npos, g_records[0].text.find("NONCE")) << g_records[0].text;
    }
}

// A refused main-mode message reaches the host's log once, as an error with
// the code of the message or of the failed check and a text naming the
// message and the refusing side; that side asks for the check's
// notification. Every other case runs in English.
TEST_F(IkeMainMode, RefusalsReachTheHostLog)
{
    crt_cfg_t eve = m_eve.cfg;
    eve.p_ca_store = m_alice.cfg.p_ca_store;  // Eve trusts the test root; nobody trusts hers
    crt_cfg_t liar = m_alice.cfg;
    liar.id_lc = m_bob.cfg.id_lc;
    auto flip = [](size_t at) { return [at](Bytes& m) { m[at] ^= 1; }; };
    auto set = [](size_t at, unsigned char v) { return [at, v](Bytes& m) { m[at] = v; }; };
    // Zero bytes added (or bytes cut) at the end, the header's length following.
    auto resize = [](int delta) {
        return [delta](Bytes& m) {
            m.resize(m.size() + delta);
            for (int k = 0; k < 4; k++) m[24 + k] = static_cast<unsigned char>(m.size() >> (24 - 8 * k));
        };
    };
    struct {
        const char* name;
        int at;
        std::function<void()> setup;
        std::function<void(Bytes&)> alter;
        vkr_i32_t rc;
        int code;  // 0: traced only
        vkr_u16_t notify;
    } cases[] = {
        {"no proposal the responder accepts", 1, [&] { m_cfg_r.ike_prop_set[1].enc_alg = ENCR_SM1; }, nullptr,
         IKE_MM_FATAL, IKE_E_PARSE_MAIN_MSG1_FAIL, INFO_TYPE_NO_PROPOSAL_CHOSEN},
        {"a cipher both offer but no provider here makes", 1,
         [&] {
             crypto_final();
             ASSERT_EQ(0, crypto_init());
             ASSERT_TRUE(crypto_load_plugins());  // without the stand-in's SM1
             m_cfg_i.ike_prop_set[1].enc_alg = ENCR_SM1;
             m_cfg_r.ike_prop_set[1].enc_alg = ENCR_SM1;
         },
         nullptr, IKE_MM_FATAL, IKE_E_PARSE_MAIN_MSG1_FAIL, INFO_TYPE_NO_PROPOSAL_CHOSEN},
        {"message 1 with a message id", 1, nullptr, flip(23), IKE_MM_FATAL, IKE_E_PARSE_MAIN_MSG1_FAIL,
         INFO_TYPE_INVALID_MESSAGE_ID},
        {"message 1 with bytes after its last payload", 1, nullptr, resize(4), IKE_MM_FATAL, 0, 0},
        {"message 2 flagged encrypted", 2, nullptr, flip(19), IKE_MM_FATAL, IKE_E_PARSE_MAIN_MSG2_FAIL,
         INFO_TYPE_INVALID_FLAGS},
        {"message 2 whose SA names a vendor ID next", 2, nullptr, set(IKE_HDR_LEN, IKE_NP_VID), IKE_MM_FATAL,
         IKE_E_PARSE_MAIN_MSG2_FAIL, 0},
        {"lifetimes differ under the matching policy", 2, [&] { m_cfg_i.lifetime_policy = USE_MATCH_LIFETIME; },
         nullptr, IKE_MM_FATAL, IKE_E_IKE_LIFETIME_POLICY_FAIL, INFO_TYPE_NO_PROPOSAL_CHOSEN},
        {"responder certificates from an unknown root", 2, [&] { m_r->p_creds = &eve; }, nullptr, IKE_MM_FATAL,
         IKE_E_UNABLE_TO_GET_ISSUER_CERT, INFO_TYPE_INVALID_CERTIFICATE},
        {"initiator certificates from an unknown root", 3, [&] { m_i->p_creds = &eve; }, nullptr, IKE_MM_FATAL,
         IKE_E_UNABLE_TO_GET_ISSUER_CERT, INFO_TYPE_INVALID_CERTIFICATE},
        {"certificates with two subjects", 2, [&] { m_r->p_creds = &m_mixed.cfg; }, nullptr, IKE_MM_FATAL,
         IKE_E_PARSE_MAIN_MSG2_FAIL, INFO_TYPE_INVALID_CERTIFICATE},
        {"an identity the certificate does not name", 3, [&] { m_i->p_creds = &liar; }, nullptr, IKE_MM_FATAL,
         IKE_E_PARSE_MAIN_MSG3_FAIL, INFO_TYPE_INVALID_ID_INFORMATION},
        {"message 3 whose SK names an ID next", 3, nullptr, set(IKE_HDR_LEN, IKE_NP_ID), IKE_MM_FATAL,
         IKE_E_PARSE_MAIN_MSG3_FAIL, 0},
        {"message 3 with a damaged envelope", 3, nullptr, flip(IKE_HDR_LEN + 40), IKE_MM_FATAL, IKE_E_PK_DECRYPT_FAIL,
         INFO_TYPE_INVALID_KEY_INFORMATION},
        {"message 4 with a damaged envelope", 4, nullptr, flip(IKE_HDR_LEN + 40), IKE_MM_FATAL,
         IKE_E_PARSE_MAIN_MSG4_FAIL, INFO_TYPE_INVALID_KEY_INFORMATION},
        {"message 4 with a damaged signature", 4, nullptr, [](Bytes& m) { m[m.size() - 3] ^= 1; }, IKE_MM_RETRY,
         IKE_E_PK_VERIFY_FAIL, INFO_TYPE_INVALID_SIGNATURE},
        {"message 5 in the clear", 5, nullptr, flip(19), IKE_MM_FATAL, IKE_E_PARSE_MAIN_MSG5_FAIL,
         INFO_TYPE_INVALID_FLAGS},
        {"message 5 cut inside a block", 5, nullptr, resize(-8), IKE_MM_FATAL, IKE_E_SK_DECRYPT_FAIL,
         INFO_TYPE_INVALID_HASH_INFORMATION},
        {"message 5 with another HASH", 5, nullptr, flip(IKE_HDR_LEN + 5), IKE_MM_FATAL, IKE_E_HASH_VERIFY_FAIL,
         INFO_TYPE_INVALID_HASH_INFORMATION},
        {"message 6 with another HASH", 6, nullptr, flip(IKE_HDR_LEN + 5), IKE_MM_FATAL, IKE_E_PARSE_MAIN_MSG6_FAIL,
         INFO_TYPE_INVALID_HASH_INFORMATION},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        bool english = k % 2 == 1;
        Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
        if (c.setup) c.setup();
        ike_log_set_language(english ? LOG_LANG_ENG : LOG_LANG_CHN);
        g_records.clear();
        EXPECT_EQ(c.at, Run(c.at, c.alter));
        EXPECT_EQ(c.rc, m_rc);
        const ike_ph1_t* refusing = c.at % 2 ? m_r.get() : m_i.get();
        EXPECT_EQ(c.notify, refusing->pending_notify);
        if (c.code == 0) {
            EXPECT_TRUE(g_records.empty()) << g_records[0].text;
            continue;
        }
        ASSERT_EQ(1u, g_records.size());
        EXPECT_EQ(1, g_records[0].priority);
        EXPECT_EQ(c.code, g_records[0].code);
        // the spacing around the log string differs by message and check:
        // RefusalsInTheirMessagesWords reads the exact texts
        std::string head = english ? "PARSE-PH1-MSG" + std::to_string(c.at) : "解析阶段一消息" + std::to_string(c.at);
        EXPECT_EQ(0u, g_records[0].text.find(head)) << g_records[0].text;
        EXPECT_NE(std::string::npos, g_records[0].text.find(std::string("(") + refusing->p_log + ")"))
            << g_records[0].text;
    }
}

// Each received message words its header, padding and HASH refusals its own
// way: the host's log gets that exact text, with the received value (one
// bit flipped: next payload 1 reads 0, 128 reads 129, 8 reads 9; flags and
// message id 0 read 1, flags 1 read 0) or the address pair.
TEST_F(IkeMainMode, RefusalsInTheirMessagesWords)
{
    auto flip = [](size_t at) { return [at](Bytes& m) { m[at] ^= 1; }; };
    // the last byte of the next-to-last block: the padding count goes wrong
    auto pad = [](Bytes& m) { m[m.size() - 17] ^= 0x5a; };
    // the first payload names another payload next
    auto next = [](unsigned char np) { return [np](Bytes& m) { m[IKE_HDR_LEN] = np; }; };
    // the padding count of a sealed payload (NONCE 1, ID 2) goes wrong
    auto pad_of = [](int n) { return [n](Bytes& m) { m[PayloadAt(m, n + 1) - 17] ^= 0x5a; }; };
    // the signature payload (message 3: 5, message 4: 3) names another next
    auto sig_next = [](int n) { return [n](Bytes& m) { m[PayloadAt(m, n)] = IKE_NP_ID; }; };
    struct {
        int at;
        std::function<void(Bytes&)> alter;
        unsigned value;
        const char* chn;
        const char* eng;
    } cases[] = {
        {1, flip(16), 0, "解析阶段一消息1-(%s): 消息头中下一个载荷是[%u],应该是SA[1]载荷",
         "PARSE-PH1-MSG1 -(%s): next payload in the header is [%u],but expect SA payload[1]"},
        {1, flip(19), 1, "解析阶段一消息1-(%s): 消息头中标志位是[%u],应该是[0]",
         "PARSE-PH1-MSG1 -(%s): flag in the header is[%u],but expect [0]"},
        {1, flip(23), 1, "解析阶段一消息1-(%s): 消息头中消息ID是[%u]，应该是[0]",
         "PARSE-PH1-MSG1 -(%s): message id in the header is [%u]，but expect [0]"},
        {2, flip(16), 0, "解析阶段一消息2-(%s):消息头中下一个载荷是[%u]，应该是SA[1]",
         "PARSE-PH1-MSG2 -(%s):next payload in the header is [%u]，but expect SA[1]"},
        {2, flip(19), 1, "解析阶段一消息2-(%s):消息头中标志位是[%u]，应该是[0]",
         "PARSE-PH1-MSG2 -(%s):flag in the header is [%u]，but expect [0]"},
        {2, flip(23), 1, "解析阶段一消息2-(%s):消息头中消息ID是[%u]，应该是[0]",
         "PARSE-PH1-MSG2 -(%s): ID in the header is [%u]，but expect [0]"},
        {2, next(IKE_NP_VID), IKE_NP_VID, "解析阶段一消息2-(%s):SA头中下一个载荷是[%u],应该是证书载荷[6]",
         "PARSE-PH1-MSG2 -(%s):next payload in the header is[%u],but expect certificate payload[6]"},
        {3, next(IKE_NP_ID), IKE_NP_ID, "解析阶段一消息3-(%s):对称密钥载荷下一个载荷[%u]应该是nonce载荷[10]",
         "PARSE-PH1-MSG3 -(%s):next payload of the SK payload is [%u],but expect nonce payload[10]"},
        {4, next(IKE_NP_ID), IKE_NP_ID, "解析阶段一消息4-(%s): 对称密钥载荷下一个载荷[%u],应该是NONCE载荷[10]",
         "PARSE-PH1-MSG4 -(%s): next payload of key exchange payload is [%u],but expect NONCE payload[10]"},
        {3, flip(16), 129, "解析阶段一消息3-(%s):消息头下一个载荷是[%u]应该是对称密钥载荷[128]",
         "PARSE-PH1-MSG3 -(%s):next payload of the header is [%u],but expect key exchange payload[128]"},
        {3, flip(19), 1, "解析阶段一消息3-(%s):消息头标志位是[%u],应该是0",
         "PARSE-PH1-MSG3 -(%s):flag in the header is [%u],but expect 0"},
        {3, flip(23), 1, "解析阶段一消息3-(%s):消息头消息ID[%u],应该是0",
         "PARSE-PH1-MSG3 -(%s): message id in the header is [%u],but expect 0"},
        {4, flip(16), 129, "解析阶段一消息4-(%s): 消息头下一个载荷[%u]应该是对称密钥[128]",
         "PARSE-PH1-MSG4 -(%s): next payload in the header is [%u], but expect key exchange payload[128]"},
        {4, flip(19), 1, "解析阶段一消息4-(%s): 消息头中标志位是[%u],应该是[0]",
         "PARSE-PH1-MSG4 -(%s): flag in the header is [%u],but expect [0]"},
        {4, flip(23), 1, "解析阶段一消息4-(%s): 消息头中消息ID是[%u],应该是[0]",
         "PARSE-PH1-MSG4 - (%s): message id in the header is [%u],but expect [0]"},
        {5, flip(16), 9, "解析阶段一消息5-(%s):消息头下一个载荷是[%u],应该是HASH载荷[8]",
         "PARSE-PH1-MSG5 -(%s): next payload declared in the header is [%u],but expect HASH payload[8]"},
        {5, flip(19), 0, "解析阶段一消息5-(%s):消息头标志位是[%u],应该是[1]",
         "PARSE-PH1-MSG5 -(%s):flag in the header is [%u], but expect [1]"},
        {5, flip(23), 1, "解析阶段一消息5-(%s):消息头消息ID是[%u],应该是[0]",
         "PARSE-PH1-MSG5 -(%s):message id is [%u],but expect[0]"},
        {5, pad, 0, "解析阶段一消息5-(%s):解密后去掉消息填充字节失败",
         "PARSE-PH1-MSG5 -(%s):failed to remove padding field after decryption"},
        {5, flip(IKE_HDR_LEN + 5), 0, "解析阶段一消息5-(%s):哈希载荷校验失败:(%s)",
         "PARSE-PH1-MSG5 -(%s):failed to hash calibration:(%s)"},
        {6, flip(16), 9, "解析阶段一消息6-(%s): 消息头中下一个载荷[%u]应该是HASH载荷[8]",
         "PARSE-PH1-MSG6 -(%s): next payload in the header is[%u], but expect HASH payload[8]"},
        {6, flip(19), 0, "解析阶段一消息6-(%s): 消息头中标志[%u]，应该是1",
         "PARSE-PH1-MSG6 -(%s): flag in the header is [%u]，but expect 1"},
        {6, flip(23), 1, "解析阶段一消息6-(%s): 消息头中消息ID是[%u],应该是0",
         "PARSE-PH1-MSG6 -(%s): message id in the header is [%u],but expect 0"},
        {6, pad, 0, "解析阶段一消息6-(%s): 解密消息后去掉消息填充字节失败",
         "PARSE-PH1-MSG6 -(%s): failed to remove padding field after decryption"},
        {6, flip(IKE_HDR_LEN + 5), 0, "解析阶段一消息6-(%s):哈希载荷校验失败: (%s)",
         "PARSE-PH1-MSG6 -(%s):failed to do hash calibration: (%s)"},
        {3, pad_of(1), 0, "解析阶段一消息3-(%s): 解密后去掉NONCE载荷填充字节失败",
         "PARSE-PH1-MSG3 -(%s): failed to remove padding field after decryption"},
        {4, pad_of(1), 0, "解析阶段一消息4-(%s): 解密后去掉NONCE载荷填充字节失败",
         "PARSE-PH1-MSG4 -(%s): failed to remove padding field in NONCE payload after decryption"},
        {3, pad_of(2), 0, "解析阶段一消息3-(%s): 解密后去掉ID载荷填充字节失败",
         "PARSE-PH1-MSG3 - (%s): failed to remove padding field of ID payload after decryption"},
        {4, pad_of(2), 0, "解析阶段一消息4-(%s):解密后去掉ID载荷填充字节失败",
         "PARSE-PH1-MSG4 -(%s): failed to remove padding field in ID payload after decryption"},
        {3, sig_next(5), IKE_NP_ID, "解析阶段一消息3-(%s): 签名载荷下一个载荷[%u],应该是空",
         "PARSE-PH1-MSG3 -(%s): next payload of signature payload is [%u],but expect NULL"},
        {4, sig_next(3), IKE_NP_ID, "解析阶段一消息4-(%s):签名载荷下一个载荷[%u]应该是空",
         "PARSE-PH1-MSG4 -(%s):next payload of signature payload is [%u],but expect NULL"},
    };
    for (const auto& c : cases) {
        for (bool english : {false, true}) {
            const char* format = english ? c.eng : c.chn;
            SCOPED_TRACE(format);
            Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
            ike_log_set_language(english ? LOG_LANG_ENG : LOG_LANG_CHN);
            g_records.clear();
            EXPECT_EQ(c.at, Run(c.at, c.alter));
            const ike_ph1_t* refusing = c.at % 2 ? m_r.get() : m_i.get();
            char want[512];
            const std::string f = format;
            if (f.find("%s") != f.rfind("%s")) {  // the log string and the address pair
                char pair[2 * HOST_STRING_SIZE + 4];
                host_pair_string(&refusing->local, &refusing->remote, pair, sizeof(pair));
                snprintf(want, sizeof(want), format, refusing->p_log, pair);
            } else {
                snprintf(want, sizeof(want), format, refusing->p_log, c.value);
            }
            ASSERT_EQ(1u, g_records.size());
            EXPECT_EQ(std::string(want), g_records[0].text);
        }
    }
}

// Each step traces the message it parses or builds with the connection's
// log string, on the side that does it.
TEST_F(IkeMainMode, StepsTraceTheirMessages)
{
    Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
    ASSERT_EQ(7, Run());
    const std::string trace = Trace();
    for (int n = 1; n <= 6; n++) {
        const ike_ph1_t* builder = n % 2 ? m_i.get() : m_r.get();
        const ike_ph1_t* parser = n % 2 ? m_r.get() : m_i.get();
        std::string built = "BUILD-PH1-MSG" + std::to_string(n) + ": " + builder->p_log;
        std::string parsed = "PARSE-PH1-MSG" + std::to_string(n) + ": " + parser->p_log;
        EXPECT_NE(std::string::npos, trace.find(built)) << built;
        EXPECT_NE(std::string::npos, trace.find(parsed)) << parsed;
    }
}

// Any certificate under the root verifies; the peer must also be the one its
// certificates name: the ID it sends is its signing certificate's subject and
// both its certificates carry that subject.
TEST_F(IkeMainMode, PeerIdentityBoundToItsCertificates)
{
    Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
    m_r->p_creds = &m_mixed.cfg;  // signing and encryption subjects differ
    EXPECT_EQ(2, Run());
    EXPECT_EQ(IKE_MM_FATAL, m_rc);
    EXPECT_EQ(nullptr, m_i->p_id_rm);

    // A peer whose certificates come from a root the other side does not
    // know: the host reads which message, which peer and why, in its words.
    for (bool eve_initiates : {true, false}) {
        for (bool english : {false, true}) {
            Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
            crt_cfg_t eve = m_eve.cfg;
            eve.p_ca_store = m_alice.cfg.p_ca_store;  // Eve trusts the test root; nobody trusts hers
            (eve_initiates ? m_i : m_r)->p_creds = &eve;
            ike_log_set_language(english ? LOG_LANG_ENG : LOG_LANG_CHN);
            g_records.clear();
            EXPECT_EQ(eve_initiates ? 3 : 2, Run());
            EXPECT_EQ(IKE_MM_FATAL, m_rc);
            const ike_ph1_t* refusing = eve_initiates ? m_r.get() : m_i.get();
            char peer[HOST_STRING_SIZE];
            char want[512];
            host_ip_string(&refusing->remote, peer, sizeof(peer));
            snprintf(want, sizeof(want),
                     english ? "PARSE-PH1-MSG%d-(%s): remote(%s) signature cert verify failed: "
                             : "解析阶段一消息%d-(%s): 对端(%s)签名证书验证失败: ",
                     eve_initiates ? 3 : 2, refusing->p_log, peer);
            ASSERT_EQ(1u, g_records.size());
            EXPECT_EQ(0u, g_records[0].text.find(want)) << g_records[0].text;
            EXPECT_GT(g_records[0].text.size(), strlen(want)) << "the reason follows";
        }
    }
    ike_log_set_language(LOG_LANG_CHN);

    // An initiator that claims another identity than its certificate.
    Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
    crt_cfg_t liar = m_alice.cfg;
    liar.id_lc = m_bob.cfg.id_lc;
    m_i->p_creds = &liar;
    EXPECT_EQ(3, Run());
    EXPECT_EQ(IKE_MM_FATAL, m_rc);
    EXPECT_NE(std::string::npos, Trace().find("对端标识与其签名证书主题不一致"));
}

TEST_F(IkeMainMode, ResponderRefusesTwoProposalsAndUnknownOffers)
{
    // A message 2 with two proposals is no single choice.
    Configure(PRODUCT_IKEGM_V3, ENCR_SM4, false);
    ASSERT_EQ(0, ike_mm_build_msg1(m_i.get()));
    ASSERT_EQ(0, Pass(m_i.get(), m_r.get(), ph1_parse_msg1_install_msg2_gm));
    Bytes msg2(m_r->tx_buf, m_r->tx_buf + m_r->tx_len);
    ASSERT_EQ(0, ike_mm_build_msg1(m_i.get()));  // the offer's two transforms, echoed back
    Bytes offer_sa(m_i->tx_buf + IKE_HDR_LEN, m_i->tx_buf + IKE_HDR_LEN + (m_i->tx_buf[IKE_HDR_LEN + 2] << 8 | m_i->tx_buf[IKE_HDR_LEN + 3]));
    size_t echo_len = msg2[IKE_HDR_LEN + 2] << 8 | msg2[IKE_HDR_LEN + 3];
    offer_sa[0] = IKE_NP_CERT;
    Bytes forged(msg2.begin(), msg2.begin() + IKE_HDR_LEN);
    forged.insert(forged.end(), offer_sa.begin(), offer_sa.end());
    forged.insert(forged.end(), msg2.begin() + IKE_HDR_LEN + echo_len, msg2.end());
    forged[24] = static_cast<unsigned char>(forged.size() >> 24);
    forged[25] = static_cast<unsigned char>(forged.size() >> 16);
    forged[26] = static_cast<unsigned char>(forged.size() >> 8);
    forged[27] = static_cast<unsigned char>(forged.size());
    EXPECT_EQ(IKE_MM_FATAL,
              ph1_parse_msg2_install_msg3_gm(m_i.get(), forged.data(), static_cast<vkr_u32_t>(forged.size())));
    EXPECT_EQ(INFO_TYPE_NO_PROPOSAL_CHOSEN, m_i->pending_notify);

    // A responder configured for another cipher has nothing to choose.
    Configure(PRODUCT_IKEGM_V3, ENCR_SM4, false);
    m_cfg_r.ike_prop_set[1].enc_alg = ENCR_SM1;
    EXPECT_EQ(1, Run());
    EXPECT_EQ(INFO_TYPE_NO_PROPOSAL_CHOSEN, m_r->pending_notify);
}

// The captured exchange replayed by a decoder that shares no code with the
// library: it opens both envelopes with the test's keys, checks both
// signatures and both HASHes and derives the same keys.
TEST_F(IkeMainMode, IndependentDecoderAgrees)
{
    struct {
        int product;
        vkr_i32_t cipher;
        // the raw envelope's C2 length (message 3, SK body bytes 97-100)
        // written in the other byte order: the decoder must refuse it
        bool length_swapped = false;
    } cases[] = {{PRODUCT_IKEGM_V1, ENCR_SM4},
                 {PRODUCT_IKEGM_V2, ENCR_SM4},
                 {PRODUCT_IKEGM_V3, ENCR_SM4},
                 {PRODUCT_IKEGM_V4, ENCR_QX_USR1},
                 {PRODUCT_IKEGM_V1, ENCR_SM4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.product << (c.length_swapped ? " length swapped" : ""));
        Configure(c.product, c.cipher, true);
        ASSERT_EQ(7, Run()) << c.product;
        if (c.length_swapped) {
            Bytes& msg3 = m_msgs[2];
            const size_t at = IKE_HDR_LEN + IKE_GEN_HDR_LEN + 97;
            ASSERT_EQ(128, msg3[16]) << "SK first";
            ASSERT_GT(msg3.size(), at + 4);
            std::reverse(msg3.begin() + at, msg3.begin() + at + 4);
        }
        for (size_t n = 0; n < m_msgs.size(); n++) {
            qgtest::WriteFile(m_dir + "/msg" + std::to_string(n + 1), std::string(m_msgs[n].begin(), m_msgs[n].end()));
        }
        int status = 0;
        std::string out = ike_mm_creds::RunMmDecoder(m_dir, c.product, s_dir, &status);
        if (c.length_swapped) {
            EXPECT_NE(0, status) << out;
            EXPECT_NE(std::string::npos, out.find("MISMATCH envelope length")) << out;
            continue;
        }
        EXPECT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("OK")) << out;
        EXPECT_NE(std::string::npos, out.find("skeyid " + ToHex(m_i->skeyid, 32))) << out;
        EXPECT_NE(std::string::npos, out.find("skeyid_e " + ToHex(m_r->skeyid_e, 32))) << out;
        EXPECT_NE(std::string::npos, out.find("iv " + ToHex(m_i->iv, 16))) << out;
        EXPECT_NE(std::string::npos, out.find("ski " + ToHex(m_r->vsk_i))) << out;
        EXPECT_NE(std::string::npos, out.find("skr " + ToHex(m_i->vsk_r))) << out;
    }
}

// With every trace and dump on, no session key, SKEYID or child key, nor a
// private key, appears in the trace of a whole main mode.
TEST_F(IkeMainMode, NoKeyMaterialInTraces)
{
    Configure(PRODUCT_IKEGM_V2, ENCR_SM4, true);
    ASSERT_EQ(7, Run());
    std::string trace = Trace();
    std::string compact;
    for (char ch : trace) {
        if (isxdigit(static_cast<unsigned char>(ch))) compact += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    ASSERT_FALSE(compact.empty());
    struct {
        const char* name;
        std::string hex;
    } secrets[] = {
        {"Ski", ToHex(m_i->vsk_i)},
        {"Skr", ToHex(m_r->vsk_r)},
        {"SKEYID", ToHex(m_i->skeyid, 32)},
        {"SKEYID_d", ToHex(m_i->skeyid_d, 32)},
        {"SKEYID_a", ToHex(m_i->skeyid_a, 32)},
        {"SKEYID_e", ToHex(m_i->skeyid_e, 32)},
    };
    for (const auto& s : secrets) {
        // Any 8 consecutive bytes of the secret would be a leak.
        EXPECT_EQ(std::string::npos, compact.find(s.hex.substr(0, 16))) << s.name;
        EXPECT_EQ(std::string::npos, compact.find(s.hex.substr(s.hex.size() - 16))) << s.name;
    }
    EXPECT_NE(std::string::npos, trace.find("pk_encrypt")) << "dumps were on";
}

// The initiator's lifetime policy over the lifetime the responder accepted.
TEST_F(IkeMainMode, LifetimePolicies)
{
    struct {
        vkr_u8_t policy;
        vkr_u32_t own;
        vkr_u32_t responder;
        int stops_at;
        vkr_u32_t life;
    } cases[] = {
        {USE_INITIATOR_LIFETIME, 3600, 86400, 7, 3600},
        {USE_MIN_LIFETIME, 3600, 86400, 7, 3600},
        {USE_MIN_LIFETIME, 86400, 3600, 7, 3600},
        {USE_MATCH_LIFETIME, 3600, 3600, 7, 3600},
        {USE_MATCH_LIFETIME, 3600, 7200, 2, 0},
    };
    for (const auto& c : cases) {
        Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
        m_cfg_i.lifetime_policy = c.policy;
        m_cfg_i.ike_prop_set_cnt = 1;
        m_cfg_i.ike_prop_set[0] = {ENCR_SM4, HASH_SM3, c.own};
        m_cfg_r.ike_prop_set_cnt = 1;
        m_cfg_r.ike_prop_set[0] = {ENCR_SM4, HASH_SM3, c.own};
        // Message 2 echoes another lifetime: the last attribute of its SA.
        auto echo = [&](Bytes& m) {
            size_t end = IKE_HDR_LEN + (m[IKE_HDR_LEN + 2] << 8 | m[IKE_HDR_LEN + 3]);
            for (int k = 0; k < 4; k++) m[end - 4 + k] = static_cast<unsigned char>(c.responder >> (24 - 8 * k));
        };
        EXPECT_EQ(c.stops_at, Run(2, echo)) << int(c.policy) << " " << c.own << "/" << c.responder;
        if (c.stops_at == 7) {
            EXPECT_EQ(c.life, m_i->life_time);
        } else {
            EXPECT_EQ(INFO_TYPE_NO_PROPOSAL_CHOSEN, m_i->pending_notify);
        }
    }
}

// A finished exchange keeps its keys but not what only the exchange needed:
// the peer's certificates, the SA bodies, the session keys and nonces go.
// The look-ups of the connection and its rekey text.
TEST_F(IkeMainMode, TheConnectionDropsTheExchangeDataOnceTheKeysAreMade)
{
    Configure(PRODUCT_IKEGM_V3, ENCR_SM4, false);
    ASSERT_EQ(7, Run());
    ike_conn_id_t* id = ike_conn_id_new(1, 0x1111111111111111ull, 0x2222222222222222ull, VKR_TRUE);
    ike_conn_t* conn = ike_conn_new(id, IKEGM);
    ike_conn_id_delete(id);
    ASSERT_NE(nullptr, conn);
    conn->p_ph1 = m_i.get();  // borrowed: the fixture frees it
    auto held = [&] {
        return std::vector<bool>{m_i->p_remote_sign_cert != nullptr, m_i->p_remote_encr_cert != nullptr,
                                 m_i->sa_i_b.p_data != nullptr,       m_i->sa_r_b.p_data != nullptr,
                                 m_i->vsk_i.p_data != nullptr,        m_i->vsk_r.p_data != nullptr,
                                 m_i->vnonce_i.p_data != nullptr,     m_i->vnonce_r.p_data != nullptr};
    };
    EXPECT_EQ(std::vector<bool>(8, true), held());
    const Bytes skeyid = Key(m_i->skeyid_d, 32);
    ike_conn_delete_temp_data(conn);
    EXPECT_EQ(std::vector<bool>(8, false), held());
    EXPECT_EQ(skeyid, Key(m_i->skeyid_d, 32)) << "the keys stay";
    ike_conn_delete_temp_data(conn);  // twice is harmless

    EXPECT_EQ(IKEGM, ike_conn_get_version(conn));
    EXPECT_TRUE(ike_conn_is_initiator(conn));
    EXPECT_FALSE(ike_conn_is_initiator(nullptr));
    EXPECT_EQ(nullptr, ike_conn_get_peer_cfg(conn));
    EXPECT_EQ(nullptr, ike_conn_get_ike_cfg(conn));
    ike_conn_id_t* succ_id = ike_conn_id_new(1, 0x3333333333333333ull, 0x4444444444444444ull, VKR_TRUE);
    ike_conn_t* successor = ike_conn_new(succ_id, IKEGM);
    ike_conn_id_delete(succ_id);
    ASSERT_NE(nullptr, successor);
    const std::string text = ike_conn_rekey_log_string(conn, successor);
    EXPECT_NE(std::string::npos, text.find("unknown[")) << text;
    EXPECT_NE(std::string::npos, text.find("1111111111111111->3333333333333333]")) << text;
    EXPECT_EQ(conn->log_str, ike_conn_rekey_log_string(conn, successor)) << "written in the old connection's buffer";
    ike_conn_delete(successor, VKR_FALSE);
    conn->p_ph1 = nullptr;
    ike_conn_delete(conn, VKR_FALSE);
}

// Each received transform against the configured sets, in the numbers of
// the configured product version: SM4 with SM3 is the second set (AES has no
// number in this version); anything else, or another method, is refused.
// The refused offers are listed for the log.
TEST_F(IkeMainMode, TransformsAreMatchedAgainstTheConfiguredSets)
{
    Configure(PRODUCT_IKEGM_V3, ENCR_SM4, false);
    const vkr_i32_t sm4 = ike_cfg_get_propset_enc(&m_cfg_i.ike_prop_set[1], IKEGM, PRODUCT_IKEGM_V3);
    const vkr_i32_t sm3 = ike_cfg_get_propset_auth(&m_cfg_i.ike_prop_set[1], IKEGM, PRODUCT_IKEGM_V3);
    ASSERT_NE(0, sm4);
    m_i->product_ver = PRODUCT_IKEGM_V3;
    struct {
        const char* what;
        vkr_i32_t encr, hash, auth, asym;
        vkr_u32_t lifetime;
        vkr_i32_t rc;
        vkr_u32_t lifeAfter;
    } cases[] = {
        {"the second set, its lifetime", sm4, sm3, 10, 2, 0, 0, 86400},
        {"the peer's lifetime wins", sm4, sm3, 10, 2, 600, 0, 600},
        {"a cipher no set has", sm4 + 100, sm3, 10, 2, 0, -1, 0},
        {"another hash", sm4, sm3 + 100, 10, 2, 0, -1, 0},
        {"another authentication", sm4, sm3, 1, 2, 0, -1, 0},
        {"another asymmetric method", sm4, sm3, 10, 1, 0, -1, 0},
    };
    vkr_list_t* offers = vkr_list_new(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_proposal_t* p = ike_proposal_new();
        ASSERT_NE(nullptr, p);
        p->protocol_id = 1;
        p->encr_alg = c.encr;
        p->hash_alg = c.hash;
        p->auth_method = c.auth;
        p->asym_method = c.asym;
        p->lifetime = c.lifetime;
        m_i->life_time = 0;
        EXPECT_EQ(c.rc, ike_conn_match_ike_proposal(m_i.get(), p));
        EXPECT_EQ(c.lifeAfter, m_i->life_time);
        vkr_list_append(offers, p);
    }
    vkr_i8_t text[512];
    const std::string listed = ike_conn_proposals_string(offers, text, sizeof(text));
    EXPECT_EQ(0u, listed.find("建议1-[ 加密算法: ")) << listed;
    EXPECT_NE(std::string::npos, listed.find("  建议6-[")) << listed;
    vkr_i8_t tiny[24];
    EXPECT_LT(strlen(ike_conn_proposals_string(offers, tiny, sizeof(tiny))), sizeof(tiny)) << "cut at the end";
    vkr_list_delete_ex(offers, ike_proposal_delete);
}

// At debug level each step dumps the pieces it builds and opens under
// their labels, but no byte of a session key, a nonce (the phase-1 keys
// derive from the two nonces and the public cookies alone) or a derived key.
TEST_F(IkeMainMode, DumpsLabelTheirPiecesButNoKeyMaterial)
{
    Configure(PRODUCT_IKEGM_V2, ENCR_SM4, true);
    ASSERT_EQ(7, Run());
    const std::string trace = Trace();
    for (const char* label :
         {"PARSE-PH1-MSG2 SIG CERT", "PARSE-PH1-MSG2 ENC CERT", "BUILD-PH1-MSG3 Encrypted Ski", "BUILD-PH1-MSG3 IV",
          "BUILD-PH1-MSG3 Encrypted Noncei", "BUILD-PH1-MSG3 IDi", "BUILD-PH1-MSG3 IDi with padding",
          "BUILD-PH1-MSG3 Encrypted IDi", "BUILD-PH1-MSG3 ENC CERT", "BUILD-PH1-MSG3 SIG CERT", "BUILD-PH1-MSG3 SIG",
          "PARSE-PH1-MSG4 Encrypted Skr", "PARSE-PH1-MSG4 Encrypted Noncer", "PARSE-PH1-MSG4 Decrypt Noncer with IV",
          "PARSE-PH1-MSG4 Encrypted IDr", "PARSE-PH1-MSG4 Decrypt IDr with IV", "PARSE-PH1-MSG4 IDr with padding",
          "PARSE-PH1-MSG4 IDr", "PARSE-PH1-MSG4 Signature", "ph1->nat_detected_flag = 0", "BUILD-PH1-MSG5 HASH",
          "BUILD-PH1-MSG5 HASH+[Initial Contact] Payload",
          "BUILD-PH1-MSG5 Encrypt HASH+[Initial Contact] Payload with IV",
          "BUILD-PH1-MSG5 Encrypted HASH+[Initial Contact] Payload", "PARSE-PH1-MSG6 Encrypted All Payloads",
          "PARSE-PH1-MSG6 Decrypt All Payloads with IV", "PARSE-PH1-MSG6 All Payloads",
          // the responder's
          "BUILD-PH1-MSG2 ENC CERT", "BUILD-PH1-MSG2 SIG CERT", "PARSE-PH1-MSG3 Encrypted Ski",
          "PARSE-PH1-MSG3 Encrypted Noncei", "PARSE-PH1-MSG3 Decrypt Noncei with IV", "PARSE-PH1-MSG3 Encrypted IDi",
          "PARSE-PH1-MSG3 Decrypt IDi with IV", "PARSE-PH1-MSG3 IDi with padding", "PARSE-PH1-MSG3 IDi",
          "PARSE-PH1-MSG3 SIG CERT", "PARSE-PH1-MSG3 ENC CERT", "PARSE-PH1-MSG3 SIG", "BUILD-PH1-MSG4 Encrypted Skr",
          "BUILD-PH1-MSG4 IV", "BUILD-PH1-MSG4 SIG", "install ph1 msg4 sym enc id ciphertext", "[R] send ph1 msg4",
          "PARSE-PH1-MSG5 Encrypted HASH+[Initial Contact] payload",
          "PARSE-PH1-MSG5 Decrypt HASH+[Initial Contact] payload with IV",
          "PARSE-PH1-MSG5 HASH+[Initial Contact] payload with padding", "PARSE-PH1-MSG5 HASH+[Initial Contact] payload",
          "PARSE-PH1-MSG5 HASH", "PARSE-PH1-MSG5 CALC HASH DATA", "PARSE-PH1-MSG5 CALC HASH",
          "BUILD-PH1-MSG6 All Payloads", "BUILD-PH1-MSG6 Encrypt All Payloads with IV", "[R] send ph1 msg6",
          "parse ph1 msg3 nat_d_lc hash data", "parse ph1 msg3 nat_d_lc hash", "parse ph1 msg3 nat_d_rm hash data",
          "parse ph1 msg3 nat_d_rm hash"}) {
        EXPECT_NE(std::string::npos, trace.find(label)) << label;
    }
    const std::string dumped = DumpedHex(trace);
    ASSERT_GT(dumped.size(), 2000u) << "the dumps are read back";
    struct {
        const char* what;
        const vkr_u8_t* p;
        size_t n;
    } secrets[] = {{"Ski", static_cast<const vkr_u8_t*>(m_i->vsk_i.p_data), m_i->vsk_i.len},
                   {"Skr", static_cast<const vkr_u8_t*>(m_r->vsk_r.p_data), m_r->vsk_r.len},
                   {"Ni", static_cast<const vkr_u8_t*>(m_i->vnonce_i.p_data), m_i->vnonce_i.len},
                   {"Nr", static_cast<const vkr_u8_t*>(m_r->vnonce_r.p_data), m_r->vnonce_r.len},
                   {"SKEYID", m_i->skeyid, m_i->key_len},
                   {"SKEYID_d", m_i->skeyid_d, m_i->key_len},
                   {"SKEYID_a", m_i->skeyid_a, m_i->key_len},
                   {"SKEYID_e", m_i->skeyid_e, m_i->key_size}};
    for (const auto& secret : secrets) {
        ASSERT_NE(nullptr, secret.p) << secret.what;
        ASSERT_GE(secret.n, 16u) << secret.what;
        EXPECT_EQ(std::string::npos, dumped.find(UpperHex(secret.p, secret.n))) << secret.what << " dumped";
    }
}

// Message 5's HASH may be followed by an INITIAL_CONTACT notification and by
// nothing else: another notification, another payload or a notification
// that does not read is refused as retryable, and the exchange stops there.
// The changed message is sealed again under the phase-1 keys, so only the
// change itself is refused.
TEST_F(IkeMainMode, MessageFiveCarriesOnlyInitialContactAfterItsHash)
{
    const size_t notify_at = 4 + 32;  // after the HASH payload (HMAC-SM3)
    struct {
        const char* name;
        std::function<void(Bytes&)> change;  // on the plaintext after the header
        int reached;                         // 7: the exchange completed
    } cases[] = {
        {"INITIAL_CONTACT as sent", [](Bytes&) {}, 7},
        {"another notification type",
         [&](Bytes& p) {
             p[notify_at + 10] = 0;
             p[notify_at + 11] = INFO_TYPE_NO_PROPOSAL_CHOSEN;
         },
         5},
        {"the HASH names a DELETE next", [](Bytes& p) { p[0] = IKE_NP_DELETE; }, 5},
        {"a notification of another DOI", [&](Bytes& p) { p[notify_at + 7] = 2; }, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
        m_cfg_i.initial_contact = VKR_TRUE;
        bool resealed = false;
        int reached = Run(5, [&](Bytes& m) {
            // message 5 is opened with the IV both sides derive from the session keys
            vkr_u8_t kept[sizeof(m_r->iv)];
            memcpy(kept, m_r->iv, sizeof(kept));
            ASSERT_EQ(0, ph1_msg5_iv(m_r.get()));
            Bytes iv(m_r->iv, m_r->iv + 16);
            memcpy(m_r->iv, kept, sizeof(kept));
            Bytes body(m.begin() + IKE_HDR_LEN, m.end());
            auto vlen = static_cast<vkr_u32_t>(body.size());
            ASSERT_EQ(0, ph1_cbc(m_r.get(), VKR_FALSE, m_r->skeyid_e, m_r->key_size, iv.data(), body.data(), vlen));
            ASSERT_EQ(IKE_NP_NOTIFY, body[0]) << "sent with its notification";
            ASSERT_EQ(INFO_TYPE_INITIAL_CONTACT, (body[notify_at + 10] << 8) | body[notify_at + 11]);
            c.change(body);
            ASSERT_EQ(0, ph1_cbc(m_r.get(), VKR_TRUE, m_r->skeyid_e, m_r->key_size, iv.data(), body.data(), vlen));
            std::copy(body.begin(), body.end(), m.begin() + IKE_HDR_LEN);
            resealed = true;
        });
        ASSERT_TRUE(resealed);
        EXPECT_EQ(c.reached, reached) << m_rc;
        if (c.reached == 7) {
            EXPECT_TRUE(m_r->initial_contact) << "the responder took the notification";
            continue;
        }
        EXPECT_EQ(IKE_MM_RETRY, m_rc);
        EXPECT_EQ(PH1_STATUS_RECV_MSG5, m_r->status) << "still waiting for message 5";
    }
}

// Messages 3 and 4 end with their last payload (SIG, or the second NAT-D):
// bytes after it, with the header's length counting them, are refused.
TEST_F(IkeMainMode, MessagesThreeAndFourEndWithTheirLastPayload)
{
    auto grow = [](Bytes& m) {
        m.resize(m.size() + 4);
        for (int k = 0; k < 4; k++) m[24 + k] = static_cast<unsigned char>(m.size() >> (24 - 8 * k));
    };
    struct {
        int at;
        bool nat;  // NAT traversal announced by both: two NAT-D end the message
        vkr_i32_t rc;
    } cases[] = {{3, false, IKE_MM_FATAL}, {4, false, IKE_MM_FATAL}, {3, true, IKE_MM_RETRY}, {4, true, IKE_MM_FATAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE("message " + std::to_string(c.at) + (c.nat ? " with NAT-D" : ""));
        Configure(PRODUCT_IKEGM_V2, ENCR_SM4, c.nat);
        EXPECT_EQ(c.at, Run(c.at, grow));
        EXPECT_EQ(c.rc, m_rc);
        Configure(PRODUCT_IKEGM_V2, ENCR_SM4, c.nat);
        EXPECT_EQ(7, Run()) << "the same exchange unchanged completes";
    }
}

// The session key in the envelope of message 3 or 4 is exactly as long as
// the negotiated cipher's key (16 bytes for SM4): a key of another length,
// sealed to the receiver's encryption certificate as its sender would, is
// refused as an envelope that does not open (fatal, INVALID_KEY_INFORMATION),
// before the nonce is read.
TEST_F(IkeMainMode, SessionKeyOfAnotherLengthIsRefused)
{
    struct {
        int at;
        size_t len;
        int reached;  // 7: the exchange completed
    } cases[] = {{3, 16, 7}, {3, 8, 3}, {3, 15, 3}, {3, 17, 3}, {3, 32, 3}, {4, 16, 7}, {4, 15, 4}, {4, 32, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE("message " + std::to_string(c.at) + ", key of " + std::to_string(c.len) + " bytes");
        Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
        ike_ph1_t* from = c.at == 3 ? m_i.get() : m_r.get();
        bool sealed = false;
        int reached = Run(c.at, [&](Bytes& m) {
            // a fresh envelope around a key of the wanted length; for 16 the
            // sender's own key, so the message stays whole
            const vchar_t own = from->is_initiator ? from->vsk_i : from->vsk_r;
            Bytes key(static_cast<const unsigned char*>(own.p_data),
                      static_cast<const unsigned char*>(own.p_data) + own.len);
            key.resize(c.len, 0x3c);
            vchar_t env = vchar_new(CRYPTO_PK_WORK_SIZE);
            vchar_t plain = {key.data(), static_cast<vkr_u32_t>(key.size())};
            ASSERT_EQ(0, crypto_pubkey_encrypt_asn1(X509_get0_pubkey(from->p_remote_encr_cert), plain, &env,
                                                    ike_conn_asn1_encoding(from->product_ver)));
            const size_t sk_end = PayloadAt(m, 1);
            Bytes out(m.begin(), m.begin() + IKE_HDR_LEN);
            const size_t n = env.len + 4;
            out.insert(out.end(),
                       {m[IKE_HDR_LEN], 0, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
            out.insert(out.end(), static_cast<unsigned char*>(env.p_data),
                       static_cast<unsigned char*>(env.p_data) + env.len);
            out.insert(out.end(), m.begin() + sk_end, m.end());
            for (int k = 0; k < 4; k++) out[24 + k] = static_cast<unsigned char>(out.size() >> (24 - 8 * k));
            m = out;
            vchar_delete(&env);
            sealed = true;
        });
        ASSERT_TRUE(sealed);
        EXPECT_EQ(c.reached, reached) << m_rc;
        if (c.reached == 7) continue;
        EXPECT_EQ(IKE_MM_FATAL, m_rc);
        const ike_ph1_t* refusing = c.at == 3 ? m_r.get() : m_i.get();
        EXPECT_EQ(INFO_TYPE_INVALID_KEY_INFORMATION, refusing->pending_notify);
    }
}

// NAT-D after the SIG of message 3 is taken by the responder whatever it
// announced itself (the values are checked and a mismatch records a NAT),
// while message 4 carries NAT-D only when both announced NAT traversal: the
// initiator refuses it otherwise, retryably. Here only the initiator
// announces; the NAT-D pair is added after the signed payloads as its sender
// would compute it.
TEST_F(IkeMainMode, NatDWithoutBothAnnouncements)
{
    auto add_nat_d = [](ike_ph1_t* from, Bytes& m) {
        vkr_u8_t peer[IKE_PH1_KEY_MAX], own[IKE_PH1_KEY_MAX];
        vkr_u32_t n = 0, k = 0;
        ASSERT_EQ(0, ph1_nat_d_value(from, &from->remote, peer, &n));
        ASSERT_EQ(0, ph1_nat_d_value(from, &from->local, own, &k));
        const size_t sig_at = PayloadAt(m, from->is_initiator ? 5 : 3);
        ASSERT_EQ(IKE_NP_NONE, m[sig_at]) << "the SIG ends the message as sent";
        m[sig_at] = IKE_NP_NAT_D;
        for (const auto& v :
             {std::make_pair(IKE_NP_NAT_D, Bytes(peer, peer + n)), std::make_pair(IKE_NP_NONE, Bytes(own, own + k))}) {
            const size_t len = v.second.size() + 4;
            m.insert(m.end(), {static_cast<unsigned char>(v.first), 0, static_cast<unsigned char>(len >> 8),
                               static_cast<unsigned char>(len)});
            m.insert(m.end(), v.second.begin(), v.second.end());
        }
        for (int b = 0; b < 4; b++) m[24 + b] = static_cast<unsigned char>(m.size() >> (24 - 8 * b));
    };
    struct {
        int at;
        int reached;  // 7: the exchange completed
    } cases[] = {{3, 7}, {4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE("NAT-D in message " + std::to_string(c.at));
        Configure(PRODUCT_IKEGM_V2, ENCR_SM4, true);
        m_cfg_r.nat_detected_flag = VKR_FALSE;  // the responder does not announce NAT traversal
        ike_ph1_t* from = c.at == 3 ? m_i.get() : m_r.get();
        const int reached = Run(c.at, [&](Bytes& m) { add_nat_d(from, m); });
        EXPECT_EQ(c.reached, reached) << m_rc;
        EXPECT_EQ(1, m_i->nat_announced_flag);
        EXPECT_EQ(2, m_r->nat_announced_flag);
        if (reached != c.reached) continue;
        if (c.reached == 7) {
            EXPECT_EQ(0u, m_r->nat_detected_flag) << "the values describe both ends as they are";
            const Bytes& m4 = m_msgs[3];
            EXPECT_EQ(IKE_NP_NONE, m4[PayloadAt(m4, 3)]) << "message 4 ends with its SIG";
            EXPECT_EQ(m4.size(), PayloadAt(m4, 4));
            continue;
        }
        EXPECT_EQ(IKE_MM_RETRY, m_rc);
    }
}

// In message 2 an encryption certificate that does not read is retryable
// (the initiator waits for message 2 again), a signing certificate that does
// not read is fatal.
TEST_F(IkeMainMode, UnreadableCertificatesOfMessageTwo)
{
    struct {
        int payload;  // 1: signing certificate, 2: encryption certificate
        vkr_i32_t rc;
    } cases[] = {{1, IKE_MM_FATAL}, {2, IKE_MM_RETRY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload == 1 ? "signing certificate" : "encryption certificate");
        Configure(PRODUCT_IKEGM_V2, ENCR_SM4, false);
        EXPECT_EQ(2, Run(2, [&](Bytes& m) {
                      const size_t at = PayloadAt(m, c.payload);
                      ASSERT_EQ(0x30, m[at + 5]) << "a DER certificate";
                      m[at + 5] = 0x00;
                  }));
        EXPECT_EQ(c.rc, m_rc);
        EXPECT_EQ(PH1_STATUS_RECV_MSG2, m_i->status);
    }
}
