/* The cookie pair under which a phase-1 connection is found. */
#ifndef IKE_CONN_ID_H
#define IKE_CONN_ID_H

#include "pal/vkr_list.h"
#include "pal/vkr_types.h"

/* The version and both cookies form the key that ike_conn_id_equals compares. Creation and cloning
   return objects the caller owns; ike_conn_id_list_clone fills a list with such clones, and
   ike_conn_id_list_clear hands them to the delete function. */
VKR_BEGIN_DECLS

typedef struct ike_conn_id_st {
    /* Takes part in equality: the same cookies under another major version are a different
       connection. */
    vkr_u8_t major_version;
    vkr_u64_t initiator_cookie; /* the 8 wire bytes, not byte-swapped */
    vkr_u64_t responder_cookie;
    /* Flipped by ike_conn_id_switch_initiator and copied by clone and replace, though equality
       ignores it. */
    vkr_bool_t is_initiator;
} ike_conn_id_t;

ike_conn_id_t* ike_conn_id_new(vkr_u8_t major_version, vkr_u64_t initiator_cookie, vkr_u64_t responder_cookie,
                               vkr_bool_t is_initiator);
vkr_i32_t ike_conn_id_delete(ike_conn_id_t* p_this);
vkr_u8_t ike_conn_id_get_major_version(const ike_conn_id_t* p_this);
vkr_u64_t ike_conn_id_get_initiator_cookie(const ike_conn_id_t* p_this);
vkr_u64_t ike_conn_id_get_responder_cookie(const ike_conn_id_t* p_this);
vkr_bool_t ike_conn_id_is_initiator(const ike_conn_id_t* p_this);
vkr_i32_t ike_conn_id_set_initiator_cookie(ike_conn_id_t* p_this, vkr_u64_t cookie);
vkr_i32_t ike_conn_id_set_responder_cookie(ike_conn_id_t* p_this, vkr_u64_t cookie);
vkr_bool_t ike_conn_id_equals(const ike_conn_id_t* p_this, const ike_conn_id_t* p_other);
vkr_i32_t ike_conn_id_replace_values(ike_conn_id_t* p_this, const ike_conn_id_t* p_other);
ike_conn_id_t* ike_conn_id_clone(const ike_conn_id_t* p_this);
vkr_i32_t ike_conn_id_switch_initiator(ike_conn_id_t* p_this);
vkr_i32_t ike_conn_id_list_clone(vkr_list_t* p_from, vkr_list_t* p_to);
void ike_conn_id_list_clear(vkr_list_t* p_list);
vkr_i32_t time_monotonic(vkr_timeval_t* p_tval);

VKR_END_DECLS

#endif
