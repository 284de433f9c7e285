/*
 * Puts what a Mode-Config reply brought onto the host and takes it off again: the virtual address,
 * a route for each subnet in the reply's list, and a record joining the address with its DNS
 * server. mode_config_install_vip works from the vip state of the connection, where the reply
 * parser sets install_ip for a first or changed address. An address change removes the old
 * selector's setup before adding the new one. mode_config_release undoes the host side first and
 * then frees the vip state, because the removal reads the same selectors.
 */
#include "app_ike/modecfg/ike_mode_config.h"

#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "app_ike/kernel/kernel_interface.h"
#include "pal/vkr_socket.h"
#include "trace/ike_debug.h"

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#define MODE_CFG_ADDR_TEXT 64

/* The one address serves as both start and end of the selector, and calc_range then works on it
   with netbits. calc_range runs only if ts_set_ip succeeded, and the temporary host is freed on
   either outcome. Missing arguments or text that yields no host give -1. */
vkr_result_t set_virtual_ip_ts(traffic_selector_t* p_ts, const vkr_i8_t* p_ip, vkr_u8_t netbits)
{
    host_t* p_host;
    if (p_ts == NULL || p_ip == NULL || (p_host = host_new_from_subnet(p_ip)) == NULL) {
        return -1;
    }
    vkr_result_t rc = ts_set_ip(p_ts, p_host, p_host, netbits) == 0 && calc_range(p_ts, netbits) == 0 ? 0 : -1;
    host_delete(p_host);
    return rc;
}

/* The selector's start address as a host; false when it has none. */
static vkr_bool_t mode_config_ts_host(const traffic_selector_t* p_ts, host_t* p_host)
{
    vchar_t from = ts_get_from_address(p_ts);
    memset(p_host, 0, sizeof(*p_host));
    /* The family follows from the length: 4 bytes are IPv4, and any other length is read as IPv6. */
    return from.p_data != NULL &&
           host_set_address(p_host, from.p_data, from.len == 4 ? AF_INET : AF_INET6) == 0;
}

static void mode_config_vip(const traffic_selector_t* p_ts, vkr_bool_t add)
{
    host_t vip;
    vkr_i8_t text[MODE_CFG_ADDR_TEXT];
    if (p_ts == NULL || !mode_config_ts_host(p_ts, &vip)) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, add ? "Mode-Config安装虚拟ip error." : "Mode-Config删除虚拟ip error.");
        return;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, add ? "Mode-Config安装虚拟ip: %s" : "Mode-Config删除虚拟ip: %s",
              host_ip_string(&vip, text, sizeof(text)));
    (void)(add ? ike_kernel_add_vip(&vip, p_ts->netbits, NULL) : ike_kernel_del_vip(&vip, p_ts->netbits, NULL));
}

void mode_config_add_vip(const traffic_selector_t* p_ts)
{
    mode_config_vip(p_ts, VKR_TRUE);
}

void mode_config_del_vip(const traffic_selector_t* p_ts)
{
    mode_config_vip(p_ts, VKR_FALSE);
}

/* One route per subnet, from the virtual address. Each route takes its own
 * subnet's prefix: the address's /32 would reach one host of the network. */
static void mode_config_routes(const traffic_selector_t* p_src_ts, vkr_list_t* p_list, vkr_bool_t add)
{
    host_t src;
    if (p_src_ts == NULL || p_list == NULL || !mode_config_ts_host(p_src_ts, &src)) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, add ? "Mode-Config添加虚拟路由 error." : "Mode-Config删除虚拟路由 error.");
        return;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_list); p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        traffic_selector_t* p_net = p_it->p_data;
        host_t dst;
        vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
        /* An entry without a start address is skipped, and the subnets after it still get their
           routes. */
        if (!mode_config_ts_host(p_net, &dst)) {
            continue;
        }
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, add ? "Mode-Config添加虚拟路由: %s" : "Mode-Config删除虚拟路由: %s",
                  host_pair_string(&src, &dst, pair, sizeof(pair)));
        /* Both calls take the same destination, prefix and source, so a removal names exactly the
           route that was added. */
        if (add) {
            (void)ike_kernel_add_route(&dst, p_net->netbits, NULL, &src, NULL);
        } else {
            (void)ike_kernel_del_route(&dst, p_net->netbits, NULL, &src, NULL);
        }
    }
}

void mode_config_add_route(const traffic_selector_t* p_src_ts, vkr_list_t* p_list)
{
    mode_config_routes(p_src_ts, p_list, VKR_TRUE);
}

void mode_config_del_route(const traffic_selector_t* p_src_ts, vkr_list_t* p_list)
{
    mode_config_routes(p_src_ts, p_list, VKR_FALSE);
}

/* The address-with-DNS record: address, prefix, local and gateway
 * addresses, DNS server. */
static void mode_config_vip_dns(ike_conn_t* p_ike_conn, const traffic_selector_t* p_ts, vkr_bool_t add)
{
    dynamic_ipsec_vip_t rec;
    host_t vip;
    vkr_i8_t text[MODE_CFG_ADDR_TEXT];
    if (p_ts == NULL || !mode_config_ts_host(p_ts, &vip)) {
        return;
    }
    /* Local, remote and DNS addresses are optional; zeroing first leaves an empty string for each
       one the connection lacks. */
    memset(&rec, 0, sizeof(rec));
    /* The buffer `text` is reused for each address, so every string is copied into the record
       before the next one is formatted. */
    snprintf(rec.vip, sizeof(rec.vip), "%s", host_ip_string(&vip, text, sizeof(text)));
    rec.prefix = p_ts->netbits;
    if (p_ike_conn->p_local != NULL) {
        snprintf(rec.local_addr, sizeof(rec.local_addr), "%s", host_ip_string(p_ike_conn->p_local, text, sizeof(text)));
    }
    if (p_ike_conn->p_remote != NULL) {
        snprintf(rec.remote_addr, sizeof(rec.remote_addr), "%s",
                 host_ip_string(p_ike_conn->p_remote, text, sizeof(text)));
    }
    if (p_ike_conn->vip.p_host_dns != NULL) {
        snprintf(rec.dns, sizeof(rec.dns), "%s", host_ip_string(p_ike_conn->vip.p_host_dns, text, sizeof(text)));
    }
    (void)(add ? dynamic_net_add_vip_dns(&rec) : dynamic_net_del_vip_dns(&rec));
}

/* Routes go before the address because they name it as their source. */
static void mode_config_uninstall(ike_conn_t* p_ike_conn, const traffic_selector_t* p_ts)
{
    mode_config_del_route(p_ts, p_ike_conn->vip.p_ts_list);
    mode_config_del_vip(p_ts);
    mode_config_vip_dns(p_ike_conn, p_ts, VKR_FALSE);
}

/* Safe to leave uncalled or to repeat in its effect: without install_ip nothing happens, and the
   flag is cleared at the end. A renewed reply with the same address therefore leaves the host
   setup alone. */
void mode_config_install_vip(ike_conn_t* p_ike_conn)
{
    virtual_ip_t* p_vip = p_ike_conn != NULL ? &p_ike_conn->vip : NULL;
    if (p_vip == NULL || !p_vip->install_ip || p_vip->p_ts_reply == NULL) {
        return;
    }
    /* Applies to a changed address only; on a first install `installed` is still false and there
       is nothing to remove. */
    if (p_vip->installed && p_vip->p_ts_reply_old != NULL) {
        mode_config_uninstall(p_ike_conn, p_vip->p_ts_reply_old);
    }
    mode_config_add_route(p_vip->p_ts_reply, p_vip->p_ts_list);
    mode_config_add_vip(p_vip->p_ts_reply);
    mode_config_vip_dns(p_ike_conn, p_vip->p_ts_reply, VKR_TRUE);
    p_vip->install_ip = VKR_FALSE;
    p_vip->installed = VKR_TRUE;
}

void mode_config_release(ike_conn_t* p_ike_conn)
{
    virtual_ip_t* p_vip = p_ike_conn != NULL ? &p_ike_conn->vip : NULL;
    if (p_vip == NULL) {
        return;
    }
    /* Must come before the deletes below, since the removal reads p_ts_reply, the subnet list and
       the DNS host. A connection that is not a client, or has installed nothing, only frees its
       memory. */
    if (p_vip->client && p_vip->installed && p_vip->p_ts_reply != NULL) {
        mode_config_uninstall(p_ike_conn, p_vip->p_ts_reply);
    }
    if (p_vip->p_ts_list != NULL) {
        ts_list_delete(p_vip->p_ts_list);
    }
    ts_delete(p_vip->p_ts_request);
    ts_delete(p_vip->p_ts_reply);
    ts_delete(p_vip->p_ts_reply_old);
    host_delete(p_vip->p_host_dns);
    /* Clears the freed pointers together with the flags, so a second release finds `installed`
       false and touches no old selector. */
    memset(p_vip, 0, sizeof(*p_vip));
}

void delete_vip_child_conn(ike_conn_t* p_ike_conn, const traffic_selector_t* p_ts_vitual_ip)
{
    if (p_ike_conn == NULL || p_ts_vitual_ip == NULL) {
        return;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_ike_conn->p_child_conn_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        child_conn_t* p_child = p_it->p_data;
        if (p_child->p_local_ts != NULL && ts_is_equals_strict(p_child->p_local_ts, p_ts_vitual_ip)) {
            (void)ike_conn_close_child_conn_ex(p_ike_conn, p_child, VKR_TRUE, VKR_TRUE);
            /* Stops at the first match, so the iterator is not used again after the close may have
               changed the list. */
            return;
        }
    }
}
