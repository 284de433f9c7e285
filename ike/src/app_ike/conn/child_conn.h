/* A phase-2 connection as the tables see it: its SA identity (protocols and
 * the four SPIs), its configuration, its state and its phase-1 connection.
 * The quick-mode data joins it with the quick-mode code. */
#ifndef CHILD_CONN_H
#define CHILD_CONN_H

#include "app_ike/config/child_cfg.h"
#include "base/traffic_selector.h"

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
} child_conn_t;

/* A new phase-2 connection with the next unique id and a reference on the
 * configuration (which may be null); not yet linked to a phase-1 one. */
child_conn_t* child_conn_new(child_cfg_t* p_child_cfg, vkr_u8_t direction);
void child_conn_delete(child_conn_t* p_child);
const vkr_i8_t* child_conn_get_name(const child_conn_t* p_child);
/* "name(unique id, spi in/out)" into the caller's buffer. */
const vkr_i8_t* child_conn_get_log_string(const child_conn_t* p_child, vkr_i8_t* p_buf, vkr_u32_t size);

VKR_END_DECLS

#endif
