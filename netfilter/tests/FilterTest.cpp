// Filter rules in a fresh network namespace. veth0 leads to a peer in a
// namespace of its own that answers on 10.9.0.2 and 10.9.0.3; a tmpfs over
// the virtual-device folder makes veth0 count as a physical interface, and
// a bind mount puts a resolver file of the test in place. The cases run in
// file order on the library's process-wide state.
#include "NetCapRuleMgr.h"
#include "NetfilterTestUtil.h"
#include "TnfeApi.h"

#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tnfe_test::Contains;
using tnfe_test::Shell;
using tnfe_test::ShellOk;

const char* kVirtualDir = "/sys/devices/virtual/net";

tnfe_test::CPeer* g_peer = nullptr;

TNFE_NETRULE Permit(const char* dest, int port = 0)
{
    TNFE_NETRULE r;
    memset(&r, 0, sizeof(r));
    strcpy(r.szDestIp, dest);
    strcpy(r.szDestMask, "255.255.255.255");
    r.ipVersion = 4;
    r.ucCtlType = 1;
    r.nDestStartPort = r.nDestEndPort = static_cast<uint16_t>(port);
    return r;
}

std::vector<std::string> Listing(const char* program, const char* table = "filter", const char* chain = "OUTPUT")
{
    std::vector<std::string> out;
    std::istringstream in(Shell(std::string(program) + " -t " + table + " -S " + chain));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "-A ") == 0) out.push_back(line);
    }
    return out;
}

sockaddr_in Address(const char* ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A dropped SYN is retried for minutes: every wait on the peer has this bound.
const int kPeerLimitMs = 5000;

// The peer's greeting over TCP, the connect error, or what did not happen in time.
std::string TcpGreeting(const char* ip)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(ip, 7000);
    std::string text;
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
        text = strerror(errno);
    } else if (poll(&p, 1, kPeerLimitMs) != 1) {
        text = std::string("no connection to ") + ip + " within " + std::to_string(kPeerLimitMs) + " ms";
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        text = strerror(err);
    } else {
        p.events = POLLIN;
        char buf[64];
        ssize_t n = poll(&p, 1, kPeerLimitMs) == 1 ? read(fd, buf, sizeof(buf)) : -1;
        if (n > 0) text.assign(buf, static_cast<size_t>(n));
        if (n < 0) text = std::string("no greeting from ") + ip + " within " + std::to_string(kPeerLimitMs) + " ms";
    }
    close(fd);
    return text;
}

// Sends one datagram; 0 when it left, else the errno (EPERM when dropped).
int UdpSend(const char* ip)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(ip, 7000);
    int rc = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 1 ? 0 : errno;
    close(fd);
    return rc;
}

// Packets counted by the DROP rule on veth0.
long DropCount()
{
    std::istringstream in(Shell("iptables -t filter -L OUTPUT -v -x -n"));
    std::string line;
    while (std::getline(in, line)) {
        if (Contains(line, "DROP") && Contains(line, "veth0")) return std::stol(line);
    }
    return -1;
}

// A TCP connection attempt to a blocked address: its SYN meets the DROP rule.
bool TcpBlocked(const char* ip)
{
    long before = DropCount();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(ip, 7000);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int err = errno;
    long after = DropCount();
    close(fd);
    return rc != 0 && (err == EINPROGRESS || err == EPERM) && after > before;
}

class FilterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!qg_testing::InMountSandbox() || !qg_testing::InNetSandbox()) return;
        ShellOk(std::string("mount -t tmpfs tnfe ") + kVirtualDir);
        mkdir((std::string(kVirtualDir) + "/lo").c_str(), 0755);
        tnfe_test::WriteFile("/opt/velmar/resolv.conf",
                             "# nameserver 10.0.0.99\nsearch test\nnameserver 10.9.0.53\nnameserver fd00::53\n");
        ShellOk("mount --bind /opt/velmar/resolv.conf /etc/resolv.conf");
        ShellOk("ip link add veth0 type veth peer name veth1");
        g_peer = new tnfe_test::CPeer();
        ASSERT_TRUE(g_peer->Start({"unshare", "-n", QG_PYTHON, tnfe_test::PeerScript("net_peer.py"), "10.9.0.2",
                                   "10.9.0.3"}));
        // Move the link only once the peer has its own namespace.
        std::string ours = Shell("readlink /proc/self/ns/net");
        std::string pid = std::to_string(g_peer->Pid());
        for (int i = 0; i < 5000 && Shell("readlink /proc/" + pid + "/ns/net") == ours; ++i) usleep(1000);
        ASSERT_TRUE(ShellOk("ip link set veth1 netns " + pid));
        ShellOk("ip addr add 10.9.0.1/24 dev veth0");
        ShellOk("ip link set veth0 up");
        ASSERT_TRUE(g_peer->WaitReady());
    }

    // Undone in full, so that a repeated run sets the suite up again.
    static void TearDownTestSuite()
    {
        delete g_peer;
        g_peer = nullptr;
        if (!qg_testing::InMountSandbox() || !qg_testing::InNetSandbox()) return;
        Shell("ip link del veth0 2>/dev/null");
        Shell("umount /etc/resolv.conf 2>/dev/null");
        Shell(std::string("umount ") + kVirtualDir + " 2>/dev/null");
    }

    // Each case starts with the filter not initialised, nothing listed and
    // no rule of ours in the chains, and sets up the state it needs.
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        QG_REQUIRE_NET_SANDBOX();
        ASSERT_EQ(0, TNFE_Finish());
        Shell(std::string("iptables -t nat -F OUTPUT; iptables -t nat -F ") + NetCapRuleChain +
              "; iptables -t nat -X " + NetCapRuleChain + " 2>/dev/null");
    }
    // The cut a session starts with: only the permits get through.
    static void Cut()
    {
        ASSERT_EQ(0, TNFE_Init());
        ASSERT_EQ(0, TNFE_DisableNetWork());
    }
};

TEST_F(FilterTest, CallsBeforeInitAreRefused)
{
    TNFE_NETRULE gateway = Permit("10.9.0.2");
    EXPECT_EQ(-196607, TNFE_AddNetRule(&gateway));
    EXPECT_EQ(-196607, TNFE_AddNetRuleList(&gateway, 1));
    EXPECT_EQ(-196607, TNFE_DelNetRule(&gateway));
    EXPECT_EQ(-196607, TNFE_DisableNetWork());
    EXPECT_EQ(-196607, TNFE_CleanNetRule());
    // A bad record is refused before anything else is looked at.
    TNFE_NETRULE bad = Permit("10.9.0.2", 80);
    bad.nDestEndPort = 0;
    EXPECT_EQ(-196606, TNFE_AddNetRule(&bad));
    EXPECT_EQ(-196606, TNFE_AddNetRule(nullptr));
    EXPECT_TRUE(Listing("iptables").empty());
}

TEST_F(FilterTest, CutLetsGatewaysAndNameServersThrough)
{
    // The service's order for a cut, then a gateway permit.
    EXPECT_EQ(0, TNFE_Finish());
    ASSERT_EQ(0, TNFE_Init());
    ASSERT_EQ(0, TNFE_DisableNetWork());
    EXPECT_EQ(1, TNFE_PermitDNS());
    TNFE_NETRULE gateway = Permit("10.9.0.2");
    ASSERT_EQ(0, TNFE_AddNetRule(&gateway));

    EXPECT_EQ((std::vector<std::string>{
                  "-A OUTPUT -d 10.9.0.2/32 -p udp -j ACCEPT",
                  "-A OUTPUT -d 10.9.0.2/32 -p tcp -j ACCEPT",
                  "-A OUTPUT -d 10.9.0.53/32 -p udp -m multiport --dports 53 -j ACCEPT",
                  "-A OUTPUT -d 10.9.0.53/32 -p tcp -m multiport --dports 53 -j ACCEPT",
                  "-A OUTPUT -p udp -m udp --dport 67 -j ACCEPT",
                  "-A OUTPUT -d 127.0.0.1/32 -j ACCEPT",
                  "-A OUTPUT -o veth0 -j DROP",
              }),
              Listing("iptables"));
    EXPECT_EQ((std::vector<std::string>{
                  "-A OUTPUT -d fd00::53/128 -p udp -m multiport --dports 53 -j ACCEPT",
                  "-A OUTPUT -d fd00::53/128 -p tcp -m multiport --dports 53 -j ACCEPT",
                  "-A OUTPUT -d ::1/128 -j ACCEPT",
                  "-A OUTPUT -o veth0 -j DROP",
              }),
              Listing("ip6tables"));

    EXPECT_EQ("peer 10.9.0.2\n", TcpGreeting("10.9.0.2"));
    EXPECT_EQ(0, UdpSend("10.9.0.2"));
    EXPECT_TRUE(TcpBlocked("10.9.0.3"));
    EXPECT_EQ(EPERM, UdpSend("10.9.0.3"));
}

TEST_F(FilterTest, RepeatedAndFailedAddsLeaveNothingListed)
{
    ASSERT_EQ(0, TNFE_Init());
    TNFE_NETRULE gateway = Permit("10.9.0.2");
    ASSERT_EQ(0, TNFE_AddNetRule(&gateway));
    EXPECT_EQ(-196602, TNFE_AddNetRule(&gateway));
    std::vector<std::string> before = Listing("iptables");
    // iptables refuses a reversed range: a failure, with no half of the
    // rule left in the chain and nothing listed.
    TNFE_NETRULE reversed = Permit("10.9.0.3", 90);
    reversed.nDestEndPort = 80;
    EXPECT_EQ(-2, TNFE_AddNetRule(&reversed));
    EXPECT_EQ(-2, TNFE_AddNetRule(&reversed));
    EXPECT_EQ(before, Listing("iptables"));
    EXPECT_EQ(-196602, TNFE_DelNetRule(&reversed));
}

TEST_F(FilterTest, ListedRulesAndDeletion)
{
    Cut();
    TNFE_NETRULE pair[2] = {Permit("10.9.0.3", 7000), Permit("10.9.0.3", 7000)};
    ASSERT_EQ(0, TNFE_AddNetRuleList(pair, 2));
    EXPECT_EQ(0, TNFE_AddNetRuleList(pair, 0));
    std::vector<std::string> rules = Listing("iptables");
    EXPECT_EQ(2, std::count(rules.begin(), rules.end(), "-A OUTPUT -d 10.9.0.3/32 -p tcp -m multiport --dports 7000 -j ACCEPT"));
    EXPECT_EQ("peer 10.9.0.3\n", TcpGreeting("10.9.0.3"));
    // List entries are not remembered, so they cannot be deleted by record.
    EXPECT_EQ(-196602, TNFE_DelNetRule(&pair[0]));

    TNFE_NETRULE udpOnly = Permit("10.9.0.3", 53);
    ASSERT_EQ(0, TNFE_AddNetRule(&udpOnly));
    EXPECT_TRUE(Contains(Shell("iptables -S OUTPUT"), "-d 10.9.0.3/32 -p udp -m multiport --dports 53"));
    EXPECT_EQ(0, TNFE_DelNetRule(&udpOnly));
    EXPECT_FALSE(Contains(Shell("iptables -S OUTPUT"), "-d 10.9.0.3/32 -p udp -m multiport --dports 53"));
    EXPECT_EQ(-196602, TNFE_DelNetRule(&udpOnly));

    // Destination and source ports together: one multiport match each.
    TNFE_NETRULE both = Permit("10.9.0.3", 7000);
    strcpy(both.szSourceIp, "10.9.0.1");
    both.nSourceStartPort = 1000;
    both.nSourceEndPort = 2000;
    ASSERT_EQ(0, TNFE_AddNetRule(&both));
    EXPECT_TRUE(Contains(Shell("iptables -S OUTPUT"), "-A OUTPUT -s 10.9.0.1/32 -d 10.9.0.3/32 -p tcp -m multiport "
                                                      "--dports 7000 -m multiport --sports 1000:2000 -j ACCEPT"));
    EXPECT_EQ(0, TNFE_DelNetRule(&both));
    EXPECT_FALSE(Contains(Shell("iptables -S OUTPUT"), "--sports 1000:2000"));
}

// Many permits in one go: each listed once, as one added alone would be (so
// a repeat is not added again, and deleting or cleaning takes it out), a bad
// record skipped and told.
TEST_F(FilterTest, BatchOfPermits)
{
    Cut();
    TNFE_NETRULE alone = Permit("10.9.0.2");
    ASSERT_EQ(0, TNFE_AddNetRule(&alone));
    std::vector<TNFE_NETRULE> batch;
    for (int i = 0; i < 300; ++i)
        batch.push_back(Permit(("10.20." + std::to_string(i / 200) + "." + std::to_string(i % 200)).c_str()));
    batch.push_back(Permit("10.9.0.3", 7000));
    batch.push_back(Permit("10.9.0.3", 7000));
    batch.push_back(alone);
    ASSERT_EQ(0, TNFE_AddNetRuleBatch(batch.data(), static_cast<int>(batch.size())));
    std::vector<std::string> rules = Listing("iptables");
    EXPECT_EQ(1, std::count(rules.begin(), rules.end(),
                            "-A OUTPUT -d 10.9.0.3/32 -p tcp -m multiport --dports 7000 -j ACCEPT"));
    EXPECT_EQ(1, std::count(rules.begin(), rules.end(), "-A OUTPUT -d 10.9.0.2/32 -p udp -j ACCEPT"));
    EXPECT_EQ(1, std::count(rules.begin(), rules.end(), "-A OUTPUT -d 10.20.1.99/32 -p tcp -j ACCEPT"));
    EXPECT_EQ(3u + 2u * 302u, rules.size());
    EXPECT_EQ("peer 10.9.0.3\n", TcpGreeting("10.9.0.3"));
    EXPECT_EQ(TNFE_ERR_RULE_LISTED, TNFE_AddNetRule(&batch[300]));
    EXPECT_EQ(0, TNFE_DelNetRule(&batch[300]));
    EXPECT_TRUE(TcpBlocked("10.9.0.3"));

    TNFE_NETRULE bad[2] = {Permit("10.9.0.3", 8000), Permit("not-an-address")};
    EXPECT_EQ(TNFE_ERR_BAD_RULE, TNFE_AddNetRuleBatch(bad, 2));
    EXPECT_TRUE(Contains(Shell("iptables -S OUTPUT"), "-d 10.9.0.3/32 -p tcp -m multiport --dports 8000"));
    ASSERT_EQ(0, TNFE_CleanNetRule());
    EXPECT_EQ(3u, Listing("iptables").size());
    EXPECT_EQ(0, TNFE_AddNetRuleBatch(batch.data(), 0));
}

TEST_F(FilterTest, SecondCutStillCuts)
{
    ASSERT_EQ(0, TNFE_Init());
    ASSERT_EQ(0, TNFE_DisableNetWork());
    ASSERT_EQ(0, TNFE_DisableNetWork());
    // The cut flushed the gateway permit; it can be given again.
    TNFE_NETRULE gateway = Permit("10.9.0.2");
    ASSERT_EQ(0, TNFE_AddNetRule(&gateway));
    EXPECT_EQ("peer 10.9.0.2\n", TcpGreeting("10.9.0.2"));
    ASSERT_EQ(0, TNFE_DisableNetWork());
    EXPECT_EQ((std::vector<std::string>{
                  "-A OUTPUT -p udp -m udp --dport 67 -j ACCEPT",
                  "-A OUTPUT -d 127.0.0.1/32 -j ACCEPT",
                  "-A OUTPUT -o veth0 -j DROP",
              }),
              Listing("iptables"));
    EXPECT_EQ(EPERM, UdpSend("10.9.0.2"));
}

TEST_F(FilterTest, CleaningPermitsKeepsCaptureHookAndCut)
{
    Cut();
    ASSERT_EQ(0, TNFE_CreatRuleChain());
    TNFE_NETRULE gateway = Permit("10.9.0.2");
    ASSERT_EQ(0, TNFE_AddNetRule(&gateway));
    ASSERT_EQ(0, TNFE_CleanNetRule());
    EXPECT_EQ(3u, Listing("iptables").size());
    EXPECT_EQ(std::vector<std::string>{"-A OUTPUT -j AuthGatewayNetCapRule"}, Listing("iptables", "nat"));
    // Cleaned rules are no longer listed.
    EXPECT_EQ(0, TNFE_AddNetRule(&gateway));

    TNFE_NETRULE redirect = Permit("10.9.0.0", 80);
    strcpy(redirect.szDestMask, "255.255.255.0");
    ASSERT_EQ(0, TNFE_AddRedirectRule(&redirect));
    std::string target = "127.0.0.1:" + std::to_string(CNetCapRuleMgr::Instance()->ForwardPort());
    EXPECT_EQ(std::vector<std::string>{"-A AuthGatewayNetCapRule -d 10.9.0.0/24 -p tcp -m multiport --dports 80 -j "
                                       "DNAT --to-destination " + target},
              Listing("iptables", "nat", "AuthGatewayNetCapRule"));
    ASSERT_EQ(0, TNFE_CleanRedirectRule());
    EXPECT_TRUE(Listing("iptables", "nat", "AuthGatewayNetCapRule").empty());
    EXPECT_EQ(0, TNFE_AddRedirectRule(&redirect));
    EXPECT_EQ(0, TNFE_DelRedirectRule(&redirect));
    EXPECT_TRUE(Listing("iptables", "nat", "AuthGatewayNetCapRule").empty());
}

TEST_F(FilterTest, EnableRestoresTheNetwork)
{
    Cut();
    ASSERT_TRUE(TcpBlocked("10.9.0.3"));
    ASSERT_EQ(0, TNFE_EnableNetWork());
    EXPECT_TRUE(Listing("iptables").empty());
    EXPECT_TRUE(Listing("ip6tables").empty());
    EXPECT_EQ("peer 10.9.0.3\n", TcpGreeting("10.9.0.3"));
    TNFE_NETRULE gateway = Permit("10.9.0.2");
    EXPECT_EQ(0, TNFE_AddNetRule(&gateway));
    EXPECT_EQ(0, TNFE_EnableNetWork());
}

TEST_F(FilterTest, NoPhysicalInterfaceCutsNothing)
{
    ASSERT_EQ(0, TNFE_Init());
    std::string hide = std::string(kVirtualDir) + "/veth0";
    ASSERT_EQ(0, mkdir(hide.c_str(), 0755));
    TNFE_NETRULE gateway = Permit("10.9.0.2");
    ASSERT_EQ(0, TNFE_AddNetRule(&gateway));
    EXPECT_EQ(0, TNFE_DisableNetWork());
    EXPECT_TRUE(Listing("iptables").empty());
    rmdir(hide.c_str());
    EXPECT_EQ(0, TNFE_Finish());
    EXPECT_EQ(-196607, TNFE_AddNetRule(&gateway));
}

// iptables refusing UDP rules (a wrapper over the program every iptables
// name leads to, passing the rest on to a copy of it): the permit fails and
// its TCP half, added first, is taken back.
TEST_F(FilterTest, RefusedUdpHalfLeavesNoTcpPermit)
{
    const std::string real = "/usr/sbin/xtables-nft-multi";
    ASSERT_EQ(real, tnfe_test::Shell("readlink -f /usr/sbin/iptables | tr -d '\\n'"));
    ASSERT_TRUE(ShellOk("cp " + real + " /opt/velmar/xtables-real"));
    tnfe_test::WriteFile("/opt/velmar/xtables-udp-refused",
                         "#!/bin/bash\n"
                         "for a in \"$@\"; do\n"
                         "  if [ \"$prev\" = -p ] && [ \"$a\" = udp ]; then echo 'udp refused' >&2; exit 1; fi\n"
                         "  prev=$a\n"
                         "done\n"
                         "exec -a \"$0\" /opt/velmar/xtables-real \"$@\"\n");
    ASSERT_EQ(0, chmod("/opt/velmar/xtables-udp-refused", 0755));
    ASSERT_TRUE(ShellOk("mount --bind /opt/velmar/xtables-udp-refused " + real));
    struct CUnmount {
        std::string path;
        ~CUnmount() { ShellOk("umount " + path); }
    } unmount{real};
    ASSERT_TRUE(Contains(Shell("iptables -I OUTPUT -p udp -j ACCEPT"), "udp refused"));

    ASSERT_EQ(0, TNFE_Init());
    TNFE_NETRULE gateway = Permit("10.9.0.2");
    EXPECT_NE(0, TNFE_AddNetRule(&gateway));
    EXPECT_FALSE(Contains(Shell("iptables -S OUTPUT"), "-d 10.9.0.2/32 -p tcp")) << Shell("iptables -S OUTPUT");
    // Nothing listed: the same permit can be tried again.
    EXPECT_EQ(TNFE_ERR_RULE_LISTED, TNFE_DelNetRule(&gateway));
    EXPECT_EQ(0, TNFE_Finish());
}

}  // namespace
