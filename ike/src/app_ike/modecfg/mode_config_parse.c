/*
 * Decodes the attribute payload of a Mode-Config message into the vip state of the connection.
 * parse_attribute checks the payload header, records whether it is a request or a reply and hands
 * the attributes to mode_config_walk with the matching handler. The walk bounds each attribute and
 * stops at the first one the handler refuses, while values stored before that stay. Order matters
 * within a message: a netmask changes the selector of an address already held, so it has no effect
 * when there is none.
 */
#include "app_ike/modecfg/ike_mode_config.h"

#include "app_ike/info/ike_info.h"
#include "app_ike/payload/ike_payload_fmt.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <netinet/in.h>
#include <string.h>

/* A subnet value as read: type, protocol, port, 4-byte address and mask. */
#define MODE_CFG_SUBNET_VALUE_LEN 12

/* Contract for the handlers: type comes without the basic bit, and with `basic` set len is 0 and
   p_value must not be read. Any result other than 0 ends the walk. */
typedef vkr_result_t (*mode_config_attr_t)(ike_conn_t* p_ike_conn, vkr_u16_t type, vkr_bool_t basic,
                                           const vkr_u8_t* p_value, vkr_u16_t len);

/* Reads exactly four bytes, so callers check the length first; the result can be NULL. */
static traffic_selector_t* mode_config_host_ts(const vkr_u8_t* p_addr4)
{
    return ts_new_from_id(TS_IPV4_ADDR, 0, 0, p_addr4, NULL);
}

/* The slot takes ownership of p_ts and its former selector is deleted. NULL empties the slot, and
   p_ts must not be the selector already in it. */
static void mode_config_replace(traffic_selector_t** pp_slot, traffic_selector_t* p_ts)
{
    ts_delete(*pp_slot);
    *pp_slot = p_ts;
}

/* A basic attribute asks for a value without proposing one, while the long form carries the peer's
   proposal. Requests only leave notes in the vip state; the answer is built later by
   handle_mode_config. */
static vkr_result_t mode_config_request_attr(ike_conn_t* p_ike_conn, vkr_u16_t type, vkr_bool_t basic,
                                             const vkr_u8_t* p_value, vkr_u16_t len)
{
    virtual_ip_t* p_vip = &p_ike_conn->vip;
    vkr_i8_t text[TS_STRING_SIZE];
    if (basic) {
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config解析请求消息时,属性类型:%d,阶段一:%s", (vkr_i32_t)type,
                  p_ike_conn->log_str);
        switch (type) {
        case MODE_CFG_ATTR_IP4_ADDRESS:
        case MODE_CFG_ATTR_IP6_ADDRESS:
            /* Asking for an address without naming one drops a proposal kept from an earlier
               request. */
            mode_config_replace(&p_vip->p_ts_request, NULL);
            return 0;
        /* Accepted without effect; returning 0 lets the walk reach the attributes behind it. */
        case MODE_CFG_ATTR_IP4_NETMASK:
        case MODE_CFG_ATTR_ADDRESS_EXPIRY:
        case MODE_CFG_ATTR_IP6_NETMASK:
            return 0;
        case MODE_CFG_ATTR_IP4_DNS:
        case MODE_CFG_ATTR_IP6_DNS:
            /* Remembers that the peer asked for a DNS server, as net_attr below does for subnets. */
            p_vip->dns_attr = VKR_TRUE;
            return 0;
        case MODE_CFG_ATTR_SUBNET:
            p_vip->net_attr = VKR_TRUE;
            return 0;
        default:
            return -1;
        }
    }
    /* Checked before the type, so a long attribute of 0 or 8 bytes is refused and the peer
       notified whatever it stands for. */
    if (len != 4 && len != 16) {
        IKE_TRACE(MODULE_LOG, LEVEL_ERROR, "Mode-Config解析请求消息:属性长度[%d]不支持,只支持4/16,阶段一:%s", (vkr_i32_t)len,
                  p_ike_conn->log_str);
        ike_log(VKR_FALSE, 1, IKE_E_PARSE_MODE_CONFIG_FAIL, "Mode-Config解析请求消息:属性长度[%d]不支持,只支持4/16,阶段一:%s",
                (vkr_i32_t)len, p_ike_conn->log_str);
        (void)send_notify(p_ike_conn, INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED, 0, 0, 0);
        return -1;
    }
    switch (type) {
    case MODE_CFG_ATTR_IP4_ADDRESS:
    case MODE_CFG_ATTR_IP6_ADDRESS:
        mode_config_replace(&p_vip->p_ts_request, mode_config_host_ts(p_value));
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config解析请求消息时,虚拟IP:%s,阶段一:%s",
                  ts_string(p_vip->p_ts_request, text, sizeof(text)), p_ike_conn->log_str);
        return 0;
    case MODE_CFG_ATTR_IP4_NETMASK:
    case MODE_CFG_ATTR_IP6_NETMASK:
        /* A mask needs an address to belong to; one that arrives with none held is passed over
           without ending the walk. */
        if (p_vip->p_ts_request != NULL) {
            p_vip->p_ts_request->netbits = get_netmask_bits(AF_INET, p_value);
            IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config解析请求消息时,虚拟IP掩码:%d,阶段一:%s",
                      (vkr_i32_t)p_vip->p_ts_request->netbits, p_ike_conn->log_str);
        }
        return 0;
    /* Long-form DNS and subnet attributes also end here, as a request may only ask for them in
       basic form. */
    default:
        return -1;
    }
}

/* Adds one subnet to the list from which the routes are later made. The value holds the type at
   offset 0, the protocol at 1, the port at 2, the address at 4 and the mask right after the
   address. */
static vkr_result_t mode_config_reply_subnet(ike_conn_t* p_ike_conn, const vkr_u8_t* p_value, vkr_u16_t len)
{
    traffic_selector_t* p_ts;
    vkr_u16_t port;
    vkr_i8_t text[TS_STRING_SIZE];
    /* an IPv6 selector carries 16-byte address and mask, as this side builds it;
     * the type byte is read only when the value has one */
    vkr_u16_t addr_len = (len > 0 && (p_value[0] == TS_IPV6_ADDR || p_value[0] == TS_IPV6_ADDR_SUBNET)) ? 16 : 4;
    /* IPv4 needs 4 + 2 * 4 = 12 bytes and IPv6 needs 4 + 2 * 16 = 36. An IPv6 value of 20 bytes
       passes the first test and is caught by the second, before the mask would be read past its
       end. */
    if (len < MODE_CFG_SUBNET_VALUE_LEN || len < 4 + 2 * addr_len) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config解析响应消息时,Subnet长度错误:%d,阶段一:%s", (vkr_i32_t)len,
                  p_ike_conn->log_str);
        return -1;
    }
    memcpy(&port, p_value + 2, 2); /* kept as carried */
    p_ts = ts_new_from_id(p_value[0], p_value[1], port, p_value + 4, p_value + 4 + addr_len);
    /* The list owns the selector once appended; if appending fails it is deleted here. A subnet
       lost this way is logged as "-", and the walk still continues. */
    if (p_ts != NULL && vkr_list_append(p_ike_conn->vip.p_ts_list, p_ts) == NULL) {
        ts_delete(p_ts);
        p_ts = NULL;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config解析响应消息时,Subnet:%s,阶段一:%s",
              p_ts != NULL ? ts_string(p_ts, text, sizeof(text)) : "-", p_ike_conn->log_str);
    return 0;
}

static vkr_result_t mode_config_reply_attr(ike_conn_t* p_ike_conn, vkr_u16_t type, vkr_bool_t basic,
                                           const vkr_u8_t* p_value, vkr_u16_t len)
{
    virtual_ip_t* p_vip = &p_ike_conn->vip;
    vkr_u8_t value[MODE_CFG_VALUE_MAX];
    vkr_i8_t text[TS_STRING_SIZE];
    traffic_selector_t* p_ts;
    /* A basic attribute in a reply brings no value through the walk, so there is nothing to store. */
    if (basic) {
        return 0;
    }
    switch (type) {
    /* Accepted but not stored, so the attributes behind it are still read. */
    case MODE_CFG_ATTR_IP6_SUBNET:
        return 0;
    case MODE_CFG_ATTR_SUBNET:
        return mode_config_reply_subnet(p_ike_conn, p_value, len);
    case MODE_CFG_ATTR_IP4_ADDRESS:
    case MODE_CFG_ATTR_IP6_ADDRESS:
    case MODE_CFG_ATTR_IP4_NETMASK:
    case MODE_CFG_ATTR_IP6_NETMASK:
    case MODE_CFG_ATTR_IP4_DNS:
    case MODE_CFG_ATTR_IP6_DNS:
    case MODE_CFG_ATTR_ADDRESS_EXPIRY:
        break;
    default:
        return -1;
    }
    /* the value buffer holds 16 bytes, of which 4 are used */
    if (len < 4 || len > sizeof(value)) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config解析响应消息时,属性(%d)长度错误:%d,阶段一:%s", (vkr_i32_t)type,
                  (vkr_i32_t)len, p_ike_conn->log_str);
        return -1;
    }
    /* The tail is zeroed so that a 4-byte value leaves no stale stack bytes in the rest of the
       buffer. */
    memset(value, 0, sizeof(value));
    memcpy(value, p_value, len);
    switch (type) {
    case MODE_CFG_ATTR_IP4_ADDRESS:
    case MODE_CFG_ATTR_IP6_ADDRESS:
        if ((p_ts = mode_config_host_ts(value)) == NULL) {
            return -1;
        }
        p_vip->install_ip = VKR_FALSE;
        if (p_vip->p_ts_reply == NULL) {
            p_vip->install_ip = VKR_TRUE;
            p_vip->p_ts_reply = ts_clone(p_ts);
        } else if (!ts_is_equals_strict(p_vip->p_ts_reply, p_ts)) {
            p_vip->install_ip = VKR_TRUE;
            /* The old address is cloned before being overwritten, since mode_config_install_vip
               needs it for the removal. The assignment below is a plain struct copy followed by
               deleting p_ts, so a selector must not own memory of its own. */
            mode_config_replace(&p_vip->p_ts_reply_old, ts_clone(p_vip->p_ts_reply));
            *p_vip->p_ts_reply = *p_ts;
        }
        ts_delete(p_ts);
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config解析响应消息时,虚拟IP:%s,阶段一:%s",
                  ts_string(p_vip->p_ts_reply, text, sizeof(text)), p_ike_conn->log_str);
        return 0;
    case MODE_CFG_ATTR_IP4_NETMASK:
    case MODE_CFG_ATTR_IP6_NETMASK:
        if (p_vip->p_ts_reply != NULL) {
            p_vip->p_ts_reply->netbits = get_netmask_bits(AF_INET, value);
            IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config解析响应消息时,虚拟IP掩码:%d,阶段一:%s",
                      (vkr_i32_t)p_vip->p_ts_reply->netbits, p_ike_conn->log_str);
        }
        return 0;
    case MODE_CFG_ATTR_IP4_DNS:
    case MODE_CFG_ATTR_IP6_DNS:
        /* The host is created once and then reused, so with several DNS attributes the last one
           stays. */
        if (p_vip->p_host_dns == NULL && (p_vip->p_host_dns = host_new()) == NULL) {
            return -1;
        }
        host_set_address(p_vip->p_host_dns, value, AF_INET);
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config解析响应消息时,DNS ADDRES:%s,阶段一:%s",
                  host_ip_string(p_vip->p_host_dns, text, sizeof(text)), p_ike_conn->log_str);
        return 0;
    /* The first switch lets nothing but the lifetime type through to this branch. */
    default: /* address lifetime, in the sender's own byte order */
        memcpy(&p_vip->life_time, value, 4);
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config解析响应消息时,虚拟IP生存期:%u,阶段一:%s", p_vip->life_time,
                  p_ike_conn->log_str);
        return 0;
    }
}

/* Walks the attributes from `p_attr` to `p_end`; an attribute that would
 * run past the end is not read and ends the walk. */
static vkr_result_t mode_config_walk(ike_conn_t* p_ike_conn, const vkr_u8_t* p_attr, const vkr_u8_t* p_end,
                                     mode_config_attr_t handle)
{
    while (p_attr < p_end) {
        vkr_u16_t type;
        vkr_bool_t basic;
        vkr_u16_t len;
        /* The remaining length is compared before the 4-byte attribute header is read, so the
           header cannot reach past the end. */
        if (p_end - p_attr < 4) {
            return -1;
        }
        type = ike_get16(p_attr);
        basic = (type & MODE_CFG_ATTR_BASIC) != 0;
        type &= (vkr_u16_t)~MODE_CFG_ATTR_BASIC;
        /* A basic attribute has its value in the second half of the header instead of a length,
           hence 0 here. */
        len = basic ? 0 : ike_get16(p_attr + 2);
        if (p_end - (p_attr + 4) < len) {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config解析,属性(%d)越过载荷末尾,阶段一:%s", (vkr_i32_t)type,
                      p_ike_conn->log_str);
            return -1;
        }
        if (handle(p_ike_conn, type, basic, p_attr + 4, len) != 0) {
            return -1;
        }
        /* Attributes follow each other without padding: a long one with 4 value bytes advances by
           8, a basic one by 4. */
        p_attr += 4 + len;
    }
    return 0;
}

/* The tests run left to right, so the length field is read only once avail covers the header. The
   payload's own length must hold at least the header and fit in avail, which keeps the walk's
   start and end inside the buffer. */
vkr_result_t parse_attribute(const vkr_u8_t* p_addr, vkr_u32_t avail, ike_conn_t* p_ike_conn)
{
    vkr_u32_t len;
    if (p_addr == NULL || p_ike_conn == NULL || avail < MODE_CFG_HDR_LEN ||
        (len = ike_get16(p_addr + 2)) < MODE_CFG_HDR_LEN || len > avail) {
        return -1;
    }
    /* Bytes 1 and 5 are reserved and must be zero; the log shows byte 1 if both are set. */
    if (p_addr[1] != 0 || p_addr[5] != 0) {
        vkr_i32_t rev = p_addr[1] != 0 ? p_addr[1] : p_addr[5];
        IKE_TRACE(MODULE_LOG, LEVEL_ERROR, "Mode-Config解析,属性载荷保留字段是[%d],应该是[0],阶段一:%s", rev,
                  p_ike_conn->log_str);
        ike_log(VKR_FALSE, 1, IKE_E_PARSE_MODE_CONFIG_FAIL, "Mode-Config解析,属性载荷保留字段是[%d],应该是[0],阶段一:%s", rev,
                p_ike_conn->log_str);
        IKE_DUMP(MODULE_LOG, LEVEL_DEBUG, p_addr, len, "Mode-Config解析,属性载荷内容:");
        return -1;
    }
    switch (p_addr[4]) {
    case VIP_TYPE_REQUEST:
        IKE_TRACE(MODULE_DMN, LEVEL_INFO, "Mode-Config解析请求消息,阶段一:%s", p_ike_conn->log_str);
        /* Set before the walk, so handle_mode_config takes the right branch even if an attribute
           is refused partway. */
        p_ike_conn->vip.type = VIP_TYPE_REQUEST;
        return mode_config_walk(p_ike_conn, p_addr + MODE_CFG_HDR_LEN, p_addr + len, mode_config_request_attr);
    case VIP_TYPE_REPLY:
        IKE_TRACE(MODULE_DMN, LEVEL_INFO, "Mode-Config解析响应消息,阶段一:%s", p_ike_conn->log_str);
        p_ike_conn->vip.type = VIP_TYPE_REPLY;
        /* Each reply starts with an empty subnet list, so its subnets replace those of the last
           reply. The address is kept, because the new one is compared with it. */
        if (p_ike_conn->vip.p_ts_list == NULL) {
            p_ike_conn->vip.p_ts_list = vkr_list_new(2);
        } else {
            ts_list_clear(p_ike_conn->vip.p_ts_list);
        }
        if (p_ike_conn->vip.p_ts_list == NULL) {
            return -1;
        }
        return mode_config_walk(p_ike_conn, p_addr + MODE_CFG_HDR_LEN, p_addr + len, mode_config_reply_attr);
    default:
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config解析消息时,属性载荷类型错误:%d,阶段一:%s", (vkr_i32_t)p_addr[4],
                  p_ike_conn->log_str);
        return -1;
    }
}
