/* Traffic selectors: family, prefix, protocol and port range of covered packets. */
#ifndef IKE_TRAFFIC_SELECTOR_H
#define IKE_TRAFFIC_SELECTOR_H

#include "base/host.h"
#include "base/vchar.h"
#include "pal/vkr_list.h"

/* Declares the selector record and the functions that create, fill, query, compare and print it,
   alone or in lists. A selector keeps its range twice, as two end addresses and as a prefix
   length; calc_range derives the ends from the prefix and calc_netbits the prefix from the ends.
   Code that writes fields directly has to keep the two in step. Selectors returned by the
   constructors and by ts_clone belong to the caller and are released with ts_delete. */
VKR_BEGIN_DECLS

typedef enum ts_type_en {
    /* The values must stay as they are, because ts_new_from_id takes the type as a plain integer
       and compares it with these constants. */
    TS_IPV4_ADDR = 1,
    TS_IPV4_ADDR_SUBNET = 4,
    TS_IPV6_ADDR = 5,
    TS_IPV6_ADDR_SUBNET = 6,
    TS_IPV4_ADDR_RANGE = 7,
    TS_IPV6_ADDR_RANGE = 8
} ts_type_e;

/* Prefix length of a range that is not a prefix. */
#define TS_NETBITS_NONE 255
/* Room each side of the pair texts gets, and each element of a list text. */
#define TS_STRING_SIZE 62
/* The longest text ts_string builds has 45 address characters, 3 for the prefix and 7 for the
   port, 55 in all, so one selector fits in either size. */
#define TS_LIST_ITEM_SIZE 64

/* Contains no pointers, so it can be copied by assignment, as ts_clone does. */
typedef struct traffic_selector_st {
    ts_type_e type;
    /* Holds AF_INET or AF_INET6; 0 means that no address has been set. */
    vkr_u16_t family;
    vkr_u8_t protocol;
    /* A selector with this flag counts as a host in is_host when no host is given, whatever its
       addresses are. */
    vkr_bool_t dynamic;
    vkr_bool_t any;
    /* Up to 32 for IPv4 and 128 for IPv6, or TS_NETBITS_NONE. */
    vkr_u8_t netbits;
    /* The views share the same bytes, so an IPv4 address occupies the first four of from. */
    union {
        vkr_u8_t from4[4];
        vkr_u8_t from6[16];
        vkr_u8_t from[16];
    } from_ip;
    union {
        vkr_u8_t to4[4];
        vkr_u8_t to6[16];
        vkr_u8_t to[16];
    } to_ip;
    /* In comparisons 0 can stand for any port. 0 to 65535 is the full range and 65535 to 0 the
       opaque marker. */
    vkr_u16_t from_port;
    vkr_u16_t to_port;
} traffic_selector_t;

traffic_selector_t* ts_new(void);
void ts_delete(traffic_selector_t* p_ts);
vkr_i32_t calc_range(traffic_selector_t* p_ts, vkr_u8_t netbits);
vkr_i32_t ts_set_subnet(traffic_selector_t* p_ts, const host_t* p_net, ts_type_e ts_type, vkr_u8_t netbits);
vkr_i32_t ts_set_ip(traffic_selector_t* p_ts, const host_t* p_from_net, const host_t* p_to_net, vkr_u8_t netbits);
vkr_i32_t ts_set_type(traffic_selector_t* p_ts, ts_type_e type);
vkr_i32_t ts_set_protocol(traffic_selector_t* p_ts, vkr_u8_t ul_proto);
vkr_i32_t ts_set_port(traffic_selector_t* p_ts, vkr_u16_t port_begin, vkr_u16_t port_end);
vkr_i32_t ts_set_dynamic(traffic_selector_t* p_ts);
vkr_i32_t ts_set_any(traffic_selector_t* p_ts);
traffic_selector_t* ts_new_from_subnet(const host_t* p_net, vkr_u8_t netbits, ts_type_e ty_type, vkr_u8_t ul_proto,
                                       vkr_u16_t port_begin, vkr_u16_t port_end);
traffic_selector_t* ts_new_from_id(vkr_i32_t type, vkr_u8_t ul_proto, vkr_u16_t port, const vkr_u8_t* p_ipaddr,
                                   const vkr_u8_t* p_netmask);
traffic_selector_t* ts_clone(const traffic_selector_t* p_this);

vkr_u8_t ts_get_protocol(const traffic_selector_t* p_ts);
vkr_u16_t ts_get_family(const traffic_selector_t* p_ts);
ts_type_e ts_get_type(const traffic_selector_t* p_ts);
vkr_bool_t ts_is_dynamic(const traffic_selector_t* p_ts);
vkr_bool_t ts_is_any(const traffic_selector_t* p_ts);
vchar_t ts_get_from_address(const traffic_selector_t* p_ts);
vkr_i32_t ts_get_subnet(const traffic_selector_t* p_ts, host_t* p_addr_net, vkr_u8_t* p_addr_netbits,
                        vkr_u8_t* p_ul_proto, vkr_u16_t* p_port_begin, vkr_u16_t* p_port_end);
vkr_i32_t ts_get_type_and_net(const traffic_selector_t* p_ts, ts_type_e* p_type, vkr_u8_t* p_ip,
                              vkr_u8_t* p_netmask);
/* Not const, because it may recompute and store the prefix. A host returned through net is new and
   belongs to the caller. */
vkr_bool_t ts_to_subnet(traffic_selector_t* p_ts, host_t** net, vkr_u8_t* mask);
vkr_u8_t calc_netbits(traffic_selector_t* p_ts);
vkr_bool_t is_opaque(const traffic_selector_t* p_ts);
vkr_bool_t is_any(const traffic_selector_t* p_ts);
vkr_bool_t is_host(const traffic_selector_t* p_ts, const host_t* p_host);

vkr_bool_t ts_is_equals_strict(const traffic_selector_t* p_this, const traffic_selector_t* p_that);
vkr_bool_t ts_is_equals(const traffic_selector_t* p_this, const traffic_selector_t* p_that);
vkr_bool_t ts_is_equals_broad(const traffic_selector_t* p_this, const traffic_selector_t* p_that);
/* Returns the overlap as a new selector, not a truth value, so the result has to be freed. */
traffic_selector_t* ts_is_equals_subnet(const traffic_selector_t* p_this, const traffic_selector_t* p_that);

vkr_list_t* ts_list_new_with_ts(traffic_selector_t* p_ts);
/* The first selector of a list, or none for an absent or empty list. */
traffic_selector_t* ts_list_first(vkr_list_t* p_list);
vkr_i32_t ts_list_clonedata(vkr_list_t* p_from, vkr_list_t* p_to);
/* Frees the selectors but leaves the nodes; ts_list_clear empties the list as well, and
   ts_list_delete also removes the list itself. */
void ts_list_cleardata(vkr_list_t* p_list);
void ts_list_clear(vkr_list_t* p_list);
void ts_list_delete(vkr_list_t* p_list);

vkr_i8_t* ts_string(const traffic_selector_t* p_ts, vkr_i8_t* p_buf, vkr_u32_t size);
vkr_i8_t* ts_pair_string(const traffic_selector_t* p_ts_left, const traffic_selector_t* p_ts_right, vkr_i8_t* p_buf,
                         vkr_u32_t size);
vkr_i8_t* ts_list_string(vkr_list_t* p_tss, vkr_i8_t* p_buf, vkr_u32_t size);
vkr_i8_t* ts_list_pair_string(vkr_list_t* p_tss_left, vkr_list_t* p_tss_right, vkr_i8_t* p_buf, vkr_u32_t size);

VKR_END_DECLS

#endif
