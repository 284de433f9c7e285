/*
 * Creates, reads, changes and destroys the phase-1 connection record. ike_conn_new makes a zeroed
 * record in the initial state; the setters fill in hosts and identities as the negotiation learns
 * them, and ike_conn_delete takes the whole tree apart: children, queued tasks, mode
 * configuration, main-mode record, then the objects the record owns. Getters hand out pointers
 * into the record, not copies, so these last no longer than the record or the next setter call. A
 * null connection is answered with null, -1, 0 or false. No lock is taken here, so the caller must
 * keep other threads off the record.
 */
#include "app_ike/conn/ike_conn.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/modecfg/ike_mode_config.h"
#include "app_ike/phase1/ike_ph1.h"
#include "ike_module.h"
#include "pal/vkr_mem.h"
#include "trace/ike_log.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

ike_conn_t* ike_conn_new(const ike_conn_id_t* p_ike_conn_id, ike_version_e version)
{
    ike_conn_t* p_conn;
    if (p_ike_conn_id == NULL || version != IKEGM) {
        return NULL;
    }
    /* The zeroed allocation matters: hosts, identities, lists and the main-mode record all start
       as null, which the getters and ike_conn_delete read as "not there yet". */
    p_conn = vkr_calloc(1, sizeof(*p_conn));
    if (p_conn == NULL) {
        return NULL;
    }
    p_conn->conn_id = *p_ike_conn_id;
    p_conn->version = version;
    p_conn->status = PH1_STATUS_INIT;
    p_conn->create_time = (vkr_u32_t)time(NULL);
    return p_conn;
}

/* Builds the text from the peer configuration's name and both hosts, so it must run before
   ike_conn_delete releases them. The pair stays empty unless both hosts are set. The same notice
   goes out twice, once in Chinese and once in English. */
static void ike_conn_log_deleted(const ike_conn_t* p_ike_conn)
{
    vkr_i8_t text[IKE_CONN_LOG_SIZE];
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 4] = "";
    (void)ike_conn_log_string(p_ike_conn, text, sizeof(text));
    if (p_ike_conn->p_local != NULL && p_ike_conn->p_remote != NULL) {
        host_pair_string(p_ike_conn->p_local, p_ike_conn->p_remote, pair, sizeof(pair));
    }
    ike_log(VKR_FALSE, 3, IKE_E_IKE_DELETED, "阶段一删除: %s(%s)", text, pair);
    ike_log(VKR_TRUE, 3, IKE_E_IKE_DELETED, "delete Phase 1: %s(%s)", text, pair);
}

/* Ends the connection and frees the record; the pointer is dead after a return of 0. The order
   runs from what depends on the record to what the record is made of. `delete_kernel` is passed on
   to the children, and -1 comes back only for null. */
vkr_i32_t ike_conn_delete(ike_conn_t* p_ike_conn, vkr_bool_t delete_kernel)
{
    if (p_ike_conn == NULL) {
        return -1;
    }
    /* The hook gets the record while it is still complete, and only on the master node. */
    if (get_computer_state() == VRRP_STATUS_MASTER) {
        ha_process(HA_IKE_DEL, p_ike_conn);
    }
    /* Children go while the connection still exists, because their ph1 back pointer is not cleared
       on this path. */
    ike_conn_delete_children(p_ike_conn, delete_kernel);
    ike_conn_delete_tasks(p_ike_conn);
    mode_config_release(p_ike_conn); /* the client's address and routes leave the host */
    ike_conn_log_deleted(p_ike_conn);
    /* Null until main mode has started. Clearing releases what the record holds; the record itself
       is freed separately. */
    if (p_ike_conn->p_ph1 != NULL) {
        ike_ph1_clear(p_ike_conn->p_ph1);
        vkr_free(p_ike_conn->p_ph1);
    }
    /* Gives back this connection's counted reference; other holders keep the configuration. */
    peer_cfg_delete(p_ike_conn->p_peer_cfg);
    ike_conn_id_delete(p_ike_conn->p_rekey_conn_id);
    host_delete(p_ike_conn->p_local);
    host_delete(p_ike_conn->p_remote);
    identification_delete(p_ike_conn->p_id_lc);
    identification_delete(p_ike_conn->p_id_rm);
    vkr_free(p_ike_conn);
    return 0;
}

ike_conn_id_t* ike_conn_get_ike_conn_id(ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL ? &p_ike_conn->conn_id : NULL;
}

/* -1 cannot be mistaken for a state, since the states start at 0. */
vkr_i32_t ike_conn_get_state(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL ? (vkr_i32_t)p_ike_conn->status : -1;
}

vkr_i32_t ike_conn_set_state(ike_conn_t* p_ike_conn, ph1_status_e status)
{
    if (p_ike_conn == NULL) {
        return -1;
    }
    p_ike_conn->status = status;
    return 0;
}

host_t* ike_conn_get_remote_host(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL ? p_ike_conn->p_remote : NULL;
}

host_t* ike_conn_get_local_host(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL ? p_ike_conn->p_local : NULL;
}

static vkr_i32_t ike_conn_replace_host(host_t** pp_slot, const host_t* p_host)
{
    /* Cloning before deleting keeps the old host in place when the clone fails, and lets a caller
       pass the host that is already stored. */
    host_t* p_copy = host_clone(p_host);
    if (p_copy == NULL) {
        return -1;
    }
    host_delete(*pp_slot);
    *pp_slot = p_copy;
    return 0;
}

vkr_i32_t ike_conn_set_remote_host(ike_conn_t* p_ike_conn, const host_t* p_host)
{
    return p_ike_conn != NULL ? ike_conn_replace_host(&p_ike_conn->p_remote, p_host) : -1;
}

vkr_i32_t ike_conn_set_local_host(ike_conn_t* p_ike_conn, const host_t* p_host)
{
    return p_ike_conn != NULL ? ike_conn_replace_host(&p_ike_conn->p_local, p_host) : -1;
}

identification_t* ike_conn_get_local_id(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL ? p_ike_conn->p_id_lc : NULL;
}

identification_t* ike_conn_get_remote_id(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL ? p_ike_conn->p_id_rm : NULL;
}

/* Takes ownership of the pointer without copying, so the caller must not free it afterwards. When
   a setter returns -1 for a null connection, the identity was not taken and still belongs to the
   caller. */
static vkr_i32_t ike_conn_replace_id(identification_t** pp_slot, identification_t* p_id)
{
    /* Storing the identity that is already there must not free it, or the slot would point at
       released memory. */
    if (*pp_slot != p_id) {
        identification_delete(*pp_slot);
        *pp_slot = p_id;
    }
    return 0;
}

vkr_i32_t ike_conn_set_local_id(ike_conn_t* p_ike_conn, identification_t* p_id)
{
    return p_ike_conn != NULL ? ike_conn_replace_id(&p_ike_conn->p_id_lc, p_id) : -1;
}

vkr_i32_t ike_conn_set_remote_id(ike_conn_t* p_ike_conn, identification_t* p_id)
{
    return p_ike_conn != NULL ? ike_conn_replace_id(&p_ike_conn->p_id_rm, p_id) : -1;
}

const vkr_i8_t* ike_conn_log_string(const ike_conn_t* p_ike_conn, vkr_i8_t* p_buf, vkr_u32_t size)
{
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 2] = "";
    if (p_buf == NULL || size == 0) {
        return "";
    }
    if (p_ike_conn == NULL) {
        p_buf[0] = '\0';
        return p_buf;
    }
    /* The phase-1 configuration's name comes first: the host finds the
     * gateway a notice belongs to by the name it gave the connection. */
    const vkr_i8_t* p_name = p_ike_conn->p_peer_cfg != NULL ? ike_cfg_get_name(peer_cfg_get_ike(p_ike_conn->p_peer_cfg))
                                                            : NULL;
    /* A missing or empty name becomes "unknown". With name "gw1" and cookie 0x1A2B the result is
       "gw1[", the host pair, then " 1A2B]"; the cookie has no leading zeros. snprintf cuts a text
       that is too long to `size`, terminator included. */
    snprintf(p_buf, size, "%s[%s %llX]", p_name != NULL && p_name[0] != '\0' ? p_name : "unknown",
             host_pair_string(p_ike_conn->p_local, p_ike_conn->p_remote, pair, sizeof(pair)),
             (unsigned long long)p_ike_conn->conn_id.initiator_cookie);
    return p_buf;
}

/* The result lives in p_old's own buffer: the next call for the same connection overwrites it, and
   it goes when p_old is deleted. Without a successor it falls back to the plain log string,
   written to the same buffer. */
const vkr_i8_t* ike_conn_rekey_log_string(ike_conn_t* p_old, const ike_conn_t* p_new)
{
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 2] = "";
    const vkr_i8_t* p_name;
    if (p_old == NULL) {
        return "";
    }
    if (p_new == NULL) {
        return ike_conn_log_string(p_old, p_old->log_str, sizeof(p_old->log_str));
    }
    p_name = p_old->p_peer_cfg != NULL ? ike_cfg_get_name(peer_cfg_get_ike(p_old->p_peer_cfg)) : NULL;
    snprintf(p_old->log_str, sizeof(p_old->log_str), "%s[%s %llX->%llX]",
             p_name != NULL && p_name[0] != '\0' ? p_name : "unknown",
             host_pair_string(p_old->p_local, p_old->p_remote, pair, sizeof(pair)),
             (unsigned long long)p_old->conn_id.initiator_cookie, (unsigned long long)p_new->conn_id.initiator_cookie);
    return p_old->log_str;
}

struct peer_cfg_st* ike_conn_get_peer_cfg(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL ? p_ike_conn->p_peer_cfg : NULL;
}

struct ike_cfg_st* ike_conn_get_ike_cfg(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL && p_ike_conn->p_peer_cfg != NULL ? peer_cfg_get_ike(p_ike_conn->p_peer_cfg) : NULL;
}

ike_version_e ike_conn_get_version(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL ? p_ike_conn->version : (ike_version_e)0;
}

vkr_bool_t ike_conn_is_initiator(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL && p_ike_conn->conn_id.is_initiator ? VKR_TRUE : VKR_FALSE;
}

/* p_ph1 stays attached to the connection, so ike_conn_delete still clears and frees the record
   later. */
void ike_conn_delete_temp_data(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn != NULL) {
        ike_ph1_delete_temp_data(p_ike_conn->p_ph1);
    }
}
