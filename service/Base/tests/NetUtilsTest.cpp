// Address texts, masks, packet reading and listening sockets.
#include "NetPacket.h"
#include "NetUtils.h"

#include "AppNetAddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the address, mask and packet helpers against tables of inputs and expected results, and
// the listening functions with real sockets on loopback. A builds expected addresses in network
// byte order, so results are compared as raw 32-bit values. Packet builds the bytes that both
// packet parsers then read, and BoundPort finds out which port the kernel gave a listener that was
// opened on port 0.
unsigned int A(const char* text) { return inet_addr(text); }

TEST(QgNet, MaskTextsAndPrefixLengths)
{
    struct Case {
        int prefix;
        const char* mask;
    } cases[] = {{0, "0.0.0.0"}, {-3, "0.0.0.0"}, {1, "128.0.0.0"}, {8, "255.0.0.0"}, {16, "255.255.0.0"},
                 {20, "255.255.240.0"}, {24, "255.255.255.0"}, {25, "255.255.255.128"}, {31, "255.255.255.254"},
                 {32, "255.255.255.255"}, {33, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.mask, qgnet::Len2Mask(c.prefix)) << c.prefix;
        // The way back is checked only where mask and prefix match one to one: -3 shares its text
        // with 0, and 33 has no mask text at all.
        if (c.prefix >= 0 && c.prefix <= 32) {
            EXPECT_EQ(c.prefix, qgnet::Mask2Len(c.mask)) << c.mask;
            EXPECT_EQ(c.prefix, qgnet::SubnetMaskLen(c.mask)) << c.mask;
            EXPECT_EQ(A(c.mask), qgnet::GetSubnet(0xFFFFFFFFu, c.prefix)) << c.prefix;
        }
    }
    // Unreadable text gives 32, the same as a real host mask, so the result alone does not tell a
    // caller which of the two it had.
    EXPECT_EQ(32, qgnet::Mask2Len("abc"));
    EXPECT_EQ(32, qgnet::SubnetMaskLen("abc"));
    // A mask with a hole: the leading ones count for one, the lowest set bit for the other.
    EXPECT_EQ(8, qgnet::Mask2Len("255.0.255.0"));
    // The lowest set bit here is bit 8, so the length comes out as 32 - 8 = 24 although only 16
    // bits are set.
    EXPECT_EQ(24, qgnet::SubnetMaskLen("255.0.255.0"));
}

TEST(QgNet, SubnetsGatewaysAndKeys)
{
    EXPECT_EQ("10.8.0.0", qgnet::GetSubnetStr(A("10.8.0.77"), 24));
    EXPECT_EQ("10.8.0.0", qgnet::GetSubnetStr(std::string("10.8.0.77"), 24));
    EXPECT_EQ("10.0.0.0", qgnet::GetSubnetStr(std::string("10.8.0.77"), 8));
    EXPECT_EQ("10.8.0.1", qgnet::Ip2GwStr("10.8.0.77", 24));
    EXPECT_EQ("10.8.0.0", qgnet::Ip2GwStr("10.8.0.255", 32));  // last octet wraps, no carry
    EXPECT_EQ("172.16.0.1", qgnet::Ip2GwStr("172.16.9.9", 16));
    EXPECT_EQ("10.1.1.1192.168.0.0", qgnet::Ip2Key(A("10.1.1.1"), A("192.168.7.9"), 16));
    EXPECT_EQ("192.168.7.9", qgnet::int2ip(A("192.168.7.9")));
    EXPECT_EQ(A("1.2.3.4"), qgnet::ip2int("1.2.3.4"));
    EXPECT_EQ(0xFFFFFFFFu, qgnet::ip2int(std::string("not an address")));
}

TEST(QgNet, SameSubnet)
{
    struct Case {
        const char* a;
        const char* b;
        const char* mask;
        bool same;
    } cases[] = {
        {"10.1.1.1", "10.1.2.1", "255.255.0.0", true},    {"10.1.1.1", "10.1.2.1", "255.255.255.0", false},
        {"10.1.1.1", "10.1.2.1", nullptr, false},         {"10.1.1.1", "10.1.1.1", "abc", true},
        {"10.1.1.1", "10.1.1.2", "255.255.255.255", false}, {"10.1.1.1", "99.1.1.2", "0.0.0.0", true},
        {"10.1.1.1", "10.1.1.200", "255.255.255.128", false}, {"10.1.1.1", "10.1.1.100", "255.255.255.128", true},
        {"10.1.1.1", "10.1.2.1", "255.255.0.255", true},  // only the leading ones count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.same, qgnet::IsSameSubnet(c.a, c.b, c.mask)) << c.a << " " << c.b << " " << (c.mask ? c.mask : "null");
    }
}

// An IPv4 packet (or an Ethernet frame around one) with TCP/UDP ports.
std::vector<char> Packet(uint8_t proto, const char* src, uint16_t sport, const char* dst, uint16_t dport,
                         bool ethernet = false, int ipVersion = 4)
{
    // An Ethernet header takes 14 bytes, and its last two hold the type, 0x0800 for IPv4. The
    // hardware addresses stay zero.
    std::vector<char> p(ethernet ? 14 : 0, 0);
    if (ethernet) {
        p[12] = 0x08;
        p[13] = 0x00;
    }
    size_t ip = p.size();
    // 28 bytes are a 20-byte IPv4 header and 8 bytes of transport header, so a framed packet has
    // 42. Fields not set below, such as the total length and the checksums, stay zero.
    p.resize(ip + 28, 0);
    // The high half is the version, the low half the header length in 32-bit words: version 4
    // gives 0x45, which puts the ports at 5 * 4 = 20.
    p[ip] = static_cast<char>((ipVersion << 4) | 5);
    p[ip + 9] = static_cast<char>(proto);
    unsigned int s = inet_addr(src), d = inet_addr(dst);
    memcpy(&p[ip + 12], &s, 4);
    memcpy(&p[ip + 16], &d, 4);
    uint16_t ns = htons(sport), nd = htons(dport);
    memcpy(&p[ip + 20], &ns, 2);
    memcpy(&p[ip + 22], &nd, 2);
    return p;
}

TEST(NetPacket, ParseReadsAddressesAndHostOrderPorts)
{
    struct Case {
        uint8_t proto;
        bool ethernet;
        uint16_t sport, dport;
        uint16_t wantSport, wantDport;
    } cases[] = {{17, false, 5353, 53, 5353, 53},
                 {6, false, 40000, 443, 40000, 443},
                 {6, true, 1234, 80, 1234, 80},
                 {1, false, 5353, 53, 7, 0}};  // ICMP: no ports, the source port is left alone
    for (const auto& c : cases) {
        auto p = Packet(c.proto, "10.0.0.1", c.sport, "10.0.0.2", c.dport, c.ethernet);
        _stAppNetAddr out{};
        // 7 differs from every source port in the table, so the ICMP row can show that the field
        // was not written.
        out.sport_ = 7;
        ASSERT_EQ(0, ParseNetData(p.data(), static_cast<int>(p.size()), &out, c.ethernet ? 2 : 1));
        unsigned int s = 0, d = 0;
        memcpy(&s, out.s.v4, 4);
        memcpy(&d, out.u.v4, 4);
        EXPECT_EQ(inet_addr("10.0.0.1"), s);
        EXPECT_EQ(inet_addr("10.0.0.2"), d);
        EXPECT_EQ(c.proto, out.proto_);
        EXPECT_EQ(c.wantSport, out.sport_);
        EXPECT_EQ(c.wantDport, out.port_);
    }
}

TEST(NetPacket, AnalyseKeepsNetworkOrderPorts)
{
    auto p = Packet(17, "10.0.0.1", 5353, "10.0.0.2", 53);
    _NetDataInfo_st_ out{};
    ASSERT_EQ(0, AnalyseNetData(p.data(), static_cast<int>(p.size()), &out, 1));
    EXPECT_EQ(17, out.proto);
    EXPECT_EQ(inet_addr("10.0.0.1"), out.sip);
    EXPECT_EQ(inet_addr("10.0.0.2"), out.dip);
    // The ports come out as they lie in the packet, unlike those of ParseNetData, so a caller
    // needs ntohs before using them as numbers.
    EXPECT_EQ(htons(5353), out.sport);
    EXPECT_EQ(htons(53), out.dport);
}

TEST(NetPacket, RefusesBadInput)
{
    auto udp = Packet(17, "10.0.0.1", 1, "10.0.0.2", 2);
    auto v6 = Packet(17, "10.0.0.1", 1, "10.0.0.2", 2, false, 6);
    auto arp = Packet(17, "10.0.0.1", 1, "10.0.0.2", 2, true);
    // Type 0x0806 is ARP. The IPv4 part behind it stays well formed, so only the type can cause
    // the refusal.
    arp[12] = 0x08;
    arp[13] = 0x06;
    _stAppNetAddr a{};
    _NetDataInfo_st_ n{};
    // The parsers differ in their codes: a version 6 header is -2 for one and accepted by the
    // other, and the ARP frame is -2 and -1. Length 22 covers the IP header but only two of the
    // four port bytes.
    struct Case {
        std::vector<char>* pkt;
        int len;
        int mode;
        int parse;
        int analyse;
    } cases[] = {
        {&udp, 0, 1, -1, -1},   {&udp, 28, 3, -1, -1}, {&udp, 22, 1, -1, -1},  // truncated before the ports
        {&v6, 28, 1, -2, 0},    {&arp, 42, 2, -2, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parse, ParseNetData(c.pkt->data(), c.len, &a, c.mode)) << c.len << " " << c.mode;
        EXPECT_EQ(c.analyse, AnalyseNetData(c.pkt->data(), c.len, &n, c.mode)) << c.len << " " << c.mode;
    }
    EXPECT_EQ(-1, ParseNetData(nullptr, 28, &a, 1));
    EXPECT_EQ(-1, ParseNetData(udp.data(), 28, nullptr, 1));
}

// Returns the local port in host order; sockaddr_storage has room for either family, and the
// family the kernel filled in decides which layout is read.
int BoundPort(int fd)
{
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
}

TEST(ListenPort, ListensAndAcceptsAConnection)
{
    int fd = TVNListenPort(0, 4, "127.0.0.1", 1);
    ASSERT_GT(fd, 0);
    int port = BoundPort(fd);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    // The kernel completes the handshake for a listening socket by itself, so connect returns
    // before accept is called and one thread can play both ends.
    EXPECT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    int a = accept(fd, nullptr, nullptr);
    EXPECT_GT(a, 0);
    close(a);
    close(c);
    // A port that is taken is refused after the tries.
    EXPECT_EQ(-1, TVNListenPort(port, 4, "127.0.0.1", 1));
    close(fd);
    EXPECT_EQ(-1, TVNListenPort(0, 4, "127.0.0.1", 0));
}

TEST(ListenPort, Ipv6RefusesBadArgumentsAndListensOnLoopback)
{
    EXPECT_EQ(-1, TVNListenPort_IPV6(0, 4, "::1", 1));
    EXPECT_EQ(-1, TVNListenPort_IPV6(1234, 4, "::1", 0));
    // Port 0 is refused by the IPv6 function, so an IPv4 listener is opened just to learn a free
    // number and closed before that number is used.
    int probe = TVNListenPort(0, 1, "127.0.0.1", 1);
    int port = BoundPort(probe);
    close(probe);
    int fd = TVNListenPort_IPV6(port, 4, "::1", 1);
    if (fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(port, BoundPort(fd));
    EXPECT_EQ(-1, TVNListenPort_IPV6(port, 4, "::1", 1));
    close(fd);
}

TEST(LocalAddress, TowardsAPeer)
{
    char out[16];
    // The filling shows that a null peer leaves the buffer alone. 16 bytes hold the longest dotted
    // address, 15 characters, and its terminator.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(-2, GetLocIp(out, sizeof(out), nullptr));
    EXPECT_EQ('x', out[0]);
    ASSERT_EQ(0, GetLocIp(out, sizeof(out), "127.0.0.1"));
    EXPECT_STREQ("127.0.0.1", out);
}

}  // namespace
