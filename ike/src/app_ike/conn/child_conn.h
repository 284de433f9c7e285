/* A phase-2 connection as the tables see it: its SA identity (protocols and
 * the four SPIs), its configuration, its state and its phase-1 connection.
 * The quick-mode data joins it with the quick-mode code. */
#ifndef CHILD_CONN_H
#define CHILD_CONN_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/payload/ike_payload_fmt.h"
#include "base/traffic_selector.h"
#include "base/vchar.h"

VKR_BEGIN_DECLS

typedef enum ph2_status_en {
    PH2_STATUS_INIT = 0,
    PH2_STATUS_RECV_MSG2 = 1,
    PH2_STATUS_RECV_MSG3 = 2,
    PH2_STATUS_RUNNING = 3
} ph2_status_e;

/* Bits of `proto_id`. */
#define CHILD_PROTO_ESP 1u
#define CHILD_PROTO_AH 2u

#define CHILD_CONN_LOG_SIZE 128
#define CHILD_CONN_KEY_MAX 32

struct ike_conn_st;

typedef struct child_conn_st {
    vkr_u8_t status;
    vkr_u8_t proto_id;
    vkr_u32_t esp_spi_out; /* SPIs in network byte order, as sent */
    vkr_u32_t esp_spi_in;
    vkr_u32_t ah_spi_out;
    vkr_u32_t ah_spi_in;
    child_cfg_t* p_child_cfg; /* counted reference */
    vkr_u32_t unique_id;
    traffic_selector_t* p_local_ts; /* owned, may be null */
    traffic_selector_t* p_remote_ts;
    vkr_u8_t nat_detected_flag; /* the SA is UDP-encapsulated */
    vkr_u8_t sym_alg; /* chosen ESP cipher and integrity, negotiated ids */
    vkr_u8_t hash_alg;
    vkr_i32_t enc_key_len;
    vkr_i32_t hmac_key_len;
    vkr_u8_t mode; /* enc_mode_e */
    vkr_u8_t direction; /* 0 initiator, 1 responder */
    struct ike_conn_st* ph1; /* not owned */
    vkr_bool_t closing;
    /* the quick-mode exchange and the SA pair it produced (phase2/) */
    host_t local_addr; /* the phase-1 ends when the child was made */
    host_t remote_addr;
    vkr_u8_t sub_status;
    vkr_u8_t err_cnt;
    vkr_u8_t msg_seq;
    vkr_u32_t retran_cnt;
    vkr_u32_t snd_msg3_time;
    vkr_u32_t msg_id; /* as carried in the header */
    ph2_id_t idi;
    ph2_id_t idr;
    vkr_u8_t* sa_i; /* owned copy of the initiator's SA payload */
    vkr_u32_t sa_i_len;
    vkr_u8_t iv[CHILD_CONN_KEY_MAX];
    vkr_u8_t tmp_iv[CHILD_CONN_KEY_MAX];
    vkr_u8_t esp_key_out[CHILD_CONN_KEY_MAX];
    vkr_u8_t esp_key_in[CHILD_CONN_KEY_MAX];
    vkr_u8_t hash_key_in[CHILD_CONN_KEY_MAX];
    vkr_u8_t hash_key_out[CHILD_CONN_KEY_MAX];
    vchar_t vnonce_i; /* owned */
    vchar_t vnonce_r;
    vkr_u32_t life_time;
    vkr_u64_t life_flow; /* kilobytes */
    host_t natoa_src; /* original addresses from NAT-OA: own and peer's */
    host_t natoa_dst;
    struct child_conn_st* new_ph2; /* successor, not owned */
    vkr_u32_t create_time;
    vkr_u32_t end_time;
    vkr_u8_t delay_set_out_key;
    struct packet_st* p_last_packet; /* owned, re-sent on retransmission */
    vkr_bool_t rekey;
    vkr_bool_t sp_migrate;
    vkr_list_t* p_sp_pair_list; /* secpolicy_pair_t*, see child_conn_sp.h */
    vkr_u32_t last_hash; /* of the last quick-mode message handled */
} child_conn_t;

/* A new phase-2 connection with the next unique id and a reference on the
 * configuration (which may be null); not yet linked to a phase-1 one. */
child_conn_t* child_conn_new(child_cfg_t* p_child_cfg, vkr_u8_t direction);
/* Unregisters it from the child table, gives up its policy pairs (from the
 * host too with delete_kernel, as its SAs when established) and frees it;
 * the caller has unlinked it from its phase-1 connection. Null is ignored. */
void child_conn_delete(child_conn_t* p_child, vkr_bool_t delete_kernel);
const vkr_i8_t* child_conn_get_name(const child_conn_t* p_child);
/* "name(unique id, spi in/out)" into the caller's buffer. */
const vkr_i8_t* child_conn_get_log_string(const child_conn_t* p_child, vkr_i8_t* p_buf, vkr_u32_t size);

VKR_END_DECLS

#endif
