/*
 * Encodes the attribute payloads of mode-configuration requests and replies, and converts between
 * prefix lengths and masks. Each message builder skips the 8-byte header, appends attributes
 * through put_basic and put_value, which return the next free position, and writes the header
 * last, once the total length is known. A reply draws on the connection's vip state for the
 * address, the lifetime and what the peer asked for, and on the child configuration for the DNS
 * server and subnets.
 */
#include "app_ike/modecfg/ike_mode_config.h"

#include "app_ike/payload/ike_payload_fmt.h"
#include "trace/ike_debug.h"

#include <netinet/in.h>
#include <string.h>

vkr_u8_t get_netmask_bits(vkr_u16_t family, const vkr_u8_t* p_mask)
{
    vkr_u32_t len = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (p_mask == NULL) {
        return 0;
    }
    for (vkr_u32_t i = len; i > 0; i--) {
        vkr_u8_t byte = p_mask[i - 1];
        if (byte != 0) {
            vkr_u32_t bits = 8 * (i - 1) + 8;
            while ((byte & 1) == 0) {
                byte >>= 1;
                bits--;
            }
            return (vkr_u8_t)bits;
        }
    }
    return 0;
}

/* One 0xFF per whole 8 bits, then the remaining bits from the top, then 0. */
static void mode_config_mask(vkr_u8_t netbits, vkr_u8_t* p_out, vkr_u32_t len)
{
    memset(p_out, 0, len);
    for (vkr_u32_t i = 0; i < len && netbits > 0; i++) {
        vkr_u32_t take = netbits >= 8 ? 8 : netbits;
        /* The cast drops the bits shifted above the byte. A prefix of 20 gives FF FF F0 00, and
           one too long for the mask simply fills it. */
        p_out[i] = (vkr_u8_t)(0xFFu << (8 - take));
        netbits = (vkr_u8_t)(netbits - take);
    }
}

/* Short attribute form of 4 bytes in all: the flag bit in the type says that the second field is
   the value itself and not a length. DNS, type 3, goes out as 0x8003. */
static vkr_u8_t* put_basic(vkr_u8_t* p, vkr_u16_t type, vkr_u16_t value)
{
    ike_put16(p, (vkr_u16_t)(MODE_CFG_ATTR_BASIC | type));
    ike_put16(p + 2, value);
    return p + 4;
}

/* Long form: the length field counts only the value, so an IPv4 address takes 8 bytes in all. */
static vkr_u8_t* put_value(vkr_u8_t* p, vkr_u16_t type, const void* p_value, vkr_u16_t len)
{
    ike_put16(p, type);
    ike_put16(p + 2, len);
    memcpy(p + 4, p_value, len);
    return p + 4 + len;
}

/* The length includes these 8 header bytes, so it must be the full distance from p_addr. */
static void put_header(vkr_u8_t* p_addr, vkr_u8_t type, vkr_u32_t len)
{
    p_addr[0] = IKE_NP_NONE;
    p_addr[1] = 0;
    ike_put16(p_addr + 2, (vkr_u16_t)len);
    p_addr[4] = type;
    p_addr[5] = 0;
    p_addr[6] = 0;
    p_addr[7] = 0;
}

/* Returns the length of the value only, without the 4 bytes of type and length, so the caller
   advances by 4 more. IPv4 returns 12 and occupies 16; IPv6 returns 36 and occupies 40, which is
   MODE_CFG_SUBNET_ATTR_MAX. */
vkr_i32_t install_attribute_subnet(vkr_u8_t* p_attr, const traffic_selector_t* p_net)
{
    vkr_u8_t* p_value;
    vkr_u32_t addr_len;
    vchar_t from;
    if (p_attr == NULL || p_net == NULL) {
        return -1;
    }
    p_value = p_attr + 4;
    switch (ts_get_type(p_net)) {
    case TS_IPV4_ADDR:
    case TS_IPV4_ADDR_SUBNET:
        addr_len = 4;
        break;
    case TS_IPV6_ADDR:
    case TS_IPV6_ADDR_SUBNET:
        addr_len = 16;
        break;
    default:
        /* Other selector types are sent as just type, protocol and port, with no address or mask. */
        addr_len = 0;
        break;
    }
    p_value[0] = (vkr_u8_t)ts_get_type(p_net);
    p_value[1] = ts_get_protocol(p_net);
    memcpy(p_value + 2, &p_net->from_port, 2); /* as the selector holds it */
    if (addr_len != 0) {
        from = ts_get_from_address(p_net);
        if (from.p_data == NULL || from.len != addr_len) {
            return -1;
        }
        memcpy(p_value + 4, from.p_data, addr_len);
        mode_config_mask(p_net->netbits, p_value + 4 + addr_len, addr_len);
    }
    ike_put16(p_attr, MODE_CFG_ATTR_SUBNET);
    ike_put16(p_attr + 2, (vkr_u16_t)(4 + 2 * addr_len));
    return (vkr_i32_t)(4 + 2 * addr_len);
}

vkr_i32_t install_mode_config_request(vkr_u8_t* p_addr, const traffic_selector_t* p_ts)
{
    vkr_u8_t* p;
    if (p_addr == NULL) {
        return -1;
    }
    p = p_addr + MODE_CFG_HDR_LEN;
    /* Without a selector an empty address attribute asks for any address, and the request is 24
       bytes. With one, that address and its mask are put forward, and it is 36 bytes. */
    if (p_ts == NULL) {
        p = put_basic(p, MODE_CFG_ATTR_IP4_ADDRESS, 0);
    } else {
        vchar_t from = ts_get_from_address(p_ts);
        vkr_u8_t mask[4];
        if (from.p_data == NULL || from.len != 4) {
            return -1;
        }
        mode_config_mask(p_ts->netbits, mask, sizeof(mask));
        p = put_value(p, MODE_CFG_ATTR_IP4_ADDRESS, from.p_data, 4);
        p = put_value(p, MODE_CFG_ATTR_IP4_NETMASK, mask, 4);
    }
    /* Zero-valued short attributes name what is wanted; the values come in the reply. */
    p = put_basic(p, MODE_CFG_ATTR_ADDRESS_EXPIRY, 0);
    p = put_basic(p, MODE_CFG_ATTR_IP4_DNS, 0);
    p = put_basic(p, MODE_CFG_ATTR_SUBNET, 0);
    put_header(p_addr, VIP_TYPE_REQUEST, (vkr_u32_t)(p - p_addr));
    return (vkr_i32_t)(p - p_addr);
}

vkr_i32_t install_mode_config_reply(ike_conn_t* p_ike_conn, vkr_u8_t* p_addr, const child_cfg_t* p_child)
{
    const traffic_selector_t* p_vip;
    vkr_u8_t* p;
    vkr_u8_t mask[4];
    vkr_i8_t text[TS_STRING_SIZE];
    vchar_t from;
    /* The address to hand out must already be in vip.p_ts_reply, since it is not chosen here. */
    if (p_ike_conn == NULL || p_addr == NULL || p_child == NULL || (p_vip = p_ike_conn->vip.p_ts_reply) == NULL) {
        return -1;
    }
    from = ts_get_from_address(p_vip);
    if (from.p_data == NULL || from.len != 4) {
        return -1;
    }
    p = p_addr + MODE_CFG_HDR_LEN;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config封装响应消息时,虚拟IP:%s,阶段一:%s",
              ts_string(p_vip, text, sizeof(text)), p_ike_conn->log_str);
    p = put_value(p, MODE_CFG_ATTR_IP4_ADDRESS, from.p_data, 4);
    mode_config_mask(p_vip->netbits, mask, sizeof(mask));
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config封装响应消息时,虚拟IP掩码:%d,阶段一:%s", (vkr_i32_t)p_vip->netbits,
              p_ike_conn->log_str);
    p = put_value(p, MODE_CFG_ATTR_IP4_NETMASK, mask, 4);
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config封装响应消息时,虚拟IP生存期:%d,阶段一:%s",
              (vkr_i32_t)p_ike_conn->vip.life_time, p_ike_conn->log_str);
    p = put_value(p, MODE_CFG_ATTR_ADDRESS_EXPIRY, &p_ike_conn->vip.life_time, 4); /* host order, as peers expect */
    /* DNS server and subnets are sent only if the peer's request asked for them. */
    if (p_ike_conn->vip.dns_attr) {
        host_t* p_dns = host_new_from_string_and_port(p_child->dns_addr, 0);
        vchar_t dns = host_get_address(p_dns);
        /* A DNS setting that is not a plain IPv4 address fails the whole reply instead of being
           left out. */
        if (p_dns == NULL || host_get_family(p_dns) != AF_INET || dns.len != 4) {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config封装响应消息时,DNS配置错误:%s,阶段一:%s", p_child->dns_addr,
                      p_ike_conn->log_str);
            host_delete(p_dns);
            return -1;
        }
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config封装响应消息时,DNS ADDRES:%s,阶段一:%s", p_child->dns_addr,
                  p_ike_conn->log_str);
        p = put_value(p, MODE_CFG_ATTR_IP4_DNS, dns.p_data, 4);
        /* The address bytes were copied into the message just above, so the host can go now. */
        host_delete(p_dns);
    }
    if (p_ike_conn->vip.net_attr) {
        for (vkr_list_iter_t* p_it = vkr_list_begin(p_child->p_local_tss); p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
            vkr_i32_t n;
            /* Reserves room for the largest subnet attribute before writing, whatever its real
               size. After a 40-byte start with DNS, 239 IPv4 subnets fit; a 240th would need 3864
               + 40 bytes, over 3900, and the reply fails rather than going out with part of the
               list. */
            if ((vkr_u32_t)(p - p_addr) + MODE_CFG_SUBNET_ATTR_MAX > MODE_CFG_PAYLOAD_MAX ||
                (n = install_attribute_subnet(p, p_it->p_data)) < 0) {
                return -1;
            }
            IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config封装响应消息时,Subnet:%s,阶段一:%s",
                      ts_string(p_it->p_data, text, sizeof(text)), p_ike_conn->log_str);
            p += 4 + n;
        }
    }
    put_header(p_addr, VIP_TYPE_REPLY, (vkr_u32_t)(p - p_addr));
    return (vkr_i32_t)(p - p_addr);
}
