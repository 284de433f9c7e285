/* The kernel interface carried out by the host's callback table. */
#ifndef IKE_KERNEL_DYNAMIC_H
#define IKE_KERNEL_DYNAMIC_H

#include "app_ike/kernel/kernel_interface.h"
#include "ike_dynamic_callback.h"

VKR_BEGIN_DECLS

/* Stores the host's table (null disables every forwarding operation); 0. */
vkr_result_t kernel_dynamic_set_callback(dynamic_kernel_callback_t* p_cb);
const kernel_interface_t* kernel_dynamic_get_interface(void);
vkr_result_t kernel_dynamic_write_esp_in_udp_packet(vkr_u8_t* p_packet, vkr_i32_t len);
/* Hands a virtual address with its DNS server to the host (slot 15), or takes it back (slot 16). */
vkr_result_t dynamic_net_add_vip_dns(dynamic_ipsec_vip_t* p_vip);
vkr_result_t dynamic_net_del_vip_dns(dynamic_ipsec_vip_t* p_vip);

/* Record builders, for the forwarding operations. */
void kernel_send_sa_args_to_sa_id(const kernel_send_sa_args_t* p_args, dynamic_ipsec_sa_id_t* p_id);
void kernel_send_sa_args_to_add_sa(const kernel_send_sa_args_t* p_args, dynamic_ipsec_add_sa_t* p_sa);
void secpolicy_to_policy_id(const secpolicy_t* p_sp, dynamic_ipsec_policy_id_t* p_id);
void secpolicy_to_add_policy(const secpolicy_t* p_sp, dynamic_ipsec_add_policy_t* p_policy);
void del_policy_to_policy_id(const kernel_ipsec_del_policy_t* p_del, dynamic_ipsec_policy_id_t* p_id);

VKR_END_DECLS

#endif
