/* Side indexes of the phase-1 table: half-open connections per remote
 * address and the hashes of received first messages with their cookies. */
#ifndef IKE_CONN_INDEXES_H
#define IKE_CONN_INDEXES_H

#include "base/host.h"
#include "base/vchar.h"
#include "pal/vkr_lock.h"

VKR_BEGIN_DECLS

typedef struct ike_half_open_item_st {
    vchar_t address; /* owned copy of the remote address bytes */
    vkr_u32_t count;
    struct ike_half_open_item_st* p_next;
} ike_half_open_item_t;

typedef struct ike_half_open_row_st {
    vkr_rwlock_t lock;
    ike_half_open_item_t* p_head;
    vkr_u32_t count;
} ike_half_open_row_t;

typedef struct ike_init_hash_item_st {
    vchar_t hash; /* the bytes belong to the connection entry */
    vkr_u64_t cookie;
    struct ike_init_hash_item_st* p_next;
} ike_init_hash_item_t;

typedef struct ike_init_hash_row_st {
    vkr_mutex_t lock;
    ike_init_hash_item_t* p_head;
} ike_init_hash_row_t;

typedef struct ike_conn_indexes_st {
    ike_half_open_row_t half_open[1024];
    vkr_mutex_t half_open_mutex;
    vkr_u32_t half_open_count;
    ike_init_hash_row_t init_hash[1024];
} ike_conn_indexes_t;

vkr_i32_t ike_conn_indexes_init(ike_conn_indexes_t* p_idx);
void ike_conn_indexes_final(ike_conn_indexes_t* p_idx);

vkr_i32_t ike_half_open_add(ike_conn_indexes_t* p_idx, const host_t* p_remote);
vkr_i32_t ike_half_open_del(ike_conn_indexes_t* p_idx, const host_t* p_remote);
vkr_u32_t ike_half_open_count(ike_conn_indexes_t* p_idx, const host_t* p_remote);

/* 1 and the stored cookie when the hash is known, 0 and a fresh cookie after
 * adding it, -1 when no cookie could be drawn. */
vkr_i32_t ike_init_hash_checkadd(ike_conn_indexes_t* p_idx, vchar_t hash, vkr_u64_t* p_cookie);
void init_hash_del(ike_conn_indexes_t* p_idx, vchar_t hash);

/* 8 random bytes; 0 when the draw failed. */
vkr_u64_t ike_conn_get_cookie(void);

VKR_END_DECLS

#endif
