// Traffic selectors: ranges, prefixes and overlaps against Python's ipaddress
// module, plus comparisons, lists and texts.
#include "base/traffic_selector.h"

#include "IkeReference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Lets unique_ptr free selectors through ts_delete. It does not run for a null pointer, so a
// refused selector can be held in a TsPtr as well.
struct TsDeleter {
    void operator()(traffic_selector_t* t) const { ts_delete(t); }
};
using TsPtr = std::unique_ptr<traffic_selector_t, TsDeleter>;

// Builds a selector from address text, and null comes back when the prefix is refused.
// TS_IPV4_ADDR is passed even for IPv6 text, and the expected types below show that the result
// follows the address family and prefix instead.
TsPtr Subnet(const std::string& addr, int prefix, int proto = 0, int from_port = 0, int to_port = 0)
{
    host_t* h = host_new_from_string_and_port(addr.c_str(), 0);
    EXPECT_NE(nullptr, h) << addr;
    TsPtr ts(ts_new_from_subnet(h, static_cast<vkr_u8_t>(prefix), TS_IPV4_ADDR, static_cast<vkr_u8_t>(proto),
                                static_cast<vkr_u16_t>(from_port), static_cast<vkr_u16_t>(to_port)));
    // The host is needed just for the construction. The selector is returned after it has been
    // freed.
    host_delete(h);
    return ts;
}

std::string Text(const traffic_selector_t* ts)
{
    // Starts as an empty string, so the comparison sees "" if ts_string writes nothing.
    char buf[128] = "";
    ts_string(ts, buf, sizeof(buf));
    return buf;
}

std::string AddrText(int family, const void* raw)
{
    // 64 bytes is more than the longest IPv6 text inet_ntop produces.
    char buf[64];
    return inet_ntop(family, raw, buf, sizeof(buf)) != nullptr ? buf : "?";
}

// Prints the stored ends of the range, not the prefix, so a test can check the computed addresses
// apart from netbits.
std::string Range(const traffic_selector_t* ts)
{
    return AddrText(ts->family, ts->from_ip.from) + "-" + AddrText(ts->family, ts->to_ip.to);
}

TEST(IkeSelector, RangesFromPrefixes)
{
    struct {
        const char* addr;
        int prefix;
        const char* range;
        ts_type_e type;
    } cases[] = {
        {"10.1.3.7", 23, "10.1.2.0-10.1.3.255", TS_IPV4_ADDR_SUBNET},
        {"10.1.3.7", 32, "10.1.3.7-10.1.3.7", TS_IPV4_ADDR},
        {"10.1.3.7", 0, "0.0.0.0-255.255.255.255", TS_IPV4_ADDR_SUBNET},
        {"10.1.3.7", 8, "10.0.0.0-10.255.255.255", TS_IPV4_ADDR_SUBNET},
        {"2001:db8::1", 64, "2001:db8::-2001:db8::ffff:ffff:ffff:ffff", TS_IPV6_ADDR_SUBNET},
        {"2001:db8::1", 128, "2001:db8::1-2001:db8::1", TS_IPV6_ADDR},
        {"2001:db8::1", 0, "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", TS_IPV6_ADDR_SUBNET},
    };
    for (const auto& c : cases) {
        TsPtr ts = Subnet(c.addr, c.prefix);
        ASSERT_NE(nullptr, ts) << c.addr;
        EXPECT_EQ(c.range, Range(ts.get())) << c.addr << "/" << c.prefix;
        EXPECT_EQ(c.type, ts_get_type(ts.get())) << c.addr << "/" << c.prefix;
        EXPECT_EQ(c.prefix, ts->netbits);
    }
    // a prefix beyond the address width is refused
    TsPtr wide = Subnet("10.0.0.1", 33);
    // The refusal shows as a null selector. The prefix is not clamped to 32.
    EXPECT_EQ(nullptr, wide);
}

// Generated cases; the expected values come from ipaddress, not from this code.
TEST(IkeSelector, AgreesWithPythonIpaddress)
{
    auto lines = iketest::ReferenceLines("ts_reference.py", "4242 300");
    // Checked before the loop, since a script that printed nothing would otherwise let the test
    // pass without comparing anything.
    ASSERT_EQ(1200u, lines.size()) << "reference script failed";
    for (const auto& line : lines) {
        auto f = iketest::Fields(line);
        // Adds the reference line to a failure message, which otherwise would not show which
        // generated case went wrong.
        SCOPED_TRACE(line);
        if (f[0] == "range") {
            TsPtr ts = Subnet(f[1], std::stoi(f[2]));
            ASSERT_NE(nullptr, ts);
            EXPECT_EQ(f[3] + "-" + f[4], Range(ts.get()));
        } else if (f[0] == "mask") {
            std::string mask = iketest::Unhex(f[2]);
            const unsigned char addr[16] = {0x0a, 0, 0, 0, 0xfd};
            // The subnet types are needed here because the plain address types ignore the mask.
            int type = f[1] == "4" ? TS_IPV4_ADDR_SUBNET : TS_IPV6_ADDR_SUBNET;
            TsPtr ts(ts_new_from_id(type, 17, 500, addr, reinterpret_cast<const vkr_u8_t*>(mask.data())));
            ASSERT_NE(nullptr, ts);
            EXPECT_EQ(std::stoi(f[3]), ts->netbits);
            EXPECT_EQ(17, ts_get_protocol(ts.get()));
            // The single port argument ends up at both ends of the port range.
            EXPECT_EQ(500, ts->from_port);
            EXPECT_EQ(500, ts->to_port);
        } else if (f[0] == "netbits") {
            int family = 0;
            std::string from = iketest::RawAddress(f[1], &family);
            std::string to = iketest::RawAddress(f[2]);
            // Filled by hand, because calc_netbits has to work from the two ends of a range alone
            // and a constructor would already have set netbits.
            traffic_selector_t ts = {};
            ts.type = family == AF_INET ? TS_IPV4_ADDR_SUBNET : TS_IPV6_ADDR_SUBNET;
            ts.family = static_cast<vkr_u16_t>(family);
            memcpy(ts.from_ip.from, from.data(), from.size());
            memcpy(ts.to_ip.to, to.data(), to.size());
            // The return value and the stored netbits are separate expectations in the reference
            // line. The call has to come before ts.netbits is read.
            EXPECT_EQ(std::stoi(f[3]), calc_netbits(&ts));
            EXPECT_EQ(std::stoi(f[4]), ts.netbits);
        } else if (f[0] == "overlap") {
            auto split = [](const std::string& net, std::string* addr) {
                *addr = net.substr(0, net.find('/'));
                return std::stoi(net.substr(net.find('/') + 1));
            };
            std::string a1, a2;
            int p1 = split(f[1], &a1);
            int p2 = split(f[2], &a2);
            TsPtr t1 = Subnet(a1, p1);
            TsPtr t2 = Subnet(a2, p2);
            // The overlap is a new selector owned by the caller, so it gets its own TsPtr. Null
            // means the two networks share nothing.
            TsPtr both(ts_is_equals_subnet(t1.get(), t2.get()));
            if (f[3] == "none") {
                EXPECT_EQ(nullptr, both);
            } else {
                ASSERT_NE(nullptr, both);
                std::string expected;
                // Has to run before the next check, as it also fills in expected.
                int prefix = split(f[3], &expected);
                EXPECT_EQ(expected, AddrText(both->family, both->from_ip.from));
                EXPECT_EQ(prefix, both->netbits);
            }
        } else {
            // A line of an unknown kind fails the test, so a new kind in the script cannot be
            // skipped unnoticed.
            ADD_FAILURE() << "unknown reference line";
        }
    }
}

TEST(IkeSelector, FromIdPayloadFields)
{
    const unsigned char v4[4] = {10, 1, 2, 3};
    const unsigned char mask24[4] = {255, 255, 255, 0};
    // The bytes not listed are zero, and with the last one set below this is 2001:db8::1.
    unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    unsigned char mask48[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct {
        int type;
        const unsigned char* addr;
        const unsigned char* mask;
        int family;
        int netbits;
        ts_type_e ts_type;
    } cases[] = {
        {1, v4, nullptr, AF_INET, 32, TS_IPV4_ADDR},
        {4, v4, mask24, AF_INET, 24, TS_IPV4_ADDR_SUBNET},
        {5, v6, mask48, AF_INET6, 128, TS_IPV6_ADDR},  // an address type ignores the mask
        {6, v6, mask48, AF_INET6, 48, TS_IPV6_ADDR_SUBNET},
    };
    for (const auto& c : cases) {
        TsPtr ts(ts_new_from_id(c.type, 6, 80, c.addr, c.mask));
        ASSERT_NE(nullptr, ts) << c.type;
        EXPECT_EQ(c.family, ts_get_family(ts.get())) << c.type;
        EXPECT_EQ(c.netbits, ts->netbits) << c.type;
        EXPECT_EQ(c.ts_type, ts_get_type(ts.get())) << c.type;
    }
    // Type 2 is not an address type, so the selector is made without a family. The type number and
    // the port are still kept.
    TsPtr fqdn(ts_new_from_id(2, 6, 80, v4, nullptr));
    ASSERT_NE(nullptr, fqdn);
    EXPECT_EQ(0, ts_get_family(fqdn.get()));
    EXPECT_EQ(2, ts_get_type(fqdn.get()));
    EXPECT_EQ(80, fqdn->from_port);
}

// The three comparisons loosen step by step. A different end port fails just the strict one,
// protocol 0 with port 0 passes just the broad one, and a different network fails all three.
TEST(IkeSelector, Comparisons)
{
    TsPtr a = Subnet("10.1.0.0", 16, 6, 80, 80);
    TsPtr b = Subnet("10.1.0.0", 16, 6, 80, 90);
    TsPtr any_proto = Subnet("10.1.0.0", 16, 0, 0, 0);
    TsPtr other_net = Subnet("10.2.0.0", 16, 6, 80, 80);
    struct {
        const traffic_selector_t* x;
        const traffic_selector_t* y;
        bool strict, plain, broad;
    } cases[] = {
        {a.get(), b.get(), false, true, true},
        {a.get(), a.get(), true, true, true},
        {a.get(), any_proto.get(), false, false, true},
        {a.get(), other_net.get(), false, false, false},
    };
    for (const auto& c : cases) {
        // The functions return integers, so comparing with 0 turns any nonzero result into true
        // before it meets the expected bool.
        EXPECT_EQ(c.strict, ts_is_equals_strict(c.x, c.y) != 0) << Text(c.x) << " " << Text(c.y);
        EXPECT_EQ(c.plain, ts_is_equals(c.x, c.y) != 0) << Text(c.x) << " " << Text(c.y);
        EXPECT_EQ(c.broad, ts_is_equals_broad(c.x, c.y) != 0) << Text(c.x) << " " << Text(c.y);
    }
    // A null argument makes these functions print an assertion text and return a false or null
    // result. The process goes on, so the message can be captured and checked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ts_is_equals(nullptr, a.get()));
    EXPECT_EQ(nullptr, ts_is_equals_subnet(a.get(), nullptr));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("ts_is_equals: Assertion 'NULL != p_this' failed")) << err;
    EXPECT_NE(std::string::npos, err.find("ts_is_equals_subnet: Assertion 'NULL != p_that' failed")) << err;
}

TEST(IkeSelector, OverlapCarriesProtocolAndPort)
{
    TsPtr wide = Subnet("10.0.0.0", 8);
    TsPtr web = Subnet("10.1.0.0", 16, 6, 80, 80);
    TsPtr both(ts_is_equals_subnet(wide.get(), web.get()));
    ASSERT_NE(nullptr, both);
    EXPECT_EQ("10.1.0.0/16[80]", Text(both.get()));
    // The text shows no protocol, so this has to be checked on the field.
    EXPECT_EQ(6, both->protocol);
    EXPECT_EQ(80, both->to_port);

    TsPtr udp = Subnet("10.1.0.0", 16, 17, 80, 80);
    // Two different nonzero protocols leave no overlap, though the addresses and ports are the
    // same. The next two checks do the same for ports and for address families.
    EXPECT_EQ(nullptr, ts_is_equals_subnet(web.get(), udp.get()));
    TsPtr other_port = Subnet("10.1.0.0", 16, 6, 443, 443);
    EXPECT_EQ(nullptr, ts_is_equals_subnet(web.get(), other_port.get()));
    TsPtr v6 = Subnet("2001:db8::", 32);
    EXPECT_EQ(nullptr, ts_is_equals_subnet(wide.get(), v6.get()));
    TsPtr host = Subnet("10.9.9.9", 32);
    TsPtr h2(ts_is_equals_subnet(wide.get(), host.get()));  // types 1 and 4 are one kind
    ASSERT_NE(nullptr, h2);
    // The overlap of a subnet and a single address keeps the narrower side's type.
    EXPECT_EQ(TS_IPV4_ADDR, h2->type);
}

TEST(IkeSelector, HostsSubnetsAndSetters)
{
    TsPtr single = Subnet("10.0.0.5", 32);
    TsPtr net = Subnet("10.0.0.0", 24);
    host_t* h5 = host_new_from_string_and_port("10.0.0.5", 0);
    host_t* h6 = host_new_from_string_and_port("10.0.0.6", 0);
    // With a null host the question is whether the selector stands for one address. With a host
    // given, that address has to match as well.
    EXPECT_TRUE(is_host(single.get(), nullptr));
    EXPECT_FALSE(is_host(net.get(), nullptr));
    EXPECT_TRUE(is_host(single.get(), h5));
    EXPECT_FALSE(is_host(single.get(), h6));
    // Comes after the checks on net as a subnet, because a dynamic selector counts as a host even
    // though it was made from a /24.
    ts_set_dynamic(net.get());
    EXPECT_TRUE(is_host(net.get(), nullptr));

    TsPtr port_range = Subnet("10.1.3.7", 23, 6, 500, 500);
    host_t* netaddr = nullptr;
    vkr_u8_t mask = 0;
    EXPECT_TRUE(ts_to_subnet(port_range.get(), &netaddr, &mask));
    ASSERT_NE(nullptr, netaddr);
    char buf[64];
    EXPECT_STREQ("10.1.2.0[500]", host_string(netaddr, buf, sizeof(buf)));
    EXPECT_EQ(23, mask);
    host_delete(netaddr);

    host_t got = {};
    vkr_u8_t bits = 0, proto = 0;
    vkr_u16_t pb = 0, pe = 0;
    // Reports success as 0, unlike ts_to_subnet, and fills a host that the caller provides, so
    // there is nothing to free.
    EXPECT_EQ(0, ts_get_subnet(port_range.get(), &got, &bits, &proto, &pb, &pe));
    EXPECT_STREQ("10.1.2.0[500]", host_string(&got, buf, sizeof(buf)));
    EXPECT_EQ(23, bits);
    EXPECT_EQ(6, proto);
    // Null output pointers are refused with -1. They are not treated as values the caller does not
    // want.
    EXPECT_EQ(-1, ts_get_subnet(port_range.get(), &got, nullptr, nullptr, nullptr, nullptr));

    TsPtr ip(ts_new());
    EXPECT_EQ(0, ts_set_ip(ip.get(), h5, h6, 31));
    EXPECT_EQ(TS_IPV4_ADDR_SUBNET, ip->type);
    EXPECT_EQ("10.0.0.5-10.0.0.6", Range(ip.get()));  // no range derived
    EXPECT_EQ(31, ip->netbits);
    EXPECT_EQ(-1, ts_set_ip(nullptr, h5, h6, 31));

    traffic_selector_t ports = {};
    ports.from_port = 65535;
    // The two special port ranges mirror each other: from 65535 down to 0 is opaque, and from 0 up
    // to 65535 is any.
    EXPECT_TRUE(is_opaque(&ports));
    ports.from_port = 0;
    ports.to_port = 65535;
    EXPECT_TRUE(is_any(&ports));
    host_delete(h5);
    host_delete(h6);
    EXPECT_EQ(56u, sizeof(traffic_selector_t));  // records are copied whole between layers
}

// Port 0 prints as "any". An IPv4 selector shows its prefix, even /32, while the IPv6 one prints
// without its /64.
TEST(IkeSelector, Texts)
{
    TsPtr dyn(ts_new());
    ts_set_dynamic(dyn.get());
    TsPtr all(ts_new());
    ts_set_any(all.get());
    ts_set_port(all.get(), 53, 53);
    TsPtr net = Subnet("10.1.2.0", 24);
    TsPtr v6 = Subnet("2001:db8::", 64, 17, 500, 500);
    TsPtr host = Subnet("192.0.2.1", 32, 0, 4500, 4500);
    struct {
        const traffic_selector_t* ts;
        const char* text;
    } cases[] = {
        {dyn.get(), "dynamic[any]"},
        {all.get(), "any[53]"},
        {net.get(), "10.1.2.0/24[any]"},
        {v6.get(), "2001:db8::[500]"},
        {host.get(), "192.0.2.1/32[4500]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, Text(c.ts));
    }
    char buf[256];
    EXPECT_STREQ("10.1.2.0/24[any]-dynamic[any]", ts_pair_string(net.get(), dyn.get(), buf, sizeof(buf)));

    // The list gets a clone because ts_list_delete frees its selectors at the end, while net still
    // owns the original.
    vkr_list_t* left = ts_list_new_with_ts(ts_clone(net.get()));
    vkr_list_t* right = vkr_list_new(0);
    vkr_list_t* empty = vkr_list_new(0);
    ASSERT_EQ(0, ts_list_clonedata(left, right));
    // Appended after the cloning, so right holds the cloned entry first. The list text below
    // depends on this order.
    vkr_list_append(right, ts_clone(host.get()));
    // The buffer still holds the pair text from above. Clearing it lets an empty list read as ""
    // whether or not the function writes anything.
    memset(buf, 0, sizeof(buf));
    ts_list_string(empty, buf, sizeof(buf));
    EXPECT_STREQ("", buf);
    EXPECT_STREQ("10.1.2.0/24[any], 192.0.2.1/32[4500]", ts_list_string(right, buf, sizeof(buf)));
    // The dash separates the two lists and the comma separates entries within one, so the second
    // entry here belongs to the right side.
    EXPECT_STREQ("10.1.2.0/24[any]-10.1.2.0/24[any], 192.0.2.1/32[4500]",
                 ts_list_pair_string(left, right, buf, sizeof(buf)));

    // a node without data is skipped by cloning; clearing data keeps nodes
    vkr_list_append(left, nullptr);
    vkr_list_t* copy = vkr_list_new(0);
    EXPECT_EQ(0, ts_list_clonedata(left, copy));
    // The source list has two nodes by now, and the copy has one, for the node with data.
    EXPECT_EQ(1u, vkr_list_get_nelem(copy));
    ts_list_cleardata(copy);
    EXPECT_EQ(1u, vkr_list_get_nelem(copy));
    EXPECT_EQ(nullptr, vkr_list_begin(copy)->p_data);
    // Unlike ts_list_cleardata this removes the nodes too. The list itself stays and still has to
    // be deleted.
    ts_list_clear(right);
    EXPECT_EQ(0u, vkr_list_get_nelem(right));
    ts_list_delete(copy);
    ts_list_delete(right);
    // This list still has its node without data, so deletion has to cope with such a node.
    ts_list_delete(left);
    ts_list_delete(empty);
}

}  // namespace
