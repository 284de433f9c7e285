/* Chained hash table whose key and data handling is a table of operations. */
#ifndef VKR_HASH_H
#define VKR_HASH_H

#include "pal/vkr_types.h"

/* One entry type serves as stored element, lookup result and iterator. An entry links to its chain
   neighbours and back to its table, so an entry pointer alone is enough to step or delete. Entries
   belong to the table and end with vkr_hash_iter_del, vkr_hash_clear or vkr_hash_delete. */
VKR_BEGIN_DECLS

typedef struct vkr_hash_ops {
    /* Required, like compare: both are called without a NULL check. Keys that compare equal must
       hash equal, or lookups miss them. */
    vkr_u32_t (*hash)(const void* key);
    vkr_i32_t (*compare)(const void* a, const void* b);
    /* The four hooks from here on may be NULL: a missing dup stores the caller's pointer, a
       missing free leaves it alone. */
    void* (*key_dup)(const void* key);
    void (*key_free)(void* key);
    void* (*data_dup)(const void* data);
    void (*data_free)(void* data);
} vkr_hash_ops_t;

typedef struct vkr_hash_iter {
    void* p_key;
    void* p_data;
    struct vkr_hash* p_hash;
    /* The full hash, not the bucket number, so it remains valid when size changes. */
    vkr_u32_t hkey;
    struct vkr_hash_iter* p_next;
    struct vkr_hash_iter* p_prev;
} vkr_hash_iter_t;

typedef struct vkr_hash {
    vkr_size_t nelem;
    /* Number of buckets, at least 1, since hashes are reduced modulo it. */
    vkr_size_t size;
    vkr_hash_iter_t** p_tab;
    const vkr_hash_ops_t* p_ops;
} vkr_hash_t;

/* A nonzero return stops vkr_hash_foreach. */
typedef vkr_u32_t (*vkr_hash_func_t)(void* key, void* data, void* userdata);

vkr_hash_t* vkr_hash_new(vkr_size_t size, const vkr_hash_ops_t* ops);
void vkr_hash_delete(vkr_hash_t* table);
void vkr_hash_clear(vkr_hash_t* table);
vkr_hash_iter_t* vkr_hash_lookup(const vkr_hash_t* table, const void* key);
vkr_hash_iter_t* vkr_hash_lookadd(vkr_hash_t* table, const void* key);
vkr_hash_iter_t* vkr_hash_add(vkr_hash_t* table, const void* key, void* data);
void vkr_hash_del(vkr_hash_t* table, const void* key);
void vkr_hash_iter_del(vkr_hash_iter_t* entry);
void vkr_hash_foreach(vkr_hash_t* table, vkr_hash_func_t fn, void* userdata);
vkr_size_t vkr_hash_get_nelem(const vkr_hash_t* table);
vkr_size_t vkr_hash_get_size(const vkr_hash_t* table);
vkr_hash_iter_t* vkr_hash_begin(const vkr_hash_t* table);
vkr_hash_iter_t* vkr_hash_end(const vkr_hash_t* table);
vkr_hash_iter_t* vkr_hash_iter_next(const vkr_hash_iter_t* entry);
vkr_hash_iter_t* vkr_hash_iter_prev(const vkr_hash_iter_t* entry);

/* String hashes over NUL-terminated text (bytes taken as unsigned). */
vkr_u32_t vkr_hash_hash_string(const void* key);
vkr_u32_t vkr_sdbm_hash_string(const void* key);
vkr_u32_t vkr_rs_hash_string(const void* key);
vkr_u32_t vkr_js_hash_string(const void* key);
vkr_u32_t vkr_pjw_hash_string(const void* key);
vkr_u32_t vkr_elf_hash_string(const void* key);
vkr_u32_t vkr_bkdr_hash_string(const void* key);
vkr_u32_t vkr_djb_hash_string(const void* key);
vkr_u32_t vkr_ap_hash_string(const void* key);

VKR_END_DECLS

#endif
