/*
 * Classifies and compares IPv6 addresses given as text, with a few helpers that also accept IPv4.
 * Each question parses its text anew into an in6_addr and tests the binary form, so different
 * spellings of one address give the same answer. The functions on "address/prefix" text parse both
 * parts, clear the host bits and compare or print what remains. Results are 1 for yes and 0 for no
 * or unparsable input, except for the relation code of check_ip6subnet_contain.
 */
#include "base/libipaddr.h"

#include "base/prefix_bits.h"
#include "pal/vkr_socket.h"
#include "trace/ike_debug.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define IP6ADDR_TEXT_MAX 256

/* Entries stand in the order of their option numbers, and usage prints both parts. */
const ip6addr_option_t g_ip6addr_options[IP6ADDR_OPTION_COUNT] = {
    {0, "check addr valid"},
    {1, "check addr loopback"},
    {2, "check addr v4compat"},
    {3, "check addr v4mapped"},
    {4, "check addr local site"},
    {5, "check addr local link"},
    {6, "check addr any "},
    {7, "check addr multicast"},
    {8, "check addr global multicast"},
    {9, "check addr multicast link local"},
    {10, "check addr multicast node local"},
    {11, "check addr origination local"},
    {12, "check addr multicast site local"},
    {13, "check two addrs equal  #ip6addr 13 1::1 1:1:1:1:1:1:1:1"},
    {14, "check two addrmasks equal  #ip6addr 14 fd00:1::/32 fd00:1::3"},
    {15, "check two addrmasks contain  #ip6addr 15 fd00:1::/32 fd00:1::3/32"},
    {16, "calculate subnet with addrmasks  #ip6addr 16 fd00:1::1/32"},
    {17, "get ipv6 addr type  #ip6addr 17 fd00:1::1"},
};

/* Indexed by type minus IP6_ADDRTYPE_INVALID, so the order must follow the IP6_ADDRTYPE constants
   up to IP6_ADDRTYPE_OTHERS. */
static const vkr_i8_t* const s_addrtype_names[] = {
    "Invalid address",        "loopback type",           "v4 compat type",
    "v4 mapped type",         "local-site type",         "local-link type",
    "Unspecified type",       "Multicast type",          "global multicast  type",
    "local-link multicast type", "local -node multicast type", "original multicast type",
    " local-site multicast type", "non-specical type, eg: route-able address",
};

/* The common gate for all IPv6 checks: NULL and malformed text give 0, and out is to be used only
   after a 1. */
static vkr_i32_t ip6_parse(const vkr_i8_t* ip6_str, struct in6_addr* out)
{
    return ip6_str != NULL && vkr_pton(AF_INET6, ip6_str, out) == 1;
}

vkr_i32_t ip6_inet_address_from_string(const vkr_i8_t* ip6_str, struct in6_addr* in6_addr)
{
    return in6_addr != NULL && ip6_parse(ip6_str, in6_addr);
}

vkr_i32_t check_ip6addr_valid(const vkr_i8_t* ip6_str)
{
    struct in6_addr a;
    return ip6_parse(ip6_str, &a);
}

vkr_i32_t ip6_check_addr_loopback(const vkr_i8_t* ip6_str)
{
    struct in6_addr a;
    return ip6_parse(ip6_str, &a) && IN6_IS_ADDR_LOOPBACK(&a);
}

/* Accepts addresses whose first 12 bytes are zero, with an IPv4 address in the last 4, such as
   ::10.0.0.1. */
vkr_i32_t ip6_check_addr_v4compat(const vkr_i8_t* ip6_str)
{
    static const vkr_u8_t zeros[12];
    struct in6_addr a;
    vkr_u32_t last;
    if (!ip6_parse(ip6_str, &a) || memcmp(a.s6_addr, zeros, sizeof(zeros)) != 0) {
        return 0;
    }
    memcpy(&last, a.s6_addr + 12, 4);
    /* Values 0 and 1 are the unspecified address :: and the loopback ::1, which have checks of
       their own. */
    if (ntohl(last) < 2) {
        return 0;
    }
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "%s is v4compat addr", ip6_str);
    return 1;
}

vkr_i32_t ip6_check_addr_v4mapped(const vkr_i8_t* ip6_str)
{
    /* The pattern of ::ffff:0:0/96: ten zero bytes, then two of 0xff. */
    static const vkr_u8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    struct in6_addr a;
    if (ip6_str == NULL) {
        return 0;
    }
    if (!ip6_parse(ip6_str, &a)) {
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "invalid ip6 address[%s]: %s", ip6_str, strerror(errno));
        return 0;
    }
    if (memcmp(a.s6_addr, prefix, sizeof(prefix)) != 0) {
        return 0;
    }
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "%s is v4mapped addr", ip6_str);
    return 1;
}

vkr_i32_t ip6_check_addr_sitelocal(const vkr_i8_t* ip6_str)
{
    struct in6_addr a;
    /* Matches fec0::/10: the first byte is 0xfe and the next two bits are 11. The mask 0xc0
       ignores the other six bits, so feff::1 matches too. */
    return ip6_parse(ip6_str, &a) && a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0xc0;
}

vkr_i32_t ip6_check_addr_linklocal(const vkr_i8_t* ip6_str)
{
    struct in6_addr a;
    /* Matches fe80::/10, where the two bits after 0xfe are 10: febf::1 passes because 0xbf & 0xc0
       is 0x80. */
    return ip6_parse(ip6_str, &a) && a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

vkr_i32_t ip6_check_addr_unspecified(const vkr_i8_t* ip6_str)
{
    struct in6_addr a;
    return ip6_parse(ip6_str, &a) && IN6_IS_ADDR_UNSPECIFIED(&a);
}

vkr_i32_t ip6_check_addr_multicast(const vkr_i8_t* ip6_str)
{
    struct in6_addr a;
    return ip6_parse(ip6_str, &a) && a.s6_addr[0] == 0xff;
}

/* The scope is the low half of the second byte. The high half holds flags and is ignored, so
   ff0e::1 and ff1e::1 both have scope 14. */
static vkr_i32_t ip6_check_mc_scope(const vkr_i8_t* ip6_str, vkr_u8_t scope)
{
    struct in6_addr a;
    return ip6_parse(ip6_str, &a) && a.s6_addr[0] == 0xff && (a.s6_addr[1] & 0x0f) == scope;
}

vkr_i32_t ip6_check_addr_global_mcaddr(const vkr_i8_t* ip6_str)
{
    return ip6_check_mc_scope(ip6_str, 14);
}

vkr_i32_t ip6_check_addr_mc_linklocal(const vkr_i8_t* ip6_str)
{
    return ip6_check_mc_scope(ip6_str, 2);
}

vkr_i32_t ip6_check_addr_mc_nodelocal(const vkr_i8_t* ip6_str)
{
    return ip6_check_mc_scope(ip6_str, 1);
}

vkr_i32_t ip6_check_addr_mc_orglocal(const vkr_i8_t* ip6_str)
{
    return ip6_check_mc_scope(ip6_str, 8);
}

vkr_i32_t ip6_check_addr_mc_sitelocal(const vkr_i8_t* ip6_str)
{
    return ip6_check_mc_scope(ip6_str, 5);
}

/* 1 when both texts are IPv6 addresses and name the same address. */
vkr_i32_t ip6_check_addrs_equal(const vkr_i8_t* saddr1, const vkr_i8_t* saddr2)
{
    struct in6_addr a;
    struct in6_addr b;
    if (!ip6_parse(saddr1, &a) || !ip6_parse(saddr2, &b)) {
        return 0;
    }
    return memcmp(&a, &b, sizeof(a)) == 0;
}

vkr_i32_t ip4_check_addr_unspecified(const vkr_i8_t* ip4_str)
{
    return ip4_str != NULL && strcmp(ip4_str, "0.0.0.0") == 0;
}

vkr_i32_t ip_check_addr_unspecified(const vkr_i8_t* ip_str)
{
    return ip4_check_addr_unspecified(ip_str) || ip6_check_addr_unspecified(ip_str);
}

vkr_i32_t check_ipaddr_valid(const vkr_i8_t* ip_str)
{
    struct in_addr a4;
    return ip_str != NULL && (vkr_pton(AF_INET, ip_str, &a4) == 1 || check_ip6addr_valid(ip_str));
}

/* Reads "address/prefix" into a parsed address and prefix (0..128). */
static vkr_i32_t ip6_parse_addrmask(const vkr_i8_t* text, struct in6_addr* addr, vkr_i32_t* prefix)
{
    char copy[IP6ADDR_TEXT_MAX];
    char* slash;
    char* end;
    long value;
    if (text == NULL || strlen(text) >= sizeof(copy)) {
        return 0;
    }
    /* The split writes into this copy, so the caller's text stays whole; the length test above
       guarantees that it fits. */
    strcpy(copy, text);
    slash = strchr(copy, '/');
    if (slash == NULL) {
        return 0;
    }
    *slash = '\0';
    if (!ip6_parse(copy, addr)) {
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "inet pton exec failed");
        return 0;
    }
    /* strtol reports overflow only through errno, which has to be cleared first for the test below
       to mean anything. */
    errno = 0;
    value = strtol(slash + 1, &end, 10);
    /* Refuses an empty prefix, trailing characters and values out of range: "/", "/64x" and "/129"
       all fail. */
    if (errno != 0 || end == slash + 1 || *end != '\0' || value < 0 || value > 128) {
        return 0;
    }
    *prefix = (vkr_i32_t)value;
    return 1;
}

/* Works in place. The prefix is cast to unsigned, so callers must pass 0 to 128;
   ip6_parse_addrmask ensures this and check_addr_is_same caps larger values. */
static void ip6_clear_host_bits(struct in6_addr* addr, vkr_i32_t prefix)
{
    prefix_clear_host_bits(addr->s6_addr, sizeof(addr->s6_addr), (vkr_u32_t)prefix);
}

/* Writes the network of an address and ends it with a newline: "fd00:1::1/32" gives "fd00:1::/32"
   plus the line break. Once parsing succeeds, saddrmask is cut at its slash and stays cut, so pass
   a buffer that may be changed. */
vkr_i32_t cal_subnet_with_ip6addrmask(vkr_i8_t* saddrmask, vkr_i8_t* subnet, vkr_u32_t subnet_len)
{
    struct in6_addr addr;
    vkr_i32_t prefix;
    char text[INET6_ADDRSTRLEN];
    char* slash;
    if (saddrmask == NULL || subnet == NULL || subnet_len < 48 || strchr(saddrmask, '/') == NULL) {
        return 0;
    }
    if (!ip6_parse_addrmask(saddrmask, &addr, &prefix)) {
        return 0;
    }
    slash = strchr(saddrmask, '/');
    *slash = '\0';
    ip6_clear_host_bits(&addr, prefix);
    if (vkr_ntop(AF_INET6, &addr, text, sizeof(text)) == NULL) {
        return 0;
    }
    /* snprintf returns the length it needed, so a value of subnet_len or more means the text was
       cut. The prefix is printed as the caller wrote it. */
    if ((vkr_u32_t)snprintf(subnet, subnet_len, "%s/%s\n", text, slash + 1) >= subnet_len) {
        return 0;
    }
    return 1;
}

/* Splits the text in place: saddrmask ends at the former slash afterwards. Without a slash *mask
   is left alone, so the caller should set a default first. */
vkr_i32_t get_addr_mask(vkr_i8_t* saddrmask, vkr_i8_t* addr, vkr_i32_t* mask)
{
    char* slash;
    size_t len;
    if (saddrmask == NULL || addr == NULL || mask == NULL) {
        return 0;
    }
    slash = strchr(saddrmask, '/');
    if (slash != NULL) {
        *slash = '\0';
        *mask = atoi(slash + 1);
    }
    len = strlen(saddrmask);
    /* Longer address text is cut to IP6ADDR_ADDR_SIZE - 1 characters. */
    if (len >= IP6ADDR_ADDR_SIZE) {
        len = IP6ADDR_ADDR_SIZE - 1;
    }
    memcpy(addr, saddrmask, len);
    return 1;
}

/* Compares only the first mask bits, on local copies, so the inputs stay unchanged. A mask of 0 or
   less leaves nothing to compare and gives 1 even for NULL addresses. */
vkr_i32_t check_addr_is_same(const struct in6_addr* addr1, const struct in6_addr* addr2, vkr_i32_t mask)
{
    struct in6_addr a;
    struct in6_addr b;
    if (mask <= 0) {
        return 1;
    }
    if (addr1 == NULL || addr2 == NULL) {
        return 0;
    }
    a = *addr1;
    b = *addr2;
    ip6_clear_host_bits(&a, mask > 128 ? 128 : mask);
    ip6_clear_host_bits(&b, mask > 128 ? 128 : mask);
    return memcmp(&a, &b, sizeof(a)) == 0;
}

/* Returns 0 when the subnets are disjoint or unreadable, 1 when they are the same, 2 when the
   first contains the second and 3 when the second contains the first. */
vkr_i32_t check_ip6subnet_contain(const vkr_i8_t* saddrmask1, const vkr_i8_t* saddrmask2)
{
    struct in6_addr a;
    struct in6_addr b;
    vkr_i32_t pa;
    vkr_i32_t pb;
    char ta[INET6_ADDRSTRLEN];
    char tb[INET6_ADDRSTRLEN];
    if (saddrmask1 == NULL || saddrmask2 == NULL || strchr(saddrmask1, ':') == NULL ||
        strchr(saddrmask2, ':') == NULL) {
        return 0;
    }
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "saddrmask1=%s, saddrmask2=%s", saddrmask1, saddrmask2);
    if (!ip6_parse_addrmask(saddrmask1, &a, &pa) || !ip6_parse_addrmask(saddrmask2, &b, &pb)) {
        return 0;
    }
    ip6_clear_host_bits(&a, pa);
    ip6_clear_host_bits(&b, pb);
    /* The printed forms serve only the trace lines below; the decision uses the binary addresses. */
    vkr_ntop(AF_INET6, &a, ta, sizeof(ta));
    vkr_ntop(AF_INET6, &b, tb, sizeof(tb));
    /* Two subnets overlap exactly when they agree on the shorter prefix. For fd00:1::/32 and
       fd00:1:2::/48 the first 32 bits agree, and since 32 < 48 the result is 2. */
    if (!check_addr_is_same(&a, &b, pa < pb ? pa : pb)) {
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "subnet %s/%d and  %s/%d not contained", ta, pa, tb, pb);
        return 0;
    }
    if (pa == pb) {
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "subnet %s/%d is same as %s/%d", ta, pa, tb, pb);
        return 1;
    }
    if (pa < pb) {
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "subnet %s/%d contains %s/%d", ta, pa, tb, pb);
        return 2;
    }
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "subnet %s/%d contains %s/%d", tb, pb, ta, pa);
    return 3;
}

/* Treats the single address as a /128 subnet and asks whether the two are related. An saddr with
   its own prefix fails, because "fd00::3/32/128" does not parse. */
vkr_i32_t ip6_check_addr_mask_match(const vkr_i8_t* subnet_mask, const vkr_i8_t* saddr)
{
    char host[IP6ADDR_TEXT_MAX];
    vkr_i32_t rc;
    if (subnet_mask == NULL || saddr == NULL ||
        (vkr_u32_t)snprintf(host, sizeof(host), "%s/128", saddr) >= sizeof(host)) {
        return 0;
    }
    rc = check_ip6subnet_contain(subnet_mask, host);
    return rc >= 1 && rc <= 3;
}

/* Returns a constant string that must not be freed, or NULL for a type out of range. */
const vkr_i8_t* get_addrtype_str(vkr_i32_t type)
{
    if (type < IP6_ADDRTYPE_INVALID || type > IP6_ADDRTYPE_OTHERS) {
        return NULL;
    }
    return s_addrtype_names[type - IP6_ADDRTYPE_INVALID];
}

/* The classes found go only to the trace; the return value just says whether the text is a valid
   IPv6 address. */
vkr_i32_t ip6_check_addr_type(const vkr_i8_t* ip6_str)
{
    static const struct {
        vkr_i32_t (*check)(const vkr_i8_t*);
        vkr_i32_t type;
    } checks[] = {
        {ip6_check_addr_loopback, IP6_ADDRTYPE_LOOPBACK},
        {ip6_check_addr_v4compat, IP6_ADDRTYPE_V4COMPAT},
        {ip6_check_addr_v4mapped, IP6_ADDRTYPE_V4MAPED},
        {ip6_check_addr_sitelocal, IP6_ADDRTYPE_SITELOCAL},
        {ip6_check_addr_linklocal, IP6_ADDRTYPE_LINKLOCAL},
        {ip6_check_addr_unspecified, IP6_ADDRTYPE_ANY},
        {ip6_check_addr_multicast, IP6_ADDRTYPE_MULTICAST},
        {ip6_check_addr_global_mcaddr, IP6_ADDRTYPE_MCGLOBAL},
        {ip6_check_addr_mc_linklocal, IP6_ADDRTYPE_MCLINKLOCAL},
        {ip6_check_addr_mc_nodelocal, IP6_ADDRTYPE_MCNODELOCAL},
        {ip6_check_addr_mc_orglocal, IP6_ADDRTYPE_MCORGLOCAL},
        {ip6_check_addr_mc_sitelocal, IP6_ADDRTYPE_MCSITELOCAL},
    };
    size_t i;
    vkr_bool_t any = VKR_FALSE;
    /* A NULL argument reaches the trace below, where %s needs a real string. */
    const char* text = ip6_str != NULL ? ip6_str : "";
    if (!check_ip6addr_valid(ip6_str)) {
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "[%s] addr type : %s", text, get_addrtype_str(IP6_ADDRTYPE_INVALID));
        return 0;
    }
    /* The loop does not stop at the first hit, since classes overlap: ff02::1 is reported both as
       multicast and as link-local multicast. */
    for (i = 0; i < sizeof(checks) / sizeof(checks[0]); i++) {
        if (checks[i].check(ip6_str)) {
            IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "[%s] addr type : %s", text, get_addrtype_str(checks[i].type));
            any = VKR_TRUE;
        }
    }
    /* Reached without a hit by ordinary addresses, such as 2001:db8::1. */
    if (!any) {
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "[%s] addr type : %s", text, get_addrtype_str(IP6_ADDRTYPE_OTHERS));
    }
    return 1;
}

void usage(void)
{
    size_t i;
    printf("usage:ip6addr [option]\n## options:\n## [0-18] [ip6string]: test ip6addr string is ipv6 addr");
    for (i = 0; i < IP6ADDR_OPTION_COUNT; i++) {
        printf("##[%d]:%s\n", g_ip6addr_options[i].option, g_ip6addr_options[i].text);
    }
}
