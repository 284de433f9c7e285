/*
 * Keeps a two-level chained hash table: a bucket holds keys, and each key holds the connection ids
 * registered for it with a reference count. configs_hash_add and configs_hash_del must be paired,
 * since a value leaves only when its count reaches 0. A key exists only while it has values, and
 * both functions restore that rule before they release the mutex. Look-ups return copies, so
 * callers work on the result without the lock. Initialise the index before any other call and
 * finish it after the last one.
 */
#include "app_ike/conn/ike_conn_cfg_index.h"

#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <stdint.h>
#include <string.h>

/* The address is only a number here and is never followed: 40032 % 20000 puts a key in bucket 32. */
static vkr_u32_t cfg_index_bucket(const void* p_key)
{
    return (vkr_u32_t)((uintptr_t)p_key % IKE_CFG_INDEX_BUCKETS);
}

/* The key's record, with the link that points at it; the lock is held. */
static ike_cfg_index_key_t* cfg_index_find(ike_cfg_index_t* p_idx, const void* p_key, ike_cfg_index_key_t*** ppp_link)
{
    /* Walking the links instead of the records lets a caller unlink the first record of a bucket
       and a later one with the same assignment. */
    ike_cfg_index_key_t** pp = &p_idx->p_buckets[cfg_index_bucket(p_key)];
    for (; *pp != NULL; pp = &(*pp)->p_next) {
        if ((*pp)->p_key == p_key) {
            if (ppp_link != NULL) {
                *ppp_link = pp;
            }
            return *pp;
        }
    }
    return NULL;
}

vkr_i32_t ike_cfg_index_init(ike_cfg_index_t* p_idx)
{
    memset(p_idx->p_buckets, 0, sizeof(p_idx->p_buckets));
    p_idx->key_count = 0;
    p_idx->value_count = 0;
    return vkr_mutex_object_init(&p_idx->lock);
}

/* Takes no lock and destroys the mutex at the end, so no other thread may still be using the
   index. */
void ike_cfg_index_final(ike_cfg_index_t* p_idx)
{
    for (vkr_u32_t i = 0; i < IKE_CFG_INDEX_BUCKETS; i++) {
        while (p_idx->p_buckets[i] != NULL) {
            ike_cfg_index_key_t* p_k = p_idx->p_buckets[i];
            p_idx->p_buckets[i] = p_k->p_next;
            while (p_k->p_values != NULL) {
                ike_cfg_index_value_t* p_v = p_k->p_values;
                p_k->p_values = p_v->p_next;
                vkr_free(p_v);
            }
            vkr_free(p_k);
        }
    }
    p_idx->key_count = 0;
    p_idx->value_count = 0;
    vkr_mutex_object_destroy(&p_idx->lock);
}

vkr_i32_t configs_hash_add(ike_cfg_index_t* p_idx, const void* p_key, const ike_conn_id_t* p_id)
{
    ike_cfg_index_key_t* p_k;
    ike_cfg_index_value_t* p_v;
    vkr_i32_t rc = -1;
    if (p_key == NULL || p_id == NULL) {
        return -1;
    }
    vkr_mutex_take(&p_idx->lock, -1);
    /* A pair already present only gains a count, so it succeeds even when the index is full.
       Registering the same pair three times gives ref_count 3 but adds 1 to value_count. */
    if ((p_k = cfg_index_find(p_idx, p_key, NULL)) != NULL) {
        for (p_v = p_k->p_values; p_v != NULL; p_v = p_v->p_next) {
            if (ike_conn_id_equals(&p_v->id, p_id)) {
                p_v->ref_count++;
                vkr_mutex_give(&p_idx->lock);
                return 0;
            }
        }
    }
    if (p_idx->value_count >= IKE_CFG_INDEX_MAX_VALUES) {
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "configuration index full: %u values", p_idx->value_count);
        goto out;
    }
    /* First registration of this object: the key is linked in before its value exists, so the
       failure path below may have to take it out again. */
    if (p_k == NULL) {
        vkr_u32_t bucket = cfg_index_bucket(p_key);
        if ((p_k = vkr_calloc(1, sizeof(*p_k))) == NULL) {
            goto out;
        }
        p_k->p_key = p_key;
        p_k->p_next = p_idx->p_buckets[bucket];
        p_idx->p_buckets[bucket] = p_k;
        p_idx->key_count++;
    }
    if ((p_v = vkr_calloc(1, sizeof(*p_v))) == NULL) {
        /* An empty value list means the key was made by this very call, so it is unlinked and
           freed; a key with other values stays. */
        if (p_k->p_values == NULL) {
            ike_cfg_index_key_t** pp_link = NULL;
            (void)cfg_index_find(p_idx, p_key, &pp_link);
            *pp_link = p_k->p_next;
            vkr_free(p_k);
            p_idx->key_count--;
        }
        goto out;
    }
    p_v->id = *p_id;
    p_v->ref_count = 1;
    p_v->p_next = p_k->p_values;
    p_k->p_values = p_v;
    p_idx->value_count++;
    rc = 0;
out:
    vkr_mutex_give(&p_idx->lock);
    return rc;
}

vkr_i32_t configs_hash_del(ike_cfg_index_t* p_idx, const void* p_key, const ike_conn_id_t* p_id)
{
    ike_cfg_index_key_t** pp_link = NULL;
    ike_cfg_index_key_t* p_k;
    vkr_i32_t rc = -1;
    if (p_key == NULL || p_id == NULL) {
        return -1;
    }
    vkr_mutex_take(&p_idx->lock, -1);
    if ((p_k = cfg_index_find(p_idx, p_key, &pp_link)) != NULL) {
        for (ike_cfg_index_value_t** pp = &p_k->p_values; *pp != NULL; pp = &(*pp)->p_next) {
            ike_cfg_index_value_t* p_v = *pp;
            if (!ike_conn_id_equals(&p_v->id, p_id)) {
                continue;
            }
            /* With a count of 2 the first call leaves the value at 1 and the second removes it. */
            if (--p_v->ref_count <= 0) {
                *pp = p_v->p_next;
                vkr_free(p_v);
                p_idx->value_count--;
            }
            rc = 0;
            /* Leaving the loop here also keeps the loop step from advancing past a link that has
               just been rewritten. */
            break;
        }
        /* The link found above is still valid because the lock has been held since the look-up. */
        if (p_k->p_values == NULL) {
            *pp_link = p_k->p_next;
            vkr_free(p_k);
            p_idx->key_count--;
        }
    }
    vkr_mutex_give(&p_idx->lock);
    return rc;
}

vkr_i32_t configs_hash_update(ike_cfg_index_t* p_idx, const void* p_key, const ike_conn_id_t* p_old,
                              const ike_conn_id_t* p_new)
{
    ike_cfg_index_key_t* p_k;
    vkr_i32_t rc = -1;
    if (p_key == NULL || p_old == NULL || p_new == NULL) {
        return -1;
    }
    vkr_mutex_take(&p_idx->lock, -1);
    if ((p_k = cfg_index_find(p_idx, p_key, NULL)) != NULL) {
        for (ike_cfg_index_value_t* p_v = p_k->p_values; p_v != NULL; p_v = p_v->p_next) {
            if (ike_conn_id_equals(&p_v->id, p_old)) {
                /* Changed in place, so the count and the other fields of the id stay as they were.
                   Only this object's value is touched: a connection registered under several
                   objects needs one call for each. */
                p_v->id.responder_cookie = p_new->responder_cookie;
                rc = 0;
                break;
            }
        }
    }
    vkr_mutex_give(&p_idx->lock);
    return rc;
}

/* The ids are cloned under the lock and may be out of date once it is released, so a caller must
   expect that a connection has gone. An id whose copy cannot be made or appended is left out. */
vkr_list_t* ike_cfg_index_ids(ike_cfg_index_t* p_idx, const void* p_key)
{
    ike_cfg_index_key_t* p_k;
    vkr_list_t* p_ids = NULL;
    if (p_key == NULL) {
        return NULL;
    }
    vkr_mutex_take(&p_idx->lock, -1);
    if ((p_k = cfg_index_find(p_idx, p_key, NULL)) != NULL && (p_ids = vkr_list_new(2)) != NULL) {
        for (ike_cfg_index_value_t* p_v = p_k->p_values; p_v != NULL; p_v = p_v->p_next) {
            ike_conn_id_t* p_copy = ike_conn_id_clone(&p_v->id);
            if (p_copy != NULL && vkr_list_append(p_ids, p_copy) == NULL) {
                ike_conn_id_delete(p_copy);
            }
        }
    }
    vkr_mutex_give(&p_idx->lock);
    if (p_ids != NULL && vkr_list_get_nelem(p_ids) == 0) {
        vkr_list_delete(p_ids);
        p_ids = NULL;
    }
    return p_ids;
}

/* Both numbers are read under one lock and so belong to the same moment; a null pointer skips that
   number. */
void ike_cfg_index_counts(ike_cfg_index_t* p_idx, vkr_u32_t* p_keys, vkr_u32_t* p_values)
{
    vkr_mutex_take(&p_idx->lock, -1);
    if (p_keys != NULL) {
        *p_keys = p_idx->key_count;
    }
    if (p_values != NULL) {
        *p_values = p_idx->value_count;
    }
    vkr_mutex_give(&p_idx->lock);
}
