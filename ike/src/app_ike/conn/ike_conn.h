/* The phase-1 connection record as the connection table sees it: its id,
 * version, state and the two hosts. The negotiation data joins it with the
 * main-mode code. */
#ifndef IKE_CONN_H
#define IKE_CONN_H

#include "app_ike/crypto/crypto_ids.h"
#include "app_ike/modecfg/ike_virtual_ip.h"
#include "base/host.h"
#include "base/identification.h"
#include "base/ike_conn_id.h"
#include "pal/vkr_list.h"

VKR_BEGIN_DECLS

typedef enum status {
    PH1_STATUS_INIT = 0,
    PH1_STATUS_RECV_MSG2 = 1,
    PH1_STATUS_RECV_MSG3 = 2,
    PH1_STATUS_RECV_MSG4 = 3,
    PH1_STATUS_RECV_MSG5 = 4,
    PH1_STATUS_RECV_MSG6 = 5,
    PH1_STATUS_RUNNING = 6,
    PH1_STATUS_EXPIRE = 7
} ph1_status_e;

#define IKE_CONN_LOG_SIZE (2 * HOST_STRING_SIZE + 32)

struct ike_ph1_st;

typedef struct ike_conn_st {
    ike_conn_id_t conn_id;
    ike_version_e version;
    ph1_status_e status;
    host_t* p_local;
    host_t* p_remote;
    identification_t* p_id_lc;
    identification_t* p_id_rm;
    vkr_bool_t closing;
    vkr_list_t* p_child_conn_list; /* child_conn_t*, owned; see ike_conn_children.h */
    /* what the uniqueness rule weighs (ike_conn_control.h) */
    vkr_u32_t life_time;
    vkr_u32_t create_time; /* seconds since the epoch */
    vkr_u32_t established_time;
    vkr_bool_t rekey;
    ike_conn_id_t* p_rekey_conn_id; /* owned: the connection a successor replaces */
    vkr_u8_t initial_contact_flag;
    vkr_u32_t extensions; /* IKE_EXT_ bits the peer announced */
    /* the proposal chosen (ike_prop_match.h) */
    struct peer_cfg_st* p_peer_cfg; /* counted reference */
    vkr_i32_t product_ver;
    vkr_u8_t sym_alg; /* negotiated ids */
    vkr_u8_t hash_alg;
    vkr_i32_t internal_encr_alg; /* the crypto provider's ids */
    vkr_i32_t internal_hash_alg;
    vkr_i32_t internal_hmac_alg;
    /* the negotiation (ike_conn_process.h) */
    struct ike_ph1_st* p_ph1; /* main-mode record, owned; made when main mode starts */
    vkr_i8_t log_str[IKE_CONN_LOG_SIZE];
    vkr_u8_t del_flag;        /* finished: deleted at check-in */
    vkr_bool_t peer_deleted;  /* the peer deleted it; kept for its children until its successor is up */
    vkr_u8_t err_cnt;         /* failures of the message awaited */
    vkr_u32_t last_hash[2];   /* the last two main-mode messages handled */
    vkr_u32_t last_hash_pos;
    vkr_u32_t snd_msg6_time;  /* responder: when message 6 left */
    vkr_u32_t packet_time;    /* when the peer last proved alive */
    vkr_u32_t dpd_seq_s;      /* our R-U-THERE number */
    vkr_u32_t dpd_seq_r;      /* the peer's next expected number */
    vkr_u32_t dpd_snd_cnt;    /* requests in a row without an answer */
    vkr_bool_t dpd_ack_flag;
    vkr_list_t* p_quick_mode_list; /* quick_mode_t*, owned: children waiting for phase 1 */
    virtual_ip_t vip;              /* mode configuration (modecfg/) */
    vkr_u8_t start_ph2_flag;       /* queued children start after the mode-config reply */
} ike_conn_t;

#define IKE_EXT_NATT 1u
#define IKE_EXT_DPD 2u
#define IKE_EXT_TVN_IKE 4u /* the peer runs this product */
#define IKE_EXT_PLATFORM 8u

/* Events of the high-availability hook (ha_process). */
#define HA_IKE_ADD 1
#define HA_IKE_DEL 2
#define HA_CHILD_ADD 3
#define HA_CHILD_DEL 4

/* Only the GM version is negotiated: any other gives null. */
ike_conn_t* ike_conn_new(const ike_conn_id_t* p_ike_conn_id, ike_version_e version);
vkr_i32_t ike_conn_delete(ike_conn_t* p_ike_conn, vkr_bool_t delete_kernel);
ike_conn_id_t* ike_conn_get_ike_conn_id(ike_conn_t* p_ike_conn);
vkr_i32_t ike_conn_get_state(const ike_conn_t* p_ike_conn);
vkr_i32_t ike_conn_set_state(ike_conn_t* p_ike_conn, ph1_status_e status);
host_t* ike_conn_get_remote_host(const ike_conn_t* p_ike_conn);
host_t* ike_conn_get_local_host(const ike_conn_t* p_ike_conn);
/* Replaces the host with a copy of p_host. */
vkr_i32_t ike_conn_set_remote_host(ike_conn_t* p_ike_conn, const host_t* p_host);
vkr_i32_t ike_conn_set_local_host(ike_conn_t* p_ike_conn, const host_t* p_host);
identification_t* ike_conn_get_local_id(const ike_conn_t* p_ike_conn);
identification_t* ike_conn_get_remote_id(const ike_conn_t* p_ike_conn);
/* Take over the identity. */
vkr_i32_t ike_conn_set_local_id(ike_conn_t* p_ike_conn, identification_t* p_id);
vkr_i32_t ike_conn_set_remote_id(ike_conn_t* p_ike_conn, identification_t* p_id);
/* "local-remote initiator-cookie" into the caller's buffer. */
const vkr_i8_t* ike_conn_log_string(const ike_conn_t* p_ike_conn, vkr_i8_t* p_buf, vkr_u32_t size);
/* "name[local-remote old cookie->new cookie]" in the old connection's log
 * buffer: the phase 1 a successor replaces. */
const vkr_i8_t* ike_conn_rekey_log_string(ike_conn_t* p_old, const ike_conn_t* p_new);
struct peer_cfg_st* ike_conn_get_peer_cfg(const ike_conn_t* p_ike_conn);
/* The phase-1 configuration of the peer configuration; null without one. */
struct ike_cfg_st* ike_conn_get_ike_cfg(const ike_conn_t* p_ike_conn);
/* The connection's version; 0 for null. */
ike_version_e ike_conn_get_version(const ike_conn_t* p_ike_conn);
vkr_bool_t ike_conn_is_initiator(const ike_conn_t* p_ike_conn);
/* Wipes and frees what only the main-mode exchange needs: the peer's
 * certificates, both SA bodies, the encryption certificate's bytes, both
 * session keys and both nonces. */
void ike_conn_delete_temp_data(ike_conn_t* p_ike_conn);

VKR_END_DECLS

#endif
