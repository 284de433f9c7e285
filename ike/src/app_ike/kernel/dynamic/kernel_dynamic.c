/*
 * Carries out the kernel interface by turning SA, policy, address and route arguments into flat
 * records and text and passing them to functions in a table supplied by the host program.
 * kernel_dynamic_set_callback has to store that table first; until then every forwarding operation
 * returns -1. Records and texts are built on the stack of the forwarding function, so the host can
 * use them only until its function returns and must copy what it wants to keep. Operations bound
 * to the kernel_dynamic_ok stubs report success without calling the host.
 */
#include "app_ike/kernel/dynamic/kernel_dynamic.h"

#include <string.h>

/* Written once before the library's threads start, only read afterwards. */
static dynamic_kernel_callback_t* s_p_kernel_dynamic = NULL;

/* Gives NULL both when no table is stored and when the table leaves the member empty, so one test
   in each caller covers both cases. The argument must be a member name of the callback table. */
#define DYNAMIC_SLOT(slot) (s_p_kernel_dynamic != NULL ? s_p_kernel_dynamic->slot : NULL)

vkr_result_t kernel_dynamic_set_callback(dynamic_kernel_callback_t* p_cb)
{
    /* Only the pointer is stored, so the table must stay valid for as long as operations may be
       forwarded. */
    s_p_kernel_dynamic = p_cb;
    return 0;
}

/* Ports are read for IPv4 and IPv6 hosts only; any other family gives 0. The host is passed on
   without a null test, so callers must rule out NULL first. */
static vkr_u16_t dynamic_host_port(const host_t* p_host)
{
    vkr_i32_t family = host_get_family(p_host);
    return (family == AF_INET || family == AF_INET6) ? host_get_port(p_host) : 0;
}

/* Fills a fixed-size address field of a host record. At most DYNAMIC_ADDR_TEXT_SIZE - 1 bytes are
   copied over a zeroed field, so the last byte always ends the string, even when the text is cut.
   An absent host leaves the field empty. */
static void dynamic_host_text(const host_t* p_host, vkr_i8_t* p_buf)
{
    vkr_i8_t text[HOST_STRING_SIZE] = "";
    if (p_host != NULL) {
        host_string(p_host, text, sizeof(text));
    }
    memset(p_buf, 0, DYNAMIC_ADDR_TEXT_SIZE);
    memcpy(p_buf, text, strnlen(text, DYNAMIC_ADDR_TEXT_SIZE - 1)); /* cut to fit, zero-filled */
}

/* Works like dynamic_host_text, but for a traffic selector; a NULL selector gives an empty string. */
static void dynamic_ts_text(const traffic_selector_t* p_ts, vkr_i8_t* p_buf)
{
    vkr_i8_t text[TS_STRING_SIZE] = "";
    if (p_ts != NULL) {
        ts_string(p_ts, text, sizeof(text));
    }
    memset(p_buf, 0, DYNAMIC_ADDR_TEXT_SIZE);
    memcpy(p_buf, text, strnlen(text, DYNAMIC_ADDR_TEXT_SIZE - 1)); /* cut to fit, zero-filled */
}

/* Builds the key by which the host recognises an SA. Add and delete both use this builder, so a
   delete names the same SA only if its arguments carry the same addresses, ports, SPI, protocol
   and direction as the add did. */
void kernel_send_sa_args_to_sa_id(const kernel_send_sa_args_t* p_args, dynamic_ipsec_sa_id_t* p_id)
{
    memset(p_id, 0, sizeof(*p_id));
    dynamic_host_text(p_args->p_src_addr, p_id->src);
    dynamic_host_text(p_args->p_dst_addr, p_id->dst);
    /* The null test is needed here because dynamic_host_port does not make one, while
       dynamic_host_text accepts an absent host. */
    p_id->sport = p_args->p_src_addr != NULL ? dynamic_host_port(p_args->p_src_addr) : 0;
    p_id->dport = p_args->p_dst_addr != NULL ? dynamic_host_port(p_args->p_dst_addr) : 0;
    p_id->spi = p_args->spi;
    p_id->proto = (unsigned char)p_args->encap_proto;
    p_id->direction = p_args->direction;
}

void kernel_send_sa_args_to_add_sa(const kernel_send_sa_args_t* p_args, dynamic_ipsec_add_sa_t* p_sa)
{
    memset(p_sa, 0, sizeof(*p_sa));
    p_sa->reqid = p_args->reqid;
    p_sa->mode = (unsigned char)p_args->encap_mode;
    p_sa->enc_alg = (unsigned short)p_args->enc_alg;
    /* The key pointers are borrowed from p_args, not copied; the record is usable only while those
       key buffers exist. */
    p_sa->p_enc_key = p_args->enc_key.p_data;
    p_sa->enc_key_len = p_args->enc_key.len;
    p_sa->int_alg = (unsigned short)p_args->auth_alg;
    p_sa->p_int_key = p_args->auth_key.p_data;
    p_sa->int_key_len = p_args->auth_key.len;
    p_sa->lifetime = p_args->lifetime;
    p_sa->lifemegabytes = (unsigned int)p_args->lifebytes;
    /* The host gets a plain flag: 1 when p_natt_oa is present, 0 otherwise. The address itself is
       not passed on. */
    p_sa->encap = p_args->p_natt_oa != NULL ? 1 : 0;
}

void secpolicy_to_policy_id(const secpolicy_t* p_sp, dynamic_ipsec_policy_id_t* p_id)
{
    memset(p_id, 0, sizeof(*p_id));
    p_id->policy_id = p_sp->sp_uniqueid;
    p_id->direction = (unsigned char)p_sp->dir;
    /* Only the first selector of each list becomes part of the id; a NULL first selector gives an
       empty text. */
    dynamic_ts_text(ts_list_first(p_sp->p_l_local_tss), p_id->src_ts);
    dynamic_ts_text(ts_list_first(p_sp->p_l_remote_tss), p_id->dst_ts);
}

void secpolicy_to_add_policy(const secpolicy_t* p_sp, dynamic_ipsec_add_policy_t* p_policy)
{
    memset(p_policy, 0, sizeof(*p_policy));
    p_policy->policy = (unsigned char)p_sp->encap_policy;
    p_policy->mode = (unsigned char)p_sp->encap_mode;
    p_policy->proto = (unsigned char)p_sp->encap_x_proto;
    p_policy->priority = p_sp->priority;
    p_policy->reqid = p_sp->reqid_esp;
    dynamic_host_text(&p_sp->local_addr, p_policy->src);
    dynamic_host_text(&p_sp->remote_addr, p_policy->dst);
    /* The addresses are embedded in the policy, so their pointers cannot be NULL and no test is
       needed, unlike in kernel_send_sa_args_to_sa_id. */
    p_policy->sport = dynamic_host_port(&p_sp->local_addr);
    p_policy->dport = dynamic_host_port(&p_sp->remote_addr);
}

/* Takes one explicit selector pair from the delete request instead of the first entries of the
   policy's lists, so a caller can send a separate delete for each pair. */
void del_policy_to_policy_id(const kernel_ipsec_del_policy_t* p_del, dynamic_ipsec_policy_id_t* p_id)
{
    memset(p_id, 0, sizeof(*p_id));
    p_id->policy_id = p_del->sp_id;
    p_id->direction = (unsigned char)p_del->direction;
    dynamic_ts_text(p_del->p_src_ts, p_id->src_ts);
    dynamic_ts_text(p_del->p_dst_ts, p_id->dst_ts);
}

/* This stub and the ones below exist once per slot signature, so that the interface table can be
   filled without casting function pointers. */
static vkr_result_t kernel_dynamic_ok(void)
{
    return 0;
}

static vkr_result_t kernel_dynamic_ok_sa(kernel_send_sa_args_t* p_args)
{
    (void)p_args;
    return 0;
}

static vkr_result_t kernel_dynamic_ok_proto(ipsec_protocol_e proto)
{
    (void)proto;
    return 0;
}

static vkr_result_t kernel_dynamic_ok_sp(secpolicy_t* p_sp, vkr_u32_t seq)
{
    (void)p_sp;
    (void)seq;
    return 0;
}

static void kernel_dynamic_nothing(void)
{
}

static vkr_result_t kernel_dynamic_add_sa(kernel_send_sa_args_t* p_args)
{
    dynamic_ipsec_sa_id_t id;
    dynamic_ipsec_add_sa_t sa;
    int (*slot)(dynamic_ipsec_sa_id_st*, dynamic_ipsec_add_sa_st*) = DYNAMIC_SLOT(dynamic_ipsec_add_sa);
    /* Both tests come before the builders, which read through p_args unconditionally. The host's
       own return value is then handed back unchanged. */
    if (slot == NULL || p_args == NULL) {
        return -1;
    }
    kernel_send_sa_args_to_sa_id(p_args, &id);
    kernel_send_sa_args_to_add_sa(p_args, &sa);
    return slot(&id, &sa);
}

static vkr_result_t kernel_dynamic_delete_sa(kernel_send_sa_args_t* p_args)
{
    dynamic_ipsec_sa_id_t id;
    int (*slot)(dynamic_ipsec_sa_id_st*) = DYNAMIC_SLOT(dynamic_ipsec_delete_sa);
    if (slot == NULL || p_args == NULL) {
        return -1;
    }
    kernel_send_sa_args_to_sa_id(p_args, &id);
    return slot(&id);
}

static vkr_result_t kernel_dynamic_add_sp(secpolicy_t* p_sp, vkr_u32_t seq)
{
    dynamic_ipsec_policy_id_t id;
    dynamic_ipsec_add_policy_t policy;
    int (*slot)(dynamic_ipsec_policy_id_st*, dynamic_ipsec_add_policy_st*) = DYNAMIC_SLOT(dynamic_ipsec_add_sp);
    (void)seq;
    if (slot == NULL || p_sp == NULL) {
        return -1;
    }
    secpolicy_to_policy_id(p_sp, &id);
    secpolicy_to_add_policy(p_sp, &policy);
    return slot(&id, &policy);
}

static vkr_result_t kernel_dynamic_delete_sp(kernel_ipsec_del_policy_t* p_del)
{
    dynamic_ipsec_policy_id_t id;
    int (*slot)(dynamic_ipsec_policy_id_st*) = DYNAMIC_SLOT(dynamic_ipsec_delete_sp);
    if (slot == NULL || p_del == NULL) {
        return -1;
    }
    del_policy_to_policy_id(p_del, &id);
    return slot(&id);
}

static vkr_result_t kernel_dynamic_query_sp(secpolicy_t* p_sp, vkr_u32_t* p_use_time)
{
    dynamic_ipsec_policy_id_t id;
    /* The host writes into a local, so *p_use_time keeps its old value when the query fails. Any
       nonzero host result becomes -1 here, whereas the other operations return it as it is. */
    unsigned int use_time = 0;
    int (*slot)(dynamic_ipsec_policy_id_st*, unsigned int*) = DYNAMIC_SLOT(dynamic_ipsec_query_sp);
    if (slot == NULL || p_sp == NULL || p_use_time == NULL) {
        return -1;
    }
    secpolicy_to_policy_id(p_sp, &id);
    if (slot(&id, &use_time) != 0) {
        return -1;
    }
    *p_use_time = use_time;
    return 0;
}

static vkr_result_t kernel_dynamic_flush_sps(void)
{
    int (*slot)(void) = DYNAMIC_SLOT(dynamic_ipsec_flush_sps);
    return slot != NULL ? slot() : -1;
}

static vkr_result_t kernel_dynamic_bypass_socket(vkr_i32_t fd, vkr_i32_t family)
{
    int (*slot)(int, int) = DYNAMIC_SLOT(dynamic_ipsec_bypass_socket);
    return slot != NULL ? slot(fd, family) : -1;
}

static vkr_result_t kernel_dynamic_enable_udp_decap(vkr_i32_t fd, vkr_i32_t family, vkr_u16_t port)
{
    /* File descriptor, family and port go through as plain values, so there is nothing to convert
       or to check besides the slot. */
    int (*slot)(int, int, unsigned short) = DYNAMIC_SLOT(dynamic_ipsec_enable_udp_decap);
    return slot != NULL ? slot(fd, family, port) : -1;
}

/* Plain address text of a host, or none for an absent host. */
static vkr_i8_t* dynamic_ip_text(const host_t* p_host, vkr_i8_t* p_buf)
{
    /* The buffer is cleared before the null test, so it holds a valid empty string on either path.
       Returning NULL rather than that empty string lets the host tell an absent host from an
       address. */
    memset(p_buf, 0, DYNAMIC_ADDR_TEXT_SIZE);
    if (p_host == NULL) {
        return NULL;
    }
    host_ip_string(p_host, p_buf, DYNAMIC_ADDR_TEXT_SIZE);
    return p_buf;
}

/* Adding and removing a virtual address take the same arguments, so both come through here and
   differ only in the slot they pass. The text buffer lives until the slot returns. */
static vkr_result_t kernel_dynamic_vip(int (*slot)(char*, int, char*), host_t* p_addr, vkr_i32_t prefix,
                                       vkr_i8_t* p_iface)
{
    vkr_i8_t vip[DYNAMIC_ADDR_TEXT_SIZE];
    if (slot == NULL) {
        return -1;
    }
    return slot(dynamic_ip_text(p_addr, vip), prefix, p_iface);
}

static vkr_result_t kernel_dynamic_add_vip(host_t* p_addr, vkr_i32_t prefix, vkr_i8_t* p_iface)
{
    return kernel_dynamic_vip(DYNAMIC_SLOT(dynamic_net_add_vip), p_addr, prefix, p_iface);
}

static vkr_result_t kernel_dynamic_del_vip(host_t* p_addr, vkr_i32_t prefix, vkr_i8_t* p_iface)
{
    return kernel_dynamic_vip(DYNAMIC_SLOT(dynamic_net_del_vip), p_addr, prefix, p_iface);
}

/* Shared by adding and removing a route. Destination, gateway and source each need their own
   buffer, because all three texts must exist at once during the single slot call; a route without
   a gateway passes NULL in that position. */
static vkr_result_t kernel_dynamic_route(int (*slot)(char*, int, char*, char*, char*), host_t* p_dst,
                                         vkr_i32_t prefix, host_t* p_gateway, host_t* p_src, vkr_i8_t* p_iface)
{
    vkr_i8_t dst[DYNAMIC_ADDR_TEXT_SIZE];
    vkr_i8_t gateway[DYNAMIC_ADDR_TEXT_SIZE];
    vkr_i8_t src[DYNAMIC_ADDR_TEXT_SIZE];
    if (slot == NULL) {
        return -1;
    }
    return slot(dynamic_ip_text(p_dst, dst), prefix, dynamic_ip_text(p_gateway, gateway), dynamic_ip_text(p_src, src),
                p_iface);
}

static vkr_result_t kernel_dynamic_add_route(host_t* p_dst, vkr_i32_t prefix, host_t* p_gateway, host_t* p_src,
                                             vkr_i8_t* p_iface)
{
    return kernel_dynamic_route(DYNAMIC_SLOT(dynamic_net_add_route), p_dst, prefix, p_gateway, p_src, p_iface);
}

static vkr_result_t kernel_dynamic_del_route(host_t* p_dst, vkr_i32_t prefix, host_t* p_gateway, host_t* p_src,
                                             vkr_i8_t* p_iface)
{
    return kernel_dynamic_route(DYNAMIC_SLOT(dynamic_net_del_route), p_dst, prefix, p_gateway, p_src, p_iface);
}

/* Updating an SA or a policy, and dumping or flushing SAs, are bound to stubs: they return 0 and
   never reach the host. The NULL entry for SA queries makes ike_kernel_query_sa return -1 while
   this table is bound. */
static const kernel_interface_t s_kernel_dynamic_interface = {
    .kernel_ipsec_init_th = kernel_dynamic_ok,
    .kernel_ipsec_init_bh = kernel_dynamic_ok,
    .kernel_ipsec_final = kernel_dynamic_ok,
    .kernel_ipsec_add_sa = kernel_dynamic_add_sa,
    .kernel_ipsec_update_sa = kernel_dynamic_ok_sa,
    .kernel_ipsec_delete_sa = kernel_dynamic_delete_sa,
    .kernel_ipsec_dump_sas = kernel_dynamic_ok_proto,
    .kernel_ipsec_flush_sas = kernel_dynamic_ok_proto,
    .kernel_ipsec_add_sp = kernel_dynamic_add_sp,
    .kernel_ipsec_update_sp = kernel_dynamic_ok_sp,
    .kernel_ipsec_delete_sp = kernel_dynamic_delete_sp,
    .kernel_ipsec_flush_sps = kernel_dynamic_flush_sps,
    .kernel_ipsec_dump_sps_update_spd_sync = kernel_dynamic_nothing,
    .kernel_ipsec_bypass_socket = kernel_dynamic_bypass_socket,
    .kernel_ipsec_enable_udp_decap = kernel_dynamic_enable_udp_decap,
    /* the host reports when a policy last carried traffic, not SA usage */
    .kernel_ipsec_query_sa = NULL,
    .kernel_ipsec_query_sp = kernel_dynamic_query_sp,
    .kernel_net_add_vip = kernel_dynamic_add_vip,
    .kernel_net_del_vip = kernel_dynamic_del_vip,
    .kernel_net_add_route = kernel_dynamic_add_route,
    .kernel_net_del_route = kernel_dynamic_del_route,
};

/* The table can be fetched before the host's callbacks are stored, because each operation looks up
   its slot only when it is called. */
const kernel_interface_t* kernel_dynamic_get_interface(void)
{
    return &s_kernel_dynamic_interface;
}

/* Not part of kernel_interface_t, so it is called directly rather than through the bound
   interface. Packet and length are forwarded untouched. */
vkr_result_t kernel_dynamic_write_esp_in_udp_packet(vkr_u8_t* p_packet, vkr_i32_t len)
{
    int (*slot)(unsigned char*, int) = DYNAMIC_SLOT(dynamic_ipsec_write_esp_in_udp_packet);
    return slot != NULL ? slot(p_packet, len) : -1;
}

/* The record already has the host's own type and is forwarded without conversion; a NULL record or
   a missing slot gives -1. */
vkr_result_t dynamic_net_add_vip_dns(dynamic_ipsec_vip_t* p_vip)
{
    int (*slot)(dynamic_ipsec_vip_st*) = DYNAMIC_SLOT(dynamic_net_add_vip_dns);
    return (slot != NULL && p_vip != NULL) ? slot(p_vip) : -1;
}

vkr_result_t dynamic_net_del_vip_dns(dynamic_ipsec_vip_t* p_vip)
{
    int (*slot)(dynamic_ipsec_vip_st*) = DYNAMIC_SLOT(dynamic_net_del_vip_dns);
    return (slot != NULL && p_vip != NULL) ? slot(p_vip) : -1;
}
