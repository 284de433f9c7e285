// What the service answers the IKE library: the callback table, SAs and
// policies as the library passes them, received ESP-in-UDP datagrams and
// the virtual address of mode configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <TermInfo.h>
#include <qg_testing/LogCapture.h>

#include <string>
#include <vector>

#include "AuthTestKit.h"
#include "BaseConfigStorage.h"
#include "IPSecAuthServer.h"
#include "IPSecTestRig.h"
#include "IkeCallbacks.h"
#include "IkeMgr.h"
#include "TunnelMgr.h"
#include "v4_error.h"

namespace {

// The fixture works on process-wide objects, the IkeMgr singleton and the gateways behind
// CAuthClientService, so TearDown clears both after each test. The callbacks are plain functions
// without a context argument, and a test steers them only through that shared state. Where a test
// needs an SA, it calls Gateway first and InboundSa second with the same address; Datagram then
// builds traffic that names the SA by its SPI.
class IkeCallbacksTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        IkeMgr::Inst()->Release();
        authtest::ResetGateways();
    }

    // An IPSec gateway whose session has chosen its only address.
    IPSecAuthServer* Gateway(const std::string& id, const std::string& addr)
    {
        authtest::AddGateway(id, SVC_IPSEC, {addr + ":500"});
        // The cast gives null both for a missing server and for one of another class, so callers
        // assert on the result before they use it.
        auto* ps = dynamic_cast<IPSecAuthServer*>(CAuthClientService::Instance()->GetAuthServerByID(id));
        if (ps != nullptr) ps->GetCurServer();
        return ps;
    }

    // An inbound SA from the gateway with SM4 and HMAC-SM3.
    static int InboundSa(const char* gateway, uint32_t spi)
    {
        dynamic_ipsec_sa_id_st id{};
        // For an inbound SA the gateway is the source and this host the destination, each written
        // as address and port in brackets.
        snprintf(id.src, sizeof(id.src), "%s[4500]", gateway);
        snprintf(id.dst, sizeof(id.dst), "127.0.0.1[4500]");
        id.direction = 0;
        // The id carries the SPI in network order, the same bytes Datagram puts at the front of a
        // packet: 0x1001 becomes 00 00 10 01 in both.
        id.spi = htonl(spi);
        id.proto = 3;
        unsigned char enc[16] = {1};
        unsigned char integ[32] = {2};
        dynamic_ipsec_add_sa_st sa{};
        sa.enc_alg = 127;
        // The key pointers refer to local arrays and are valid only until this function returns.
        sa.p_enc_key = enc;
        sa.enc_key_len = sizeof(enc);
        sa.int_alg = 20;
        sa.p_int_key = integ;
        sa.int_key_len = sizeof(integ);
        return on_kernel_ipsec_add_sa(&id, &sa);
    }

    // A datagram of len bytes that starts with the SPI.
    static std::vector<unsigned char> Datagram(uint32_t spi, int len)
    {
        std::vector<unsigned char> d(static_cast<size_t>(len), 0x5a);
        uint32_t n = htonl(spi);
        // The copy is capped at the datagram's size, so a length of 1 takes just the first SPI
        // byte instead of writing past the vector.
        memcpy(d.data(), &n, std::min<size_t>(sizeof(n), d.size()));
        return d;
    }
};

TEST_F(IkeCallbacksTest, TableSlots)
{
    // The table starts uninitialised, so the null checks hold only if FillIkeCallbacks writes the
    // empty slots as well as the used ones.
    dynamic_kernel_callback_t cb;
    for (bool terminal : {false, true}) {
        FillIkeCallbacks(cb, terminal);
        EXPECT_EQ(terminal, cb.dynamic_conf_get_terminal_code != nullptr);
        EXPECT_EQ(nullptr, cb.dynamic_ipsec_flush_sps);
        EXPECT_EQ(nullptr, cb.dynamic_private_proto_response);
        EXPECT_NE(nullptr, cb.dynamic_net_add_vip_dns);
        EXPECT_NE(nullptr, cb.dynamic_ipsec_write_esp_in_udp_packet);
        EXPECT_NE(nullptr, cb.dynamic_ipsec_query_sp);
    }
    // A nonzero start value shows that the query really writes 0 for an unknown policy instead of
    // leaving the variable alone.
    unsigned int useTime = 7;
    dynamic_ipsec_policy_id_st unknown{};
    unknown.policy_id = 4242;
    EXPECT_EQ(-1, on_kernel_ipsec_query_sp(nullptr, &useTime));
    EXPECT_EQ(-1, on_kernel_ipsec_query_sp(&unknown, nullptr));
    EXPECT_EQ(0, on_kernel_ipsec_query_sp(&unknown, &useTime));
    EXPECT_EQ(0u, useTime) << "an unknown policy carried nothing";
    EXPECT_EQ(V4_E_PARAMETER_INVALID, on_kernel_ipsec_add_sa(nullptr, nullptr));
    EXPECT_EQ(V4_E_PARAMETER_INVALID, on_kernel_ipsec_delete_sp(nullptr));
    EXPECT_EQ(V4_E_PARAMETER_INVALID, on_dynamic_net_del_vip_dns(nullptr));
}

// The terminal code reaches the library whole, with the length reported.
TEST_F(IkeCallbacksTest, TerminalCodeIsHandedOverWhole)
{
    unsigned char record[512] = {0};
    if (GenTerminailID(record) != 0) GTEST_SKIP() << "no terminal id on this host";
    const char* own = reinterpret_cast<const char*>(record + 384);
    // The code occupies the last 128 bytes of the 512-byte record (384 + 128) and may fill them
    // without a terminator, hence the bounded length.
    const std::string expected(own, strnlen(own, 128));
    ASSERT_FALSE(expected.empty());
    char code[256];
    memset(code, 'x', sizeof(code));
    // The length goes in as the buffer's capacity and comes back as the code's length without the
    // terminator.
    int len = sizeof(code);
    ASSERT_EQ(0, on_dynamic_conf_get_terminal_code(code, &len));
    EXPECT_EQ(static_cast<int>(expected.size()), len);
    EXPECT_EQ(expected, std::string(code, static_cast<size_t>(std::max(len, 0))));
    EXPECT_EQ('\0', code[expected.size()]);
    // A buffer without room for the code and its end is refused, untouched.
    memset(code, 'x', sizeof(code));
    // A capacity equal to the code's length is one byte short, since n characters need n + 1 with
    // the terminator.
    len = static_cast<int>(expected.size());
    EXPECT_EQ(-1, on_dynamic_conf_get_terminal_code(code, &len));
    EXPECT_EQ('x', code[0]);
}

// Each datagram is judged by the session of its own SA: a gateway whose SAs
// are gone does not stop another gateway's traffic.
TEST_F(IkeCallbacksTest, EspIsAcceptedByItsOwnSessionsState)
{
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect = true;
    IPSecAuthServer* a = Gateway("a", "127.0.0.1");
    IPSecAuthServer* b = Gateway("b", "127.0.0.2");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(0, InboundSa("127.0.0.1", 0x1001));
    ASSERT_EQ(0, InboundSa("127.0.0.2", 0x2002));
    // a lost its SAs (the driver suspends), b still runs.
    IkeMgr::Inst()->SetIkeState(IKE_SV_SUSPEND);
    // The manager is suspended while b runs, so b's datagrams get through only if the callback
    // asks the session that owns the SA and not the manager.
    a->m_ServerIkeState = IKE_SV_NONE;
    b->m_ServerIkeState = IKE_SV_RUNNING;
    const char* refused = "on_kernel_ipsec_write_esp_in_udp_packet ike is not running";
    // The datagrams are filler and not sealed packets, so a failed UnpackEsp is the sign that one
    // passed the state and length checks.
    const char* opened = "on_kernel_ipsec_write_esp_in_udp_packet ike UnpackEsp failed";
    // Both length limits are inclusive: 52 and 65536 reach UnpackEsp, while 51 and 65537 are
    // logged with the limit they break.
    struct Case {
        uint32_t spi;
        int len;
        const char* log;  // null: dropped without a word
    } cases[] = {
        {0x1001, 100, refused},
        {0x2002, 100, opened},
        {0x2002, 1, nullptr},
        {0x2002, 51, "length[51] < ESP_SIZE_MIN[52]"},
        {0x2002, 52, opened},
        {0x2002, 65536, opened},
        {0x2002, 65537, "length[65537] > IPSEC_ESP_PKT_MAX_SIZE[65536]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.spi) + "/" + std::to_string(c.len));
        qg_testing::CLogCapture log;
        std::vector<unsigned char> d = Datagram(c.spi, c.len);
        on_kernel_ipsec_write_esp_in_udp_packet(d.data(), c.len);
        for (const char* text : {refused, opened}) {
            // This compares pointers, not text, so the table must reuse the variables refused and
            // opened. For the length rows neither matches, and both messages must be absent.
            EXPECT_EQ(c.log == text, log.Contains(text)) << text;
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Contains(c.log));
        }
    }
}

// Queue mode: the datagram waits unchanged for the tunnel's write thread,
// which opens it there; one that does not open is dropped.
TEST_F(IkeCallbacksTest, QueuedEspIsOpenedOnTheWriteThread)
{
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect = false;
    IPSecAuthServer* b = Gateway("b", "127.0.0.2");
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(0, InboundSa("127.0.0.2", 0x2002));
    b->m_ServerIkeState = IKE_SV_RUNNING;
    IkeMgr::Inst()->SetIkeState(IKE_SV_RUNNING);
    TunnelDataBufPool& queue = TunnelMgr::Instance()->WriteQueue();
    // The queue is shared by the whole process, so the test checks growth by one and not an
    // absolute count.
    size_t before = queue.QueuedCount();
    std::vector<unsigned char> d = Datagram(0x2002, 5000);
    EXPECT_EQ(0, on_kernel_ipsec_write_esp_in_udp_packet(d.data(), (int)d.size()));
    ASSERT_EQ(before + 1, queue.QueuedCount());
    _QGSecBuf* got = nullptr;
    ASSERT_EQ(0, queue.PopBuf(&got, false));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(1, got->type);
    // Both strings are built with explicit lengths because the datagram starts with zero bytes,
    // which would end a C string comparison at once.
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string(got->Data(), static_cast<size_t>(got->len)));
    qg_testing::CLogCapture log;
    EXPECT_NE(0, TunnelMgr::Instance()->TunWriteDirect(got));
    EXPECT_TRUE(log.Contains("TunnelMgr::TunWriteDirect: ESP packet of 5000 bytes dropped"));
    // The popped buffer is still the test's to give back after the failed write, so it is freed
    // here and not before the last use of got.
    queue.FreeBuf(got);
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect = true;
}

TEST_F(IkeCallbacksTest, PoliciesAsTheLibraryPassesThem)
{
    IPSecAuthServer* ps = Gateway("a", "127.0.0.1");
    ASSERT_NE(nullptr, ps);
    struct Case {
        int direction;
        const char* dst_ts;
        bool stored;
        int dstPrefix;
        const char* dstNet;
    } cases[] = {
        {3, "10.1.2.0/24[any]", false, 0, nullptr},
        {2, "10.1.2.0/24[any]", true, 24, "10.1.2.0"},
        {2, "10.9.9.9[80]", true, 0, "10.9.9.9"},
    };
    uint32_t id = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dst_ts);
        dynamic_ipsec_policy_id_st pid{};
        // Each case has its own id, 8 to 10, because the policy is looked up by that id
        // afterwards.
        pid.policy_id = ++id;
        pid.direction = static_cast<unsigned char>(c.direction);
        snprintf(pid.src_ts, sizeof(pid.src_ts), "10.8.0.5/32[any]");
        snprintf(pid.dst_ts, sizeof(pid.dst_ts), "%s", c.dst_ts);
        dynamic_ipsec_add_policy_st p{};
        p.policy = 2;
        p.mode = 2;
        p.proto = 3;
        snprintf(p.src, sizeof(p.src), "127.0.0.1[4500]");
        snprintf(p.dst, sizeof(p.dst), "127.0.0.1[4500]");
        size_t before = IkeMgr::Inst()->SpCount();
        EXPECT_EQ(0, on_kernel_ipsec_add_sp(&pid, &p));
        EXPECT_EQ(before + (c.stored ? 1 : 0), IkeMgr::Inst()->SpCount());
        if (!c.stored) continue;
        IPSecEspSpPtr sp = IkeMgr::Inst()->GetSpByKey(pid.policy_id);
        ASSERT_TRUE(sp);
        EXPECT_STREQ(c.dstNet, sp->dst_ts);
        EXPECT_EQ(c.dstPrefix, sp->n_dst_mask);
        EXPECT_STREQ("127.0.0.1", sp->dst);
        EXPECT_EQ(1, sp->direction);
        EXPECT_STREQ("10.8.0.5", sp->src_ts);
        EXPECT_EQ(32, sp->n_src_mask);
        // Deleting by the same id must bring the count back to where the round began, so no case
        // leaves a policy to the next.
        EXPECT_EQ(0, on_kernel_ipsec_delete_sp(&pid));
        EXPECT_EQ(before, IkeMgr::Inst()->SpCount());
    }
}

// The gateway's virtual address opens the interface: the session keeps the
// address with a /24 whatever the prefix, the interface takes the tunnel's
// default address when the gateway handed out the local one.
TEST_F(IkeCallbacksTest, ModeConfigurationAddressOpensTheInterface)
{
    if (getenv("QG_NS_MOUNT") == nullptr || getenv("QG_NS_NET") == nullptr)
        GTEST_SKIP() << "needs the private installation root and network";
    ipsectest::UseModeConf();
    IPSecAuthServer* ps = Gateway("a", "127.0.0.1");
    ASSERT_NE(nullptr, ps);
    struct Case {
        const char* vip;
        int prefix;
        const char* gateway;
        const char* ifaceIp;
    } cases[] = {
        {"10.9.3.7", 16, "10.9.3.1", "10.9.3.7"},
        {"127.0.0.1", 24, "127.0.0.1", "172.30.15.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vip);
        dynamic_ipsec_vip_st v{};
        snprintf(v.vip, sizeof(v.vip), "%s", c.vip);
        v.prefix = static_cast<unsigned char>(c.prefix);
        snprintf(v.local_addr, sizeof(v.local_addr), "127.0.0.1");
        snprintf(v.remote_addr, sizeof(v.remote_addr), "127.0.0.1");
        snprintf(v.dns, sizeof(v.dns), "10.9.3.53");
        EXPECT_EQ(0, on_dynamic_net_add_vip_dns(&v));
        VNICINFO got;
        ps->GetVnicInfo(&got);
        EXPECT_STREQ(c.vip, got.Ip);
        EXPECT_STREQ("255.255.255.0", got.Mask);
        EXPECT_STREQ(c.gateway, got.Gateway);
        EXPECT_STREQ("10.9.3.53", got.DNS);
        EXPECT_STREQ(c.ifaceIp, TunnelMgr::Instance()->GetVnicInfo().Ip);
        // The checks above are EXPECTs, so a mismatch still reaches this Stop before the next
        // address is handed over.
        TunnelMgr::Instance()->Stop();
    }
}

// No gateway is registered here, so the remote address belongs to no session and the callback
// answers -3.
TEST_F(IkeCallbacksTest, VirtualAddressOfAnUnknownGatewayIsRefused)
{
    dynamic_ipsec_vip_st v{};
    snprintf(v.vip, sizeof(v.vip), "10.8.0.9");
    snprintf(v.remote_addr, sizeof(v.remote_addr), "192.0.2.99");
    EXPECT_EQ(-3, on_dynamic_net_add_vip_dns(&v));
}

}  // namespace
