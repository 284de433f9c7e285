/* The mode-configuration state of a phase-1 connection: what this side asked
 * for or handed out, and what it received (address, DNS server, subnets). */
#ifndef IKE_VIRTUAL_IP_H
#define IKE_VIRTUAL_IP_H

#include "base/host.h"
#include "base/traffic_selector.h"
#include "pal/vkr_list.h"

VKR_BEGIN_DECLS

#define VIP_TYPE_REQUEST 1
#define VIP_TYPE_REPLY 2

typedef struct virtual_ip_st {
    vkr_u8_t type;       /* kind of the last message parsed: 1 request, 2 reply */
    vkr_u32_t msg_id;    /* of the transaction, as the header bytes */
    vkr_bool_t dns_attr; /* the peer's request asked for a DNS server */
    vkr_bool_t net_attr; /* ... and for the subnets */
    vkr_bool_t client;
    vkr_bool_t server;
    vkr_bool_t install_ip; /* the last reply brought a new or changed address */
    vkr_bool_t installed;  /* address, routes and DNS record are with the host */
    vkr_bool_t reply_due;  /* the client's request is re-sent until its reply comes */
    vkr_u32_t life_time;
    host_t* p_host_dns;            /* owned */
    vkr_list_t* p_ts_list;         /* traffic_selector_t*, owned */
    traffic_selector_t* p_ts_request;
    traffic_selector_t* p_ts_reply;
    traffic_selector_t* p_ts_reply_old;
} virtual_ip_t;

VKR_END_DECLS

#endif
