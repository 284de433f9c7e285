// The virtual interface device: against the real TUN driver in the test's
// network namespace, and through a fake of its library for the answers the
// driver never gives.
#include <gtest/gtest.h>
#include <net/if.h>
#include <qg_testing/LogCapture.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DeskopVnic.h"
#include <qg_testing/PacketBuilder.h>
#include "TunnelFixture.h"
#include "TunnelMgr.h"
#include "v4_error.h"

namespace {

using tuntest::Sh;

// snprintf cuts each text to its field and always ends it, so an overlong argument is shortened,
// not overrun. An empty dns asks for no DNS option, and mtu 0 for no MTU option.
VNICINFO Record(const char* ip, const char* mask, const char* gw, uint16_t mtu, const char* dns = "")
{
    VNICINFO v;
    snprintf(v.Ip, sizeof(v.Ip), "%s", ip);
    snprintf(v.Mask, sizeof(v.Mask), "%s", mask);
    snprintf(v.Gateway, sizeof(v.Gateway), "%s", gw);
    snprintf(v.DNS, sizeof(v.DNS), "%s", dns);
    v.nMTU = mtu;
    return v;
}

_st_TvnRouteInfo Route(const char* ip, const char* mask)
{
    _st_TvnRouteInfo r;
    // Clears the fields that are not set below, which would otherwise hold whatever was on the
    // stack.
    memset(&r, 0, sizeof(r));
    snprintf(r.szIP, sizeof(r.szIP), "%s", ip);
    snprintf(r.szMask, sizeof(r.szMask), "%s", mask);
    // A gateway no test expects to see: AddRouteList has to replace it with the record's own,
    // which the route test checks on the caller's list.
    snprintf(r.szGw, sizeof(r.szGw), "9.9.9.9");
    return r;
}

// The name of the interface that holds addr; "" when none does.
std::string InterfaceOf(const char* addr)
{
    std::string out = Sh(std::string("ip -o -4 addr show | grep ' ") + addr + "/' | awk '{print $2}'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class VnicDeviceTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so no interface is left to hold the address the next test
    // takes. Closing again after a test has closed the device itself is harmless: Close then
    // returns 0.
    void TearDown() override { m_vnic.Close(); }
    CDeskopVnic m_vnic;
};

TEST_F(VnicDeviceTest, OpensAddressesAndClosesARealTunDevice)
{
    VNICINFO v = Record("10.0.0.2", "255.255.255.0", "10.0.0.1", 1400);
    ASSERT_EQ(0, m_vnic.Init(&v));
    EXPECT_TRUE(m_vnic.Opened());
    EXPECT_GT(m_vnic.GetTunFd(), 0);
    std::string name = InterfaceOf("10.0.0.2");
    ASSERT_FALSE(name.empty()) << Sh("ip addr");
    std::string link = Sh("ip link show " + name);
    EXPECT_NE(std::string::npos, link.find("mtu 1400")) << link;
    EXPECT_NE(std::string::npos, link.find(",UP")) << link;
    EXPECT_NE(std::string::npos, Sh("ip -o -4 addr show " + name).find("10.0.0.2/24"));

    // An open device keeps its address, DNS and MTU.
    VNICINFO other = Record("10.7.0.2", "255.255.0.0", "", 1300, "10.7.0.53");
    // Success here does not mean the new record was applied: the two checks below show the old
    // address still in place and the new one nowhere.
    EXPECT_EQ(0, m_vnic.Init(&other));
    EXPECT_EQ(name, InterfaceOf("10.0.0.2"));
    EXPECT_EQ("", InterfaceOf("10.7.0.2"));

    EXPECT_EQ(0, m_vnic.Close());
    EXPECT_FALSE(m_vnic.Opened());
    EXPECT_EQ(0, m_vnic.GetTunFd());
    // The interface goes with its descriptor, but the kernel may take a moment to remove it, so
    // the test waits for the name to vanish instead of looking once.
    EXPECT_TRUE(tuntest::WaitUntil([&] { return if_nametoindex(name.c_str()) == 0; }));
    EXPECT_EQ(0, m_vnic.Close());
    EXPECT_EQ(-1, m_vnic.Write("x", 1));
}

TEST_F(VnicDeviceTest, PacketsCrossTheDeviceBothWays)
{
    VNICINFO v = Record("10.0.0.2", "255.255.255.0", "10.0.0.1", 1500);
    ASSERT_EQ(0, m_vnic.Init(&v));
    // Has to come before the draining loop, whose last read finds the queue empty and would
    // otherwise wait there for good.
    m_vnic.SetBlockFlag(false);
    // Once the kernel's own packets are read, the read reports that nothing
    // waits without blocking.
    char buf[2048];
    int drained = 0;
    // Cleared so that the EAGAIN checked below can only come from the reads. The limit of 100 ends
    // the loop even if the kernel keeps sending.
    errno = 0;
    while (m_vnic.Read(buf, sizeof(buf)) > 0 && drained < 100) ++drained;
    EXPECT_EQ(EAGAIN, errno);

    tuntest::UdpSocket local("10.0.0.2");
    ASSERT_GT(local.SendTo("10.0.0.9", 4000, "outbound"), 0);
    int n = -1;
    ASSERT_TRUE(tuntest::WaitUntil([&] {
        n = m_vnic.Read(buf, sizeof(buf));
        // Byte 9 of an IPv4 header is the protocol, 17 for UDP. Other packets the kernel sends of
        // its own accord are read and passed over.
        return n > 0 && static_cast<uint8_t>(buf[9]) == 17;
    }));
    // 20 bytes of IP header, 8 of UDP header and the 8 letters of "outbound" make 36, so the text
    // starts at offset 28.
    EXPECT_EQ(28 + 8, n);
    EXPECT_EQ("outbound", std::string(buf + 28, 8));

    std::vector<uint8_t> in = tuntest::Udp("10.0.0.9", "10.0.0.2", {'i', 'n'}).bytes;
    // The destination port is the third and fourth byte of the UDP header, high byte first. It has
    // to be the port the kernel chose for the socket, or the datagram would not be delivered to
    // it.
    in[20 + 2] = static_cast<uint8_t>(local.Port() >> 8);
    in[20 + 3] = static_cast<uint8_t>(local.Port());
    in[20 + 6] = in[20 + 7] = 0;  // no UDP checksum: the port changed
    EXPECT_EQ(static_cast<int>(in.size()), m_vnic.Write(reinterpret_cast<char*>(in.data()), in.size()));
    EXPECT_EQ("in", local.Receive());
}

// The tunnel's reader pauses while the gateway is slow; what the system
// sends meanwhile waits in the device instead of being dropped (a sender's
// TCP window is far more than the driver's default 500 packets).
TEST_F(VnicDeviceTest, ABurstWaitsInTheDeviceUntilItIsRead)
{
    VNICINFO v = Record("10.0.0.2", "255.255.255.0", "10.0.0.1", 1500);
    ASSERT_EQ(0, m_vnic.Init(&v));
    m_vnic.SetBlockFlag(false);
    char buf[2048];
    // Empties the queue of the kernel's own packets first, so that they take no room from the
    // burst.
    for (int i = 0; i < 100 && m_vnic.Read(buf, sizeof(buf)) > 0; ++i) {
    }
    const int kBurst = 1500;
    const uint16_t kPort = 4100;
    tuntest::UdpSocket local("10.0.0.2");
    // Each datagram carries its own number as text, which lets the reader below check the order as
    // well as the count.
    for (int i = 0; i < kBurst; ++i) ASSERT_GT(local.SendTo("10.0.0.9", kPort, std::to_string(i)), 0) << i;
    // Every datagram, in the order sent.
    int got = 0;
    bool inOrder = true;
    for (int n; (n = m_vnic.Read(buf, sizeof(buf))) > 0;) {
        // The destination port sits at bytes 22 and 23, high byte first: 4100 arrives as 16 and 4,
        // and 16 * 256 + 4 = 4100.
        int dport = static_cast<uint8_t>(buf[22]) << 8 | static_cast<uint8_t>(buf[23]);
        bool ours = n >= 28 && static_cast<uint8_t>(buf[9]) == 17 && dport == kPort;
        if (!ours) continue;
        // The payload is what follows the 28 header bytes: datagram 1234 gives n = 32 and so four
        // digits. One mismatch keeps inOrder false to the end, while got goes on counting.
        inOrder = inOrder && std::string(buf + 28, n - 28) == std::to_string(got);
        ++got;
    }
    EXPECT_EQ(kBurst, got) << Sh("ip -s link show " + InterfaceOf("10.0.0.2"));
    EXPECT_TRUE(inOrder);
}

TEST_F(VnicDeviceTest, RoutesAreFiledPerOwnerAndRemovedTogether)
{
    // Routes go via the gateway of the tunnel's record, or without one the
    // first host of the interface's subnet. A tunnel stopped earlier in this
    // process leaves its record at 172.30.15.1: the interface's subnet is
    // chosen so that either way is the same host.
    const std::string kept = TunnelMgr::Instance()->GetVnicInfo().Gateway;
    ASSERT_TRUE(kept.empty() || kept == "172.30.15.1") << kept;
    VNICINFO v = Record("172.30.15.2", "255.255.255.0", "", 1500);
    ASSERT_EQ(0, m_vnic.Init(&v));
    std::string name = InterfaceOf("172.30.15.2");
    // The addresses of these two variables are the owners' keys; their values play no part in the
    // test.
    int ownerA = 0, ownerB = 0;
    // The default route and the empty entry stand between two good ones: both must be refused with
    // a log line, and the route after them must still be added.
    std::list<_st_TvnRouteInfo> a{Route("10.1.0.0", "255.255.0.0"), Route("0.0.0.0", "0.0.0.0"), Route("", ""),
                                  Route("192.168.5.0", "255.255.255.0")};
    std::list<_st_TvnRouteInfo> b{Route("10.2.0.0", "255.255.0.0")};
    qg_testing::CLogCapture logs;
    m_vnic.AddRouteList(a, &ownerA);
    m_vnic.AddRouteList(b, &ownerB);
    EXPECT_TRUE(logs.Contains("0.0.0.0 prohibit add!!!"));
    EXPECT_TRUE(logs.Contains("DesktopVnic add route:  exception. prohibit add!!!"));
    std::string routes = Sh("ip route show dev " + name);
    EXPECT_NE(std::string::npos, routes.find("10.1.0.0/16 via 172.30.15.1")) << routes;
    EXPECT_NE(std::string::npos, routes.find("192.168.5.0/24 via 172.30.15.1")) << routes;
    EXPECT_NE(std::string::npos, routes.find("10.2.0.0/16 via 172.30.15.1")) << routes;
    EXPECT_EQ(std::string::npos, routes.find("default")) << routes;
    // The caller's list carries the record's gateway (none when it has none).
    EXPECT_EQ(kept, a.front().szGw);

    // Removes both of A's routes in one call; B's route has to survive it, which shows that the
    // owner decides what goes.
    EXPECT_EQ(0, m_vnic.DeleteRouteList(a, &ownerA));
    routes = Sh("ip route show dev " + name);
    EXPECT_EQ(std::string::npos, routes.find("10.1.0.0/16")) << routes;
    EXPECT_EQ(std::string::npos, routes.find("192.168.5.0/24")) << routes;
    EXPECT_NE(std::string::npos, routes.find("10.2.0.0/16")) << routes;
    EXPECT_EQ(0, m_vnic.DeleteRoute(&ownerB));
    EXPECT_EQ(std::string::npos, Sh("ip route show dev " + name).find("10.2.0.0/16"));
}

TEST_F(VnicDeviceTest, TheDnsServerReachesTheResolverByArguments)
{
    std::string dir = testing::TempDir() + "vnic-resolver";
    mkdir(dir.c_str(), 0755);
    std::string record = dir + "/calls";
    // The script appends to its record, so calls left by an earlier run would be counted with this
    // one's.
    unlink(record.c_str());
    std::ofstream(dir + "/resolvectl") << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> " + record +
                                              "\necho >> " + record + "\n";
    chmod((dir + "/resolvectl").c_str(), 0755);
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + ":" + path).c_str(), 1);
    // A shell would end the command at the semicolon and run id. Passed as an argument, the text
    // stays in one piece and shows up inside a single pair of brackets.
    VNICINFO v = Record("10.0.0.2", "255.255.255.0", "10.0.0.1", 1500, "10.0.0.53;id");
    int r = m_vnic.Init(&v);
    // Restored before the result is checked, since a failing ASSERT leaves the test at once and
    // later tests would inherit the changed PATH.
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(0, r);
    std::string name = InterfaceOf("10.0.0.2");
    std::ifstream in(record);
    std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("[dns][" + name + "][10.0.0.53;id]\n", calls);
}

// The interface record keeps a DNS text as long as its field holds: two
// servers of 23 characters fill it, and cutting one character off sends the
// resolver an address that is not theirs.
TEST(VnicDnsRecordTest, TheFieldKeepsEveryCharacterItHolds)
{
    const std::string full = "114.114.114.114,8.8.8.8";
    // 15 characters, a comma and 7 more make 23, which with the closing zero fills a field of 24.
    // If the field's size changes, this stops the test before its cases mislead.
    ASSERT_EQ(sizeof(VNICINFO{}.DNS) - 1, full.size());
    struct Case {
        const char* given;
        std::string kept;
    } cases[] = {
        {"10.0.0.53", "10.0.0.53"},
        {full.c_str(), full},
        {"114.114.114.114,8.8.8.8,1.1.1.1", full},  // longer than the field: cut at its end
        {nullptr, ""},
    };
    // The rows share one record, so their order counts: the null row follows one that filled the
    // field, and so proves that null clears the text instead of leaving it.
    for (const Case& c : cases) {
        TunnelMgr::Instance()->SetVnicDns(c.given);
        EXPECT_EQ(c.kept, std::string(TunnelMgr::Instance()->GetVnicInfo().DNS)) << (c.given ? c.given : "(null)");
    }
}

// A fake library: every call is noted, results come from the row.
struct FakeLib {
    static std::vector<std::string> calls;
    static int initRet, openRet, readRet, writeRet;
    // Only its address is used, as a handle that is not null.
    static int dummy;
    static void Note(const std::string& c) { calls.push_back(c); }
    static const VnicLibrary table;
};
std::vector<std::string> FakeLib::calls;
int FakeLib::initRet, FakeLib::openRet, FakeLib::readRet, FakeLib::writeRet, FakeLib::dummy;
// The entries are matched to the library's functions by position, so their order has to follow
// VnicLibrary. The lambdas capture nothing, which is why all the state they use is static.
const VnicLibrary FakeLib::table = {
    [](HANDLE* h, _VNIC v) {
        Note(std::string("init ") + v.pszType + " " + std::to_string(v.nTopology) + " " + v.pszIfconfigLocal);
        *h = &dummy;
        // The handle is set even when the answer is a failure, so the device has something to
        // release: the failing init row expects "close; final".
        return initRet;
    },
    [](HANDLE, const char* t) {
        Note(std::string("option ") + t);
        return 0;
    },
    [](HANDLE) {
        Note("open");
        return openRet;
    },
    [](HANDLE, char*, size_t, int* count) {
        *count = readRet;
        // A negative answer comes with EIO, an error unlike the EAGAIN of an empty queue.
        errno = readRet < 0 ? EIO : 0;
        return readRet;
    },
    [](HANDLE, const char*, size_t) { return writeRet; },
    [](HANDLE h) { return h ? 7 : 0; },
    [](HANDLE, const char* dst, const char* gw, const char*, const char* metric, void*) {
        // The netmask is left out of the note, so no row checks it.
        Note(std::string("route ") + dst + " " + gw + " " + metric);
        return 0;
    },
    [](HANDLE) {
        Note("do_route");
        return 0;
    },
    [](HANDLE, void*) {
        Note("delete_routes");
        return 0;
    },
    [](HANDLE) {
        Note("close");
        return 0;
    },
    [](HANDLE) {
        Note("final");
        return 0;
    },
    [](HANDLE) { return 0; },
    nullptr,
    nullptr,
};

std::string Joined(const std::vector<std::string>& v)
{
    // No calls give "", and two give "close; final", the form in which the rows state what they
    // expect.
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : "; ") + s;
    return out;
}

TEST(VnicLibraryAnswersTest, EdgeCasesOfTheDevice)
{
    struct Row {
        const char* name;
        bool openFirst;
        int initRet, openRet, readRet, writeRet;
        std::function<int(CDeskopVnic&)> act;
        int result;
        const char* calls;  // after the set-up
        bool openAfter;
    };
    // With no DNS and MTU 0, Init is expected to go from init straight to open, without an option
    // call.
    VNICINFO plain = Record("10.0.0.2", "255.255.255.0", "10.0.0.1", 0);
    VNICINFO full = Record("10.0.0.2", "255.255.255.0", "10.0.0.1", 1400, "10.0.0.53");
    VNICINFO empty = Record("", "", "", 0);
    // Larger than 1501 bytes, so the refusal of that read comes from the device's limit of 1500
    // and not from the room given.
    char buf[2048];
    std::list<_st_TvnRouteInfo> none;
    const Row rows[] = {
        {"no address on an open device closes it", true, 0, 0, 0, 0, [&](CDeskopVnic& d) { return d.Init(&empty); }, -1,
         "close; final", false},
        {"an open device keeps its settings", true, 0, 0, 0, 0, [&](CDeskopVnic& d) { return d.Init(&full); }, 0, "",
         true},
        {"no DNS and MTU 0: no option", false, 0, 0, 0, 0, [&](CDeskopVnic& d) { return d.Init(&plain); }, 0,
         "init tun 3 10.0.0.2; open", true},
        {"DNS before MTU", false, 0, 0, 0, 0, [&](CDeskopVnic& d) { return d.Init(&full); }, 0,
         "init tun 3 10.0.0.2; option dhcp-option\tDNS 10.0.0.53; option tun-mtu 1400; open", true},
        {"open answering 5 leaves it open", false, 0, 5, 0, 0, [&](CDeskopVnic& d) { return d.Init(&plain); }, 0,
         "init tun 3 10.0.0.2; open", true},
        {"open answering -2 leaves it open too", false, 0, -2, 0, 0, [&](CDeskopVnic& d) { return d.Init(&plain); }, 0,
         "init tun 3 10.0.0.2; open", true},
        {"open answering -1", false, 0, -1, 0, 0, [&](CDeskopVnic& d) { return d.Init(&plain); }, -4,
         "init tun 3 10.0.0.2; open; close; final", false},
        {"library init failing", false, -2, 0, 0, 0, [&](CDeskopVnic& d) { return d.Init(&plain); }, -3,
         "init tun 3 10.0.0.2; close; final", false},
        {"read of 1500 bytes", true, 0, 0, 1500, 0, [&](CDeskopVnic& d) { return d.Read(buf, sizeof(buf)); }, 1500, "",
         true},
        {"read of 1501 bytes", true, 0, 0, 1501, 0, [&](CDeskopVnic& d) { return d.Read(buf, sizeof(buf)); }, -3, "",
         true},
        {"read error passes through", true, 0, 0, -9, 0, [&](CDeskopVnic& d) { return d.Read(buf, sizeof(buf)); }, -9,
         "", true},
        {"refused write of an open device", true, 0, 0, 0, -1, [&](CDeskopVnic& d) { return d.Write("x", 1); },
         V4_E_TUNNEL_VNIC_RW_ERROR, "", true},
        {"write without a device", false, 0, 0, 0, -1, [&](CDeskopVnic& d) { return d.Write("x", 1); }, -1, "", false},
        {"an empty route list only applies", true, 0, 0, 0, 0,
         [&](CDeskopVnic& d) {
             // With no routes to add, the call still reaches do_route once.
             d.AddRouteList(none, nullptr);
             return 0;
         },
         0, "do_route", true},
        {"routes of a closed device are not added", false, 0, 0, 0, 0,
         [&](CDeskopVnic& d) {
             std::list<_st_TvnRouteInfo> one{Route("10.1.0.0", "255.255.0.0")};
             d.AddRouteList(one, nullptr);
             return 0;
         },
         0, "", false},
        {"delete route of a closed device", false, 0, 0, 0, 0, [&](CDeskopVnic& d) { return d.DeleteRoute(nullptr); },
         0, "", false},
        {"delete route list whatever the state", false, 0, 0, 0, 0,
         [&](CDeskopVnic& d) { return d.DeleteRouteList(none, nullptr); }, 0, "delete_routes", false},
        {"one route with the metric text", true, 0, 0, 0, 0,
         [&](CDeskopVnic& d) {
             d.AddRoute("10.3.0.0", "10.0.0.1", "255.255.0.0", nullptr);
             return 0;
         },
         0, "route 10.3.0.0 10.0.0.1 2; do_route", true},
    };
    VnicUseLib(&FakeLib::table);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CDeskopVnic d;
        // The set-up's Init must succeed whatever the previous row answered; this row's own
        // answers are put in only after it.
        FakeLib::initRet = FakeLib::openRet = 0;
        if (r.openFirst) {
            ASSERT_EQ(0, d.Init(&plain));
        }
        // Drops the init and open of the set-up, so a row lists only what its own action calls.
        FakeLib::calls.clear();
        FakeLib::initRet = r.initRet;
        FakeLib::openRet = r.openRet;
        FakeLib::readRet = r.readRet;
        FakeLib::writeRet = r.writeRet;
        EXPECT_EQ(r.result, r.act(d));
        EXPECT_EQ(r.calls, Joined(FakeLib::calls));
        EXPECT_EQ(r.openAfter, d.Opened());
        FakeLib::initRet = FakeLib::openRet = 0;
        // Comes after the calls were compared, so the close and final it may add belong to no
        // row's expectation.
        d.Close();
    }
    VnicUseLib(nullptr);
}

}  // namespace
