/*
 * Builds, compares, intersects and prints traffic selectors, which are heap records holding an
 * address range together with its prefix length, protocol and ports. Construction runs from
 * ts_new_from_id or ts_new_from_subnet through ts_set_subnet to calc_range, which widens one
 * address and a prefix into the first and last address. calc_netbits goes the other way and
 * recovers a prefix from the two ends. Addresses are kept in network byte order, so memcmp orders
 * them numerically. The list helpers treat the selectors in a list as owned by it and free them
 * with ts_delete.
 */
#include "base/traffic_selector.h"

#include "base/prefix_bits.h"
#include "pal/vkr_debug.h"
#include "pal/vkr_mem.h"
#include "pal/vkr_socket.h"
#include "pal/vkr_string.h"
#include "trace/ike_debug.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

/* IPv4 selector types carry 4 address bytes, every other type 16. */
static vkr_u32_t ts_addr_len(ts_type_e type)
{
    return type == TS_IPV4_ADDR || type == TS_IPV4_ADDR_SUBNET ? 4 : 16;
}

/* Goes by family where ts_addr_len goes by type. Zero marks a family without a known address
   length, which the exporting functions treat as failure. */
static vkr_u32_t ts_family_len(vkr_u16_t family)
{
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

/* A full-width prefix makes a single address and a shorter one a subnet: AF_INET with 32 gives
   TS_IPV4_ADDR, with 24 TS_IPV4_ADDR_SUBNET. Any family other than AF_INET is handled as IPv6. */
static ts_type_e ts_type_for(vkr_u16_t family, vkr_u8_t netbits)
{
    if (family == AF_INET) {
        return netbits == 32 ? TS_IPV4_ADDR : TS_IPV4_ADDR_SUBNET;
    }
    return netbits == 128 ? TS_IPV6_ADDR : TS_IPV6_ADDR_SUBNET;
}

/* The zeroed record has no valid type or family, both flags off and ports 0 to 0. It returns NULL
   when allocation fails, and the caller releases it with ts_delete. */
traffic_selector_t* ts_new(void)
{
    return vkr_calloc(1, sizeof(traffic_selector_t));
}

void ts_delete(traffic_selector_t* p_ts)
{
    vkr_free(p_ts);
}

vkr_i32_t calc_range(traffic_selector_t* p_ts, vkr_u8_t netbits)
{
    vkr_u32_t len;
    vkr_u32_t n;
    if (p_ts == NULL) {
        return -1;
    }
    len = ts_addr_len(p_ts->type);
    /* This has to come before the fills below: with a longer prefix, len - n would wrap around as
       an unsigned value. It also rejects TS_NETBITS_NONE, and the selector is still unchanged at
       this point. */
    if (netbits > 8 * len) {
        return -1;
    }
    /* Counts the bytes the prefix touches, including a partly covered one: 20 bits give 3, and 0
       bits give 0, so the whole address becomes host part. */
    n = (netbits + 7u) / 8u;
    p_ts->netbits = netbits;
    memcpy(p_ts->to_ip.to, p_ts->from_ip.from, n);
    memset(p_ts->from_ip.from + n, 0x00, len - n);
    memset(p_ts->to_ip.to + n, 0xff, len - n);
    if (netbits % 8 != 0) {
        /* The mask covers the host bits of the last prefix byte. With 20 bits and n = 3 it is
           0x0f, so 37 (0x25) becomes 32 in the start and 47 in the end. */
        vkr_u8_t m = (vkr_u8_t)((1u << (8 * n - netbits)) - 1);
        p_ts->from_ip.from[n - 1] &= (vkr_u8_t)~m;
        p_ts->to_ip.to[n - 1] |= m;
    }
    return 0;
}

/* Takes the family from the host and derives the type from family and prefix, so ts_type is stored
   only when the host has no address and the call fails. On success calc_range has filled both ends
   and netbits. */
vkr_i32_t ts_set_subnet(traffic_selector_t* p_ts, const host_t* p_net, ts_type_e ts_type, vkr_u8_t netbits)
{
    vchar_t raw;
    if (p_ts == NULL || p_net == NULL) {
        return -1;
    }
    p_ts->family = (vkr_u16_t)host_get_family(p_net);
    raw = host_get_address(p_net);
    if (raw.len == 0) {
        p_ts->type = ts_type;
        return -1;
    }
    p_ts->type = ts_type_for(p_ts->family, netbits);
    /* Clears all 16 bytes first, so an IPv4 address leaves nothing of an earlier IPv6 one behind
       it. */
    memset(p_ts->from_ip.from, 0, sizeof(p_ts->from_ip.from));
    memcpy(p_ts->from_ip.from, raw.p_data, raw.len);
    return calc_range(p_ts, netbits);
}

/* Stores the two ends as given, without the masking calc_range does. The end address is replaced
   only if p_to_net has an address of the same length; otherwise to_ip keeps what it held. */
vkr_i32_t ts_set_ip(traffic_selector_t* p_ts, const host_t* p_from_net, const host_t* p_to_net, vkr_u8_t netbits)
{
    vchar_t raw;
    if (p_ts == NULL || p_from_net == NULL) {
        return -1;
    }
    raw = host_get_address(p_from_net);
    if (raw.len == 0) {
        return -1;
    }
    p_ts->family = (vkr_u16_t)host_get_family(p_from_net);
    memcpy(p_ts->from_ip.from, raw.p_data, raw.len);
    if (p_to_net != NULL) {
        vchar_t to = host_get_address(p_to_net);
        if (to.len == raw.len) {
            memcpy(p_ts->to_ip.to, to.p_data, to.len);
        }
    }
    p_ts->netbits = netbits;
    p_ts->type = ts_type_for(p_ts->family, netbits);
    return 0;
}

/* Changes the type alone. Since ts_addr_len follows the type, this also changes how many address
   bytes calc_range, calc_netbits and is_host work on. */
vkr_i32_t ts_set_type(traffic_selector_t* p_ts, ts_type_e type)
{
    if (p_ts == NULL) {
        return -1;
    }
    p_ts->type = type;
    return 0;
}

vkr_i32_t ts_set_protocol(traffic_selector_t* p_ts, vkr_u8_t ul_proto)
{
    if (p_ts == NULL) {
        return -1;
    }
    p_ts->protocol = ul_proto;
    return 0;
}

/* The order of the two ports is not checked; is_opaque relies on a reversed pair, 65535 to 0,
   being storable. */
vkr_i32_t ts_set_port(traffic_selector_t* p_ts, vkr_u16_t port_begin, vkr_u16_t port_end)
{
    if (p_ts == NULL) {
        return -1;
    }
    p_ts->from_port = port_begin;
    p_ts->to_port = port_end;
    return 0;
}

vkr_i32_t ts_set_dynamic(traffic_selector_t* p_ts)
{
    if (p_ts == NULL) {
        return -1;
    }
    p_ts->dynamic = VKR_TRUE;
    return 0;
}

/* Sets a flag read by ts_is_any and ts_string. It leaves addresses and ports alone, so is_any,
   which tests the port range, is not affected. */
vkr_i32_t ts_set_any(traffic_selector_t* p_ts)
{
    if (p_ts == NULL) {
        return -1;
    }
    p_ts->any = VKR_TRUE;
    return 0;
}

/* Returns a complete selector owned by the caller, or NULL. A missing host, a host without an
   address or a prefix too long for the address fails in ts_set_subnet, and the half-built selector
   is freed. */
traffic_selector_t* ts_new_from_subnet(const host_t* p_net, vkr_u8_t netbits, ts_type_e ty_type, vkr_u8_t ul_proto,
                                       vkr_u16_t port_begin, vkr_u16_t port_end)
{
    traffic_selector_t* p_ts = ts_new();
    if (p_ts == NULL) {
        return NULL;
    }
    if (ts_set_subnet(p_ts, p_net, ty_type, netbits) != 0 || ts_set_protocol(p_ts, ul_proto) != 0 ||
        ts_set_port(p_ts, port_begin, port_end) != 0) {
        ts_delete(p_ts);
        return NULL;
    }
    return p_ts;
}

/* Address width minus the trailing zero bits of the mask; 0 for an all-zero mask. */
static vkr_u8_t ts_mask_prefix(const vkr_u8_t* p_mask, vkr_u32_t len)
{
    vkr_i32_t i;
    vkr_u32_t trailing = 0;
    for (i = (vkr_i32_t)len - 1; i >= 0; i--) {
        vkr_u8_t b = p_mask[i];
        if (b == 0) {
            trailing += 8;
            continue;
        }
        while ((b & 1) == 0) {
            trailing++;
            b >>= 1;
        }
        break;
    }
    return (vkr_u8_t)(8 * len - trailing);
}

/* Turns an identity's type, address and mask into a selector whose port range is the single given
   port. A subnet type without a mask counts as one host. The final type comes from ts_set_subnet,
   so a subnet type with an all-ones mask ends up as a plain address type. */
traffic_selector_t* ts_new_from_id(vkr_i32_t type, vkr_u8_t ul_proto, vkr_u16_t port, const vkr_u8_t* p_ipaddr,
                                   const vkr_u8_t* p_netmask)
{
    host_t net;
    vkr_u16_t family;
    vkr_u8_t netbits;
    traffic_selector_t* p_ts;
    switch (type) {
    case TS_IPV4_ADDR:
        family = AF_INET;
        netbits = 32;
        break;
    case TS_IPV4_ADDR_SUBNET:
        family = AF_INET;
        netbits = p_netmask != NULL ? ts_mask_prefix(p_netmask, 4) : 32;
        break;
    case TS_IPV6_ADDR:
        family = AF_INET6;
        netbits = 128;
        break;
    case TS_IPV6_ADDR_SUBNET:
        family = AF_INET6;
        netbits = p_netmask != NULL ? ts_mask_prefix(p_netmask, 16) : 128;
        break;
    /* Types without address handling here still yield a selector, with the type number kept but
       family 0 and no address. ts_get_subnet and ts_get_type_and_net refuse such a selector
       because its family has no length. */
    default:
        p_ts = ts_new();
        if (p_ts != NULL) {
            p_ts->type = (ts_type_e)type;
            ts_set_protocol(p_ts, ul_proto);
            ts_set_port(p_ts, port, port);
        }
        return p_ts;
    }
    if (p_ipaddr == NULL) {
        return NULL;
    }
    memset(&net, 0, sizeof(net));
    host_set_address(&net, p_ipaddr, family);
    return ts_new_from_subnet(&net, netbits, (ts_type_e)type, ul_proto, port, port);
}

/* The struct holds no pointers, so plain assignment makes an independent copy that the caller
   frees separately. */
traffic_selector_t* ts_clone(const traffic_selector_t* p_this)
{
    traffic_selector_t* p_ts;
    if (p_this == NULL) {
        VKR_ASSERT_NOT_NULL(p_this, __func__);
        return NULL;
    }
    p_ts = ts_new();
    if (p_ts != NULL) {
        *p_ts = *p_this;
    }
    return p_ts;
}

/* A macro rather than a function, so that the return leaves the getter itself and __func__ names
   it. The 0 returned for NULL looks the same as a stored zero, such as protocol 0. */
#define TS_GETTER_CHECK(p_ts)                   \
    do {                                        \
        if ((p_ts) == NULL) {                   \
            VKR_ASSERT_NOT_NULL(p_ts, __func__); \
            return 0;                           \
        }                                       \
    } while (0)

vkr_u8_t ts_get_protocol(const traffic_selector_t* p_ts)
{
    TS_GETTER_CHECK(p_ts);
    return p_ts->protocol;
}

vkr_u16_t ts_get_family(const traffic_selector_t* p_ts)
{
    TS_GETTER_CHECK(p_ts);
    return p_ts->family;
}

ts_type_e ts_get_type(const traffic_selector_t* p_ts)
{
    TS_GETTER_CHECK(p_ts);
    return p_ts->type;
}

vkr_bool_t ts_is_dynamic(const traffic_selector_t* p_ts)
{
    TS_GETTER_CHECK(p_ts);
    return p_ts->dynamic;
}

vkr_bool_t ts_is_any(const traffic_selector_t* p_ts)
{
    TS_GETTER_CHECK(p_ts);
    return p_ts->any;
}

/* The result points into the selector and is not a copy, so it must not be used after ts_delete,
   and writing through it changes the selector. */
vchar_t ts_get_from_address(const traffic_selector_t* p_ts)
{
    vchar_t v = vchar_empty;
    if (p_ts == NULL) {
        VKR_ASSERT_NOT_NULL(p_ts, __func__);
        return v;
    }
    v.p_data = (void*)p_ts->from_ip.from;
    v.len = ts_addr_len(p_ts->type);
    return v;
}

/* Protocol and port outputs are optional, the others required. Parameters and family are checked
   before anything is written, so a failed call leaves the outputs as they were. The prefix may be
   TS_NETBITS_NONE, since it is passed on unconverted. */
vkr_i32_t ts_get_subnet(const traffic_selector_t* p_ts, host_t* p_addr_net, vkr_u8_t* p_addr_netbits,
                        vkr_u8_t* p_ul_proto, vkr_u16_t* p_port_begin, vkr_u16_t* p_port_end)
{
    if (p_ts == NULL || p_addr_net == NULL || p_addr_netbits == NULL) {
        IKE_TRACE(MODULE_OTR, LEVEL_ERROR, "invalid param.");
        return -1;
    }
    if (ts_family_len(p_ts->family) == 0) {
        return -1;
    }
    memset(p_addr_net, 0, sizeof(*p_addr_net));
    host_set_address(p_addr_net, p_ts->from_ip.from, p_ts->family);
    host_set_port(p_addr_net, p_ts->from_port);
    *p_addr_netbits = p_ts->netbits;
    if (p_ul_proto != NULL) {
        *p_ul_proto = p_ts->protocol;
    }
    if (p_port_begin != NULL) {
        *p_port_begin = p_ts->from_port;
    }
    if (p_port_end != NULL) {
        *p_port_end = p_ts->to_port;
    }
    return 0;
}

/* p_netmask receives the prefix length as one number, not a mask. p_ip needs room for 4 bytes with
   AF_INET and 16 with AF_INET6. */
vkr_i32_t ts_get_type_and_net(const traffic_selector_t* p_ts, ts_type_e* p_type, vkr_u8_t* p_ip,
                              vkr_u8_t* p_netmask)
{
    vkr_u32_t len;
    if (p_ts == NULL || p_type == NULL || p_ip == NULL || p_netmask == NULL) {
        return -1;
    }
    len = ts_family_len(p_ts->family);
    if (len == 0) {
        return -1;
    }
    memcpy(p_ip, p_ts->from_ip.from, len);
    *p_netmask = p_ts->netbits;
    *p_type = p_ts->type;
    return 0;
}

vkr_u8_t calc_netbits(traffic_selector_t* p_ts)
{
    vkr_u32_t len;
    vkr_u32_t bits;
    vkr_u32_t bit;
    vkr_u32_t first;
    if (p_ts == NULL) {
        return 0;
    }
    len = ts_addr_len(p_ts->type);
    bits = 8 * len;
    /* Preset for the case where no bit differs: equal ends are one address with a full-width
       prefix. */
    p_ts->netbits = (vkr_u8_t)bits;
    first = bits;
    for (bit = 0; bit < bits; bit++) {
        vkr_u8_t mask = (vkr_u8_t)(0x80 >> (bit % 8));
        vkr_bool_t from = (p_ts->from_ip.from[bit / 8] & mask) != 0;
        vkr_bool_t to = (p_ts->to_ip.to[bit / 8] & mask) != 0;
        /* Until a difference is found, first still equals bits. The differing bit itself then
           falls through to the test below, which requires 0 in the start and 1 in the end. */
        if (first == bits) {
            if (from != to) {
                first = bit;
                p_ts->netbits = (vkr_u8_t)bit;
            } else {
                continue;
            }
        }
        if (from || !to) {
            p_ts->netbits = TS_NETBITS_NONE;
            break;
        }
    }
    return (vkr_u8_t)first;
}

/* Writes the prefix for any type, but creates a host for the caller only for the two subnet types;
   for others *net is left untouched. If the range is not a prefix, the result is false although
   *net may already hold a new host. */
vkr_bool_t ts_to_subnet(traffic_selector_t* p_ts, host_t** net, vkr_u8_t* mask)
{
    vkr_u8_t netbits;
    vkr_u32_t len;
    vkr_u8_t addr[16];
    host_t* p_host;
    if (p_ts == NULL || net == NULL || mask == NULL) {
        return VKR_FALSE;
    }
    netbits = p_ts->netbits;
    /* Works the prefix out again from the two ends, which also updates the selector; that is why
       p_ts is not const. */
    if (netbits == TS_NETBITS_NONE) {
        calc_netbits(p_ts);
        netbits = p_ts->netbits;
    }
    *mask = netbits;
    if (p_ts->type != TS_IPV4_ADDR_SUBNET && p_ts->type != TS_IPV6_ADDR_SUBNET) {
        return netbits < TS_NETBITS_NONE;
    }
    len = ts_family_len(p_ts->family);
    if (len == 0) {
        return VKR_FALSE;
    }
    /* Masks a local copy, so the selector keeps its own start address. */
    memcpy(addr, p_ts->from_ip.from, len);
    prefix_clear_host_bits(addr, len, netbits);
    p_host = host_new();
    if (p_host == NULL) {
        return VKR_FALSE;
    }
    host_set_address(p_host, addr, p_ts->family);
    /* A host has one port, so a real range such as 500 to 600 is given as 0. */
    host_set_port(p_host, p_ts->from_port == p_ts->to_port ? p_ts->from_port : 0);
    *net = p_host;
    return netbits < TS_NETBITS_NONE;
}

/* The start lies above the end, which no ordinary port range does, so the pair can serve as a
   marker. */
vkr_bool_t is_opaque(const traffic_selector_t* p_ts)
{
    return p_ts != NULL && p_ts->from_port == 65535 && p_ts->to_port == 0;
}

vkr_bool_t is_any(const traffic_selector_t* p_ts)
{
    return p_ts != NULL && p_ts->from_port == 0 && p_ts->to_port == 65535;
}

vkr_bool_t is_host(const traffic_selector_t* p_ts, const host_t* p_host)
{
    vchar_t raw;
    vkr_u32_t len;
    vkr_i32_t family;
    if (p_ts == NULL) {
        return VKR_FALSE;
    }
    len = ts_addr_len(p_ts->type);
    /* Without a host to compare with, the question is whether the selector stands for one address
       at all: its ends are equal or it is dynamic. */
    if (p_host == NULL) {
        return p_ts->dynamic || memcmp(p_ts->from_ip.from, p_ts->to_ip.to, len) == 0;
    }
    family = host_get_family(p_host);
    if (!((family == AF_INET && (p_ts->type == TS_IPV4_ADDR || p_ts->type == TS_IPV4_ADDR_SUBNET)) ||
          (family == AF_INET6 && p_ts->type == TS_IPV6_ADDR_SUBNET))) {
        return VKR_FALSE;
    }
    raw = host_get_address(p_host);
    return raw.len == len && memcmp(p_ts->from_ip.from, raw.p_data, len) == 0 &&
           memcmp(p_ts->to_ip.to, raw.p_data, len) == 0;
}

/* Family, prefix and both addresses. */
static vkr_bool_t ts_same_range(const traffic_selector_t* p_this, const traffic_selector_t* p_that)
{
    vkr_u32_t len;
    if (p_this->family != p_that->family || p_this->netbits != p_that->netbits) {
        return VKR_FALSE;
    }
    len = ts_family_len(p_this->family);
    return memcmp(p_this->from_ip.from, p_that->from_ip.from, len) == 0 &&
           memcmp(p_this->to_ip.to, p_that->to_ip.to, len) == 0;
}

/* Adds the end port, which ts_is_equals leaves out: 500-500 and 500-600 are equal there but not
   here. ts_is_equals must stay on the left, because it checks the pair before to_port is read. */
vkr_bool_t ts_is_equals_strict(const traffic_selector_t* p_this, const traffic_selector_t* p_that)
{
    return ts_is_equals(p_this, p_that) && p_this->to_port == p_that->to_port;
}

vkr_bool_t ts_is_equals(const traffic_selector_t* p_this, const traffic_selector_t* p_that)
{
    if (!VKR_CHECK_PAIR(p_this, p_that, __func__)) {
        return VKR_FALSE;
    }
    return ts_same_range(p_this, p_that) && p_this->protocol == p_that->protocol &&
           p_this->from_port == p_that->from_port;
}

/* Protocol 0 and start port 0 match anything. The relation does not chain: 6 matches 0 and 0
   matches 17, but 6 does not match 17, so it cannot be used to group selectors. */
vkr_bool_t ts_is_equals_broad(const traffic_selector_t* p_this, const traffic_selector_t* p_that)
{
    if (!VKR_CHECK_PAIR(p_this, p_that, __func__)) {
        return VKR_FALSE;
    }
    return ts_same_range(p_this, p_that) &&
           (p_this->protocol == p_that->protocol || p_this->protocol == 0 || p_that->protocol == 0) &&
           (p_this->from_port == p_that->from_port || p_this->from_port == 0 || p_that->from_port == 0);
}

/* Folds a single address into its subnet type, so that a host can be intersected with a subnet. */
static ts_type_e ts_kind(ts_type_e type)
{
    return type == TS_IPV4_ADDR ? TS_IPV4_ADDR_SUBNET : type == TS_IPV6_ADDR ? TS_IPV6_ADDR_SUBNET : type;
}

traffic_selector_t* ts_is_equals_subnet(const traffic_selector_t* p_this, const traffic_selector_t* p_that)
{
    vkr_u32_t len;
    const vkr_u8_t* from;
    const vkr_u8_t* to;
    vkr_u8_t protocol;
    vkr_u16_t port;
    vkr_u8_t netbits;
    host_t net;
    if (!VKR_CHECK_PAIR(p_this, p_that, __func__)) {
        return NULL;
    }
    if (ts_kind(p_this->type) != ts_kind(p_that->type) || p_this->family != p_that->family) {
        return NULL;
    }
    if (p_this->protocol != p_that->protocol && p_this->protocol != 0 && p_that->protocol != 0) {
        return NULL;
    }
    /* The two are equal or one is 0 by now, so the larger value is the specific one. The port
       below is picked in the same way. */
    protocol = p_this->protocol > p_that->protocol ? p_this->protocol : p_that->protocol;
    if (p_this->from_port != p_that->from_port && p_this->from_port != 0 && p_that->from_port != 0) {
        return NULL;
    }
    port = p_this->from_port > p_that->from_port ? p_this->from_port : p_that->from_port;
    len = ts_addr_len(p_this->type);
    /* The overlap starts at the later start and stops at the earlier end. Two prefixes are either
       nested or disjoint, so the longer prefix belongs to the inner one. */
    from = memcmp(p_this->from_ip.from, p_that->from_ip.from, len) >= 0 ? p_this->from_ip.from : p_that->from_ip.from;
    to = memcmp(p_this->to_ip.to, p_that->to_ip.to, len) <= 0 ? p_this->to_ip.to : p_that->to_ip.to;
    netbits = p_this->netbits > p_that->netbits ? p_this->netbits : p_that->netbits;
    if (memcmp(from, to, len) > 0) {
        return NULL;
    }
    memset(&net, 0, sizeof(net));
    if (host_set_address(&net, from, p_this->family) != 0) {
        return NULL;
    }
    return ts_new_from_subnet(&net, netbits, p_this->type, protocol, port, port);
}

/* On success the list holds p_ts itself, not a copy. When NULL is returned, ts_delete has not been
   called on p_ts. */
vkr_list_t* ts_list_new_with_ts(traffic_selector_t* p_ts)
{
    vkr_list_t* p_list = vkr_list_new(1);
    if (p_list != NULL && vkr_list_append(p_list, p_ts) == NULL) {
        vkr_list_delete(p_list);
        return NULL;
    }
    return p_list;
}

traffic_selector_t* ts_list_first(vkr_list_t* p_list)
{
    vkr_list_iter_t* p_first = p_list != NULL ? vkr_list_begin(p_list) : NULL;
    return p_first != NULL ? p_first->p_data : NULL;
}

/* Appends separate copies, so both lists can be deleted independently. It stops at the first
   failure and leaves the copies made so far in p_to; nodes without data are skipped. */
vkr_i32_t ts_list_clonedata(vkr_list_t* p_from, vkr_list_t* p_to)
{
    vkr_list_iter_t* node;
    if (p_from == NULL || p_to == NULL) {
        VKR_ASSERT_NOT_NULL(p_from != NULL ? p_to : p_from, __func__);
        return -1;
    }
    for (node = vkr_list_begin(p_from); node != NULL; node = vkr_list_iter_next(node)) {
        traffic_selector_t* p_clone;
        if (node->p_data == NULL) {
            IKE_TRACE(MODULE_OTR, LEVEL_ERROR, "bad list node.");
            continue;
        }
        p_clone = ts_clone(node->p_data);
        if (p_clone == NULL) {
            return -1;
        }
        if (vkr_list_append(p_to, p_clone) == NULL) {
            ts_delete(p_clone);
            return -1;
        }
    }
    return 0;
}

/* Frees the selectors but keeps the nodes, now holding NULL. ts_list_clonedata and ts_list_string
   skip such nodes, and ts_list_first may return NULL for a list that still has nodes. */
void ts_list_cleardata(vkr_list_t* p_list)
{
    vkr_list_iter_t* node;
    if (p_list == NULL) {
        VKR_ASSERT_NOT_NULL(p_list, __func__);
        return;
    }
    for (node = vkr_list_begin(p_list); node != NULL; node = vkr_list_iter_next(node)) {
        ts_delete(node->p_data);
        node->p_data = NULL;
    }
}

void ts_list_clear(vkr_list_t* p_list)
{
    if (p_list == NULL) {
        VKR_ASSERT_NOT_NULL(p_list, __func__);
        return;
    }
    /* The selectors go first, while the nodes still lead to them. */
    ts_list_cleardata(p_list);
    vkr_list_clear(p_list);
}

static void ts_delete_cb(void* data)
{
    ts_delete(data);
}

void ts_list_delete(vkr_list_t* p_list)
{
    if (p_list == NULL) {
        VKR_ASSERT_NOT_NULL(p_list, __func__);
        return;
    }
    vkr_list_delete_ex(p_list, ts_delete_cb);
}

vkr_i8_t* ts_string(const traffic_selector_t* p_ts, vkr_i8_t* p_buf, vkr_u32_t size)
{
    char addr[INET6_ADDRSTRLEN + 8];
    char port[16];
    if (p_ts == NULL || p_buf == NULL || size == 0) {
        return p_buf;
    }
    if (p_ts->any) {
        strcpy(addr, "any");
    } else if (p_ts->dynamic) {
        strcpy(addr, "dynamic");
    } else if (vkr_ntop(p_ts->family, p_ts->from_ip.from, addr, INET6_ADDRSTRLEN) == NULL) {
        strcpy(addr, "unknown");
    } else if (p_ts->netbits >= 1 && p_ts->netbits <= 32) {
        /* vkr_ntop was given only INET6_ADDRSTRLEN bytes, so the 8 extra bytes of addr remain for
           the suffix. */
        size_t n = strlen(addr);
        snprintf(addr + n, sizeof(addr) - n, "/%d", p_ts->netbits);
    }
    if (p_ts->from_port == 0) {
        strcpy(port, "[any]");
    } else {
        snprintf(port, sizeof(port), "[%d]", p_ts->from_port);
    }
    snprintf(p_buf, size, "%s%s", addr, port);
    return p_buf;
}

vkr_i8_t* ts_pair_string(const traffic_selector_t* p_ts_left, const traffic_selector_t* p_ts_right, vkr_i8_t* p_buf,
                         vkr_u32_t size)
{
    char left[TS_STRING_SIZE] = "";
    char right[TS_STRING_SIZE] = "";
    if (p_buf == NULL || size == 0) {
        return p_buf;
    }
    ts_string(p_ts_left, left, sizeof(left));
    ts_string(p_ts_right, right, sizeof(right));
    snprintf(p_buf, size, "%s-%s", left, right);
    return p_buf;
}

/* Joins the selector texts with a comma and a space. The buffer is reset only when the first
   selector is written, so an empty list, or one whose nodes have no data, leaves the old contents
   in place. */
vkr_i8_t* ts_list_string(vkr_list_t* p_tss, vkr_i8_t* p_buf, vkr_u32_t size)
{
    vkr_list_iter_t* node;
    vkr_bool_t first = VKR_TRUE;
    if (p_buf == NULL || size == 0) {
        return p_buf;
    }
    if (p_tss == NULL) {
        VKR_ASSERT_NOT_NULL(p_tss, __func__);
        return p_buf;
    }
    for (node = vkr_list_begin(p_tss); node != NULL; node = vkr_list_iter_next(node)) {
        char item[TS_LIST_ITEM_SIZE] = "";
        if (node->p_data == NULL) {
            continue;
        }
        ts_string(node->p_data, item, sizeof(item));
        if (first) {
            p_buf[0] = '\0';
        } else {
            vkr_strlcat(p_buf, ", ", size);
        }
        vkr_strlcat(p_buf, item, size);
        first = VKR_FALSE;
    }
    return p_buf;
}

/* The left and right texts start out empty because ts_list_string may write nothing. Each list as
   a whole has room for 61 characters, the same as a single selector in ts_pair_string. */
vkr_i8_t* ts_list_pair_string(vkr_list_t* p_tss_left, vkr_list_t* p_tss_right, vkr_i8_t* p_buf, vkr_u32_t size)
{
    char left[TS_STRING_SIZE] = "";
    char right[TS_STRING_SIZE] = "";
    if (p_buf == NULL || size == 0) {
        return p_buf;
    }
    ts_list_string(p_tss_left, left, sizeof(left));
    ts_list_string(p_tss_right, right, sizeof(right));
    snprintf(p_buf, size, "%s-%s", left, right);
    return p_buf;
}
