/*
 * Stores entries in an array of buckets, each a doubly linked chain, and reaches keys and data
 * through the table's operations. Insertion goes through vkr_hash_lookadd, which searches first,
 * so a key the compare hook finds equal is not added twice, and which enlarges the array when
 * chains get long. Each entry keeps its full hash and a pointer to its table, so growing, deleting
 * and stepping need no key. The string hashes at the end are interchangeable choices for the hash
 * operation. Nothing here locks, so threads sharing a table must serialise their calls.
 */
#include "pal/vkr_hash.h"

#include "pal/vkr_mem.h"

#include <string.h>

/* Lookup takes 0 as a match, which is what strcmp returns for equal strings. */
static vkr_i32_t vkr_hash_strcmp(const void* a, const void* b)
{
    return strcmp(a, b);
}

static void* vkr_hash_strdup(const void* key)
{
    return vkr_strdup(key);
}

/* With these defaults the table owns a private copy of each string key and frees it with the
   entry. The NULL data hooks mean data is stored as the caller's pointer and stays the caller's to
   free. */
static const vkr_hash_ops_t vkr_hash_default_ops = {
    vkr_hash_hash_string, vkr_hash_strcmp, vkr_hash_strdup, vkr_free, NULL, NULL,
};

/* A size of 0 becomes 10 buckets. The ops pointer is kept, not copied, so a caller's operations
   must outlive the table. Returns NULL when the size is too large or memory runs out. */
vkr_hash_t* vkr_hash_new(vkr_size_t size, const vkr_hash_ops_t* ops)
{
    vkr_hash_t* table;
    if (size == 0) {
        size = 10;
    }
    /* Bounds the array below 0x1FFFFFFF bytes, so the count also fits the 32-bit cast below. With
       8-byte pointers the limit is 67108863 buckets. */
    if (size > 0x1FFFFFFF / sizeof(vkr_hash_iter_t*)) {
        return NULL;
    }
    table = vkr_calloc(1, sizeof(*table));
    if (table == NULL) {
        return NULL;
    }
    table->p_tab = vkr_calloc((vkr_u32_t)size, sizeof(vkr_hash_iter_t*));
    if (table->p_tab == NULL) {
        vkr_free(table);
        return NULL;
    }
    table->size = size;
    table->p_ops = ops != NULL ? ops : &vkr_hash_default_ops;
    return table;
}

void vkr_hash_delete(vkr_hash_t* table)
{
    if (table == NULL) {
        return;
    }
    /* Entries go first, because freeing them walks the bucket array and reads the operations
       through the table. */
    vkr_hash_clear(table);
    vkr_free(table->p_tab);
    vkr_free(table);
}

/* Releases an entry that is already out of its chain. The table must still exist, since the hooks
   are found through p_hash. */
static void vkr_hash_entry_free(vkr_hash_iter_t* entry)
{
    const vkr_hash_ops_t* ops = entry->p_hash->p_ops;
    /* The hook also runs when p_data is NULL, as it is for an entry from vkr_hash_lookadd that was
       never given data, so it has to accept NULL. */
    if (ops->data_free != NULL) {
        ops->data_free(entry->p_data);
    }
    if (ops->key_free != NULL) {
        ops->key_free(entry->p_key);
    }
    vkr_free(entry);
}

/* Empties the table but keeps the bucket array at its present size, so it can be refilled without
   growing again. */
void vkr_hash_clear(vkr_hash_t* table)
{
    vkr_size_t i;
    if (table == NULL) {
        return;
    }
    for (i = 0; i < table->size; i++) {
        vkr_hash_iter_t* entry = table->p_tab[i];
        /* The chain is detached before its entries are freed, so a free hook that looks into the
           table does not meet a half-freed chain. */
        table->p_tab[i] = NULL;
        while (entry != NULL) {
            vkr_hash_iter_t* next = entry->p_next;
            vkr_hash_entry_free(entry);
            entry = next;
        }
    }
    table->nelem = 0;
}

/* Returns the table's own entry, not a copy; it stays valid until it is deleted or the table is
   cleared. A NULL table or key counts as not found. */
vkr_hash_iter_t* vkr_hash_lookup(const vkr_hash_t* table, const void* key)
{
    vkr_hash_iter_t* entry;
    vkr_u32_t hkey;
    if (table == NULL || key == NULL) {
        return NULL;
    }
    hkey = table->p_ops->hash(key);
    for (entry = table->p_tab[hkey % table->size]; entry != NULL; entry = entry->p_next) {
        /* Comparing the stored hashes first spares most calls to compare. Different hashes can
           share a bucket: with 10 buckets, "a" (97) and "k" (107) both fall in bucket 7. */
        if (entry->hkey == hkey && table->p_ops->compare(entry->p_key, key) == 0) {
            return entry;
        }
    }
    return NULL;
}

/* Puts the entry at the front and overwrites both its links, so it serves new entries and ones
   moved from an old chain. A NULL p_prev marks the head, which vkr_hash_iter_del relies on. */
static void vkr_hash_chain_push(vkr_hash_iter_t** head, vkr_hash_iter_t* entry)
{
    entry->p_prev = NULL;
    entry->p_next = *head;
    if (*head != NULL) {
        (*head)->p_prev = entry;
    }
    *head = entry;
}

/* Fourfold; a failed growth leaves the table as it was. */
static void vkr_hash_grow(vkr_hash_t* table)
{
    vkr_size_t new_size = table->size * 4;
    vkr_hash_iter_t** tab;
    vkr_size_t i;
    /* At the limit the table stops growing and goes on working with longer chains. */
    if (new_size > 0x1FFFFFFF / sizeof(vkr_hash_iter_t*)) {
        return;
    }
    tab = vkr_calloc((vkr_u32_t)new_size, sizeof(vkr_hash_iter_t*));
    if (tab == NULL) {
        return;
    }
    for (i = 0; i < table->size; i++) {
        vkr_hash_iter_t* entry = table->p_tab[i];
        while (entry != NULL) {
            /* Read before the push, which overwrites p_next with a link in the new chain. */
            vkr_hash_iter_t* next = entry->p_next;
            /* The stored hash gives the new bucket without calling the hash hook: 97 moves from
               bucket 7 of 10 to bucket 17 of 40. Entries are relinked, not copied, so pointers to
               them stay valid. */
            vkr_hash_chain_push(&tab[entry->hkey % new_size], entry);
            entry = next;
        }
    }
    vkr_free(table->p_tab);
    table->p_tab = tab;
    table->size = new_size;
}

/* Finds the entry for key or creates one with NULL data, which the caller can then fill in. An
   existing entry keeps its original key. NULL means a NULL argument or failed allocation, and the
   table's contents are then unchanged. */
vkr_hash_iter_t* vkr_hash_lookadd(vkr_hash_t* table, const void* key)
{
    vkr_hash_iter_t* entry = vkr_hash_lookup(table, key);
    if (entry != NULL || table == NULL || key == NULL) {
        return entry;
    }
    entry = vkr_calloc(1, sizeof(*entry));
    if (entry == NULL) {
        return NULL;
    }
    /* Without key_dup the caller's pointer itself is stored, so that key must stay alive and
       unchanged as long as the entry. */
    entry->p_key = table->p_ops->key_dup != NULL ? table->p_ops->key_dup(key) : (void*)key;
    if (entry->p_key == NULL) {
        vkr_free(entry);
        return NULL;
    }
    entry->p_hash = table;
    entry->hkey = table->p_ops->hash(key);
    /* Must come before the bucket is chosen, because growth changes size. With 10 buckets, the
       insertion that finds 21 entries already present grows the table to 40. */
    if (table->nelem > 2 * table->size) {
        vkr_hash_grow(table);
    }
    vkr_hash_chain_push(&table->p_tab[entry->hkey % table->size], entry);
    table->nelem++;
    return entry;
}

/* Inserts, or replaces the data of an existing key while keeping its entry and key. On NULL the
   data was not stored, so it is still the caller's. */
vkr_hash_iter_t* vkr_hash_add(vkr_hash_t* table, const void* key, void* data)
{
    vkr_hash_iter_t* entry = vkr_hash_lookadd(table, key);
    if (entry == NULL) {
        return NULL;
    }
    /* A fresh entry has NULL data, so the hook runs only when earlier data is being replaced. */
    if (table->p_ops->data_free != NULL && entry->p_data != NULL) {
        table->p_ops->data_free(entry->p_data);
    }
    entry->p_data = table->p_ops->data_dup != NULL ? table->p_ops->data_dup(data) : data;
    return entry;
}

/* An absent key or NULL table yields a NULL entry, which vkr_hash_iter_del ignores. */
void vkr_hash_del(vkr_hash_t* table, const void* key)
{
    vkr_hash_iter_del(vkr_hash_lookup(table, key));
}

void vkr_hash_iter_del(vkr_hash_iter_t* entry)
{
    vkr_hash_t* table;
    if (entry == NULL) {
        return;
    }
    table = entry->p_hash;
    /* No predecessor means the entry heads its chain, so the bucket slot must be moved on. The
       slot is worked out from the current size, which stays right after growth. */
    if (entry->p_prev != NULL) {
        entry->p_prev->p_next = entry->p_next;
    } else {
        table->p_tab[entry->hkey % table->size] = entry->p_next;
    }
    if (entry->p_next != NULL) {
        entry->p_next->p_prev = entry->p_prev;
    }
    table->nelem--;
    vkr_hash_entry_free(entry);
}

/* Visits entries in bucket order, not insertion order, until fn returns nonzero. */
void vkr_hash_foreach(vkr_hash_t* table, vkr_hash_func_t fn, void* userdata)
{
    vkr_size_t i;
    if (table == NULL || fn == NULL) {
        return;
    }
    for (i = 0; i < table->size; i++) {
        vkr_hash_iter_t* entry = table->p_tab[i];
        while (entry != NULL) {
            /* Saved before the call so that fn may delete the entry it was given. It must not
               delete the following one, which is already held here, nor add keys, since growth
               relinks the chains being walked. */
            vkr_hash_iter_t* next = entry->p_next;
            if (fn(entry->p_key, entry->p_data, userdata) != 0) {
                return;
            }
            entry = next;
        }
    }
}

vkr_size_t vkr_hash_get_nelem(const vkr_hash_t* table)
{
    return table != NULL ? table->nelem : 0;
}

vkr_size_t vkr_hash_get_size(const vkr_hash_t* table)
{
    return table != NULL ? table->size : 0;
}

/* A bucket equal to size is allowed and gives NULL, which is how stepping past the last bucket
   ends. */
static vkr_hash_iter_t* vkr_hash_first_from(const vkr_hash_t* table, vkr_size_t bucket)
{
    for (; bucket < table->size; bucket++) {
        if (table->p_tab[bucket] != NULL) {
            return table->p_tab[bucket];
        }
    }
    return NULL;
}

vkr_hash_iter_t* vkr_hash_begin(const vkr_hash_t* table)
{
    return table != NULL ? vkr_hash_first_from(table, 0) : NULL;
}

/* The end mark is NULL, the same value that stepping off the last entry or a failed lookup gives. */
vkr_hash_iter_t* vkr_hash_end(const vkr_hash_t* table)
{
    return NULL;
}

/* Follows the chain, then searches the later buckets. It reads the entry, so fetch the next one
   before deleting the current one. */
vkr_hash_iter_t* vkr_hash_iter_next(const vkr_hash_iter_t* entry)
{
    if (entry == NULL) {
        return NULL;
    }
    if (entry->p_next != NULL) {
        return entry->p_next;
    }
    return vkr_hash_first_from(entry->p_hash, entry->hkey % entry->p_hash->size + 1);
}

vkr_hash_iter_t* vkr_hash_iter_prev(const vkr_hash_iter_t* entry)
{
    const vkr_hash_t* table;
    vkr_size_t bucket;
    if (entry == NULL) {
        return NULL;
    }
    if (entry->p_prev != NULL) {
        return entry->p_prev;
    }
    table = entry->p_hash;
    /* The counter stays one above the slot examined, so reaching 0 ends the search without an
       index below the array. */
    for (bucket = entry->hkey % table->size; bucket > 0; bucket--) {
        vkr_hash_iter_t* last = table->p_tab[bucket - 1];
        if (last != NULL) {
            /* Chains have no tail pointer, so the last entry is found by walking; this makes the
               order the exact reverse of vkr_hash_iter_next. */
            while (last->p_next != NULL) {
                last = last->p_next;
            }
            return last;
        }
    }
    return NULL;
}

/* Multiplies by 31 and adds each byte, wrapping at 32 bits: "ab" gives 97 * 31 + 98 = 3105. Unlike
   the hashes below, it keeps the top bit. */
vkr_u32_t vkr_hash_hash_string(const void* key)
{
    const unsigned char* s = key;
    vkr_u32_t h = 0;
    while (*s != '\0') {
        h = h * 31 + *s++;
    }
    return h;
}

vkr_u32_t vkr_sdbm_hash_string(const void* key)
{
    const unsigned char* s = key;
    vkr_u32_t h = 0;
    while (*s != '\0') {
        /* The shifts amount to h * 65599 (64 + 65536 - 1), so "ab" gives 97 * 65599 + 98 =
           6363201. */
        h = *s++ + (h << 6) + (h << 16) - h;
    }
    return h & 0x7FFFFFFF;
}

vkr_u32_t vkr_rs_hash_string(const void* key)
{
    const unsigned char* s = key;
    vkr_u32_t h = 0;
    vkr_u32_t a = 63689;
    while (*s != '\0') {
        h = h * a + *s++;
        /* The multiplier itself changes after each byte, wrapping at 32 bits, so a byte's weight
           depends on its position. */
        a *= 378551;
    }
    return h & 0x7FFFFFFF;
}

vkr_u32_t vkr_js_hash_string(const void* key)
{
    const unsigned char* s = key;
    vkr_u32_t h = 1315423911u;
    while (*s != '\0') {
        h ^= (h << 5) + *s++ + (h >> 2);
    }
    return h & 0x7FFFFFFF;
}

vkr_u32_t vkr_pjw_hash_string(const void* key)
{
    const unsigned char* s = key;
    vkr_u32_t h = 0;
    while (*s != '\0') {
        vkr_u32_t t;
        h = (h << 4) + *s++;
        /* The four top bits are folded back into bits 4 to 7 and then cleared, so the next shift
           by 4 does not lose them. "ab" is too short for this and gives 97 * 16 + 98 = 1650. */
        t = h & 0xF0000000u;
        if (t != 0) {
            h = (h ^ (t >> 24)) & 0x0FFFFFFFu;
        }
    }
    return h & 0x7FFFFFFF;
}

vkr_u32_t vkr_elf_hash_string(const void* key)
{
    const unsigned char* s = key;
    vkr_u32_t h = 0;
    while (*s != '\0') {
        vkr_u32_t x;
        h = (h << 4) + *s++;
        x = h & 0xF0000000u;
        if (x != 0) {
            /* Clearing just the bits set in x empties the whole top nibble, so the result equals
               that of vkr_pjw_hash_string for the same key. */
            h = (h ^ (x >> 24)) & ~x;
        }
    }
    return h & 0x7FFFFFFF;
}

vkr_u32_t vkr_bkdr_hash_string(const void* key)
{
    const unsigned char* s = key;
    vkr_u32_t h = 0;
    while (*s != '\0') {
        /* "ab" gives 97 * 131 + 98 = 12805. */
        h = h * 131 + *s++;
    }
    return h & 0x7FFFFFFF;
}

vkr_u32_t vkr_djb_hash_string(const void* key)
{
    const unsigned char* s = key;
    vkr_u32_t h = 5381;
    while (*s != '\0') {
        /* The start value takes part in the product: "a" gives 5381 * 33 + 97 = 177670. */
        h = h * 33 + *s++;
    }
    return h & 0x7FFFFFFF;
}

vkr_u32_t vkr_ap_hash_string(const void* key)
{
    const unsigned char* s = key;
    vkr_u32_t h = 0;
    vkr_u32_t i;
    for (i = 0; s[i] != '\0'; i++) {
        /* Bytes at even and odd positions are mixed with different shifts, and the odd step is
           also inverted. */
        if ((i & 1) == 0) {
            h ^= (h << 7) ^ s[i] ^ (h >> 3);
        } else {
            h ^= ~((h << 11) ^ s[i] ^ (h >> 5));
        }
    }
    return h & 0x7FFFFFFF;
}
