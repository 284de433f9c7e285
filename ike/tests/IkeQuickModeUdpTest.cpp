// Two connections of this library negotiate main mode and then quick mode
// over UDP on the loopback: each host receives its inbound and outbound ESP
// SA and the policies, and the keys of one side's outbound SA are the
// other's inbound ones.
#include "IkeQuickModePair.h"
#include "TestFiles.h"
#include "app_ike/modecfg/ike_mode_config.h"
#include "app_ike/phase1/ike_ph1.h"
#include "app_ike/phase2/ph2_fsm.h"
#include "app_ike/sp/secpolicy.h"
#include "trace/ike_debug.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <set>
#include <string>
#include <vector>


using namespace qm_udp_test;

TEST_F(IkeQuickModeUdp, TunnelForEachProductVersion)
{
    // SM1 and the GMv4 cipher through the test stand-in: the independent
    // decoder knows the public ciphers only
    struct {
        int product;
        bool nat; // encapsulation forced as behind a NAT: port 4500, modes 3 and 4
        vkr_i32_t ph1_cipher;
        vkr_i32_t ph2_cipher;
        bool decoded;
    } cases[] = {{PRODUCT_IKEGM_V1, false, ENCR_SM4, ENCR_SM4, true},
                 {PRODUCT_IKEGM_V2, false, ENCR_SM4, ENCR_SM4, true},
                 {PRODUCT_IKEGM_V3, true, ENCR_SM4, ENCR_SM4, true},
                 {PRODUCT_IKEGM_V3, false, ENCR_SM1, ENCR_SM1, false},
                 {PRODUCT_IKEGM_V4, true, ENCR_QX_USR1, ENCR_QX_USR1, false}};
    for (const auto& c : cases) {
        int product = c.product;
        SCOPED_TRACE(std::to_string(product) + " cipher " + std::to_string(c.ph1_cipher));
        TearDown();
        SetUp();
        m_ph1_cipher = c.ph1_cipher;
        m_ph2_cipher = c.ph2_cipher;
        Make(product, c.nat);
        packet_t* msg1 = Phase1();
        EXPECT_EQ(TUNNEL_PH2_NEGOTIATING, ike_module_tunnel_status_of(m_init, "office#branch"));
        ASSERT_TRUE(QuickMode(msg1));
        EXPECT_EQ(TUNNEL_COMPLETED, ike_module_tunnel_status_of(m_init, "office#branch"));
        EXPECT_EQ(c.ph1_cipher == ENCR_QX_USR1 ? 32u : 16u, m_init->p_ph1->key_size) << "the offered cipher's key";
        child_conn_t* ci = Child(m_init, 0);
        child_conn_t* cr = Child(m_resp, 0);
        ASSERT_NE(nullptr, ci);
        ASSERT_NE(nullptr, cr);
        EXPECT_EQ(PH2_STATUS_RUNNING, ci->status);
        EXPECT_EQ(PH2_STATUS_RUNNING, cr->status);
        EXPECT_EQ(2, QmCount(IKE_E_CHILD_ESTABLISHED));

        // initiator 127.0.0.1, responder 127.0.0.2: each SA once per host
        auto sas = IkeHostRecorder::Take("add_sa");
        ASSERT_EQ(4u, sas.size());
        const IkeHostCall* i_out = FindSa(sas, "127.0.0.1", 1);
        const IkeHostCall* i_in = FindSa(sas, "127.0.0.2", 0);
        const IkeHostCall* r_out = FindSa(sas, "127.0.0.2", 1);
        const IkeHostCall* r_in = FindSa(sas, "127.0.0.1", 0);
        ASSERT_TRUE(i_out && i_in && r_out && r_in);
        for (auto pair : {std::make_pair(i_out, r_in), std::make_pair(r_out, i_in)}) {
            EXPECT_EQ(pair.first->sa_id.spi, pair.second->sa_id.spi);
            EXPECT_EQ(pair.first->sa.enc_alg, pair.second->sa.enc_alg);
            EXPECT_EQ(pair.first->sa.int_alg, pair.second->sa.int_alg);
            EXPECT_EQ(pair.first->texts, pair.second->texts) << "the same keys";
            EXPECT_EQ(c.ph2_cipher == ENCR_QX_USR1 ? 32u : 16u, pair.first->texts[0].size());
            EXPECT_EQ(32u, pair.first->texts[1].size());
            EXPECT_EQ(3600u, pair.first->sa.lifetime);
            EXPECT_EQ(c.nat ? ENC_MODE_NAT_TUNNEL : ENC_MODE_TUNNEL, pair.first->sa.mode);
            EXPECT_EQ(c.nat ? 4500 : 500, pair.first->sa_id.sport);
            EXPECT_EQ(c.nat ? 4500 : 500, pair.first->sa_id.dport);
        }
        EXPECT_NE(i_out->texts, i_in->texts) << "the SPI in the seed sets the directions apart";
        // each side's policy triple, selectors as its own view
        auto sps = IkeHostRecorder::Take("add_sp");
        ASSERT_EQ(6u, sps.size());
        int out_policies = 0;
        for (const IkeHostCall& c : sps) {
            if (c.policy_id.direction != 2) continue;
            out_policies++;
            bool initiator = std::string(c.policy_id.src_ts).rfind("10.1.", 0) == 0;
            EXPECT_STREQ(initiator ? "10.2.0.0/16[any]" : "10.1.0.0/16[any]", c.policy_id.dst_ts);
        }
        EXPECT_EQ(2, out_policies);

        // the independent decoder replays the nine messages and derives the
        // keys of both SPIs from SKEYID_d on its own
        ASSERT_EQ(9u, m_wire.size());
        if (!c.decoded) {
            continue;
        }
        std::string dir = "/tmp/ike_qm_wire_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&dir[0]));
        for (size_t n = 0; n < m_wire.size(); n++) {
            std::string name = n < 6 ? "/msg" + std::to_string(n + 1) : "/qm" + std::to_string(n - 5);
            qgtest::WriteFile(dir + name, m_wire[n]);
        }
        int status = 0;
        std::string out = ike_mm_creds::RunMmDecoder(dir, product, s_dir, &status);
        EXPECT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("OK")) << out;
        for (const IkeHostCall* in : {i_in, r_in}) {
            char spi[9];
            snprintf(spi, sizeof(spi), "%08x", ntohl(in->sa_id.spi));
            std::string keys = in->texts[0] + in->texts[1];
            std::string hex;
            for (unsigned char ch : keys) {
                char b[3];
                snprintf(b, sizeof(b), "%02x", ch);
                hex += b;
            }
            EXPECT_NE(std::string::npos, out.find(std::string("keymat_") + spi + " " + hex)) << out;
        }
        IkeRemoveCertDir(dir);
    }
}

// Older children of the same configuration and selectors are retired only
// by a message 2 whose HASH verified: a damaged one leaves them running.
TEST_F(IkeQuickModeUdp, DamagedMessageTwoLeavesOlderChildRunning)
{
    Make(PRODUCT_IKEGM_V3);
    ASSERT_TRUE(QuickMode(Phase1()));
    child_conn_t* old_child = Child(m_init, 0);
    ASSERT_NE(nullptr, old_child);
    struct {
        const char* what;
        int tamper_at;
        bool closing;
        vkr_u32_t children;
    } cases[] = {
        // the second cipher block holds only HASH bytes (HMAC-SM3 from
        // byte 4 to 35 of the plaintext): the HASH check alone fails
        {"HASH damaged", IKE_HDR_LEN + 16, false, 1},
        {"intact", -1, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, start_nego_ph2(m_init, m_child_i, nullptr, nullptr));
        packet_t* msg2 = Pass(Receive(), true);
        ASSERT_NE(nullptr, msg2);
        g_qm_codes.clear();
        packet_t* msg3 = Pass(msg2, false, c.tamper_at, c.tamper_at < 0);
        EXPECT_EQ(c.tamper_at >= 0 ? 1 : 0, QmCount(IKE_E_HASH_VERIFY_FAIL));
        if (c.tamper_at >= 0) {
            // the peer hears of it: an informational exchange
            packet_t* note = Receive();
            ASSERT_NE(nullptr, note);
            EXPECT_EQ(5, static_cast<vkr_u8_t*>(packet_get_data(note).p_data)[18]);
            packet_delete(note);
        }
        EXPECT_EQ(c.closing, old_child->closing != 0);
        EXPECT_EQ(c.children, ike_conn_get_child_count(m_init));
        if (msg3 != nullptr) Pass(msg3, true, -1, false);
    }
}

// Without answers the message is sent six more times, failed sends
// included, then the child is given up with code 48. The retransmit job
// reaches the child through its phase 1 by the exchange's message id; an
// unknown id or an old sequence number sends nothing.
TEST_F(IkeQuickModeUdp, RetransmissionsCountFailedSends)
{
    Make(PRODUCT_IKEGM_V2);
    packet_t* msg1 = Phase1();
    ASSERT_NE(nullptr, msg1);
    packet_delete(msg1);
    child_conn_t* child = Child(m_init, 0);
    ASSERT_NE(nullptr, child);
    ASSERT_EQ(PH2_STATUS_RECV_MSG2, child->status);
    ike_network_final();  // a dead network: every send fails
    const vkr_u32_t msg_id = child->msg_id;
    ASSERT_NE(0u, msg_id);
    EXPECT_EQ(0, ike_conn_retransmit(m_init, msg_id + 1, 1, VKR_TRUE));
    EXPECT_EQ(0, ike_conn_retransmit(m_init, msg_id, 2, VKR_TRUE));
    EXPECT_EQ(0u, child->retran_cnt) << "neither counts";
    for (int i = 1; i <= 6; i++) {
        ASSERT_EQ(0, ike_conn_retransmit(m_init, msg_id, 1, VKR_TRUE)) << i;
        EXPECT_EQ(0, QmCount(IKE_E_CHILD_RETRANSMIT));
    }
    EXPECT_EQ(-1, ike_conn_retransmit(m_init, msg_id, 1, VKR_TRUE)) << "nothing left on the connection";
    EXPECT_EQ(1, QmCount(IKE_E_CHILD_RETRANSMIT));
    EXPECT_EQ(0u, ike_conn_get_child_count(m_init));
    ASSERT_EQ(0, ike_network_init());
}

// A repeated message 1 brings the same message 2 again without a new child;
// a message 3 whose HASH fails ends the responder's child, and with it the
// responder's phase 1, which has nothing else to do.
TEST_F(IkeQuickModeUdp, RepeatedMessageOneAndDamagedMessageThree)
{
    Make(PRODUCT_IKEGM_V1);
    packet_t* msg1 = Phase1();
    ASSERT_NE(nullptr, msg1);
    ASSERT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg1));
    packet_t* msg2 = Receive();
    ASSERT_NE(nullptr, msg2);
    ASSERT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg1));
    packet_t* again = Receive();
    ASSERT_NE(nullptr, again);
    vchar_t a = packet_get_data(msg2), b = packet_get_data(again);
    EXPECT_TRUE(a.len == b.len && memcmp(a.p_data, b.p_data, a.len) == 0) << "the same datagram";
    EXPECT_EQ(1u, ike_conn_get_child_count(m_resp));
    packet_delete(again);
    packet_delete(msg1);
    packet_t* msg3 = Pass(msg2, false);
    ASSERT_NE(nullptr, msg3);
    g_qm_codes.clear();
    // the second cipher block of message 3 holds only HASH(3) bytes
    EXPECT_EQ(-1, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg3, 0, IKE_HDR_LEN + 16));
    EXPECT_EQ(1, QmCount(IKE_E_HASH_VERIFY_FAIL));
    EXPECT_EQ(0u, ike_conn_get_child_count(m_resp));
    EXPECT_EQ(2u, IkeHostRecorder::Take("add_sa").size()) << "only the initiator installed its pair";
    packet_delete(msg3);
}

// The responder refuses a message 1 whose selectors no configuration
// accepts, or whose lifetime the match policy finds different: the event,
// no message 2, no child left.
TEST_F(IkeQuickModeUdp, ResponderRefusesMessageOne)
{
    struct {
        const char* what;
        const char* resp_local;
        vkr_u8_t policy;
        vkr_u32_t resp_lifetime;
        int code;
    } cases[] = {
        {"other selectors", "10.9.0.0/16", USE_INITIATOR_LIFETIME, 3600, IKE_E_CHILD_CFG_NOT_MATCH},
        {"lifetimes differ under the match policy", "10.2.0.0/16", USE_MATCH_LIFETIME, 1800,
         IKE_E_IKE_LIFETIME_POLICY_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Make(PRODUCT_IKEGM_V2, false, c.resp_local, c.policy, c.resp_lifetime);
        packet_t* msg1 = Phase1();
        ASSERT_NE(nullptr, msg1);
        g_qm_codes.clear();
        EXPECT_EQ(-1, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg1)) << "nothing left on the responder";
        EXPECT_EQ(1, QmCount(c.code));
        EXPECT_EQ(0u, ike_conn_get_child_count(m_resp));
        packet_delete(msg1);
    }
}

// A child that replaces an older one installs its inbound SA at once and
// leaves the outbound one to the delayed install, which finds it by its
// unique id; an unknown id installs nothing.
TEST_F(IkeQuickModeUdp, RekeyedChildInstallsOutboundLater)
{
    Make(PRODUCT_IKEGM_V3);
    ASSERT_TRUE(QuickMode(Phase1()));
    ASSERT_EQ(0, start_nego_ph2(m_init, m_child_i, nullptr, nullptr));
    child_conn_t* successor = Child(m_init, 1);
    ASSERT_NE(nullptr, successor);
    successor->rekey = VKR_TRUE;
    IkeHostRecorder::Calls().clear();
    ASSERT_TRUE(QuickMode(Receive()));
    auto Outbound = [](unsigned int spi) {
        int n = 0;
        for (const IkeHostCall& c : IkeHostRecorder::Take("add_sa")) n += c.sa_id.direction == 1 && c.sa_id.spi == spi;
        return n;
    };
    EXPECT_EQ(0, Outbound(successor->esp_spi_out)) << "not yet";
    EXPECT_EQ(3u, IkeHostRecorder::Take("add_sa").size()) << "the initiator's inbound and the responder's pair";
    set_out_key(m_init, successor->unique_id + 1000);
    EXPECT_EQ(0, Outbound(successor->esp_spi_out));
    set_out_key(m_init, successor->unique_id);
    EXPECT_EQ(1, Outbound(successor->esp_spi_out));
    EXPECT_EQ(1, successor->delay_set_out_key);
    EXPECT_FALSE(successor->rekey);
}

// A phase 1 deleted with its SAs (a dead peer, a flush at stop) takes the
// established children's SAs out of the host; deleted without, it leaves
// them, as when a successor has taken the children over. Either way the
// host's log has the deletion.
TEST_F(IkeQuickModeUdp, PhaseOneDeletionRemovesItsChildrensSasOnlyWhenAsked)
{
    for (bool with_kernel : {true, false}) {
        SCOPED_TRACE(with_kernel);
        TearDown();
        SetUp();
        Make(PRODUCT_IKEGM_V1);
        ASSERT_TRUE(QuickMode(Phase1()));
        IkeHostRecorder::Take("delete_sa");
        child_conn_t* ci = Child(m_init, 0);
        ASSERT_NE(nullptr, ci);
        const uint32_t spi_in = ci->esp_spi_in;
        const uint32_t spi_out = ci->esp_spi_out;
        g_qm_codes.clear();
        ASSERT_EQ(0, ike_conn_delete(m_init, with_kernel ? VKR_TRUE : VKR_FALSE));
        m_init = nullptr;
        EXPECT_EQ(1, QmCount(IKE_E_IKE_DELETED)) << "the host's log hears of it";
        auto deleted = IkeHostRecorder::Take("delete_sa");
        std::vector<uint32_t> spis;
        for (const IkeHostCall& c : deleted) spis.push_back(c.sa_id.spi);
        std::sort(spis.begin(), spis.end());
        std::vector<uint32_t> expected;
        if (with_kernel) expected = {std::min(spi_in, spi_out), std::max(spi_in, spi_out)};
        EXPECT_EQ(expected, spis);
    }
}

namespace {

// Sends a marker datagram of our own to the library's port 500 and counts
// what the library sent before it: the sockets keep order, so every answer
// to what was delivered earlier is ahead of the marker.
int AnswersBeforeMarker(std::vector<packet_t*>* kept = nullptr)
{
    static const char marker[] = "marker-of-the-test-rig-xxxxxxxxxxxxxx";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(500);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(static_cast<ssize_t>(sizeof(marker)),
              sendto(fd, marker, sizeof(marker), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    close(fd);
    for (int n = 0; n < 1000; n++) {
        packet_t* pkt = ike_conn_rig::Receive();
        if (pkt == nullptr) {
            ADD_FAILURE() << "the marker never came";
            return n;
        }
        vchar_t d = packet_get_data(pkt);
        if (d.len == sizeof(marker) && memcmp(d.p_data, marker, d.len) == 0) {
            packet_delete(pkt);
            return n;
        }
        if (kept != nullptr) {
            kept->push_back(pkt);
        } else {
            packet_delete(pkt);
        }
    }
    ADD_FAILURE() << "no end to the answers";
    return 1000;
}

}  // namespace

// Repeats of messages 2 and 3 that arrive one by one after both sides are
// up: the established responder does nothing on a message 3 again, and the
// initiator re-sends message 3 at most six times however often message 2
// comes back, and does re-send it that often; a late message 3 relayed back
// and forth does not start a loop of answers.
TEST_F(IkeQuickModeUdp, LateRepeatsAfterTheExchange)
{
    struct {
        const char* what;
        bool msg3; // else message 2
        int copies;
        int answers;
    } cases[] = {
        {"message 3 once", true, 1, 0},
        {"message 3 five times", true, 5, 0},
        {"message 2 thirty times", false, 30, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Make(PRODUCT_IKEGM_V2);
        packet_t* msg1 = Phase1();
        ASSERT_NE(nullptr, msg1);
        ASSERT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg1));
        packet_t* msg2 = Receive();
        ASSERT_NE(nullptr, msg2);
        ASSERT_EQ(0, ike_conn_rig::Deliver(m_init, m_alice->cfg, msg2));
        packet_t* msg3 = Receive();
        ASSERT_NE(nullptr, msg3);
        ASSERT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg3));
        ASSERT_EQ(0, AnswersBeforeMarker());
        ASSERT_EQ(PH2_STATUS_RUNNING, Child(m_resp, 0)->status);
        ASSERT_EQ(PH2_STATUS_RUNNING, Child(m_init, 0)->status);

        int answers = 0;
        for (int i = 0; i < c.copies; i++) {
            std::vector<packet_t*> out;
            (void)ike_conn_rig::Deliver(c.msg3 ? m_resp : m_init, c.msg3 ? m_bob->cfg : m_alice->cfg,
                                        c.msg3 ? msg3 : msg2);
            answers += AnswersBeforeMarker(&out);
            // a relay hands every answer to the other side, and so on
            for (int round = 0; round < 50 && !out.empty(); round++) {
                std::vector<packet_t*> next;
                for (packet_t* p : out) {
                    char dst[64];
                    host_string(packet_get_destination(p), dst, sizeof(dst));
                    bool to_resp = std::string(dst).rfind("127.0.0.2", 0) == 0;
                    (void)ike_conn_rig::Deliver(to_resp ? m_resp : m_init, to_resp ? m_bob->cfg : m_alice->cfg, p);
                    packet_delete(p);
                    answers += AnswersBeforeMarker(&next);
                }
                out.swap(next);
            }
            for (packet_t* p : out) packet_delete(p);
        }
        EXPECT_EQ(c.answers, answers);
        EXPECT_EQ(1u, ike_conn_get_child_count(m_resp));
        EXPECT_EQ(1u, ike_conn_get_child_count(m_init)) << "replays do not take the child down";
        packet_delete(msg1);
        packet_delete(msg2);
        packet_delete(msg3);
    }
}

// The established initiator re-sends message 3 for a repeated message 2
// only within the answering window after it first sent it: a repeat that
// comes later is left unanswered (and the child stays). The time message 3
// was sent is set back instead of waiting for the window to pass.
TEST_F(IkeQuickModeUdp, RepeatsAnsweredOnlyWithinTheirWindow)
{
    struct {
        const char* what;
        vkr_u32_t age;  // seconds since message 3 was sent
        int answers;
    } cases[] = {
        {"just sent", 0, 1},
        {"a second within the window", PH2_MSG3_ANSWER_SECS - 1, 1},
        {"a second past the window", PH2_MSG3_ANSWER_SECS + 1, 0},
        {"long past the window", 3600, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Make(PRODUCT_IKEGM_V2);
        packet_t* msg1 = Phase1();
        ASSERT_NE(nullptr, msg1);
        ASSERT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg1));
        packet_t* msg2 = Receive();
        ASSERT_NE(nullptr, msg2);
        ASSERT_EQ(0, ike_conn_rig::Deliver(m_init, m_alice->cfg, msg2));
        packet_t* msg3 = Receive();
        ASSERT_NE(nullptr, msg3);
        ASSERT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg3));
        ASSERT_EQ(0, AnswersBeforeMarker());
        ASSERT_EQ(PH2_STATUS_RUNNING, Child(m_init, 0)->status);

        Child(m_init, 0)->snd_msg3_time -= c.age;
        (void)ike_conn_rig::Deliver(m_init, m_alice->cfg, msg2);
        EXPECT_EQ(c.answers, AnswersBeforeMarker());
        EXPECT_EQ(1u, ike_conn_get_child_count(m_init)) << "a late repeat does not take the child down";
        packet_delete(msg1);
        packet_delete(msg2);
        packet_delete(msg3);
    }
}

// Sets a byte of a copied message. A body byte is ciphertext, which already
// holds the wanted value about once in 64 runs: the copy would then be the
// real message, so such a byte is set to the value's complement instead.
namespace {
void AlterByte(vchar_t& copy, int at, vkr_u8_t value)
{
    vkr_u8_t& b = static_cast<vkr_u8_t*>(copy.p_data)[at];
    b = b != value ? value : static_cast<vkr_u8_t>(~value);
}
}  // namespace

// A datagram that copies the visible header of a pending exchange's
// message 1 but carries other flags, or a body no key opened, proves
// nothing: it is dropped with its event and the exchange goes on to
// complete with the real message 2.
TEST_F(IkeQuickModeUdp, ForgedDatagramLeavesExchangeRunning)
{
    struct {
        const char* what;
        int byte;      // where the copy of message 1 is altered
        vkr_u8_t value;
        int code;
    } cases[] = {
        {"flags cleared", 19, 0x00, IKE_E_PARSE_QUICK_MSG2_FAIL},
        {"flags with commit", 19, 0x03, IKE_E_PARSE_QUICK_MSG2_FAIL},
        {"next payload not HASH", 16, 1, IKE_E_PARSE_QUICK_MSG2_FAIL},
        {"body not ours", IKE_HDR_LEN + 3, 0x77, IKE_E_PARSE_QUICK_MSG2_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Make(PRODUCT_IKEGM_V3);
        packet_t* msg1 = Phase1();
        ASSERT_NE(nullptr, msg1);
        g_qm_codes.clear();
        // the copy, from an address of no peer, sent four times
        vchar_t d = packet_get_data(msg1);
        for (int n = 0; n < 4; n++) {
            vchar_t copy = vchar_new_data(d.p_data, d.len);
            AlterByte(copy, c.byte, c.value + static_cast<vkr_u8_t>(c.byte > IKE_HDR_LEN ? n : 0));
            packet_t* forged = packet_new_from_data(host_new_from_string_and_port("127.0.0.9", 500),
                                                    host_clone(packet_get_source(msg1)), copy);
            (void)ike_conn_rig::Deliver(m_init, m_alice->cfg, forged);
            packet_delete(forged);
        }
        EXPECT_EQ(0, AnswersBeforeMarker()) << "no notification to a forged datagram";
        EXPECT_LE(1, QmCount(c.code) + QmCount(IKE_E_SK_DECRYPT_FAIL));
        ASSERT_EQ(1u, ike_conn_get_child_count(m_init)) << "the child waits on";
        EXPECT_EQ(PH2_STATUS_RECV_MSG2, Child(m_init, 0)->status);
        ASSERT_TRUE(QuickMode(msg1));
        EXPECT_EQ(TUNNEL_COMPLETED, ike_module_tunnel_status_of(m_init, "office#branch"));
    }
}

// The same for the responder waiting for message 3: copies of the real
// message 3 whose HASH no check reached neither end its exchange nor use up
// its tries, and the real message 3 still brings the child up.
TEST_F(IkeQuickModeUdp, ForgedMessage3LeavesTheRespondersExchangeRunning)
{
    struct {
        const char* what;
        int byte;  // where the copy of message 3 is altered
        vkr_u8_t value;
    } cases[] = {
        {"flags cleared", 19, 0x00},
        {"flags with commit", 19, 0x03},
        {"next payload not HASH", 16, 1},
        {"body not ours", IKE_HDR_LEN + 3, 0x77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Make(PRODUCT_IKEGM_V3);
        packet_t* msg1 = Phase1();
        ASSERT_NE(nullptr, msg1);
        ASSERT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg1));
        packet_t* msg2 = Receive();
        ASSERT_NE(nullptr, msg2);
        ASSERT_EQ(0, ike_conn_rig::Deliver(m_init, m_alice->cfg, msg2));
        packet_t* msg3 = Receive();
        ASSERT_NE(nullptr, msg3);
        vchar_t d = packet_get_data(msg3);
        for (int n = 0; n < 4; n++) {
            vchar_t copy = vchar_new_data(d.p_data, d.len);
            AlterByte(copy, c.byte, c.value + static_cast<vkr_u8_t>(c.byte > IKE_HDR_LEN ? n : 0));
            packet_t* forged = packet_new_from_data(host_clone(packet_get_source(msg3)),
                                                    host_clone(packet_get_destination(msg3)), copy);
            (void)ike_conn_rig::Deliver(m_resp, m_bob->cfg, forged);
            packet_delete(forged);
        }
        EXPECT_EQ(0, AnswersBeforeMarker()) << "no notification to a forged datagram";
        ASSERT_EQ(1u, ike_conn_get_child_count(m_resp)) << "the responder's child waits on";
        EXPECT_EQ(PH2_STATUS_RECV_MSG3, Child(m_resp, 0)->status);
        EXPECT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg3));
        EXPECT_EQ(PH2_STATUS_RUNNING, Child(m_resp, 0)->status) << "the real message 3 after the forged ones";
        packet_delete(msg1);
        packet_delete(msg2);
        packet_delete(msg3);
    }
}

// The marker before a message on port 4500 is taken off once, by the
// transport: an initiator cookie whose first four bytes are zero is a
// cookie, on either port, through main mode and quick mode.
TEST_F(IkeQuickModeUdp, InitiatorCookieStartingWithZeroBytes)
{
    for (bool nat : {false, true}) {
        SCOPED_TRACE(nat ? "port 4500" : "port 500");
        TearDown();
        SetUp();
        m_initiator_cookie = 0;
        memcpy(&m_initiator_cookie, "\0\0\0\0ABCD", 8);
        Make(PRODUCT_IKEGM_V3, nat);
        packet_t* msg1 = Phase1();
        ASSERT_FALSE(m_wire.empty());
        ASSERT_EQ(0, memcmp(m_wire[0].data(), "\0\0\0\0ABCD", 8)) << "the cookie on the wire";
        ASSERT_TRUE(QuickMode(msg1));
        EXPECT_EQ(TUNNEL_COMPLETED, ike_module_tunnel_status_of(m_init, "office#branch"));
        m_initiator_cookie = 0x3131313131313131ull;
    }
}

// The lifetime policies with a responder configured for half an hour: the
// initiator's lifetime, or the smaller of the two, reaches all four SAs.
TEST_F(IkeQuickModeUdp, LifetimePolicyDecidesTheSaLifetime)
{
    struct {
        const char* what;
        vkr_u8_t policy;
        vkr_u32_t lifetime;
    } cases[] = {
        {"initiator's", USE_INITIATOR_LIFETIME, 3600},
        {"the smaller", USE_MIN_LIFETIME, 1800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Make(PRODUCT_IKEGM_V2, false, "10.2.0.0/16", c.policy, 1800);
        ASSERT_TRUE(QuickMode(Phase1()));
        auto sas = IkeHostRecorder::Take("add_sa");
        ASSERT_EQ(4u, sas.size());
        for (const IkeHostCall& sa : sas) EXPECT_EQ(c.lifetime, sa.sa.lifetime);
        EXPECT_EQ(c.lifetime, Child(m_init, 0)->life_time);
        EXPECT_EQ(c.lifetime, Child(m_resp, 0)->life_time);
    }
}

// Transport mode behind a NAT: both NAT-OA payloads travel in messages 1
// and 2, and each side keeps its own original address and the peer's.
TEST_F(IkeQuickModeUdp, TransportModeBehindNatCarriesOriginalAddresses)
{
    Make(PRODUCT_IKEGM_V3, true);
    child_cfg_set_mode("transport", m_child_i);
    vkr_list_iter_t* head = vkr_list_begin(peer_cfg_get_childs(m_resp->p_peer_cfg));
    ASSERT_NE(nullptr, head);
    child_cfg_set_mode("transport", static_cast<child_cfg_t*>(head->p_data));
    ASSERT_TRUE(QuickMode(Phase1()));
    struct {
        const char* side;
        ike_conn_t* conn;
        const char* own;
        const char* peer;
    } cases[] = {{"initiator", m_init, "127.0.0.1", "127.0.0.2"}, {"responder", m_resp, "127.0.0.2", "127.0.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        child_conn_t* child = Child(c.conn, 0);
        ASSERT_NE(nullptr, child);
        EXPECT_EQ(ENC_MODE_NAT_TRANS, child->mode);
        char own[HOST_STRING_SIZE], peer[HOST_STRING_SIZE];
        host_ip_string(&child->natoa_src, own, sizeof(own));
        host_ip_string(&child->natoa_dst, peer, sizeof(peer));
        EXPECT_STREQ(c.own, own);
        EXPECT_STREQ(c.peer, peer);
    }
    for (const IkeHostCall& sa : IkeHostRecorder::Take("add_sa")) EXPECT_EQ(ENC_MODE_NAT_TRANS, sa.sa.mode);
}

// The policy table holds 60 policies (three for each child; both sides of
// the pair share it here): the quick mode that would pass the limit is
// refused with its event and installs nothing, and the table stays full.
TEST_F(IkeQuickModeUdp, PolicyLimitRefusesTheNextChild)
{
    Make(PRODUCT_IKEGM_V2);
    ASSERT_TRUE(QuickMode(Phase1()));
    int up = 1;
    bool refused = false;
    for (int k = 2; k <= 30 && !refused; k++) {
        SCOPED_TRACE(k);
        std::string local = "10.1." + std::to_string(k) + ".0/24";
        std::string remote = "10.2." + std::to_string(k) + ".0/24";
        child_cfg_t* narrow = ike_conn_rig::NewChildCfg("narrow", local.c_str(), remote.c_str());
        const traffic_selector_t* tsi = ts_list_first(child_cfg_get_localtss(narrow));
        const traffic_selector_t* tsr = ts_list_first(child_cfg_get_remotetss(narrow));
        ASSERT_TRUE(tsi != nullptr && tsr != nullptr);
        g_qm_codes.clear();
        vkr_i32_t started = start_nego_ph2(m_init, m_child_i, tsi, tsr);
        child_cfg_delete(narrow);
        ASSERT_EQ(0, started);
        packet_t* msg2 = Pass(Receive(), true);
        ASSERT_NE(nullptr, msg2);
        packet_t* msg3 = Pass(msg2, false);
        if (msg3 == nullptr || QmCount(IKE_E_CHILD_ESTABLISHED) == 0) {
            refused = true;
            EXPECT_EQ(60, spd_uni_get_nelem()) << "full when refused";
            EXPECT_LE(1, QmCount(IKE_E_COMMON_WARN));
            packet_delete(msg3);
            break;
        }
        Pass(msg3, true, -1, false);
        up++;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(10, up) << "six policies a child in the shared table";
}

// A policy of the triple that the host refuses ends the binding: none of
// the three stays in the database, and the ones the host took before the
// refusal are taken back from it (the forward policy goes in first, the
// inbound one last).
TEST_F(IkeQuickModeUdp, RefusedPolicyRollsBackTheWholeTriple)
{
    struct {
        const char* what;
        unsigned char direction;
    } cases[] = {{"forward", 3}, {"outbound", 2}, {"inbound", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Make(PRODUCT_IKEGM_V2);
        IkeHostRecorder::RefusedPolicyDirection() = c.direction;
        QuickMode(Phase1());
        EXPECT_EQ(0, QmCount(IKE_E_CHILD_ESTABLISHED));
        EXPECT_EQ(0u, spd_uni_get_nelem());
        std::set<unsigned int> taken;
        int refused = 0;
        for (const IkeHostCall& add : IkeHostRecorder::Take("add_sp")) {
            if (add.policy_id.direction == c.direction) {
                refused++;
            } else {
                taken.insert(add.policy_id.policy_id);
            }
        }
        EXPECT_EQ(1, refused) << "one binding reached the refusal";
        for (const IkeHostCall& del : IkeHostRecorder::Take("delete_sp")) taken.erase(del.policy_id.policy_id);
        EXPECT_TRUE(taken.empty()) << taken.size() << " policies left with the host";
    }
}

// A mode-configuration reply belongs to the request it answers: one under
// another message id (if only in one byte) is dropped with its event, and
// the request stays due; the one under the request's id is taken with its
// address lifetime.
TEST_F(IkeQuickModeUdp, ModeConfigReplyMustCarryTheRequestsMessageId)
{
    struct {
        const char* what;
        vkr_u32_t flip;  // bits of the request's message id the reply's differs in
        bool same_id;
    } cases[] = {
        {"another message id", 0x01010101u, false},
        {"first byte differs", 0x000000ffu, false},
        {"second byte differs", 0x0000ff00u, false},
        {"third byte differs", 0x00ff0000u, false},
        {"last byte differs", 0xff000000u, false},
        {"the request's message id", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ike_mode_config_install();
        Make(PRODUCT_IKEGM_V2);
        packet_delete(Phase1());
        ASSERT_EQ(0, mode_config_start(m_init));
        packet_delete(Receive());  // the request
        ASSERT_TRUE(m_init->vip.reply_due);
        m_init->vip.client = VKR_TRUE;
        // the responder answers as a server would
        child_cfg_t* vip = ike_conn_rig::NewChildCfg("vip", "10.9.0.5/32", "10.2.0.0/16");
        m_resp->vip.p_ts_reply = ts_clone(ts_list_first(child_cfg_get_localtss(vip)));
        child_cfg_delete(vip);
        m_resp->vip.life_time = 300;
        m_resp->vip.msg_id = m_init->vip.msg_id ^ c.flip;
        ASSERT_EQ(0, send_mode_config(m_resp, VIP_TYPE_REPLY, m_child_i));
        packet_t* reply = Receive();
        ASSERT_NE(nullptr, reply);
        g_qm_codes.clear();
        EXPECT_EQ(0, ike_conn_rig::Deliver(m_init, m_alice->cfg, reply));
        packet_delete(reply);
        EXPECT_EQ(!c.same_id, m_init->vip.reply_due != 0);
        EXPECT_EQ(c.same_id ? 300u : 0u, m_init->vip.life_time);
        EXPECT_EQ(c.same_id ? 0 : 1, QmCount(IKE_E_PARSE_MODE_CONFIG_FAIL));
        ike_conn_set_exchange_handler(IKE_EXCH_TRANSACTION, nullptr);
    }
}

namespace {

// True when `text` is `format` with each %s filled by some text.
bool FillsFormat(const std::string& text, const std::string& format)
{
    std::vector<std::string> pieces;
    size_t from = 0, at;
    while ((at = format.find("%s", from)) != std::string::npos) {
        pieces.push_back(format.substr(from, at - from));
        from = at + 2;
    }
    pieces.push_back(format.substr(from));
    if (text.compare(0, pieces.front().size(), pieces.front()) != 0) return false;
    size_t pos = pieces.front().size();
    for (size_t i = 1; i + 1 < pieces.size(); i++) {
        if ((pos = text.find(pieces[i], pos + 1)) == std::string::npos) return false;
        pos += pieces[i].size();
    }
    const std::string& last = pieces.back();
    return pieces.size() == 1
               ? text == format
               : text.size() >= pos + last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
}

}  // namespace

// A damaged quick-mode message is reported to the host's log in the words
// of its message and check, in either language. The header bytes are
// altered by 0x5a (next payload 8 reads 82, flags 1 read 91); the last byte
// of the next-to-last cipher block spoils the padding count and its block;
// the second block of every message holds only HASH bytes.
TEST_F(IkeQuickModeUdp, DamagedMessagesSayTheirCheck)
{
    enum Where { kNextPayload = 16, kFlags = 19, kPadding = -17, kHash = IKE_HDR_LEN + 16 };
    struct {
        int msg;
        int where;
        const char* chn;
        const char* eng;
    } cases[] = {
        {1, kNextPayload, "解析阶段二消息1-(%s): 消息头中下一个载荷是[82],应该是HASH载荷[8]",
         "PARSE-PH2-MSG1 -(%s): next payload in the header is [82],but expect HASH payload [8]"},
        {1, kFlags, "解析阶段二消息1-(%s): 消息头中标志位是[91],应该是[1]",
         "PARSE-PH2-MSG1 -(%s): flag in the header is [91],but expect [1]"},
        {1, kPadding, "解析阶段二消息1-(%s): 解密后去掉消息填充字节失败",
         "PARSE-PH2-MSG1 -(%s): failed to remove padding field after decryption"},
        {1, kHash, "解析阶段二消息1-(%s): 哈希校验失败: (%s)",
         "PARSE-PH2-MSG1 -(%s): failed to do hash calibration: (%s)"},
        {2, kNextPayload, "解析阶段二消息2-(%s): 消息头中下一个载荷是[82],应该是HASH载荷[8]",
         "PARSE-PH2-MSG2 -(%s): next payload in the header is [82],but expect HASH payload [8]"},
        {2, kFlags, "解析阶段二消息2-(%s): 消息头中标志位是[91],应该是[1]",
         "PARSE-PH2-MSG2 -(%s): flag in the header is [91],but expect[1]"},
        {2, kPadding, "解析阶段二消息2-(%s): 解密报文后除去填充数据失败",
         "PARSE-PH2-MSG2 -(%s): failed to remove padding field after decryption"},
        {2, kHash, "解析阶段二消息2-(%s):哈希校验失败:(%s)", "PARSE-PH2-MSG2 -(%s):failed to do hash calibration:(%s)"},
        {3, kNextPayload, "解析阶段二消息3-(%s): 消息头中下一个载荷是[82],应该是HASH载荷[8]",
         "PARSE-PH2-MSG3 -(%s): next payload in the header is [82],but expect HASH payload [8]"},
        {3, kFlags, "解析阶段二消息3-(%s): 消息头中标志位是[91],应该是[1]",
         "PARSE-PH2-MSG3 -(%s): flag in the header is [91],but expect [1]"},
        {3, kPadding, "解析阶段二消息3-(%s): 解密后去掉消息填充字节失败",
         "PARSE-PH2-MSG3 -(%s): failed to remove padding field after decryption"},
        {3, kHash, "解析阶段二消息3-(%s):哈希校验失败:(%s)", "PARSE-PH2-MSG3 -(%s):failed to do hash calibration:(%s)"},
    };
    for (const auto& c : cases) {
        for (bool english : {false, true}) {
            SCOPED_TRACE(std::string(english ? c.eng : c.chn));
            TearDown();
            SetUp();
            Make(PRODUCT_IKEGM_V2);
            packet_t* pkt = Phase1();
            ASSERT_NE(nullptr, pkt);
            for (int n = 1; n < c.msg; n++) {
                pkt = Pass(pkt, n % 2 == 1);
                ASSERT_NE(nullptr, pkt) << "message " << n + 1;
            }
            vchar_t data = packet_get_data(pkt);
            int at = c.where >= 0 ? c.where : static_cast<int>(data.len) + c.where;
            ike_log_set_language(english ? LOG_LANG_ENG : LOG_LANG_CHN);
            g_qm_texts.clear();
            ike_conn_t* to = c.msg % 2 == 1 ? m_resp : m_init;
            (void)ike_conn_rig::Deliver(to, c.msg % 2 == 1 ? m_bob->cfg : m_alice->cfg, pkt, 0, at);
            packet_delete(pkt);
            const std::string want = english ? c.eng : c.chn;
            bool said = std::any_of(g_qm_texts.begin(), g_qm_texts.end(),
                                    [&](const std::string& t) { return FillsFormat(t, want); });
            std::string heard;
            for (const std::string& t : g_qm_texts) heard += t + "\n";
            EXPECT_TRUE(said) << "the log heard:\n" << heard;
        }
    }
}

// With tracing at debug level every quick-mode message is dumped under its
// label before and after encryption or decryption, the policy database traces
// each step of a key comparison (the second child's policies are looked up
// among the first's), and an encrypted notification is dumped once sealed.
TEST_F(IkeQuickModeUdp, DebugTraceLabelsTheDumps)
{
    char dir[] = "/tmp/ike_qm_trace_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/trace.log";
    ike_debug_enable_debug(VKR_TRUE);
    ike_debug_enable_module(MODULE_ALL, VKR_TRUE);
    ike_debug_enable_dump(VKR_TRUE);
    ike_debug_set_debug_level(LEVEL_DEBUG);
    ASSERT_EQ(0, ike_debug_register(DEST_FILE, ike_debug_dest_param_new(DEST_FILE, path.c_str())));
    Make(PRODUCT_IKEGM_V2);
    EXPECT_TRUE(QuickMode(Phase1()));
    ASSERT_EQ(0, start_nego_ph2(m_init, m_child_i, nullptr, nullptr));
    EXPECT_TRUE(QuickMode(Receive()));
    // a message 2 whose HASH fails: the initiator tells the peer, sealed
    ASSERT_EQ(0, start_nego_ph2(m_init, m_child_i, nullptr, nullptr));
    packet_t* msg2 = Pass(Receive(), true);
    ASSERT_NE(nullptr, msg2);
    Pass(msg2, false, IKE_HDR_LEN + 16, false);
    packet_delete(Receive());
    ike_debug_unregister(DEST_FILE);
    ike_debug_set_debug_level(LEVEL_INFO);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    for (const char* label : {"PARSE-PH2-MSG1 Encrypted All Payloads",
                              "PARSE-PH2-MSG1 Decrypt All Payloads with IV",
                              "PARSE-PH2-MSG1 All Payloads",
                              "PARSE-PH2-MSG2 Encrypted All Payloads",
                              "PARSE-PH2-MSG2 Decrypt All Payloads with IV",
                              "PARSE-PH2-MSG2 All Payloads",
                              "PARSE-PH2-MSG3 Encrypted All Payloads",
                              "PARSE-PH2-MSG3 Decrypt All Payloads with IV",
                              "PARSE-PH2-MSG3 All Payloads",
                              "local  host compare: ",
                              "remote host compare: ",
                              "local  tss  compare: ",
                              "remote tss  compare: ",
                              "BUILD-INFO-MSG Encrypted All Payloads",
                              "BUILD-PH2-MSG1 All Payloads",
                              "BUILD-PH2-MSG1 Encrypt All Payloads with IV",
                              "BUILD-PH2-MSG1 Encrypted All Payloads",
                              "BUILD-PH2-MSG2 All Payloads",
                              "BUILD-PH2-MSG2 Encrypt All Payloads with IV",
                              "BUILD-PH2-MSG2 Encrypted All Payloads",
                              "install ph2 msg2 pkg sym enc ciphertext",
                              "BUILD-PH2-MSG3 All Payloads",
                              "BUILD-PH2-MSG3 Encrypt All Payloads with IV",
                              "BUILD-PH2-MSG3 Encrypted All Payloads"}) {
        EXPECT_NE(std::string::npos, text.str().find(label)) << label;
    }
    EXPECT_EQ(0, system((std::string("rm -rf '") + dir + "'").c_str()));
}
