// The UDP transport in a network namespace of its own: the four sockets and
// their host calls, arrival addresses, the marker and ESP-in-UDP rules, the
// size bound, sending through the socket the source port names with the
// source pinned, and a start-up that fails on a taken port.
#include "app_ike/config/global_config.h"
#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/network/ike_network.h"
#include "app_ike/network/ike_network_retry.h"
#include "base/host.h"
#include "base/vchar.h"
#include "ike_module.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_thread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ike_network_test {

using Bytes = std::vector<unsigned char>;

// Record shared by the three host callbacks and the tests. The callbacks are plain function
// pointers without a context argument, so it has to be global; SetUp assigns a fresh one, which
// keeps counts from leaking from one test into the next.
struct HostCalls {
    int bypass = 0;
    int decap = 0;
    // One entry per call, holding its own copy of the bytes, so a test can check the number of
    // calls and the contents after the receive has returned.
    std::vector<Bytes> esp;
};
HostCalls g_calls;

int CountBypass(int, int)
{
    g_calls.bypass++;
    return 0;
}
int CountDecap(int, int, unsigned short port)
{
    // The total encodes both count and port: a call for 4500 adds 1, one for another port adds
    // 100. Two calls for 4500 give the expected 2, while one for 4500 and one for 500 would give
    // 101.
    g_calls.decap += port == 4500 ? 1 : 100;
    return 0;
}
int TakeEsp(unsigned char* data, int len)
{
    g_calls.esp.emplace_back(data, data + len);
    return 0;
}

// Installs the counting callbacks and closes the network after each test. SetUp leaves
// ike_network_init to the tests, since some need a configuration or a taken port in place first.
// Ports 500 and 4500 are fixed and below or near the privileged range, so two of these tests
// cannot share a namespace at the same time.
class IkeNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, system("ip addr add 127.0.0.2/8 dev lo 2>/dev/null; ip -6 addr add ::1/128 dev lo 2>/dev/null; true"));
        g_calls = HostCalls{};
        m_cb = dynamic_kernel_callback_t{};
        m_cb.dynamic_ipsec_bypass_socket = CountBypass;
        m_cb.dynamic_ipsec_enable_udp_decap = CountDecap;
        m_cb.dynamic_ipsec_write_esp_in_udp_packet = TakeEsp;
        // The table handed over is a member of the fixture; TearDown clears the pointer before
        // that member is destroyed.
        kernel_dynamic_set_callback(&m_cb);
        ASSERT_EQ(0, vkr_mutex_init());
        ike_kernel_if_register();
    }
    void TearDown() override
    {
        // Runs even when a test stopped at a failed ASSERT, so that ports 500 and 4500 are free
        // for the next one. Tests that closed the network themselves come through here a second
        // time, so a repeated final must stay harmless.
        ike_network_final();
        kernel_dynamic_set_callback(nullptr);
    }

    // A peer socket bound to address:port.
    static int PeerSocket(const char* addr, int port)
    {
        // The caller owns the returned descriptor and closes it; a failed bind is reported as -1
        // with nothing left open.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, addr, &a.sin_addr);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static void SendTo(int fd, const Bytes& data, const char* addr, int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, addr, &a.sin_addr);
        // A failed ASSERT here leaves only this helper, not the calling test, which then stops at
        // its own Readable check.
        ASSERT_EQ((ssize_t)data.size(), sendto(fd, data.data(), data.size(), 0, (sockaddr*)&a, sizeof(a)));
    }
    static bool Readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        // Returns as soon as something arrives, so a passing test does not wait; a lost datagram
        // gives false after five seconds instead of a receive that might block.
        return poll(&p, 1, 5000) == 1;
    }

    dynamic_kernel_callback_t m_cb{};
};

TEST_F(IkeNetworkTest, OpensFourSocketsAndTellsTheHost)
{
    // Asked before init and again after final, the lookup must answer -1 both times, so no stale
    // descriptor is handed out.
    EXPECT_EQ(-1, ike_network_get_nat_socket());
    ASSERT_EQ(0, ike_network_init());
    ike_network_t* p = ike_network_get();
    int fds[] = {p->ipv4_net_fd, p->ipv4_natt_fd, p->ipv6_net_fd, p->ipv6_natt_fd};
    int ports[] = {500, 4500, 500, 4500};
    int families[] = {AF_INET, AF_INET, AF_INET6, AF_INET6};
    for (int i = 0; i < 4; i++) {
        ASSERT_GE(fds[i], 0);
        // The IPv6 structure has room for either family, and on Linux the family and port fields
        // sit at the same offsets in sockaddr_in, so one variable serves all four sockets.
        sockaddr_in6 a{};
        socklen_t len = sizeof(a);
        ASSERT_EQ(0, getsockname(fds[i], (sockaddr*)&a, &len));
        EXPECT_EQ(families[i], a.sin6_family);
        EXPECT_EQ(ports[i], ntohs(a.sin6_port));
    }
    EXPECT_EQ(p->ipv4_natt_fd, ike_network_get_nat_socket());
    EXPECT_EQ(4, g_calls.bypass);
    EXPECT_EQ(2, g_calls.decap) << "decapsulation for the two port-4500 sockets only";
    // This test sets no configuration, so the role and the two half-open limits checked here are
    // the values that init gives by itself.
    EXPECT_TRUE(p->initiator_only);
    EXPECT_EQ(1500u, p->peer_half_open_limit);
    EXPECT_EQ(3000u, p->global_half_open_limit);
    ike_network_final();
    EXPECT_EQ(-1, ike_network_get_nat_socket());
}

TEST_F(IkeNetworkTest, ResponderRoleComesFromTheGlobalSetting)
{
    struct Case {
        const char* value; // null: the key is absent
        bool initiator_only;
    } cases[] = {{nullptr, true}, {"off", true}, {"yes", true}, {"on", false}};
    // Each round sets the key before init and reads the role after it, then closes the network so
    // the next init can bind the ports again. Of the values tried only "on" enables the responder;
    // "yes" counts as off, just like a missing key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        global_config_reset();
        if (c.value != nullptr) {
            ASSERT_EQ(0, resolve_globalcfg("responder_role", c.value));
        }
        ASSERT_EQ(0, ike_network_init());
        EXPECT_EQ(c.initiator_only, ike_network_get()->initiator_only == VKR_TRUE);
        ike_network_final();
    }
    // The configuration is global to the process; without this reset the last case's "on" would
    // carry over into later tests.
    global_config_reset();
}

TEST_F(IkeNetworkTest, TakenPortLeavesNoSocketOpen)
{
    // Blocking 500 and 4500 in turn makes the start-up fail once on each socket of the IPv6 pair.
    for (int port : {500, 4500}) {
        SCOPED_TRACE(port);
        int blocker = socket(AF_INET6, SOCK_DGRAM, 0);
        int on = 1;
        // Restricts the blocker to IPv6, so the IPv4 ports stay free and the failure comes from
        // the IPv6 pair alone. A dual-stack socket on the any-address would take the port for IPv4
        // as well.
        setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        // The blocker does not set SO_REUSEADDR, so the port stays taken even for a socket that
        // does.
        ASSERT_EQ(0, bind(blocker, (sockaddr*)&a, sizeof(a)));
        EXPECT_EQ(-1, ike_network_init());
        ike_network_t* p = ike_network_get();
        // The network object can still be fetched after a failed init, and its four descriptors
        // must read -1 rather than hold closed numbers that the process may reuse for something
        // else.
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(-1, p->ipv4_net_fd) << "the other family's pair is closed too";
        EXPECT_EQ(-1, p->ipv4_natt_fd);
        EXPECT_EQ(-1, p->ipv6_net_fd);
        EXPECT_EQ(-1, p->ipv6_natt_fd);
        ike_network_final();
        close(blocker);
    }
}

TEST_F(IkeNetworkTest, DatagramsByPortMarkerAndSize)
{
    ASSERT_EQ(0, ike_network_init());
    ike_network_t* p = ike_network_get();
    // Filler, not a valid ISAKMP header: at this level a datagram is sorted by ports, marker and
    // size, and its header is not judged.
    Bytes ike(40, 0x11);
    Bytes marked = {0, 0, 0, 0};
    marked.insert(marked.end(), ike.begin(), ike.end());
    Bytes esp = {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB};
    // `result` is the return value and `packet` tells whether a packet came out; the two are
    // separate, since ESP returns 0 with no packet. The same six ESP bytes go to the host from
    // source port 40002 but come out as a packet from source port 500, so the source port also
    // decides. The size bound is inclusive: 10000 bytes pass, 10001 give -1.
    struct {
        const char* what;
        int src_port;
        int dst_fd;
        int dst_port;
        Bytes data;
        int result;
        bool packet;
        size_t esp_calls;
    } cases[] = {
        {"plain IKE on 500", 40000, p->ipv4_net_fd, 500, ike, 0, true, 0},
        {"marker on 4500", 40001, p->ipv4_natt_fd, 4500, marked, 0, true, 0},
        {"ESP on 4500", 40002, p->ipv4_natt_fd, 4500, esp, 0, false, 1},
        {"keep-alive on 4500", 40003, p->ipv4_natt_fd, 4500, Bytes{0xFF}, 0, false, 1},
        {"from port 500 to 4500 is IKE", 500, p->ipv4_natt_fd, 4500, esp, 0, true, 0},
        {"over 10000 bytes", 40004, p->ipv4_net_fd, 500, Bytes(10001, 1), -1, false, 0},
        {"exactly 10000 bytes", 40005, p->ipv4_net_fd, 500, Bytes(10000, 1), 0, true, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls.esp.clear();
        // A new peer for each case, because the source port is one of the inputs under test.
        int peer = PeerSocket("127.0.0.1", c.src_port);
        ASSERT_GE(peer, 0);
        SendTo(peer, c.data, "127.0.0.2", c.dst_port);
        ASSERT_TRUE(Readable(c.dst_fd));
        packet_t* pkt = nullptr;
        EXPECT_EQ(c.result, ike_network_recv_packets(c.dst_fd, &pkt));
        EXPECT_EQ(c.packet, pkt != nullptr);
        // An ASSERT, because the next check indexes the first recorded call.
        ASSERT_EQ(c.esp_calls, g_calls.esp.size());
        if (c.esp_calls == 1) {
            EXPECT_EQ(c.data, g_calls.esp[0]) << "ESP reaches the host byte for byte";
        }
        if (pkt != nullptr) {
            vchar_t d = packet_get_data(pkt);
            auto* bytes = static_cast<const unsigned char*>(d.p_data);
            // Compared with everything that was sent, so the marker is still in front at this
            // stage: the marked case sends 4 + 40 bytes and must get 44 back.
            EXPECT_EQ(c.data, Bytes(bytes, bytes + d.len));
            char text[HOST_STRING_SIZE];
            EXPECT_STREQ("127.0.0.2", host_ip_string(packet_get_destination(pkt), text, sizeof(text)))
                << "the arrival address, not the any-address";
            EXPECT_EQ(c.dst_port, host_get_port(packet_get_destination(pkt)));
            EXPECT_EQ(c.src_port, host_get_port(packet_get_source(pkt)));
            // A packet that comes out of the receive belongs to the caller.
            packet_delete(pkt);
        }
        close(peer);
    }
    packet_t* pkt = nullptr;
    EXPECT_EQ(-1, ike_network_recv_packets(12345, &pkt)) << "not one of the four sockets";
}

TEST_F(IkeNetworkTest, SendsFromTheSocketOfItsSourcePortAndAddress)
{
    ASSERT_EQ(0, ike_network_init());
    struct {
        const char* src;
        int src_port;
        const char* seen_from;
        int seen_port;
    } cases[] = {
        {"127.0.0.2", 500, "127.0.0.2", 500},
        {"127.0.0.1", 500, "127.0.0.1", 500},
        {"127.0.0.2", 4500, "127.0.0.2", 4500},
        {"0.0.0.0", 0, "127.0.0.1", 500},
    };
    int peer = PeerSocket("127.0.0.1", 41000);
    ASSERT_GE(peer, 0);
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.src) + ":" + std::to_string(c.src_port));
        // The last byte tags the payload with the low byte of the source port: 500 gives 244, 4500
        // gives 148 and 0 gives 0. A datagram left over from a case with another port would not
        // compare equal.
        Bytes data = {1, 2, 3, (unsigned char)c.src_port};
        packet_t* pkt = packet_new_from_data(host_new_from_string_and_port(c.src, c.src_port),
                                             host_new_from_string_and_port("127.0.0.1", 41000),
                                             vchar_new_data(data.data(), data.size()));
        ASSERT_EQ(0, ike_network_send_packets(pkt));
        // Sending does not take the packet over: the test deletes it after a success, and likewise
        // after the refused send at the end.
        packet_delete(pkt);
        ASSERT_TRUE(Readable(peer));
        unsigned char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(peer, buf, sizeof(buf), 0, (sockaddr*)&from, &len);
        EXPECT_EQ(data, Bytes(buf, buf + n));
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(c.seen_from, inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)));
        EXPECT_EQ(c.seen_port, ntohs(from.sin_port));
    }
    close(peer);

    // IPv6 with source port 4500 leaves through the IPv6 port-4500 socket
    int peer6 = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(41001);
    a6.sin6_addr = in6addr_loopback;
    ASSERT_EQ(0, bind(peer6, (sockaddr*)&a6, sizeof(a6)));
    packet_t* pkt6 = packet_new_from_data(host_new_from_string_and_port("::1", 4500),
                                          host_new_from_string_and_port("::1", 41001), vchar_new_data("v6", 2));
    ASSERT_EQ(0, ike_network_send_packets(pkt6));
    packet_delete(pkt6);
    ASSERT_TRUE(Readable(peer6));
    char buf6[8];
    sockaddr_in6 from6{};
    socklen_t len6 = sizeof(from6);
    EXPECT_EQ(2, recvfrom(peer6, buf6, sizeof(buf6), 0, (sockaddr*)&from6, &len6));
    EXPECT_EQ(4500, ntohs(from6.sin6_port));
    close(peer6);

    // A source port of 0 falls back to the port-500 socket, but a nonzero port without a socket is
    // an error: 1234 must not go out quietly from some other port.
    packet_t* odd = packet_new_from_data(host_new_from_string_and_port("127.0.0.1", 1234),
                                         host_new_from_string_and_port("127.0.0.1", 41000), vchar_new(4));
    EXPECT_EQ(-1, ike_network_send_packets(odd)) << "no socket has that source port";
    packet_delete(odd);
}

// An ISAKMP header: version byte, exchange type, responder cookie byte, and
// the length field (0: the real length).
Bytes IsakmpHeader(unsigned char ver, unsigned char exchange, unsigned char ck_r, uint32_t len = 0)
{
    // 28 bytes is the fixed ISAKMP header size. Everything not set below stays zero, including the
    // message ID and the flags.
    Bytes h(28, 0);
    h[0] = 0x5A;
    // Last byte of the responder cookie in bytes 8 to 15. Passing 0 leaves the whole cookie zero,
    // as in the first message of an exchange, before the responder has chosen one.
    h[15] = ck_r;
    // The major version is the high half of the byte: 0x10 is version 1.0, 0x20 is 2.0.
    h[17] = ver;
    h[18] = exchange;
    // The length goes out in network byte order. A nonzero `len` lets the header claim something
    // else than its size: 29 makes a 28-byte message that is one byte short of its claim.
    uint32_t l = htonl(len != 0 ? len : 28);
    memcpy(&h[24], &l, 4);
    return h;
}

TEST_F(IkeNetworkTest, IntakeKeepsSupportedMessagesOnly)
{
    ASSERT_EQ(0, ike_network_init());
    Bytes marked = {0, 0, 0, 0};
    Bytes hdr = IsakmpHeader(0x10, 5, 0);
    marked.insert(marked.end(), hdr.begin(), hdr.end());
    // an informational message of `len` bytes, its header saying so
    auto sized = [](uint32_t len) {
        // Header field and real size agree, so a refusal of 4097 bytes comes from the size alone
        // and not from the length check.
        Bytes m = IsakmpHeader(0x10, 5, 0, len);
        m.resize(len);
        return m;
    };
    // The packets go straight to the intake, without a socket. The two main-mode rows differ only
    // in the responder cookie: zero is dropped, nonzero is kept. The last three rows show when a
    // marker is expected: between two 4500 ports a message without one is dropped, while from 4500
    // to local 500 the bare header is accepted.
    struct {
        const char* what;
        int src_port;
        int dst_port;
        Bytes data;
        bool kept;
    } cases[] = {
        {"keep-alive", 500, 500, Bytes{0xFF}, false},
        {"three bytes", 500, 500, Bytes{1, 2, 3}, false},
        {"informational", 500, 500, IsakmpHeader(0x10, 5, 0), true},
        {"major version 2", 500, 500, IsakmpHeader(0x20, 5, 0), true},
        {"major version 3", 500, 500, IsakmpHeader(0x30, 5, 0), false},
        {"length field wrong", 500, 500, IsakmpHeader(0x10, 5, 0, 29), false},
        // what no exchange can take is refused before it reaches a connection
        {"as long as a message buffer", 500, 500, sized(4096), true},
        {"longer than a message buffer", 500, 500, sized(4097), false},
        {"first main-mode message", 500, 500, IsakmpHeader(0x10, 2, 0), false},
        {"later main-mode message", 500, 500, IsakmpHeader(0x10, 2, 7), true},
        {"marker on 4500", 4500, 4500, marked, true},
        {"no marker on 4500", 4500, 4500, IsakmpHeader(0x10, 5, 0), false},
        {"4500 to local 500 has no marker", 4500, 500, IsakmpHeader(0x10, 5, 0), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        packet_t* pkt = packet_new_from_data(host_new_from_string_and_port("127.0.0.1", c.src_port),
                                             host_new_from_string_and_port("127.0.0.2", c.dst_port),
                                             vchar_new_data(c.data.data(), c.data.size()));
        // The packet is given away here: the test does not delete it, whether a message comes back
        // or not. The message belongs to the caller, and for the dropped cases the delete below
        // receives null.
        message_t* msg = ike_network_accept_packet(pkt);
        EXPECT_EQ(c.kept, msg != nullptr);
        message_delete(msg);
    }
}

// Only four zero bytes make the marker: a datagram on port 4500 with a zero
// byte less is ESP for the host, and never read as IKE.
TEST_F(IkeNetworkTest, OnlyFourZeroBytesAreAMarker)
{
    ASSERT_EQ(0, ike_network_init());
    ike_network_t* p = ike_network_get();
    // A header that the intake would keep behind a real marker, so a refusal points to the four
    // bytes in front of it.
    Bytes hdr = IsakmpHeader(0x10, 5, 0);
    // The nonzero byte moves through all four positions; a check that looked at only some of the
    // marker bytes would fail in at least one round.
    for (int nonzero = 0; nonzero < 4; nonzero++) {
        SCOPED_TRACE(nonzero);
        Bytes data = {0, 0, 0, 0};
        data[nonzero] = 7;
        data.insert(data.end(), hdr.begin(), hdr.end());
        g_calls.esp.clear();
        int peer = PeerSocket("127.0.0.1", 40010 + nonzero);
        ASSERT_GE(peer, 0);
        SendTo(peer, data, "127.0.0.2", 4500);
        ASSERT_TRUE(Readable(p->ipv4_natt_fd));
        packet_t* pkt = nullptr;
        EXPECT_EQ(0, ike_network_recv_packets(p->ipv4_natt_fd, &pkt));
        EXPECT_EQ(nullptr, pkt);
        ASSERT_EQ(1u, g_calls.esp.size());
        EXPECT_EQ(data, g_calls.esp[0]);
        packet_delete(pkt);
        close(peer);
        // the same bytes handed to the intake as a packet between two 4500 ports
        packet_t* in = packet_new_from_data(host_new_from_string_and_port("127.0.0.1", 4500),
                                            host_new_from_string_and_port("127.0.0.2", 4500),
                                            vchar_new_data(data.data(), data.size()));
        message_t* msg = ike_network_accept_packet(in);
        EXPECT_EQ(nullptr, msg);
        message_delete(msg);
    }
}

// Jobs the receive path made, in place of the job layer's: each owns its message.
struct RecvJob {
    // Must stay the first member: the delete hook receives a pointer to this field and casts it
    // back to the whole RecvJob.
    ike_job_t pub;
    message_t* msg;
};
// Counts the jobs made; the receive test sets it back to zero before each case.
int g_recv_jobs = 0;

ike_job_t* MakeRecvJob(message_t* msg)
{
    g_recv_jobs++;
    // Value-initialised, so any hook not assigned below is null instead of garbage.
    RecvJob* job = new RecvJob{};
    job->pub.p_execute = [](ike_job_t*) -> vkr_result_t { return 0; };
    job->pub.p_delete = [](ike_job_t* j) {
        // The message goes first, because its pointer is stored in the job that the next line
        // frees.
        message_delete(reinterpret_cast<RecvJob*>(j)->msg);
        delete reinterpret_cast<RecvJob*>(j);
    };
    job->pub.p_get_priority = [](ike_job_t*) -> vkr_i32_t { return IKE_JOB_PRIO_MEDIUM; };
    job->msg = msg;
    return &job->pub;
}

// One wake-up reads a bounded number of datagrams; the rest wait for the
// next pass of the loop. A dropped datagram ends the wake-up.
TEST_F(IkeNetworkTest, ReceiveHandlesABoundedNumberPerWakeUp)
{
    ASSERT_EQ(0, ike_network_init());
    ike_network_t* p = ike_network_get();
    // 8 << 20 is 8388608 bytes. The kernel charges its own overhead for each queued datagram, so
    // 1200 small ones take far more than their payload; with too small a buffer some would be
    // dropped and the counts would not add up. SO_RCVBUFFORCE goes past the system-wide limit and
    // needs the network administration privilege.
    const int force = 8 << 20; // the whole burst must wait in the socket
    for (int fd : {p->ipv4_net_fd, p->ipv4_natt_fd}) {
        ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &force, sizeof(force)));
    }
    Bytes esp = {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB};
    Bytes info = IsakmpHeader(0x10, 5, 9);
    struct {
        const char* what;
        int fd;
        int port;
        std::vector<Bytes> burst;
        bool job_maker;
        // A wake-up stops at 1000, so 1200 datagrams give 1000, 200, 0. The datagram that ends a
        // wake-up is itself counted: valid, short, valid gives 2 and then 1. Without a job maker
        // each message ends its own wake-up, giving 1, 1, 0 and no jobs.
        std::vector<unsigned> per_wake; // datagrams handled by successive wake-ups
        int jobs;
        size_t esp_calls;
    } cases[] = {
        {"ESP-in-UDP flood", p->ipv4_natt_fd, 4500, std::vector<Bytes>(1200, esp), true, {1000, 200, 0}, 0, 1200},
        {"ISAKMP flood", p->ipv4_net_fd, 500, std::vector<Bytes>(1200, info), true, {1000, 200, 0}, 1200, 0},
        {"a short datagram ends the wake-up", p->ipv4_net_fd, 500, {info, Bytes{1, 2, 3}, info}, true, {2, 1, 0}, 2, 0},
        {"no job for a message ends the wake-up", p->ipv4_net_fd, 500, {info, info}, false, {1, 1, 0}, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls.esp.clear();
        g_recv_jobs = 0;
        ike_network_set_message_job_new(c.job_maker ? MakeRecvJob : nullptr);
        int peer = PeerSocket("127.0.0.1", 41000);
        ASSERT_GE(peer, 0);
        for (const Bytes& d : c.burst) {
            SendTo(peer, d, "127.0.0.2", c.port);
        }
        ASSERT_TRUE(Readable(c.fd));
        // The calls follow each other without polling in between; the last one finds the queue
        // empty and must return 0 rather than block.
        for (unsigned expected : c.per_wake) {
            EXPECT_EQ(expected, ike_network_receive(c.fd));
        }
        EXPECT_EQ(c.jobs, g_recv_jobs);
        EXPECT_EQ(c.esp_calls, g_calls.esp.size());
        close(peer);
    }
    // The maker is set outside the fixture and TearDown does not touch it, so it is cleared here
    // for the tests that follow.
    ike_network_set_message_job_new(nullptr);
}

// Jobs waiting for another dispatch attempt: at most five attempts per
// firing, a failure ends the firing, a job is dropped after five retries.
TEST(IkeNetworkRetry, CachedJobsAreRetriedAndDropped)
{
    // Static, because the dispatch lambda becomes a plain function pointer and cannot capture
    // locals. Both start values are assigned again below, so the test can be repeated within one
    // process.
    static int s_deleted;
    static std::vector<bool> s_answers;
    s_deleted = 0;
    auto make = [] {
        ike_common_job_t* j = ike_common_job_new([](vkr_void_t*) -> vkr_result_t { return 0; }, nullptr);
        return &j->pub_job;
    };
    // Plays back one scripted answer per attempt; an empty script means failure. A successful
    // dispatch takes the job and deletes it, while a failed one leaves it with the cache.
    ike_retry_dispatch_t dispatch = [](ike_job_t* job) -> vkr_result_t {
        bool ok = !s_answers.empty() && s_answers.front();
        if (!s_answers.empty()) {
            s_answers.erase(s_answers.begin());
        }
        if (ok) {
            ike_job_delete(job); // taken
            s_deleted++;
        }
        return ok ? 0 : -1;
    };
    ike_retry_cache_t cache;
    ASSERT_EQ(0, ike_retry_cache_init(&cache));
    for (int i = 0; i < 7; i++) {
        ASSERT_EQ(0, ike_retry_cache_add(&cache, make()));
    }
    // Six successes are on offer but one firing makes five attempts, so 7 - 5 = 2 jobs stay and
    // the sixth answer goes unused.
    s_answers = {true, true, true, true, true, true};
    EXPECT_FALSE(ike_retry_cache_fire(&cache, dispatch));
    EXPECT_EQ(2, ike_retry_cache_count(&cache)) << "five attempts in one firing";
    // The first job is taken, the second fails and ends the firing, so the third answer is not
    // reached and one job stays with one failure against it.
    s_answers = {true, false, true};
    EXPECT_FALSE(ike_retry_cache_fire(&cache, dispatch));
    EXPECT_EQ(1, ike_retry_cache_count(&cache)) << "the failure ended the firing";
    s_answers.clear();
    for (int firing = 0; firing < 4; firing++) { // its second to fifth failure
        EXPECT_FALSE(ike_retry_cache_fire(&cache, dispatch)) << firing;
    }
    // The return value turns true when a job is dropped: the first failure and its five retries
    // are used up.
    EXPECT_TRUE(ike_retry_cache_fire(&cache, dispatch)) << "dropped after its sixth failure";
    EXPECT_EQ(0, ike_retry_cache_count(&cache));
    // Five from the first firing and one from the second. The dropped job did not pass through a
    // successful dispatch, so it is not counted here.
    EXPECT_EQ(6, s_deleted);
    ike_retry_cache_final(&cache);

    ASSERT_EQ(0, ike_retry_cache_init(&cache));
    for (int i = 0; i < IKE_RETRY_CACHE_SIZE; i++) {
        ASSERT_EQ(0, ike_retry_cache_add(&cache, make()));
    }
    ike_job_t* extra = make();
    // A refused job stays with the caller, who has to delete it.
    EXPECT_EQ(-1, ike_retry_cache_add(&cache, extra)) << "full";
    ike_job_delete(extra);
    ike_retry_cache_final(&cache); // deletes the waiting jobs
}

} // namespace ike_network_test
