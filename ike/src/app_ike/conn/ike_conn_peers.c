/*
 * Keeps a table of peer pairs, a pair being two identities and two addresses, and under each pair
 * the ids of its connections. A key hashes to a row, whose lock guards its chain of pairs and
 * their id lists. Adding makes the pair on demand and deleting its last id removes it, so a listed
 * pair has at least one id. Keys and ids are cloned on the way in and ids again on the way out, so
 * callers keep what they own.
 */
#include "app_ike/conn/ike_conn_peers.h"

#include "base/vchar.h"
#include "pal/vkr_mem.h"

/* One less than the 1024 rows of the table, whose size must stay a power of two for the mask to
   reach every row: hash 5000 gives row 5000 & 1023 = 904. */
#define IKE_CONN_PEERS_MASK 1023u

/* The family is left out of the hash, because a key with family 0 must land in the same row as one
   that names the family. */
static vkr_u32_t ike_conn_peers_hash(const ike_conn_peer_key_t* p_key)
{
    vkr_u32_t hash = vchar_hash(host_get_address(p_key->p_remote));
    hash = vchar_hash_inc(host_get_address(p_key->p_local), hash);
    hash = vchar_hash_inc(identification_get_encoding(p_key->p_id_lc), hash);
    return vchar_hash_inc(identification_get_encoding(p_key->p_id_rm), hash);
}

static ike_conn_peer_row_t* ike_conn_peers_row(ike_conn_peers_t* p_peers, const ike_conn_peer_key_t* p_key)
{
    return &p_peers->rows[ike_conn_peers_hash(p_key) & IKE_CONN_PEERS_MASK];
}

/* Returns the link that leads to the matching pair, or the null link at the end of the chain. The
   caller can so append or unlink through it without a second walk, and must hold the row lock
   while using it. */
static ike_conn_peer_t** ike_conn_peers_find(ike_conn_peer_row_t* p_row, const ike_conn_peer_key_t* p_key)
{
    ike_conn_peer_t** pp;
    for (pp = &p_row->p_head; *pp != NULL; pp = &(*pp)->p_next) {
        const ike_conn_peer_t* p = *pp;
        if (identification_equals(p->p_id_lc, p_key->p_id_lc) && identification_equals(p->p_id_rm, p_key->p_id_rm) &&
            host_is_equals(p->p_local, p_key->p_local) && host_is_equals(p->p_remote, p_key->p_remote) &&
            (p_key->family == 0 || p->family == p_key->family)) {
            break;
        }
    }
    return pp;
}

static void ike_conn_peer_free(ike_conn_peer_t* p_peer)
{
    while (p_peer->p_ids != NULL) {
        ike_conn_peer_id_t* p_next = p_peer->p_ids->p_next;
        ike_conn_id_delete(p_peer->p_ids->p_id);
        vkr_free(p_peer->p_ids);
        p_peer->p_ids = p_next;
    }
    identification_delete(p_peer->p_id_lc);
    identification_delete(p_peer->p_id_rm);
    host_delete(p_peer->p_local);
    host_delete(p_peer->p_remote);
    vkr_free(p_peer);
}

static ike_conn_peer_t* ike_conn_peer_new(const ike_conn_peer_key_t* p_key)
{
    ike_conn_peer_t* p_peer = vkr_calloc(1, sizeof(*p_peer));
    if (p_peer == NULL) {
        return NULL;
    }
    p_peer->p_id_lc = identification_clone(p_key->p_id_lc);
    p_peer->p_id_rm = identification_clone(p_key->p_id_rm);
    p_peer->p_local = host_clone(p_key->p_local);
    p_peer->p_remote = host_clone(p_key->p_remote);
    /* Taken from the remote address and not from the key, whose 0 means any family and would not
       suit a stored pair. */
    p_peer->family = host_get_family(p_key->p_remote);
    if (p_peer->p_id_lc == NULL || p_peer->p_id_rm == NULL || p_peer->p_local == NULL || p_peer->p_remote == NULL) {
        ike_conn_peer_free(p_peer);
        return NULL;
    }
    return p_peer;
}

void ike_conn_peers_init(ike_conn_peers_t* p_peers)
{
    vkr_u32_t i;
    for (i = 0; i <= IKE_CONN_PEERS_MASK; i++) {
        vkr_rwlock_object_init(&p_peers->rows[i].lock);
        p_peers->rows[i].p_head = NULL;
        p_peers->rows[i].count = 0;
    }
}

/* Takes no row lock, so no other thread may still be using the table. */
void ike_conn_peers_final(ike_conn_peers_t* p_peers)
{
    vkr_u32_t i;
    for (i = 0; i <= IKE_CONN_PEERS_MASK; i++) {
        while (p_peers->rows[i].p_head != NULL) {
            ike_conn_peer_t* p_next = p_peers->rows[i].p_head->p_next;
            ike_conn_peer_free(p_peers->rows[i].p_head);
            p_peers->rows[i].p_head = p_next;
        }
        vkr_rwlock_object_destroy(&p_peers->rows[i].lock);
    }
}

vkr_i32_t ike_conn_peers_add(ike_conn_peers_t* p_peers, const ike_conn_peer_key_t* p_key, const ike_conn_id_t* p_id)
{
    ike_conn_peer_row_t* p_row = ike_conn_peers_row(p_peers, p_key);
    ike_conn_peer_t** pp;
    ike_conn_peer_id_t** pp_id;
    ike_conn_peer_id_t* p_item;
    vkr_i32_t rc = -1;
    vkr_rwlock_wrtake(&p_row->lock, -1);
    pp = ike_conn_peers_find(p_row, p_key);
    if (*pp == NULL && (*pp = ike_conn_peer_new(p_key)) == NULL) {
        goto out;
    }
    /* Adding an id twice succeeds without a second entry, so one delete is enough to remove it. */
    for (pp_id = &(*pp)->p_ids; *pp_id != NULL; pp_id = &(*pp_id)->p_next) {
        if (ike_conn_id_equals((*pp_id)->p_id, p_id)) {
            rc = 0;
            goto out;
        }
    }
    p_item = vkr_calloc(1, sizeof(*p_item));
    if (p_item != NULL && (p_item->p_id = ike_conn_id_clone(p_id)) != NULL) {
        *pp_id = p_item;
        p_row->count++;
        rc = 0;
    } else {
        vkr_free(p_item);
    }
out:
    /* A pair made above whose first id could not be stored is taken out again, because
       ike_conn_peers_has treats a listed pair as proof of a connection. */
    if (*pp != NULL && (*pp)->p_ids == NULL) {
        ike_conn_peer_t* p_empty = *pp;
        *pp = p_empty->p_next;
        ike_conn_peer_free(p_empty);
    }
    vkr_rwlock_wrgive(&p_row->lock);
    return rc;
}

/* An unknown pair or id is no error: the result is 0 whether or not something was removed. */
vkr_i32_t ike_conn_peers_del(ike_conn_peers_t* p_peers, const ike_conn_peer_key_t* p_key, const ike_conn_id_t* p_id)
{
    ike_conn_peer_row_t* p_row = ike_conn_peers_row(p_peers, p_key);
    ike_conn_peer_t** pp;
    vkr_rwlock_wrtake(&p_row->lock, -1);
    pp = ike_conn_peers_find(p_row, p_key);
    if (*pp != NULL) {
        ike_conn_peer_id_t** pp_id;
        for (pp_id = &(*pp)->p_ids; *pp_id != NULL; pp_id = &(*pp_id)->p_next) {
            if (ike_conn_id_equals((*pp_id)->p_id, p_id)) {
                ike_conn_peer_id_t* p_item = *pp_id;
                *pp_id = p_item->p_next;
                ike_conn_id_delete(p_item->p_id);
                vkr_free(p_item);
                p_row->count--;
                break;
            }
        }
        if ((*pp)->p_ids == NULL) {
            ike_conn_peer_t* p_empty = *pp;
            *pp = p_empty->p_next;
            ike_conn_peer_free(p_empty);
        }
    }
    vkr_rwlock_wrgive(&p_row->lock);
    return 0;
}

vkr_bool_t ike_conn_peers_has(ike_conn_peers_t* p_peers, const ike_conn_peer_key_t* p_key)
{
    ike_conn_peer_row_t* p_row = ike_conn_peers_row(p_peers, p_key);
    vkr_bool_t found;
    vkr_rwlock_rdtake(&p_row->lock, -1);
    found = *ike_conn_peers_find(p_row, p_key) != NULL;
    vkr_rwlock_rdgive(&p_row->lock);
    return found;
}

static void ike_conn_peers_id_delete_cb(void* p_data)
{
    ike_conn_id_delete(p_data);
}

/* The caller owns the list and the copies in it. One failed copy discards the whole list, so a
   returned list is complete and null can also mean lack of memory. */
vkr_list_t* ike_conn_peers_ids(ike_conn_peers_t* p_peers, const ike_conn_peer_key_t* p_key)
{
    ike_conn_peer_row_t* p_row = ike_conn_peers_row(p_peers, p_key);
    ike_conn_peer_t** pp;
    vkr_list_t* p_list = NULL;
    vkr_rwlock_rdtake(&p_row->lock, -1);
    pp = ike_conn_peers_find(p_row, p_key);
    if (*pp != NULL && (p_list = vkr_list_new(0)) != NULL) {
        const ike_conn_peer_id_t* p_item;
        for (p_item = (*pp)->p_ids; p_item != NULL; p_item = p_item->p_next) {
            ike_conn_id_t* p_copy = ike_conn_id_clone(p_item->p_id);
            if (p_copy == NULL || vkr_list_append(p_list, p_copy) == NULL) {
                ike_conn_id_delete(p_copy);
                vkr_list_delete_ex(p_list, ike_conn_peers_id_delete_cb);
                p_list = NULL;
                break;
            }
        }
    }
    vkr_rwlock_rdgive(&p_row->lock);
    return p_list;
}
