// What the service answers the IKE library: the host callback table, the
// key loaders and the log sink. They run on the library's threads.
#ifndef IPSECMODULE_IKECALLBACKS_H
#define IPSECMODULE_IKECALLBACKS_H

#include "ike_dynamic_callback.h"

// Fills the table as the service hands it to the library; the terminal-code
// slot only with terminalId.
void FillIkeCallbacks(dynamic_kernel_callback_t& cb, bool terminalId);

int on_kernel_ipsec_init();
int on_kernel_ipsec_final();
int on_kernel_ipsec_add_sa(dynamic_ipsec_sa_id_st* id, dynamic_ipsec_add_sa_st* sa);
int on_kernel_ipsec_delete_sa(dynamic_ipsec_sa_id_st* id);
int on_kernel_ipsec_add_sp(dynamic_ipsec_policy_id_st* id, dynamic_ipsec_add_policy_st* policy);
int on_kernel_ipsec_delete_sp(dynamic_ipsec_policy_id_st* id);
int on_kernel_ipsec_flush_sps();
int on_kernel_ipsec_bypass_socket(int fd, int family);
int on_kernel_ipsec_enable_udp_decap(int fd, int family, unsigned short port);
int on_kernel_ipsec_write_esp_in_udp_packet(unsigned char* data, int len);
int on_kernel_ipsec_query_sp(dynamic_ipsec_policy_id_st* id, unsigned int* useTime);
int on_dynamic_net_add_vip(char* vip, int prefix, char* iface);
int on_dynamic_net_del_vip(char* vip, int prefix, char* iface);
int on_dynamic_net_add_route(char* net, int prefix, char* gateway, char* src, char* iface);
int on_dynamic_net_del_route(char* net, int prefix, char* gateway, char* src, char* iface);
int on_dynamic_net_add_vip_dns(dynamic_ipsec_vip_st* vip);
int on_dynamic_net_del_vip_dns(dynamic_ipsec_vip_st* vip);
int on_dynamic_conf_get_terminal_code(char* code, int* len);

void* on_custom_load_public_key(void* engine, int keyType, void* arg);
void* on_custom_load_private_key(void* engine, int keyType, void* arg);
void on_custom_log(int level, int code, char* text);

#endif
