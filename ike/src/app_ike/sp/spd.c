/* The policy database: policies by unique id and by direction, endpoints and selectors. */
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/sp/secpolicy.h"
#include "pal/vkr_debug.h"
#include "pal/vkr_hash.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <string.h>

/* Keeps the installed policies in two hash tables that point at the same objects, one keyed by
   unique id and one by direction, endpoints and selector lists. sp_insert installs a policy in the
   kernel and files it in both; the look-ups search one table and add a reference before releasing
   the mutex. The tables together account for one reference per policy, the one the caller gave to
   sp_insert, so clearing drops policies through a single table. Keys are private copies owned by
   the tables. One mutex guards both tables, and a NULL mutex means the database is not running. */
#define SPD_HASH_SIZE 10240
/* Both hash functions spread over this many buckets only. */
#define SPD_HASH_SPREAD 64
#define SPD_HASH_SM3 20

/* Key of the second table. Stored keys own their two lists and are released by ts_pair_free;
   sp_lookup_by_ts builds a temporary one on the stack that must never go there. */
typedef struct ts_pair_st {
    vkr_i8_t dir;
    host_t local_addr;
    host_t remote_addr;
    vkr_list_t* p_local_tss;
    vkr_list_t* p_remote_tss;
} ts_pair_t;

/* Created together by spd_init. spd_flush sets the table pointers back to NULL but keeps the
   mutex, so code holding the mutex still has to test the tables. */
static vkr_hash_t* s_p_spd_uniqueid = NULL;
static vkr_hash_t* s_p_spd_ts = NULL;
static vkr_mutex_t* s_p_spd_mutex = NULL;

/* Turns a digest into a bucket number from 0 to 63. Four digest bytes are joined with byte 3
   lowest, and since 64 divides 256 only that byte decides the remainder: 197 in digest[3] gives
   197 % 64 = 5. */
static vkr_u32_t spd_digest_bucket(const vkr_u8_t* p_data, vkr_i32_t len)
{
    vkr_u8_t digest[64];
    vkr_i32_t digest_len = (vkr_i32_t)sizeof(digest);
    if (ike_hash_get_hash(SPD_HASH_SM3, p_data, len, digest, &digest_len) != 0 || digest_len < 7) {
        /* Bucket 0 is a valid fallback: the compare function still decides what matches, so a
           failed digest costs speed and not correctness, as long as storing and looking up fail
           alike. */
        return 0;
    }
    return ((vkr_u32_t)digest[3] | (vkr_u32_t)digest[4] << 8 | (vkr_u32_t)digest[5] << 16 |
            (vkr_u32_t)digest[6] << 24) %
           SPD_HASH_SPREAD;
}

static vkr_u32_t spd_uniqueid_hash(const void* p_key)
{
    return spd_digest_bucket(p_key, (vkr_i32_t)sizeof(vkr_u32_t));
}

static vkr_i32_t spd_uniqueid_compare(const void* p_a, const void* p_b)
{
    return *(const vkr_u32_t*)p_a == *(const vkr_u32_t*)p_b ? 0 : 1;
}

static void spd_key_free(void* p_key)
{
    vkr_free(p_key);
}

/* Hashes the two addresses only. Selectors have to stay out because a look-up may name just some
   of the stored ones and must still reach the same bucket; direction is left to the compare
   function as well. */
static vkr_u32_t spd_ts_hash(const void* p_key)
{
    const ts_pair_t* p_pair = p_key;
    /* Two addresses of at most 16 bytes fill this exactly; a longer one is left out of the hash. */
    vkr_u8_t raw[32];
    vchar_t local = host_get_address(&p_pair->local_addr);
    vchar_t remote = host_get_address(&p_pair->remote_addr);
    vkr_u32_t len = 0;
    if (local.len <= 16) {
        memcpy(raw, local.p_data, local.len);
        len = local.len;
    }
    if (remote.len <= 16) {
        memcpy(raw + len, remote.p_data, remote.len);
        len += remote.len;
    }
    return spd_digest_bucket(raw, (vkr_i32_t)len);
}

/* Every selector of the looked-up list equals some selector of the stored list. */
static vkr_bool_t spd_tss_covered(vkr_list_t* p_lookup, vkr_list_t* p_stored)
{
    /* One-sided on purpose of the look-up: asking for A matches a stored A and B, asking for A and
       B does not match a stored A alone. An empty look-up list is covered by anything. */
    for (vkr_list_iter_t* a = vkr_list_begin(p_lookup); a != NULL; a = vkr_list_iter_next(a)) {
        vkr_bool_t found = VKR_FALSE;
        for (vkr_list_iter_t* b = vkr_list_begin(p_stored); b != NULL && !found; b = vkr_list_iter_next(b)) {
            found = ts_is_equals(a->p_data, b->p_data);
        }
        if (!found) {
            return VKR_FALSE;
        }
    }
    return VKR_TRUE;
}

/* The table compares (stored, looked-up). */
/* Room for one side of a comparison trace: a host or a selector list. */
#define SPD_TRACE_TEXT_SIZE 256

/* Returns 0 for a match and 1 otherwise, with no ordering. The argument order matters, since the
   selector test is one-sided: swapped, a look-up for one of two stored selectors would fail.
   Direction and hosts are checked before the nested list scans. */
static vkr_i32_t spd_ts_keycmp(const void* p_stored_key, const void* p_lookup_key)
{
    const ts_pair_t* p_stored = p_stored_key;
    const ts_pair_t* p_lookup = p_lookup_key;
    vkr_i8_t a[SPD_TRACE_TEXT_SIZE];
    vkr_i8_t b[SPD_TRACE_TEXT_SIZE];
    if (p_stored->dir != p_lookup->dir) {
        return 1;
    }
    /* each step traced: a policy that is not found shows which part differed */
    IKE_TRACE(MODULE_SPD, LEVEL_DEBUG, "local  host compare: %s<==>%s",
              host_string(&p_lookup->local_addr, a, sizeof(a)), host_string(&p_stored->local_addr, b, sizeof(b)));
    if (!host_is_equals(&p_stored->local_addr, &p_lookup->local_addr)) {
        return 1;
    }
    IKE_TRACE(MODULE_SPD, LEVEL_DEBUG, "remote host compare: %s<==>%s",
              host_string(&p_lookup->remote_addr, a, sizeof(a)), host_string(&p_stored->remote_addr, b, sizeof(b)));
    if (!host_is_equals(&p_stored->remote_addr, &p_lookup->remote_addr)) {
        return 1;
    }
    IKE_TRACE(MODULE_SPD, LEVEL_DEBUG, "local  tss  compare: %s<==>%s",
              ts_list_string(p_lookup->p_local_tss, a, sizeof(a)), ts_list_string(p_stored->p_local_tss, b, sizeof(b)));
    if (!spd_tss_covered(p_lookup->p_local_tss, p_stored->p_local_tss)) {
        return 1;
    }
    IKE_TRACE(MODULE_SPD, LEVEL_DEBUG, "remote tss  compare: %s<==>%s",
              ts_list_string(p_lookup->p_remote_tss, a, sizeof(a)),
              ts_list_string(p_stored->p_remote_tss, b, sizeof(b)));
    return spd_tss_covered(p_lookup->p_remote_tss, p_stored->p_remote_tss) ? 0 : 1;
}

/* Accepts NULL and half-built keys, which lets ts_pair_new and sp_insert use it on their failure
   paths. */
static void ts_pair_free(void* p_key)
{
    ts_pair_t* p_pair = p_key;
    if (p_pair == NULL) {
        return;
    }
    if (p_pair->p_local_tss != NULL) {
        ts_list_delete(p_pair->p_local_tss);
    }
    if (p_pair->p_remote_tss != NULL) {
        ts_list_delete(p_pair->p_remote_tss);
    }
    vkr_free(p_pair);
}

static const vkr_hash_ops_t s_spd_uniqueid_ops = {spd_uniqueid_hash, spd_uniqueid_compare, NULL, spd_key_free, NULL,
                                                  NULL};
static const vkr_hash_ops_t s_spd_ts_ops = {spd_ts_hash, spd_ts_keycmp, NULL, ts_pair_free, NULL, NULL};

/* A key with copies of the selector lists. */
static ts_pair_t* ts_pair_new(vkr_i16_t dir, const host_t* p_local, const host_t* p_remote, vkr_list_t* p_local_tss,
                              vkr_list_t* p_remote_tss)
{
    /* Zeroed memory gives an omitted address an all-zero host, and leaves the list pointers NULL
       should a later step fail. */
    ts_pair_t* p_pair = vkr_calloc(1, sizeof(*p_pair));
    if (p_pair == NULL) {
        return NULL;
    }
    p_pair->dir = (vkr_i8_t)dir;
    if (p_local != NULL) {
        p_pair->local_addr = *p_local;
    }
    if (p_remote != NULL) {
        p_pair->remote_addr = *p_remote;
    }
    p_pair->p_local_tss = vkr_list_new(2);
    p_pair->p_remote_tss = vkr_list_new(2);
    if (p_pair->p_local_tss == NULL || p_pair->p_remote_tss == NULL ||
        (p_local_tss != NULL && ts_list_clonedata(p_local_tss, p_pair->p_local_tss) != 0) ||
        (p_remote_tss != NULL && ts_list_clonedata(p_remote_tss, p_pair->p_remote_tss) != 0)) {
        ts_pair_free(p_pair);
        return NULL;
    }
    return p_pair;
}

/* Call it once before use; a second call without spd_final in between would overwrite the live
   pointers. On failure spd_final releases whatever part was created. */
vkr_i32_t spd_init(void)
{
    s_p_spd_mutex = vkr_mutex_new();
    s_p_spd_uniqueid = vkr_hash_new(SPD_HASH_SIZE, &s_spd_uniqueid_ops);
    s_p_spd_ts = vkr_hash_new(SPD_HASH_SIZE, &s_spd_ts_ops);
    if (s_p_spd_mutex == NULL || s_p_spd_uniqueid == NULL || s_p_spd_ts == NULL) {
        spd_final();
        return -1;
    }
    return 0;
}

/* Drops one reference per entry and leaves the entries in place, so the caller must clear or
   delete the table before giving up the mutex. */
static void spd_drop_policies(vkr_hash_t* p_table)
{
    for (vkr_hash_iter_t* e = vkr_hash_begin(p_table); e != NULL; e = vkr_hash_iter_next(e)) {
        sp_delete(e->p_data);
    }
}

vkr_i32_t spd_flush(void)
{
    if (s_p_spd_mutex == NULL) {
        return -1;
    }
    vkr_mutex_take(s_p_spd_mutex, -1);
    if (s_p_spd_uniqueid != NULL) {
        spd_drop_policies(s_p_spd_uniqueid);
    } else if (s_p_spd_ts != NULL) {
        /* Only used when the id table is missing. Walking both tables would drop the single
           reference of each policy twice. */
        spd_drop_policies(s_p_spd_ts);
    }
    if (s_p_spd_uniqueid != NULL) {
        vkr_hash_delete(s_p_spd_uniqueid);
        s_p_spd_uniqueid = NULL;
    }
    if (s_p_spd_ts != NULL) {
        vkr_hash_delete(s_p_spd_ts);
        s_p_spd_ts = NULL;
    }
    vkr_mutex_give(s_p_spd_mutex);
    return 0;
}

/* Other threads must be done with the database by now, because the mutex they would wait on is
   deleted here. */
vkr_i32_t spd_final(void)
{
    spd_flush();
    if (s_p_spd_mutex != NULL) {
        vkr_mutex_delete(s_p_spd_mutex);
        s_p_spd_mutex = NULL;
    }
    /* Does something only when spd_init failed to get a mutex but did create tables: spd_flush
       returns early without a mutex and leaves them. */
    if (s_p_spd_uniqueid != NULL) {
        vkr_hash_delete(s_p_spd_uniqueid);
        s_p_spd_uniqueid = NULL;
    }
    if (s_p_spd_ts != NULL) {
        vkr_hash_delete(s_p_spd_ts);
        s_p_spd_ts = NULL;
    }
    return 0;
}

vkr_i32_t sp_insert(secpolicy_t* p_sp)
{
    vkr_u32_t* p_id;
    ts_pair_t* p_key;
    vkr_hash_iter_t* p_entry;
    vkr_i32_t rc = -1;
    if (p_sp == NULL || s_p_spd_mutex == NULL || s_p_spd_uniqueid == NULL || s_p_spd_ts == NULL) {
        return -1;
    }
    vkr_mutex_take(s_p_spd_mutex, -1);
    /* The kernel goes first, so a policy it refuses never becomes visible to look-ups. The call
       runs with the database mutex held. */
    if (ike_kernel_add_sp(p_sp, 0) != 0) {
        IKE_TRACE(MODULE_SPD, LEVEL_ERROR, "ike_kernel_add_sp error.%u", p_sp->sp_uniqueid);
        goto out;
    }
    p_entry = vkr_hash_lookup(s_p_spd_uniqueid, &p_sp->sp_uniqueid);
    if (p_entry != NULL) {
        /* An entry with this id exists already, so it is pointed at the new policy and its key,
           being equal, stays. */
        p_entry->p_data = p_sp;
    } else {
        /* The id is copied to the heap because the table later frees its key; a pointer into the
           policy could not be freed. */
        p_id = vkr_malloc(sizeof(*p_id));
        if (p_id == NULL || (*p_id = p_sp->sp_uniqueid, vkr_hash_add(s_p_spd_uniqueid, p_id, p_sp)) == NULL) {
            vkr_free(p_id);
            IKE_TRACE(MODULE_SPD, LEVEL_ERROR, "insert sp into unique hash error.%u", p_sp->sp_uniqueid);
            goto out;
        }
    }
    p_key = ts_pair_new(p_sp->dir, &p_sp->local_addr, &p_sp->remote_addr, p_sp->p_l_local_tss, p_sp->p_l_remote_tss);
    p_entry = p_key != NULL ? vkr_hash_lookup(s_p_spd_ts, p_key) : NULL;
    if (p_entry != NULL) {
        p_entry->p_data = p_sp;
        /* The existing entry keeps its own key, so the one built for the search is released. In
           the branch below the table takes the key over if adding succeeds. */
        ts_pair_free(p_key);
    } else if (p_key == NULL || vkr_hash_add(s_p_spd_ts, p_key, p_sp) == NULL) {
        ts_pair_free(p_key);
        IKE_TRACE(MODULE_SPD, LEVEL_ERROR, "insert sp into ts hash error.%u", p_sp->sp_uniqueid);
        /* Takes the id entry out again, so that a failed insert leaves no policy that can be found
           by id but not by selectors. */
        vkr_hash_del(s_p_spd_uniqueid, &p_sp->sp_uniqueid);
        goto out;
    }
    rc = 0;
out:
    vkr_mutex_give(s_p_spd_mutex);
    return rc;
}

/* Rebuilds the selector key from the policy's present fields, so these must still be what they
   were at sp_insert. Returns 0 even if the policy was in neither table. */
vkr_i32_t sp_remove(secpolicy_t* p_sp)
{
    ts_pair_t* p_key;
    if (p_sp == NULL || s_p_spd_mutex == NULL) {
        return -1;
    }
    vkr_mutex_take(s_p_spd_mutex, -1);
    if (s_p_spd_uniqueid != NULL) {
        vkr_hash_del(s_p_spd_uniqueid, &p_sp->sp_uniqueid);
    }
    p_key = ts_pair_new(p_sp->dir, &p_sp->local_addr, &p_sp->remote_addr, p_sp->p_l_local_tss, p_sp->p_l_remote_tss);
    if (p_key != NULL && s_p_spd_ts != NULL) {
        vkr_hash_del(s_p_spd_ts, p_key);
    }
    ts_pair_free(p_key);
    vkr_mutex_give(s_p_spd_mutex);
    return 0;
}

secpolicy_t* sp_lookup_by_uniqueid(vkr_u32_t spid)
{
    vkr_hash_iter_t* p_entry;
    secpolicy_t* p_sp = NULL;
    if (s_p_spd_mutex == NULL) {
        return NULL;
    }
    vkr_mutex_take(s_p_spd_mutex, -1);
    if (s_p_spd_uniqueid == NULL) {
        VKR_ASSERT_NOT_NULL(s_p_spd_uniqueid, __func__);
    } else if ((p_entry = vkr_hash_lookup(s_p_spd_uniqueid, &spid)) != NULL) {
        p_sp = p_entry->p_data;
        /* Taken while the mutex is held; otherwise spd_clear in another thread could drop the
           policy between finding and referencing it. */
        sp_get_ref(p_sp);
    }
    vkr_mutex_give(s_p_spd_mutex);
    return p_sp;
}

static secpolicy_t* spd_lookup_key(const ts_pair_t* p_key)
{
    vkr_hash_iter_t* p_entry;
    secpolicy_t* p_sp = NULL;
    if (s_p_spd_mutex == NULL) {
        return NULL;
    }
    vkr_mutex_take(s_p_spd_mutex, -1);
    if (s_p_spd_ts == NULL) {
        VKR_ASSERT_NOT_NULL(s_p_spd_ts, __func__);
    } else if ((p_entry = vkr_hash_lookup(s_p_spd_ts, p_key)) != NULL) {
        p_sp = p_entry->p_data;
        sp_get_ref(p_sp);
    }
    vkr_mutex_give(s_p_spd_mutex);
    return p_sp;
}

secpolicy_t* sp_lookup_by_ts(vkr_i16_t dir, const host_t* p_local_addr, const host_t* p_remote_addr,
                             const traffic_selector_t* p_local_ts, const traffic_selector_t* p_remote_ts)
{
    /* Wraps each selector in a one-node list on the stack, so the look-up allocates nothing. The
       initialisers are positional and depend on the field order of vkr_list_iter_t and vkr_list_t. */
    vkr_list_iter_t local_node = {(void*)p_local_ts, NULL, NULL, NULL, 0, 0};
    vkr_list_iter_t remote_node = {(void*)p_remote_ts, NULL, NULL, NULL, 0, 0};
    vkr_list_t local_list = {&local_node, &local_node, NULL, 0, 0, 1};
    vkr_list_t remote_list = {&remote_node, &remote_node, NULL, 0, 0, 1};
    ts_pair_t key = {(vkr_i8_t)dir, {{{0}}, 0}, {{{0}}, 0}, &local_list, &remote_list};
    if (p_local_ts == NULL || p_remote_ts == NULL) {
        return NULL;
    }
    if (p_local_addr != NULL) {
        key.local_addr = *p_local_addr;
    }
    if (p_remote_addr != NULL) {
        key.remote_addr = *p_remote_addr;
    }
    return spd_lookup_key(&key);
}

/* Works on copies of the lists, which are released after the search. A NULL list becomes an empty
   one and so places no condition on that side. */
secpolicy_t* sp_lookup_by_ts_list(vkr_i16_t dir, const host_t* p_local_addr, const host_t* p_remote_addr,
                                  vkr_list_t* p_local_ts_list, vkr_list_t* p_remote_ts_list)
{
    ts_pair_t* p_key = ts_pair_new(dir, p_local_addr, p_remote_addr, p_local_ts_list, p_remote_ts_list);
    secpolicy_t* p_sp;
    if (p_key == NULL) {
        return NULL;
    }
    p_sp = spd_lookup_key(p_key);
    ts_pair_free(p_key);
    return p_sp;
}

vkr_u32_t spd_uni_get_nelem(void)
{
    vkr_u32_t n = 0;
    if (s_p_spd_mutex == NULL) {
        return 0;
    }
    vkr_mutex_take(s_p_spd_mutex, -1);
    n = s_p_spd_uniqueid != NULL ? (vkr_u32_t)vkr_hash_get_nelem(s_p_spd_uniqueid) : 0;
    vkr_mutex_give(s_p_spd_mutex);
    return n;
}

vkr_bool_t spd_policy_limit_check(void)
{
    /* Whole-number division compares groups of three: 59 policies give 19 < 20 and pass, 60 give
       20 and do not. */
    return spd_uni_get_nelem() / 3 < SPD_POLICY_LIMIT / 3 ? VKR_TRUE : VKR_FALSE;
}

vkr_i32_t spd_clear(void)
{
    if (s_p_spd_mutex == NULL) {
        return -1;
    }
    vkr_mutex_take(s_p_spd_mutex, -1);
    if (s_p_spd_uniqueid != NULL) {
        /* Policies are dropped while the entries can still be walked. Clearing afterwards works
           because the keys hold copies and do not point into the policies. */
        spd_drop_policies(s_p_spd_uniqueid);
        vkr_hash_clear(s_p_spd_uniqueid);
    }
    if (s_p_spd_ts != NULL) {
        vkr_hash_clear(s_p_spd_ts);
    }
    vkr_mutex_give(s_p_spd_mutex);
    return 0;
}

vkr_i32_t spd_clean(void)
{
    return spd_clear();
}

void spd_print(void)
{
    IKE_TRACE(MODULE_SPD, LEVEL_DEBUG, "print SPD");
    if (s_p_spd_mutex == NULL) {
        return;
    }
    vkr_mutex_take(s_p_spd_mutex, -1);
    /* Visits both tables, so a policy filed in each is printed twice; a difference between the two
       passes shows tables that disagree. */
    for (vkr_hash_t* tables[] = {s_p_spd_uniqueid, s_p_spd_ts}, **t = tables; t < tables + 2; t++) {
        for (vkr_hash_iter_t* e = *t != NULL ? vkr_hash_begin(*t) : NULL; e != NULL; e = vkr_hash_iter_next(e)) {
            sp_print(e->p_data);
        }
    }
    vkr_mutex_give(s_p_spd_mutex);
}
