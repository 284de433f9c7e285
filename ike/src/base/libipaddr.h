/* Address text checks of the configuration reader and the address test tool. */
#ifndef IKE_LIBIPADDR_H
#define IKE_LIBIPADDR_H

#include "pal/vkr_types.h"

#include <netinet/in.h>

/* Declares string-based tests that classify IPv6 addresses, compare addresses and subnets, and
   split a combined address and mask text into its parts. Callers mostly pass text; struct in6_addr
   appears where text is converted and where two addresses are compared under a mask. The address
   type numbers and the option table are shared through the constants here. */
VKR_BEGIN_DECLS

enum {
    /* Numbering starts at 1, so zero is not the number of an address type. */
    IP6_ADDRTYPE_INVALID = 1,
    IP6_ADDRTYPE_LOOPBACK = 2,
    IP6_ADDRTYPE_V4COMPAT = 3,
    IP6_ADDRTYPE_V4MAPED = 4,
    IP6_ADDRTYPE_SITELOCAL = 5,
    IP6_ADDRTYPE_LINKLOCAL = 6,
    IP6_ADDRTYPE_ANY = 7,
    IP6_ADDRTYPE_MULTICAST = 8,
    IP6_ADDRTYPE_MCGLOBAL = 9,
    IP6_ADDRTYPE_MCLINKLOCAL = 10,
    IP6_ADDRTYPE_MCNODELOCAL = 11,
    IP6_ADDRTYPE_MCORGLOCAL = 12,
    IP6_ADDRTYPE_MCSITELOCAL = 13,
    IP6_ADDRTYPE_OTHERS = 14
};

#define IP6ADDR_OPTION_COUNT 18
#define IP6ADDR_OPTION_TEXT_SIZE 128
/* Room get_addr_mask needs in its address output. */
#define IP6ADDR_ADDR_SIZE INET6_ADDRSTRLEN

/* The text is stored inside the entry, so a terminated string may have at most 127 characters. */
typedef struct ip6addr_option_st {
    vkr_i32_t option;
    vkr_i8_t text[IP6ADDR_OPTION_TEXT_SIZE];
} ip6addr_option_t;

/* The array bound is part of this declaration, so adding an entry means raising
   IP6ADDR_OPTION_COUNT with it. */
extern const ip6addr_option_t g_ip6addr_options[IP6ADDR_OPTION_COUNT];

vkr_i32_t ip6_inet_address_from_string(const vkr_i8_t* ip6_str, struct in6_addr* in6_addr);
vkr_i32_t check_ip6addr_valid(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_loopback(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_v4compat(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_v4mapped(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_sitelocal(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_linklocal(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_unspecified(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_multicast(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_global_mcaddr(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_mc_linklocal(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_mc_nodelocal(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_mc_orglocal(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addr_mc_sitelocal(const vkr_i8_t* ip6_str);
vkr_i32_t ip6_check_addrs_equal(const vkr_i8_t* saddr1, const vkr_i8_t* saddr2);
vkr_i32_t ip4_check_addr_unspecified(const vkr_i8_t* ip4_str);
vkr_i32_t ip_check_addr_unspecified(const vkr_i8_t* ip_str);
vkr_i32_t check_ipaddr_valid(const vkr_i8_t* ip_str);

vkr_i32_t cal_subnet_with_ip6addrmask(vkr_i8_t* saddrmask, vkr_i8_t* subnet, vkr_u32_t subnet_len);
/* No size is passed for addr, so the callee cannot check the room; cal_subnet_with_ip6addrmask
   takes subnet_len for its output instead. */
vkr_i32_t get_addr_mask(vkr_i8_t* saddrmask, vkr_i8_t* addr, vkr_i32_t* mask);
/* Works on binary addresses, so text must be converted with ip6_inet_address_from_string first. */
vkr_i32_t check_addr_is_same(const struct in6_addr* addr1, const struct in6_addr* addr2, vkr_i32_t mask);
vkr_i32_t check_ip6subnet_contain(const vkr_i8_t* saddrmask1, const vkr_i8_t* saddrmask2);
vkr_i32_t ip6_check_addr_mask_match(const vkr_i8_t* subnet_mask, const vkr_i8_t* saddr);
vkr_i32_t ip6_check_addr_type(const vkr_i8_t* ip6_str);
const vkr_i8_t* get_addrtype_str(vkr_i32_t type);
void usage(void);

VKR_END_DECLS

#endif
