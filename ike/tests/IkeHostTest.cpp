// Hosts from socket addresses and configuration text, their comparisons and
// texts, and the IPv6 text checks.
#include "base/host.h"
#include "base/libipaddr.h"

#include "IkeReference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Checks how hosts come out of configuration text, subnet text and socket addresses, how they
// compare and how they print. A second group of tests gives address text to the IPv6 checks, the
// comparison of two addresses and the subnet routines. Many of the tests are tables with one loop,
// where a new case is a new row with its expected value. Small helpers parse, print and pick a
// check by name, and smart pointers free the hosts.
struct HostDeleter {
    void operator()(host_t* h) const { host_delete(h); }
};
using HostPtr = std::unique_ptr<host_t, HostDeleter>;

HostPtr Parse(const char* text, uint16_t port = 0)
{
    return HostPtr(host_new_from_string_and_port(text, port));
}

// The null result of a host that cannot be printed becomes "(null)", because building a
// std::string from a null pointer is undefined.
std::string IpText(const host_t* h)
{
    char buf[64];
    const char* s = host_ip_string(h, buf, sizeof(buf));
    return s != nullptr ? s : "(null)";
}

TEST(IkeHost, ConfigurationText)
{
    struct {
        const char* text;
        int family;  // 0: no host
        const char* address;
    } cases[] = {
        {"%any", AF_INET, "0.0.0.0"},
        {"%any4", AF_INET, "0.0.0.0"},
        {"%any6", AF_INET6, "::"},
        {"0.0.0.0", AF_INET, "0.0.0.0"},
        {"192.0.2.1", AF_INET, "192.0.2.1"},
        {"10.1", AF_INET, "10.0.0.1"},        // classic dotted forms keep their meaning
        {"10.1.2", AF_INET, "10.1.0.2"},
        {"0x0a.1.2.3", AF_INET, "10.1.2.3"},
        {"255.255.255.255", AF_INET, "255.255.255.255"},
        {"2001:db8::1", AF_INET6, "2001:db8::1"},
        {"::ffff:10.0.0.1", AF_INET6, "::ffff:10.0.0.1"},  // IPv6 first, not IPv4 text
        {"::1", AF_INET6, "::1"},
        // text that does not parse gives no host, never the broadcast address
        {"300.1.1.1", 0, nullptr},
        {"1.2.3.4.5", 0, nullptr},
        {"gateway.example", 0, nullptr},
        {"fe80::1%eth0", 0, nullptr},
        {"2001:db8::g", 0, nullptr},
        {"%ANY", 0, nullptr},
        {"any", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const auto& c : cases) {
        HostPtr h = Parse(c.text, 500);
        if (c.family == 0) {
            EXPECT_EQ(nullptr, h) << c.text << " parsed as " << IpText(h.get());
            // The checks below dereference the host, so rows that expect none have to stop here.
            continue;
        }
        ASSERT_NE(nullptr, h) << c.text;
        EXPECT_EQ(c.family, host_get_family(h.get())) << c.text;
        EXPECT_EQ(c.address, IpText(h.get())) << c.text;
        EXPECT_EQ(500, host_get_port(h.get())) << c.text;
        // The lengths are the sizes of sockaddr_in, 16, and of sockaddr_in6, 28.
        EXPECT_EQ(c.family == AF_INET ? 16 : 28, host_get_socklen(h.get())) << c.text;
    }
    EXPECT_EQ(nullptr, host_new_from_string_and_port(nullptr, 1));
}

TEST(IkeHost, SubnetText)
{
    HostPtr h(host_new_from_subnet("10.0.0.1/24"));
    ASSERT_NE(nullptr, h);
    // The address is kept as written: the prefix 24 does not clear the host part to 10.0.0.0.
    EXPECT_EQ("10.0.0.1", IpText(h.get()));
    EXPECT_EQ(0, host_get_port(h.get()));
    HostPtr h6(host_new_from_subnet("2001:db8::5/64"));
    ASSERT_NE(nullptr, h6);
    EXPECT_EQ("2001:db8::5", IpText(h6.get()));
    // Without a slash there is no subnet, even though the address alone would parse.
    EXPECT_EQ(nullptr, host_new_from_subnet("10.0.0.1"));
    // The 64 digits before the slash are longer than any address text, of which the longest IPv6
    // form has 45 characters.
    EXPECT_EQ(nullptr, host_new_from_subnet((std::string(64, '1') + "/8").c_str()));
    EXPECT_EQ(nullptr, host_new_from_subnet("bad/8"));
}

TEST(IkeHost, SockaddrAccessorsAndNullHandling)
{
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    // Stored in network order, as a socket address requires, while host_get_port gives the number
    // back in host order.
    sin6.sin6_port = htons(4500);
    inet_pton(AF_INET6, "2001:db8::7", &sin6.sin6_addr);
    HostPtr h(host_new_from_sockaddr(reinterpret_cast<sockaddr*>(&sin6)));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(28, host_get_socklen(h.get()));
    EXPECT_EQ(4500, host_get_port(h.get()));
    // The view points into the host, so it describes the IPv6 address only until host_set_address
    // changes the host below.
    vchar_t raw = host_get_address(h.get());
    EXPECT_EQ(16u, raw.len);
    EXPECT_EQ(static_cast<void*>(&h->addr.address6.sin6_addr), raw.p_data);  // a view, not a copy
    EXPECT_EQ(16u, host_get_addrlen_by_sockaddr(host_get_sockaddr(h.get())));

    const unsigned char v4[4] = {198, 51, 100, 7};
    // Changes the family in place as well as the address, so the socket length drops from 28 to
    // 16.
    EXPECT_EQ(0, host_set_address(h.get(), v4, AF_INET));
    EXPECT_EQ(16, host_get_socklen(h.get()));
    EXPECT_EQ("198.51.100.7", IpText(h.get()));
    EXPECT_EQ(-1, host_set_address(h.get(), v4, AF_UNIX));
    EXPECT_EQ(-1, host_set_address(h.get(), nullptr, AF_INET));

    HostPtr zero(host_new());
    EXPECT_EQ(0, host_set_port(zero.get(), 99));  // family 0: accepted, nothing stored
    EXPECT_EQ(0, host_get_port(zero.get()));
    EXPECT_EQ(0u, host_get_address(zero.get()).len);
    EXPECT_EQ(-1, host_set_family(zero.get(), AF_UNIX));
    EXPECT_EQ(0, host_set_family(zero.get(), AF_INET6));
    // The second argument is a family, not a length: AF_INET6 makes the stored length 28.
    EXPECT_EQ(0, host_set_socklen(zero.get(), AF_INET6));
    EXPECT_EQ(28, host_get_socklen(zero.get()));

    // A null host reads as IPv4 with length 0 and port 0, so a getter's answer does not prove that
    // there is a host; the setter does report -1.
    EXPECT_EQ(AF_INET, host_get_family(nullptr));
    EXPECT_EQ(0, host_get_socklen(nullptr));
    EXPECT_EQ(0, host_get_port(nullptr));
    EXPECT_EQ(-1, host_set_port(nullptr, 1));
    EXPECT_EQ(nullptr, host_new_from_sockaddr(nullptr));
    HostPtr any6(host_new_any(AF_INET6));
    EXPECT_EQ(28, host_get_socklen(any6.get()));
    EXPECT_TRUE(host_is_anyaddr(any6.get()));
    // An unknown family still gives a host that can be asked, with a socket length of 0.
    HostPtr other(host_new_any(AF_UNIX));
    EXPECT_EQ(0, host_get_socklen(other.get()));
}

TEST(IkeHost, Comparisons)
{
    HostPtr a500 = Parse("10.0.0.1", 500);
    HostPtr a4500 = Parse("10.0.0.1", 4500);
    HostPtr b500 = Parse("10.0.0.2", 500);
    HostPtr any4 = Parse("%any", 500);
    HostPtr any6 = Parse("%any6", 500);
    HostPtr v6 = Parse("::a00:1", 500);  // same low bytes, other family
    HostPtr clone(host_clone(a500.get()));

    struct {
        const host_t* left;
        const host_t* right;
        bool ip_equal;
        bool equal;
    } cases[] = {
        {a500.get(), a4500.get(), true, false},
        {a500.get(), clone.get(), true, true},
        {a500.get(), b500.get(), false, false},
        {any4.get(), any6.get(), true, false},
        {a500.get(), v6.get(), false, false},
        {any6.get(), any6.get(), true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ip_equal, host_is_ip_equals(c.left, c.right) != 0) << IpText(c.left) << " " << IpText(c.right);
        EXPECT_EQ(c.equal, host_is_equals(c.left, c.right) != 0) << IpText(c.left) << " " << IpText(c.right);
    }
    EXPECT_TRUE(host_is_anyaddr(any4.get()));
    EXPECT_FALSE(host_is_anyaddr(a500.get()));

    // A failed assertion in these functions prints its text and returns, so the calls come back
    // with false or null and the messages can be read afterwards. Each message names the function
    // and the argument that was null.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(host_is_ip_equals(nullptr, a500.get()));
    EXPECT_FALSE(host_is_equals(a500.get(), nullptr));
    EXPECT_FALSE(host_is_anyaddr(nullptr));
    EXPECT_EQ(nullptr, host_clone(nullptr));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("host_is_ip_equals: Assertion 'NULL != p_this' failed")) << err;
    EXPECT_NE(std::string::npos, err.find("host_is_equals: Assertion 'NULL != p_that' failed")) << err;
    EXPECT_NE(std::string::npos, err.find("host_is_anyaddr: Assertion 'NULL != p_host' failed")) << err;
}

TEST(IkeHost, Texts)
{
    char buf[128];
    HostPtr left = Parse("192.0.2.1", 500);
    HostPtr right = Parse("198.51.100.7", 4500);
    HostPtr noport = Parse("192.0.2.1", 0);
    HostPtr v6 = Parse("2001:db8::1", 500);
    EXPECT_STREQ("192.0.2.1[500]", host_string(left.get(), buf, sizeof(buf)));
    // Port 0 prints as [any], so the text does not show a number that no peer could use.
    EXPECT_STREQ("192.0.2.1[any]", host_string(noport.get(), buf, sizeof(buf)));
    EXPECT_STREQ("2001:db8::1[500]", host_string(v6.get(), buf, sizeof(buf)));
    EXPECT_STREQ("192.0.2.1[500]-198.51.100.7[4500]", host_pair_string(left.get(), right.get(), buf, sizeof(buf)));
    EXPECT_EQ(nullptr, host_string(nullptr, buf, sizeof(buf)));
    // A new host has family 0, for which there is no address text.
    HostPtr zero(host_new());
    EXPECT_EQ(nullptr, host_ip_string(zero.get(), buf, sizeof(buf)));
}

// Picks a check by its short name so that the rows of the table can stay plain text. An unknown
// name fails at once, and the -1 matches neither 0 nor 1, so the caller's comparison fails too and
// shows the row.
int Check(const char* name, const char* text)
{
    struct {
        const char* name;
        vkr_i32_t (*fn)(const vkr_i8_t*);
    } checks[] = {
        {"valid", check_ip6addr_valid},          {"loopback", ip6_check_addr_loopback},
        {"v4compat", ip6_check_addr_v4compat},   {"v4mapped", ip6_check_addr_v4mapped},
        {"sitelocal", ip6_check_addr_sitelocal}, {"linklocal", ip6_check_addr_linklocal},
        {"unspec", ip6_check_addr_unspecified},  {"mcast", ip6_check_addr_multicast},
        {"mcglobal", ip6_check_addr_global_mcaddr}, {"mclink", ip6_check_addr_mc_linklocal},
        {"mcnode", ip6_check_addr_mc_nodelocal}, {"mcorg", ip6_check_addr_mc_orglocal},
        {"mcsite", ip6_check_addr_mc_sitelocal}, {"anyunspec", ip_check_addr_unspecified},
        {"ipvalid", check_ipaddr_valid},
    };
    for (const auto& c : checks) {
        if (strcmp(c.name, name) == 0) {
            return c.fn(text);
        }
    }
    ADD_FAILURE() << "no check " << name;
    return -1;
}

TEST(IkeIpAddr, TextChecks)
{
    // Some rows sit on range edges. Link-local is fe80::/10, so febf still belongs to it and fec0
    // does not; fec0 to feff are site-local. The scope of a multicast address is the last digit of
    // its first group: ff0e and ff1e are both global, while fe05 ends in 5 but is not multicast.
    // The addresses :: and ::1 start with 96 zero bits like ::2, yet do not count as
    // IPv4-compatible.
    struct {
        const char* check;
        const char* text;
        int expected;
    } cases[] = {
        {"valid", "2001:db8::1", 1},     {"valid", "10.0.0.1", 0},        {"valid", nullptr, 0},
        {"loopback", "::1", 1},          {"loopback", "::2", 0},
        {"v4compat", "::1", 0},          {"v4compat", "::2", 1},          {"v4compat", "::10.0.0.1", 1},
        {"v4compat", "::", 0},           {"v4compat", "1::2", 0},
        {"v4mapped", "::ffff:10.0.0.1", 1}, {"v4mapped", "::fffe:10.0.0.1", 0}, {"v4mapped", "x", 0},
        {"sitelocal", "fec0::1", 1},     {"sitelocal", "feff::1", 1},     {"sitelocal", "fe80::1", 0},
        {"linklocal", "fe80::1", 1},     {"linklocal", "febf::1", 1},     {"linklocal", "fec0::1", 0},
        {"unspec", "::", 1},             {"unspec", "::1", 0},
        {"mcast", "ff02::1", 1},         {"mcast", "fe02::1", 0},
        {"mcglobal", "ff0e::1", 1},      {"mcglobal", "ff1e::1", 1},      {"mcglobal", "ff05::1", 0},
        {"mclink", "ff02::1", 1},        {"mcnode", "ff01::1", 1},        {"mcorg", "ff08::1", 1},
        {"mcsite", "ff05::1", 1},        {"mcsite", "fe05::1", 0},
        {"anyunspec", "0.0.0.0", 1},     {"anyunspec", "::", 1},          {"anyunspec", "0.0.0", 0},
        {"ipvalid", "10.0.0.1", 1},      {"ipvalid", "::ffff:10.0.0.1", 1}, {"ipvalid", "10.1", 0},
        {"ipvalid", "fe80::1%eth0", 0},
    };
    for (const auto& c : cases) {
        // A null text is a valid input here but must not be streamed as a C string, hence the
        // replacement.
        EXPECT_EQ(c.expected, Check(c.check, c.text)) << c.check << " " << (c.text ? c.text : "(null)");
    }
    struct in6_addr out;
    EXPECT_EQ(1, ip6_inet_address_from_string("::1", &out));
    // The text is valid, so the 0 comes from the missing output address alone.
    EXPECT_EQ(0, ip6_inet_address_from_string("::1", nullptr));
}

TEST(IkeIpAddr, TwoAddressesEqualWhenTheyNameTheSameAddress)
{
    // The groups a00:1 are the bytes 10, 0, 0, 1, so both spellings of the mapped address are
    // equal. Text that does not parse equals nothing, not even the same text.
    struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1::1", "1:0:0:0:0:0:0:1", 1},
        {"1::1", "1:1:1:1:1:1:1:1", 0},
        {"::ffff:10.0.0.1", "::ffff:a00:1", 1},
        {"1::1", "bad", 0},
        {"bad", "bad", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, ip6_check_addrs_equal(c.a, c.b)) << c.a << " " << c.b;
    }
}

TEST(IkeIpAddr, SubnetRoutines)
{
    // The result is 0 for no relation, 1 for the same net, 2 when the first contains the second
    // and 3 for the reverse. Only the bits under the prefix count: fd00:1:5::/32 is the same net
    // as fd00:1::/32. Mixed families, a prefix above 128 and a missing prefix all give 0.
    struct {
        const char* a;
        const char* b;
        int expected;
    } contain[] = {
        {"fd00:1::/32", "fd00:1::3/64", 2},
        {"fd00:1::3/64", "fd00:1::/32", 3},
        {"fd00:1::/32", "fd00:2::/32", 0},
        {"fd00:1::/32", "fd00:1:5::/32", 1},
        {"fd00:1::/32", "10.0.0.0/8", 0},
        {"fd00:1::/129", "fd00:1::/32", 0},
        {"fd00:1::", "fd00:1::/32", 0},
    };
    for (const auto& c : contain) {
        EXPECT_EQ(c.expected, check_ip6subnet_contain(c.a, c.b)) << c.a << " " << c.b;
    }
    EXPECT_EQ(1, ip6_check_addr_mask_match("fd00:1::/32", "fd00:1::3"));
    EXPECT_EQ(0, ip6_check_addr_mask_match("fd00:1::/32", "fd00:2::3"));

    char in[] = "fd00:1::1/32";
    char out[48];
    EXPECT_EQ(1, cal_subnet_with_ip6addrmask(in, out, sizeof(out)));
    // The part behind the first 32 bits is cleared, so the final 1 is gone, and the text ends in a
    // newline that a caller has to expect.
    EXPECT_STREQ("fd00:1::/32\n", out);
    char in2[] = "fd00:1::1/33";
    EXPECT_EQ(0, cal_subnet_with_ip6addrmask(in2, out, 47));
    char in3[] = "fd00:1::1";
    EXPECT_EQ(0, cal_subnet_with_ip6addrmask(in3, out, sizeof(out)));

    char in4[] = "fd00:1::1/56";
    char addr[IP6ADDR_ADDR_SIZE] = {0};
    // Starts at a value that no prefix has, so the 56 below can only come from the call.
    int mask = -1;
    EXPECT_EQ(1, get_addr_mask(in4, addr, &mask));
    // This function only splits the text: the address keeps its final 1, unlike the masked result
    // above.
    EXPECT_STREQ("fd00:1::1", addr);
    EXPECT_EQ(56, mask);

    in6_addr x, y;
    inet_pton(AF_INET6, "fd00:1:ff::", &x);
    inet_pton(AF_INET6, "fd00:1:7f::", &y);
    // The addresses first differ in their sixth byte, ff against 7f, and there in the top bit.
    // That is the 41st bit of the address, so 40 bits agree and 41 do not. A length of 0 compares
    // nothing and gives 1.
    EXPECT_EQ(1, check_addr_is_same(&x, &y, 40));
    EXPECT_EQ(0, check_addr_is_same(&x, &y, 41));
    EXPECT_EQ(1, check_addr_is_same(&x, &y, 0));
}

TEST(IkeIpAddr, TypeNamesAndToolRows)
{
    // The names are compared character for character, including their odd spaces and spelling, so
    // tidying a text in the library fails here.
    EXPECT_STREQ("Invalid address", get_addrtype_str(IP6_ADDRTYPE_INVALID));
    EXPECT_STREQ("global multicast  type", get_addrtype_str(IP6_ADDRTYPE_MCGLOBAL));
    EXPECT_STREQ(" local-site multicast type", get_addrtype_str(IP6_ADDRTYPE_MCSITELOCAL));
    EXPECT_STREQ("non-specical type, eg: route-able address", get_addrtype_str(IP6_ADDRTYPE_OTHERS));
    EXPECT_EQ(nullptr, get_addrtype_str(0));
    EXPECT_EQ(nullptr, get_addrtype_str(15));
    // The 1 only says that the text was accepted as IPv6; it is not one of the type values named
    // above.
    EXPECT_EQ(1, ip6_check_addr_type("2001:db8::1"));
    EXPECT_EQ(0, ip6_check_addr_type("10.0.0.1"));

    for (int i = 0; i < IP6ADDR_OPTION_COUNT; i++) {
        // Each row's number has to equal its index, since the next check, like any direct access,
        // finds option 13 at index 13.
        EXPECT_EQ(i, g_ip6addr_options[i].option);
    }
    EXPECT_STREQ("check two addrs equal  #ip6addr 13 1::1 1:1:1:1:1:1:1:1", g_ip6addr_options[13].text);
    testing::internal::CaptureStdout();
    usage();
    std::string help = testing::internal::GetCapturedStdout();
    // Position 0 means that the help starts with this text, while the two checks after it accept
    // their rows anywhere.
    EXPECT_EQ(0u, help.find("usage:ip6addr [option]\n## options:\n"));
    EXPECT_NE(std::string::npos, help.find("##[6]:check addr any \n"));
    EXPECT_NE(std::string::npos, help.find("##[17]:get ipv6 addr type  #ip6addr 17 fd00:1::1\n"));
}

}  // namespace
