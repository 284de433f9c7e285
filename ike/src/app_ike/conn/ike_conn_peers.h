/* Connected peers: the established phase-1 connections of each pair of
 * identities and addresses, for the uniqueness rule. */
#ifndef IKE_CONN_PEERS_H
#define IKE_CONN_PEERS_H

#include "base/host.h"
#include "base/identification.h"
#include "base/ike_conn_id.h"
#include "pal/vkr_lock.h"

VKR_BEGIN_DECLS

typedef struct ike_conn_peer_id_st {
    ike_conn_id_t* p_id;
    struct ike_conn_peer_id_st* p_next;
} ike_conn_peer_id_t;

typedef struct ike_conn_peer_st {
    identification_t* p_id_lc;
    identification_t* p_id_rm;
    host_t* p_local;
    host_t* p_remote;
    vkr_i32_t family;
    ike_conn_peer_id_t* p_ids;
    struct ike_conn_peer_st* p_next;
} ike_conn_peer_t;

typedef struct ike_conn_peer_row_st {
    vkr_rwlock_t lock;
    ike_conn_peer_t* p_head;
    vkr_u32_t count;
} ike_conn_peer_row_t;

/* The four things that name a peer pair. */
typedef struct ike_conn_peer_key_st {
    const identification_t* p_id_lc;
    const identification_t* p_id_rm;
    const host_t* p_local;
    const host_t* p_remote;
    vkr_i32_t family; /* 0: any */
} ike_conn_peer_key_t;

typedef struct ike_conn_peers_st {
    ike_conn_peer_row_t rows[1024];
} ike_conn_peers_t;

void ike_conn_peers_init(ike_conn_peers_t* p_peers);
void ike_conn_peers_final(ike_conn_peers_t* p_peers);
vkr_i32_t ike_conn_peers_add(ike_conn_peers_t* p_peers, const ike_conn_peer_key_t* p_key, const ike_conn_id_t* p_id);
vkr_i32_t ike_conn_peers_del(ike_conn_peers_t* p_peers, const ike_conn_peer_key_t* p_key, const ike_conn_id_t* p_id);
vkr_bool_t ike_conn_peers_has(ike_conn_peers_t* p_peers, const ike_conn_peer_key_t* p_key);
/* Copies of the ids of the matching pair, or null when there is none. */
vkr_list_t* ike_conn_peers_ids(ike_conn_peers_t* p_peers, const ike_conn_peer_key_t* p_key);

VKR_END_DECLS

#endif
