// Interface scan, resolver file and program search of the filter calls.
#include "TnfeSystemInfo.h"

#include "NetfilterTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {

using tnfe_test::WriteFile;

// Owns a fresh directory for one test and removes it with all its content at the end of the scope,
// also when an ASSERT returns early.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X's in place, so the name must be a writable array and not a
        // literal.
        char name[] = "/tmp/tnfe-test.XXXXXX";
        m_path = mkdtemp(name);
    }
    ~TempDir() { system(("rm -rf " + m_path).c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(TnfeSystemInfo, PhysicalInterfacesLeaveOutVirtualAndMalformed)
{
    TempDir dir;
    std::string dev = dir.Path() + "/dev";
    std::string virt = dir.Path() + "/virtual";
    mkdir(virt.c_str(), 0755);
    // A directory here under an interface's name marks it as virtual, which drops lo and veth9
    // from the result.
    mkdir((virt + "/lo").c_str(), 0755);
    mkdir((virt + "/veth9").c_str(), 0755);
    std::string text =
        "Inter-|   Receive                            |  Transmit\n"
        " face |bytes    packets errs drop fifo frame|bytes\n"
        "    lo: 1 2 3\n"
        "  eth0: 1 2 3\n"
        "\tveth9: 1 2 3\n"
        "wlan0:1 2 3\n"
        "  eth0: 1 2 3\n"
        " -evil: 1 2 3\n"
        " averyveryverylongname: 1 2 3\n";
    // More interfaces than the old fixed table held are all kept.
    for (int i = 0; i < 40; ++i) text += " en" + std::to_string(i) + ": 1 2 3\n";
    WriteFile(dev, text);
    std::vector<std::string> names = tnfe::PhysicalInterfaces(dev.c_str(), virt.c_str());
    // eth0, wlan0 and the 40 en names make 42. The second eth0 is not repeated, "-evil" would read
    // as an option, and the last name has 21 characters where Linux allows 15.
    ASSERT_EQ(42u, names.size());
    EXPECT_EQ("eth0", names[0]);
    EXPECT_EQ("wlan0", names[1]);
    EXPECT_EQ("en39", names[41]);
    // An interface table that cannot be read gives an empty list, not an error.
    EXPECT_TRUE(tnfe::PhysicalInterfaces((dir.Path() + "/missing").c_str(), virt.c_str()).empty());
}

TEST(TnfeSystemInfo, NameServersInFileOrder)
{
    std::string text =
        "# nameserver 10.0.0.99 commented out\n"
        "; nameserver 10.0.0.98\n"
        "search example\n"
        "nameserver\t10.9.0.53\n"
        "nameserver   fd00::53\r\n"
        "nameserver 10.9.0.54 # trailing\n";
    // Far more servers than a 256-byte list held.
    for (int i = 0; i < 60; ++i) text += "nameserver 10.9.1." + std::to_string(i) + "\n";
    // A keyword without an address, at the very end and with no newline.
    text += "nameserver";
    std::vector<std::string> servers = tnfe::NameServers(text);
    // Three servers from the fixed text, 60 from the loop and one empty entry for the bare keyword
    // make 64. The last loop entry is therefore at 3 + 59 = 62; callers must expect an empty
    // string among the servers.
    ASSERT_EQ(64u, servers.size());
    EXPECT_EQ("10.9.0.53", servers[0]);
    EXPECT_EQ("fd00::53", servers[1]);
    EXPECT_EQ("10.9.0.54", servers[2]);
    EXPECT_EQ("10.9.1.59", servers[62]);
    EXPECT_EQ("", servers[63]);
    EXPECT_EQ(4, tnfe::IpVersionOf("10.9.0.53"));
    EXPECT_EQ(6, tnfe::IpVersionOf("fd00::53"));
    EXPECT_EQ(0, tnfe::IpVersionOf("in"));
}

// The candidates are tried in order: the first does not exist and the second lacks the execute
// bit, since WriteFile creates plain files, so the third wins.
TEST(TnfeSystemInfo, FindProgramTakesFirstExecutable)
{
    TempDir dir;
    std::string plain = dir.Path() + "/plain";
    std::string exec = dir.Path() + "/exec";
    WriteFile(plain, "");
    WriteFile(exec, "");
    chmod(exec.c_str(), 0755);
    EXPECT_EQ(exec, tnfe::FindProgram({dir.Path() + "/none", plain, exec}, "iptables"));
    // No candidate: whereis names the installed program.
    std::string found = tnfe::FindProgram({dir.Path() + "/none"}, "iptables");
    // Holds only on a machine with iptables installed.
    EXPECT_NE(std::string::npos, found.find("/iptables")) << found;
    EXPECT_EQ("", tnfe::FindProgram({plain}, "no-such-program-here"));
}

TEST(TnfeSystemInfo, InterfaceForAddress)
{
    std::string name;
    ASSERT_EQ(0, tnfe::InterfaceNameFor("127.0.0.9", &name));
    EXPECT_EQ("lo", name);
    EXPECT_EQ(-2, tnfe::InterfaceNameFor("not an address", &name));
    EXPECT_EQ(-2, tnfe::InterfaceNameFor("fd00::1", &name));
}

}  // namespace
