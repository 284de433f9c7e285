/* Index from a configuration object (a phase-1 or a child configuration,
 * keyed by its address) to the ids of the connections that use it, each with
 * the number of times that connection registered the object. The table
 * keeps it at check-in, so a look-up neither walks the table nor waits for
 * connections other threads hold. One mutex guards the whole index. */
#ifndef IKE_CONN_CFG_INDEX_H
#define IKE_CONN_CFG_INDEX_H

#include "base/ike_conn_id.h"
#include "pal/vkr_list.h"
#include "pal/vkr_lock.h"

VKR_BEGIN_DECLS

/* hash = the key's address modulo the bucket count */
#define IKE_CFG_INDEX_BUCKETS 20000u
/* (object, connection) pairs held at most: the tunnel limit with a few
 * dozen configurations each */
#define IKE_CFG_INDEX_MAX_VALUES 65536u

typedef struct ike_cfg_index_value_st {
    ike_conn_id_t id;
    vkr_i32_t ref_count;
    struct ike_cfg_index_value_st* p_next;
} ike_cfg_index_value_t;

typedef struct ike_cfg_index_key_st {
    const void* p_key;
    ike_cfg_index_value_t* p_values;
    struct ike_cfg_index_key_st* p_next;
} ike_cfg_index_key_t;

typedef struct ike_cfg_index_st {
    vkr_mutex_t lock;
    ike_cfg_index_key_t* p_buckets[IKE_CFG_INDEX_BUCKETS];
    vkr_u32_t key_count;
    vkr_u32_t value_count;
} ike_cfg_index_t;

vkr_i32_t ike_cfg_index_init(ike_cfg_index_t* p_idx);
/* Frees every key and value. */
void ike_cfg_index_final(ike_cfg_index_t* p_idx);

/* One more registration of the object by that connection; -1 when the index
 * is full or memory runs out. */
vkr_i32_t configs_hash_add(ike_cfg_index_t* p_idx, const void* p_key, const ike_conn_id_t* p_id);
/* One registration fewer: the value goes at 0, the key with its last value;
 * -1 when the pair is not there. */
vkr_i32_t configs_hash_del(ike_cfg_index_t* p_idx, const void* p_key, const ike_conn_id_t* p_id);
/* The value of the object whose id equals `p_old` takes the responder
 * cookie of `p_new`; -1 when there is none. */
vkr_i32_t configs_hash_update(ike_cfg_index_t* p_idx, const void* p_key, const ike_conn_id_t* p_old,
                              const ike_conn_id_t* p_new);
/* Copies of the ids registered for the object (the caller frees them), or
 * null when there are none. */
vkr_list_t* ike_cfg_index_ids(ike_cfg_index_t* p_idx, const void* p_key);
/* Keys and values held. */
void ike_cfg_index_counts(ike_cfg_index_t* p_idx, vkr_u32_t* p_keys, vkr_u32_t* p_values);

VKR_END_DECLS

#endif
