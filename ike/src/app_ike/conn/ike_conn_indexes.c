/*
 * Keeps two hash tables beside the phase-1 table: how many half-open connections each remote
 * address has, and which first messages were already seen with the cookie given to each. A key's
 * hash picks one of 1024 rows, and each row has its own lock, so work on different rows does not
 * collide. The total of half-open connections spans the rows and has a separate mutex, taken
 * inside a row lock when adding or deleting. Initialise before any other call, and finalise only
 * when no thread uses the tables.
 */
#include "app_ike/conn/ike_conn_indexes.h"

#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <string.h>

/* One less than the 1024 rows, which must stay a power of two for the masking to work: hash 5000
   lands in row 5000 & 1023 = 904. The arrays in the header must change together with it. */
#define IKE_CONN_INDEX_MASK 1023u

static vkr_bool_t ike_conn_index_bytes_equal(vchar_t a, vchar_t b)
{
    /* The length test keeps memcmp away from the data pointers of empty values; two empty values
       are equal. */
    return a.len == b.len && (a.len == 0 || memcmp(a.p_data, b.p_data, a.len) == 0);
}

vkr_i32_t ike_conn_indexes_init(ike_conn_indexes_t* p_idx)
{
    vkr_u32_t i;
    memset(p_idx, 0, sizeof(*p_idx));
    for (i = 0; i <= IKE_CONN_INDEX_MASK; i++) {
        vkr_rwlock_object_init(&p_idx->half_open[i].lock);
        vkr_mutex_object_init(&p_idx->init_hash[i].lock);
    }
    vkr_mutex_object_init(&p_idx->half_open_mutex);
    return 0;
}

/* Takes no locks while it frees the rows and then destroys the locks themselves. */
void ike_conn_indexes_final(ike_conn_indexes_t* p_idx)
{
    vkr_u32_t i;
    for (i = 0; i <= IKE_CONN_INDEX_MASK; i++) {
        ike_half_open_item_t* p_ho = p_idx->half_open[i].p_head;
        ike_init_hash_item_t* p_ih = p_idx->init_hash[i].p_head;
        while (p_ho != NULL) {
            ike_half_open_item_t* p_next = p_ho->p_next;
            /* The address is this table's own copy and is freed with its item; the bytes behind an
               init hash belong to the connection entry and are left alone below. */
            vchar_delete(&p_ho->address);
            vkr_free(p_ho);
            p_ho = p_next;
        }
        while (p_ih != NULL) {
            ike_init_hash_item_t* p_next = p_ih->p_next;
            vkr_free(p_ih);
            p_ih = p_next;
        }
        vkr_rwlock_object_destroy(&p_idx->half_open[i].lock);
        vkr_mutex_object_destroy(&p_idx->init_hash[i].lock);
    }
    vkr_mutex_object_destroy(&p_idx->half_open_mutex);
}

/* Returns the link that points at the item, or the null link ending the row when there is none. A
   caller can thus unlink the head and a later item in the same way. The row lock must be held for
   as long as the link is used. */
static ike_half_open_item_t** ike_half_open_find(ike_half_open_row_t* p_row, vchar_t address)
{
    ike_half_open_item_t** pp = &p_row->p_head;
    while (*pp != NULL && !ike_conn_index_bytes_equal((*pp)->address, address)) {
        pp = &(*pp)->p_next;
    }
    return pp;
}

vkr_i32_t ike_half_open_add(ike_conn_indexes_t* p_idx, const host_t* p_remote)
{
    vchar_t address = host_get_address(p_remote);
    ike_half_open_row_t* p_row = &p_idx->half_open[vchar_hash(address) & IKE_CONN_INDEX_MASK];
    ike_half_open_item_t** pp;
    vkr_i32_t rc = 0;
    vkr_rwlock_wrtake(&p_row->lock, -1);
    pp = ike_half_open_find(p_row, address);
    if (*pp != NULL) {
        (*pp)->count++;
    } else {
        ike_half_open_item_t* p_item = vkr_calloc(1, sizeof(*p_item));
        if (p_item != NULL) {
            p_item->address = vchar_clone(address);
        }
        /* An item is linked only once it owns its address copy; on failure the row and both totals
           stay as they were. */
        if (p_item == NULL || p_item->address.p_data == NULL) {
            vkr_free(p_item);
            rc = -1;
        } else {
            p_item->count = 1;
            p_item->p_next = p_row->p_head;
            p_row->p_head = p_item;
        }
    }
    /* Keeps the row's count equal to the sum of its items: two connections from one address and
       one from another in the same row give items of 2 and 1 and a row count of 3. */
    if (rc == 0) {
        p_row->count++;
        /* Writers in other rows hold other locks, so the row lock alone does not protect the
           total. */
        vkr_mutex_take(&p_idx->half_open_mutex, -1);
        p_idx->half_open_count++;
        vkr_mutex_give(&p_idx->half_open_mutex);
    }
    vkr_rwlock_wrgive(&p_row->lock);
    return rc;
}

vkr_i32_t ike_half_open_del(ike_conn_indexes_t* p_idx, const host_t* p_remote)
{
    vchar_t address = host_get_address(p_remote);
    ike_half_open_row_t* p_row = &p_idx->half_open[vchar_hash(address) & IKE_CONN_INDEX_MASK];
    ike_half_open_item_t** pp;
    vkr_rwlock_wrtake(&p_row->lock, -1);
    pp = ike_half_open_find(p_row, address);
    /* An address that is not listed changes no counter, and the call still returns 0. */
    if (*pp != NULL) {
        ike_half_open_item_t* p_item = *pp;
        /* The item goes with its last connection, so a listed address has a count of at least 1. */
        if (--p_item->count == 0) {
            *pp = p_item->p_next;
            vchar_delete(&p_item->address);
            vkr_free(p_item);
        }
        p_row->count--;
        vkr_mutex_take(&p_idx->half_open_mutex, -1);
        p_idx->half_open_count--;
        vkr_mutex_give(&p_idx->half_open_mutex);
    }
    vkr_rwlock_wrgive(&p_row->lock);
    return 0;
}

/* A null remote asks for the total over all addresses; otherwise only that address's count is
   returned, 0 when it is not listed. */
vkr_u32_t ike_half_open_count(ike_conn_indexes_t* p_idx, const host_t* p_remote)
{
    vkr_u32_t count = 0;
    if (p_remote == NULL) {
        vkr_mutex_take(&p_idx->half_open_mutex, -1);
        count = p_idx->half_open_count;
        vkr_mutex_give(&p_idx->half_open_mutex);
    } else {
        vchar_t address = host_get_address(p_remote);
        ike_half_open_row_t* p_row = &p_idx->half_open[vchar_hash(address) & IKE_CONN_INDEX_MASK];
        ike_half_open_item_t** pp;
        vkr_rwlock_rdtake(&p_row->lock, -1);
        pp = ike_half_open_find(p_row, address);
        count = *pp != NULL ? (*pp)->count : 0;
        vkr_rwlock_rdgive(&p_row->lock);
    }
    return count;
}

vkr_u64_t ike_conn_get_cookie(void)
{
    vkr_u64_t cookie = 0;
    if (ike_random_get_unique(&cookie, (vkr_i32_t)sizeof(cookie)) != (vkr_i32_t)sizeof(cookie)) {
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "get_cookie error");
    }
    return cookie;
}

/* The look-up and the insertion share one hold of the row lock. If two threads bring the same
   message, the first gets 0 and the second 1, both with the same cookie. */
vkr_i32_t ike_init_hash_checkadd(ike_conn_indexes_t* p_idx, vchar_t hash, vkr_u64_t* p_cookie)
{
    ike_init_hash_row_t* p_row = &p_idx->init_hash[vchar_hash(hash) & IKE_CONN_INDEX_MASK];
    ike_init_hash_item_t* p_item;
    vkr_i32_t rc = -1;
    vkr_mutex_take(&p_row->lock, -1);
    for (p_item = p_row->p_head; p_item != NULL; p_item = p_item->p_next) {
        if (ike_conn_index_bytes_equal(p_item->hash, hash)) {
            *p_cookie = p_item->cookie;
            vkr_mutex_give(&p_row->lock);
            return 1;
        }
    }
    p_item = vkr_calloc(1, sizeof(*p_item));
    if (p_item != NULL) {
        p_item->cookie = ike_conn_get_cookie();
        /* A zero cookie means the draw failed, so it is never stored; the caller gets -1 and its
           cookie is not written. */
        if (p_item->cookie != 0) {
            /* Copies only the pointer and the length, so the hash bytes must stay valid and
               unchanged until init_hash_del has removed the item. */
            p_item->hash = hash;
            p_item->p_next = p_row->p_head;
            p_row->p_head = p_item;
            *p_cookie = p_item->cookie;
            rc = 0;
        } else {
            vkr_free(p_item);
        }
    }
    vkr_mutex_give(&p_row->lock);
    return rc;
}

/* Matches by content, so it must run before the owner frees the hash bytes. An unknown hash is
   ignored. */
void init_hash_del(ike_conn_indexes_t* p_idx, vchar_t hash)
{
    ike_init_hash_row_t* p_row = &p_idx->init_hash[vchar_hash(hash) & IKE_CONN_INDEX_MASK];
    ike_init_hash_item_t** pp;
    vkr_mutex_take(&p_row->lock, -1);
    for (pp = &p_row->p_head; *pp != NULL; pp = &(*pp)->p_next) {
        if (ike_conn_index_bytes_equal((*pp)->hash, hash)) {
            ike_init_hash_item_t* p_item = *pp;
            *pp = p_item->p_next;
            vkr_free(p_item);
            /* One match is enough, because ike_init_hash_checkadd never adds a hash that is
               already in the row. */
            break;
        }
    }
    vkr_mutex_give(&p_row->lock);
}
