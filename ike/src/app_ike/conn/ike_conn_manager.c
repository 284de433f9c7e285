/*
 * Keeps the table of IKE connections and lends each one to a single thread at a time. A caller
 * checks a connection out by id, message, configuration or child name, works on it without the row
 * lock, and then checks it in or deletes it; others who want it sleep on the entry's condition
 * meanwhile. Rows are chosen by a cookie hash and locked separately, and a row's lock guards the
 * bookkeeping of its entries. Check-in brings the entry's id and the side indexes (half-open,
 * connected peers, configurations) in line with the connection. ike_conn_mgr_init must come before
 * all use, and ike_conn_mgr_flush before ike_conn_mgr_final.
 */
#include "app_ike/conn/ike_conn_manager.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn_cfg_index.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_indexes.h"
#include "app_ike/conn/ike_conn_peers.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "base/atomics.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Value of processing while no message is in work. Check-in restores it, so a later copy of the
   same message is let through again. */
#define IKE_CONN_NOT_PROCESSING 0xFFFFFFFFu
#define IKE_EXCHANGE_MAIN_MODE 2
#define IKE_EXCHANGE_QUICK_MODE 32

/* One connection in a row. While checked_out is set the contents of p_conn belong to the holder;
   the fields here stay under the row lock, so lookups can read them without touching a connection
   in use. */
typedef struct ike_conn_entry_st {
    ike_conn_t* p_conn;
    /* The entry's own copy, compared by lookups while the holder may be changing the connection's
       conn_id. Check-in copies the new values over. */
    ike_conn_id_t* p_id;
    vkr_bool_t checked_out;
    /* Meaningful only while checked_out is set; check-in does not clear it. */
    pthread_t holder;
    vkr_condition_t cond;
    /* Threads asleep in wait_for_entry. They touch the entry again on waking, so it must not be
       freed before this is back to zero. */
    vkr_u32_t waiting_threads;
    /* Turns away threads that have just found the entry, while the next flag makes those already
       asleep give up. Both are set together under the row lock when the entry is to go. */
    vkr_bool_t driveout_new_threads;
    vkr_bool_t driveout_waiting_threads;
    /* Id or content hash of the message in work, as get_message_id_or_hash gives it; a second copy
       arriving meanwhile is dropped. */
    vkr_u32_t processing;
    vchar_t init_hash; /* owned; the first-message index refers to these bytes */
    /* True while p_remote is counted in the half-open index, so each add there is matched by one
       removal. */
    vkr_bool_t half_open;
    /* Copy of the address the entry was counted under. The removal needs this one, even if the
       connection's remote address has changed since. */
    host_t* p_remote;
    /* set once established: the entry's key in the connected-peers index */
    identification_t* p_id_lc;
    identification_t* p_id_rm;
    host_t* p_local;
    host_t* p_peer_remote; /* apart from p_remote, which follows the half-open state */
    /* what the configuration indexes hold for it since its last check-in:
     * the id registered, its phase-1 configuration and its child
     * configurations, one per child or queued task, sorted */
    vkr_bool_t cfg_registered;
    /* The id as the indexes know it, which may lag behind p_id until the next refresh; removals
       have to use this one. */
    ike_conn_id_t cfg_id;
    const void* p_cfg_ike;
    /* The array is owned, the configurations it points at are not. */
    const void** pp_cfg_child;
    vkr_u32_t cfg_child_n;
    struct ike_conn_entry_st* p_next;
} ike_conn_entry_t;

/* One lock segment per row: both counts are 1024. */
typedef struct ike_conn_row_st {
    /* Guards the list and the bookkeeping of its entries, and is the mutex their conditions sleep
       with. */
    vkr_mutex_t lock;
    ike_conn_entry_t* p_head;
    vkr_u32_t count;
} ike_conn_row_t;

typedef struct ike_conn_manager_st {
    vkr_u32_t table_size;
    vkr_u32_t table_mask;
    /* Checked only when a peer's first message would create a connection; locally started ones are
       counted but not refused. */
    vkr_u32_t ike_conn_limit;
    /* Shared by all rows, so it is changed through the reference calls and not under any single
       row lock. */
    vkr_u32_t total_ike_conn_count;
    ike_conn_row_t rows[IKE_CONN_MGR_TABLE_SIZE];
    ike_conn_indexes_t indexes;
    ike_conn_peers_t peers;
    ike_cfg_index_t configs_ike;   /* ike_cfg_t* -> connection ids */
    ike_cfg_index_t configs_child; /* child_cfg_t* -> connection ids */
} ike_conn_manager_t;

/* Set by ike_conn_mgr_init and cleared by ike_conn_mgr_final with no lock around it, so both
   belong outside the time in which other threads use the manager. */
static ike_conn_manager_t* s_p_mgr = NULL;

typedef vkr_bool_t (*ike_conn_entry_match_t)(const ike_conn_entry_t* p_entry, const void* p_arg);

/* Picks the cookie that stays fixed for the life of an entry, because entries are not moved
   between rows. The low 32 bits are kept and callers mask them: cookie 0x1234567890ABCDEF gives
   0x90ABCDEF, and with mask 0x3FF row 0x1EF, which is 495. */
vkr_u32_t ike_conn_id_hash(const ike_conn_id_t* p_id)
{
    /* In version 1 the responder cookie is filled in later, so hashing it would send the lookup to
       another row than the one the entry was put in. */
    vkr_u64_t cookie = (p_id->major_version == 1 || p_id->is_initiator) ? p_id->initiator_cookie
                                                                          : p_id->responder_cookie;
    return (vkr_u32_t)cookie;
}

/* Matches on version and both cookies, or on the initiator cookie alone when either side has no
   responder cookie yet. An entry (5, 0) is found by (5, 9), while (5, 7) is not. */
static vkr_bool_t entry_match_by_id(const ike_conn_entry_t* p_entry, const void* p_arg)
{
    const ike_conn_id_t* p_id = p_arg;
    const ike_conn_id_t* p_own = p_entry->p_id;
    if (p_own->major_version == p_id->major_version && p_own->initiator_cookie == p_id->initiator_cookie &&
        p_own->responder_cookie == p_id->responder_cookie) {
        return VKR_TRUE;
    }
    /* the initiator's entry was made before the responder cookie was known */
    return (p_own->responder_cookie == 0 || p_id->responder_cookie == 0) &&
           p_own->initiator_cookie == p_id->initiator_cookie;
}

/* Compares the pointer, so a check-in finds its entry even if the connection's id was completed
   while it was out. */
static vkr_bool_t entry_match_by_conn(const ike_conn_entry_t* p_entry, const void* p_arg)
{
    return p_entry->p_conn == p_arg;
}

/* On success the row stays locked. */
static ike_conn_entry_t* get_entry_by_match_function(const ike_conn_id_t* p_id, ike_conn_entry_match_t match,
                                                     const void* p_arg, ike_conn_row_t** pp_row)
{
    /* The id decides the row even when the match function ignores it, so it has to hash as the
       entry's id did on insertion. */
    ike_conn_row_t* p_row = &s_p_mgr->rows[ike_conn_id_hash(p_id) & s_p_mgr->table_mask];
    ike_conn_entry_t* p_entry;
    /* A failed lock looks like a miss to the caller, and the row is not locked in either case. */
    if (vkr_mutex_take(&p_row->lock, -1) != 0) {
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "lock_single_segment error");
        return NULL;
    }
    for (p_entry = p_row->p_head; p_entry != NULL; p_entry = p_entry->p_next) {
        if (match(p_entry, p_arg)) {
            *pp_row = p_row;
            return p_entry;
        }
    }
    /* On a miss the row is released here, since the caller gets no row to unlock. */
    vkr_mutex_give(&p_row->lock);
    return NULL;
}

/* Milliseconds since an earlier reading of the monotonic clock. */
static vkr_i64_t ms_since(const struct timespec* p_start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* The nanosecond part may be negative and then corrects the seconds: from 1 s 900000000 ns to
       3 s 100000000 ns gives 2000 - 800 = 1200. */
    return (vkr_i64_t)(now.tv_sec - p_start->tv_sec) * 1000 + (now.tv_nsec - p_start->tv_nsec) / 1000000;
}

/* Called with the row locked; false when the entry is being removed or,
   with waitms >= 0, is still held by another thread when that time is up. */
static vkr_bool_t wait_for_entry(ike_conn_entry_t* p_entry, ike_conn_row_t* p_row, vkr_i32_t waitms)
{
    struct timespec start;
    /* Refusing newcomers at once lets the waiting count fall to zero, which the removing thread
       waits for. */
    if (p_entry->driveout_new_threads) {
        return VKR_FALSE;
    }
    /* Read once before the loop, so that repeated wake-ups share one time limit instead of
       starting it afresh. */
    clock_gettime(CLOCK_MONOTONIC, &start);
    /* The state is tested again after each wake-up, because another thread may have taken the
       entry before this one got the row lock back. */
    while (p_entry->checked_out && !p_entry->driveout_waiting_threads) {
        vkr_i32_t left = -1;
        /* With waitms 500 and a wake-up after 200 ms that finds the entry still held, the next
           sleep lasts at most 300 ms. A waitms of 0 returns at once for a held entry, and a
           negative one sets no limit. */
        if (waitms >= 0) {
            vkr_i64_t spent = ms_since(&start);
            if (spent >= waitms) {
                return VKR_FALSE;
            }
            left = (vkr_i32_t)(waitms - spent);
        }
        /* Raised under the row lock before sleeping, so a remover that takes the lock next already
           sees this thread. */
        p_entry->waiting_threads++;
        vkr_cond_wait(&p_entry->cond, &p_row->lock, left);
        p_entry->waiting_threads--;
    }
    if (p_entry->driveout_waiting_threads) {
        /* Passes the wake-up on: other waiters and the thread that wants to remove the entry sleep
           on the same condition, and the remover must look at the lowered count again. */
        vkr_cond_signal(&p_entry->cond, VKR_FALSE);
        return VKR_FALSE;
    }
    /* The entry is free, but only for as long as the row stays locked; the caller has to mark it
       out before unlocking. */
    return VKR_TRUE;
}

/* The caller holds the row lock. The thread is noted so that ike_conn_mgr_walk can recognise a
   connection its own caller holds. */
static void ike_conn_entry_mark_out(ike_conn_entry_t* p_entry)
{
    p_entry->checked_out = VKR_TRUE;
    p_entry->holder = pthread_self();
}

/* Wraps a connection without putting it in the table. The id is cloned and the connection is taken
   over; on failure the connection stays with the caller. */
static ike_conn_entry_t* ike_conn_entry_new(ike_conn_t* p_conn, const ike_conn_id_t* p_id)
{
    ike_conn_entry_t* p_entry = vkr_calloc(1, sizeof(*p_entry));
    if (p_entry == NULL) {
        return NULL;
    }
    p_entry->p_id = ike_conn_id_clone(p_id);
    if (p_entry->p_id == NULL) {
        vkr_free(p_entry);
        return NULL;
    }
    vkr_cond_object_init(&p_entry->cond);
    p_entry->p_conn = p_conn;
    /* The zero left by calloc is a real message id, so the idle value has to be set explicitly. */
    p_entry->processing = IKE_CONN_NOT_PROCESSING;
    return p_entry;
}

/* Frees the entry and its connection. */
static void ike_conn_entry_destroy(ike_conn_entry_t* p_entry, vkr_bool_t delete_kernel)
{
    /* Nothing here unlinks the entry. One that joined the table must have left its row and the
       side indexes first, because those removals read the hash, addresses and ids freed below. */
    ike_conn_delete(p_entry->p_conn, delete_kernel);
    ike_conn_id_delete(p_entry->p_id);
    vchar_delete(&p_entry->init_hash);
    host_delete(p_entry->p_remote);
    host_delete(p_entry->p_local);
    host_delete(p_entry->p_peer_remote);
    identification_delete(p_entry->p_id_lc);
    identification_delete(p_entry->p_id_rm);
    vkr_free(p_entry->pp_cfg_child);
    vkr_cond_object_destroy(&p_entry->cond);
    vkr_free(p_entry);
}

/* Leaves the entry's row locked and returns it. `counted`: the place in the
 * connection count was taken beforehand. */
static ike_conn_row_t* ike_conn_entry_add(ike_conn_entry_t* p_entry, vkr_bool_t counted)
{
    vkr_u32_t row = ike_conn_id_hash(p_entry->p_id) & s_p_mgr->table_mask;
    ike_conn_row_t* p_row = &s_p_mgr->rows[row];
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    /* Kept locked on return so the caller can finish the entry, for example mark it out, before
       another thread can find it. */
    vkr_mutex_take(&p_row->lock, -1);
    p_entry->p_next = p_row->p_head;
    p_row->p_head = p_entry;
    p_row->count++;
    /* A responder's place was already taken by reference_get_below, and raising the count here
       again would count that connection twice. */
    if (!counted) {
        reference_get(&s_p_mgr->total_ike_conn_count);
    }
    IKE_TRACE(MODULE_MGR, LEVEL_DEBUG,
              "ike_conn_entry_add: %s maj_ver: %u cookie_i: %llX cookie_r: %llX row: %u seg: %u",
              ike_conn_log_string(p_entry->p_conn, log, sizeof(log)), p_entry->p_id->major_version,
              (unsigned long long)p_entry->p_id->initiator_cookie, (unsigned long long)p_entry->p_id->responder_cookie,
              row, row);
    return p_row;
}

/* The row is locked by the caller. */
static void ike_conn_entry_del(ike_conn_row_t* p_row, ike_conn_entry_t* p_entry)
{
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    ike_conn_entry_t** pp;
    /* Walking by the address of the link removes the head and an inner entry in the same way. The
       entry is only unlinked and stays allocated. */
    for (pp = &p_row->p_head; *pp != NULL; pp = &(*pp)->p_next) {
        if (*pp == p_entry) {
            *pp = p_entry->p_next;
            p_row->count--;
            /* Gives back the place in the count, whether it was taken at insertion or beforehand. */
            reference_put(&s_p_mgr->total_ike_conn_count);
            /* one lock per row: the row is its own segment */
            IKE_TRACE(MODULE_MGR, LEVEL_DEBUG,
                      "ike_conn_entry_del: %s maj_ver: %u cookie_i: %llX cookie_r: %llX row: %u seg: %u",
                      ike_conn_log_string(p_entry->p_conn, log, sizeof(log)), p_entry->p_id->major_version,
                      (unsigned long long)p_entry->p_id->initiator_cookie,
                      (unsigned long long)p_entry->p_id->responder_cookie, (vkr_u32_t)(p_row - s_p_mgr->rows),
                      (vkr_u32_t)(p_row - s_p_mgr->rows));
            return;
        }
    }
}

/* The key borrows the entry's pointers, so it must not outlive them. Joining and leaving the index
   both build it here, with family 0, and so present the same key. */
static ike_conn_peer_key_t ike_conn_entry_peer_key(const ike_conn_entry_t* p_entry)
{
    ike_conn_peer_key_t key = {p_entry->p_id_lc, p_entry->p_id_rm, p_entry->p_local, p_entry->p_peer_remote, 0};
    return key;
}

/* The array elements are themselves pointers, hence the extra dereference. They are compared as
   integers because C does not define the order of pointers to unrelated objects. */
static int ike_conn_cfg_ptr_cmp(const void* p_a, const void* p_b)
{
    uintptr_t a = (uintptr_t) * (const void* const*)p_a;
    uintptr_t b = (uintptr_t) * (const void* const*)p_b;
    return a < b ? -1 : a > b ? 1 : 0;
}

/* Takes every registration of the entry out of the configuration indexes. */
static void configs_hash_clear_all(ike_conn_entry_t* p_entry)
{
    if (!p_entry->cfg_registered) {
        return;
    }
    if (p_entry->p_cfg_ike != NULL) {
        configs_hash_del(&s_p_mgr->configs_ike, p_entry->p_cfg_ike, &p_entry->cfg_id);
    }
    /* One removal per element, duplicates included, to balance the one registration made for each. */
    for (vkr_u32_t i = 0; i < p_entry->cfg_child_n; i++) {
        configs_hash_del(&s_p_mgr->configs_child, p_entry->pp_cfg_child[i], &p_entry->cfg_id);
    }
    /* Everything is reset, so a second call does nothing and a refresh can build the registrations
       anew. */
    vkr_free(p_entry->pp_cfg_child);
    p_entry->pp_cfg_child = NULL;
    p_entry->cfg_child_n = 0;
    p_entry->p_cfg_ike = NULL;
    p_entry->cfg_registered = VKR_FALSE;
}

/* The child configurations the connection uses, one per child and queued
 * task, sorted; *p_n 0 and null when none, -1 when memory runs out. */
static vkr_i32_t ike_conn_entry_child_cfgs(const ike_conn_t* p_conn, const void*** ppp_cfgs, vkr_u32_t* p_n)
{
    vkr_u32_t cap = 0;
    vkr_u32_t n = 0;
    const void** pp;
    *ppp_cfgs = NULL;
    *p_n = 0;
    /* Upper bound for the array: children or tasks without a configuration are skipped below, so
       fewer slots may be filled. */
    cap += p_conn->p_child_conn_list != NULL ? (vkr_u32_t)vkr_list_get_nelem(p_conn->p_child_conn_list) : 0;
    cap += p_conn->p_quick_mode_list != NULL ? (vkr_u32_t)vkr_list_get_nelem(p_conn->p_quick_mode_list) : 0;
    if (cap == 0) {
        return 0;
    }
    if ((pp = vkr_calloc(cap, sizeof(*pp))) == NULL) {
        return -1;
    }
    for (vkr_list_iter_t* p_it = p_conn->p_child_conn_list != NULL ? vkr_list_begin(p_conn->p_child_conn_list) : NULL;
         p_it != NULL && n < cap; p_it = vkr_list_iter_next(p_it)) {
        const child_conn_t* p_child = p_it->p_data;
        if (p_child->p_child_cfg != NULL) {
            pp[n++] = p_child->p_child_cfg;
        }
    }
    for (vkr_list_iter_t* p_it = p_conn->p_quick_mode_list != NULL ? vkr_list_begin(p_conn->p_quick_mode_list) : NULL;
         p_it != NULL && n < cap; p_it = vkr_list_iter_next(p_it)) {
        const quick_mode_t* p_qm = p_it->p_data;
        if (p_qm->p_child_cfg != NULL) {
            pp[n++] = p_qm->p_child_cfg;
        }
    }
    /* Sorting puts equal pointers side by side and lets configs_hash_refresh_all compare two lists
       in one pass. The caller frees the array. */
    qsort(pp, n, sizeof(*pp), ike_conn_cfg_ptr_cmp);
    *ppp_cfgs = pp;
    *p_n = n;
    return 0;
}

/* The registrations follow the connection: a learned responder cookie
 * updates the ids, then what it no longer uses is taken out and what it
 * now uses is added. The row lock is held. */
static void configs_hash_refresh_all(ike_conn_entry_t* p_entry)
{
    ike_conn_t* p_conn = p_entry->p_conn;
    const void* p_ike = p_conn->p_peer_cfg != NULL ? (const void*)peer_cfg_get_ike(p_conn->p_peer_cfg) : NULL;
    const void** pp_now = NULL;
    const void** pp_kept;
    vkr_u32_t now_n = 0;
    vkr_u32_t kept_n = 0;
    vkr_u32_t i = 0;
    vkr_u32_t j = 0;
    /* Existing registrations carry the old id, so they are corrected first; the removals further
       down look for cfg_id. */
    if (p_entry->cfg_registered && !ike_conn_id_equals(&p_entry->cfg_id, p_entry->p_id)) {
        /* A changed version or initiator cookie makes it a different id altogether. All
           registrations are dropped, and the code below adds them again under the new one. */
        if (p_entry->cfg_id.major_version != p_entry->p_id->major_version ||
            p_entry->cfg_id.initiator_cookie != p_entry->p_id->initiator_cookie) {
            configs_hash_clear_all(p_entry);
        } else {
            if (p_entry->p_cfg_ike != NULL) {
                configs_hash_update(&s_p_mgr->configs_ike, p_entry->p_cfg_ike, &p_entry->cfg_id, p_entry->p_id);
            }
            for (i = 0; i < p_entry->cfg_child_n; i++) {
                /* The list is sorted, so equal configurations are neighbours and get one update
                   between them: for A, A, B the calls are made at i = 0 and i = 2. */
                if (i == 0 || p_entry->pp_cfg_child[i] != p_entry->pp_cfg_child[i - 1]) {
                    configs_hash_update(&s_p_mgr->configs_child, p_entry->pp_cfg_child[i], &p_entry->cfg_id,
                                        p_entry->p_id);
                }
            }
            /* Version and initiator cookie were just found equal, so copying this one field brings
               cfg_id level with the index. */
            p_entry->cfg_id.responder_cookie = p_entry->p_id->responder_cookie;
        }
    }
    if (!p_entry->cfg_registered) {
        p_entry->cfg_id = *p_entry->p_id;
        p_entry->cfg_registered = VKR_TRUE;
    }
    if (p_ike != p_entry->p_cfg_ike) {
        if (p_entry->p_cfg_ike != NULL) {
            configs_hash_del(&s_p_mgr->configs_ike, p_entry->p_cfg_ike, &p_entry->cfg_id);
        }
        /* The pointer is remembered only if the add succeeded. After a failure it stays null,
           differs from p_ike at the next check-in, and the add is tried again. */
        p_entry->p_cfg_ike =
            p_ike != NULL && configs_hash_add(&s_p_mgr->configs_ike, p_ike, &p_entry->cfg_id) == 0 ? p_ike : NULL;
    }
    if (ike_conn_entry_child_cfgs(p_conn, &pp_now, &now_n) != 0) {
        return; /* the registrations stay as they were, and agree with the index */
    }
    /* now_n slots are enough, because each kept element uses up one element of pp_now. */
    pp_kept = now_n > 0 ? vkr_calloc(now_n, sizeof(*pp_kept)) : NULL;
    if (now_n > 0 && pp_kept == NULL) {
        vkr_free(pp_now);
        return;
    }
    /* both lists sorted: one pass finds what went and what came */
    i = 0;
    /* With A < B < C, old A, B and new B, C: A is removed, B kept, C added. Duplicates pair off
       one by one, so old A against new A, A keeps the first and adds the second. */
    while (i < p_entry->cfg_child_n || j < now_n) {
        const void* p_old = i < p_entry->cfg_child_n ? p_entry->pp_cfg_child[i] : NULL;
        const void* p_new = j < now_n ? pp_now[j] : NULL;
        /* Null marks an exhausted list. That is unambiguous because null configurations are left
           out when the lists are built. */
        if (p_new == NULL || (p_old != NULL && (uintptr_t)p_old < (uintptr_t)p_new)) {
            configs_hash_del(&s_p_mgr->configs_child, p_old, &p_entry->cfg_id);
            i++;
        } else if (p_old == NULL || (uintptr_t)p_new < (uintptr_t)p_old) {
            /* A failed add is left out of the kept list, so that no removal is later issued for it
               and the next check-in tries again. */
            if (configs_hash_add(&s_p_mgr->configs_child, p_new, &p_entry->cfg_id) == 0) {
                pp_kept[kept_n++] = p_new;
            }
            j++;
        } else {
            pp_kept[kept_n++] = p_new;
            i++;
            j++;
        }
    }
    vkr_free(pp_now);
    vkr_free(p_entry->pp_cfg_child);
    /* The entry now owns the kept list; the old array was freed just before. */
    p_entry->pp_cfg_child = pp_kept;
    p_entry->cfg_child_n = kept_n;
}

/* Unlinks the entry from the side indexes; the row lock may be held. */
static void ike_conn_entry_unindex(ike_conn_entry_t* p_entry)
{
    configs_hash_clear_all(p_entry);
    /* Both ids are set only while the entry is in the connected-peers index, since a failed
       registration clears them again. */
    if (p_entry->p_id_lc != NULL && p_entry->p_id_rm != NULL) {
        ike_conn_peer_key_t key = ike_conn_entry_peer_key(p_entry);
        ike_conn_peers_del(&s_p_mgr->peers, &key, p_entry->p_id);
    }
    if (p_entry->half_open) {
        ike_half_open_del(&s_p_mgr->indexes, p_entry->p_remote);
        p_entry->half_open = VKR_FALSE;
    }
    /* Set only for connections created from a peer's first message. The index refers to these
       bytes, so it has to let go before the entry is destroyed. */
    if (p_entry->init_hash.p_data != NULL) {
        init_hash_del(&s_p_mgr->indexes, p_entry->init_hash);
    }
}

vkr_i32_t ike_conn_mgr_init(void)
{
    vkr_u32_t i;
    /* A repeated call keeps the existing table and reports success. */
    if (s_p_mgr != NULL) {
        return 0;
    }
    s_p_mgr = vkr_calloc(1, sizeof(*s_p_mgr));
    if (s_p_mgr == NULL) {
        return -1;
    }
    s_p_mgr->table_size = IKE_CONN_MGR_TABLE_SIZE;
    /* The mask replaces a modulo and needs a power of two as table size: 1024 - 1 is 0x3FF, the
       low ten bits. */
    s_p_mgr->table_mask = IKE_CONN_MGR_TABLE_SIZE - 1;
    s_p_mgr->ike_conn_limit = IKE_CONN_MGR_TUNNEL_LIMIT;
    for (i = 0; i < s_p_mgr->table_size; i++) {
        vkr_mutex_object_init(&s_p_mgr->rows[i].lock);
    }
    ike_conn_indexes_init(&s_p_mgr->indexes);
    ike_conn_peers_init(&s_p_mgr->peers);
    ike_cfg_index_init(&s_p_mgr->configs_ike);
    ike_cfg_index_init(&s_p_mgr->configs_child);
    return 0;
}

/* Rows are not emptied here, so ike_conn_mgr_flush has to run first and no thread may still be
   using the table. Without a manager it succeeds and does nothing. */
vkr_i32_t ike_conn_mgr_final(void)
{
    vkr_u32_t i;
    if (s_p_mgr == NULL) {
        return 0;
    }
    for (i = 0; i < s_p_mgr->table_size; i++) {
        vkr_mutex_object_destroy(&s_p_mgr->rows[i].lock);
    }
    ike_conn_indexes_final(&s_p_mgr->indexes);
    ike_conn_peers_final(&s_p_mgr->peers);
    ike_cfg_index_final(&s_p_mgr->configs_ike);
    ike_cfg_index_final(&s_p_mgr->configs_child);
    vkr_free(s_p_mgr);
    s_p_mgr = NULL;
    return 0;
}

/* Drives every thread away from every entry, then deletes them all. */
vkr_i32_t ike_conn_mgr_flush(vkr_bool_t delete_kernel)
{
    vkr_u32_t i;
    if (s_p_mgr == NULL) {
        return -1;
    }
    for (i = 0; i < s_p_mgr->table_size; i++) {
        ike_conn_row_t* p_row = &s_p_mgr->rows[i];
        ike_conn_entry_t* p_entry;
        vkr_mutex_take(&p_row->lock, -1);
        /* The flags go up before any waiting starts, so nobody queues anew on these entries while
           the row lock is released in the sleep below. */
        for (p_entry = p_row->p_head; p_entry != NULL; p_entry = p_entry->p_next) {
            p_entry->driveout_new_threads = VKR_TRUE;
            p_entry->driveout_waiting_threads = VKR_TRUE;
        }
        for (p_entry = p_row->p_head; p_entry != NULL; p_entry = p_entry->p_next) {
            /* Waits for sleepers to leave and for the holder to check in. The calling thread must
               hold no connection itself, or it would wait here for its own check-in. */
            while (p_entry->waiting_threads > 0 || p_entry->checked_out) {
                vkr_cond_signal(&p_entry->cond, VKR_TRUE);
                vkr_cond_wait(&p_entry->cond, &p_row->lock, -1);
            }
        }
        /* Removing the head until none is left avoids stepping through an entry that has been
           freed. */
        while (p_row->p_head != NULL) {
            p_entry = p_row->p_head;
            ike_conn_entry_del(p_row, p_entry);
            ike_conn_entry_unindex(p_entry);
            ike_conn_entry_destroy(p_entry, delete_kernel);
        }
        vkr_mutex_give(&p_row->lock);
    }
    return 0;
}

/* Waits for a held connection without a time limit. */
ike_conn_t* ike_conn_mgr_checkout(const ike_conn_id_t* p_id)
{
    return ike_conn_mgr_checkout_within(p_id, -1);
}

/* Null stands for an unknown id, an entry being removed and a wait that ran out alike. A
   connection returned here has to go back through ike_conn_mgr_checkin or
   ike_conn_mgr_checkin_and_delete, or the next thread to ask for it waits. */
ike_conn_t* ike_conn_mgr_checkout_within(const ike_conn_id_t* p_id, vkr_i32_t waitms)
{
    ike_conn_row_t* p_row = NULL;
    ike_conn_entry_t* p_entry;
    ike_conn_t* p_conn = NULL;
    if (s_p_mgr == NULL || p_id == NULL) {
        return NULL;
    }
    p_entry = get_entry_by_match_function(p_id, entry_match_by_id, p_id, &p_row);
    if (p_entry == NULL) {
        return NULL;
    }
    if (wait_for_entry(p_entry, p_row, waitms)) {
        /* Marked before the row is unlocked, otherwise two threads could both find the entry free. */
        ike_conn_entry_mark_out(p_entry);
        p_conn = p_entry->p_conn;
    }
    vkr_mutex_give(&p_row->lock);
    return p_conn;
}

/* Makes a connection that is not in the table yet, so other threads cannot find it and it is not
   counted. It enters at its first check-in. */
ike_conn_t* ike_conn_mgr_checkout_new(ike_version_e version, vkr_bool_t is_initiator)
{
    vkr_u64_t cookie = ike_conn_get_cookie();
    ike_conn_id_t* p_id;
    ike_conn_t* p_conn;
    /* Zero stands for a cookie not yet known, so it cannot serve as the local one. */
    if (cookie == 0) {
        return NULL;
    }
    /* The fresh cookie goes on the local side and the peer's stays 0: an initiator gets (cookie,
       0), a responder (0, cookie). */
    p_id = ike_conn_id_new(version == IKEV2 ? 2 : 1, is_initiator ? cookie : 0, is_initiator ? 0 : cookie,
                           is_initiator);
    if (p_id == NULL) {
        return NULL;
    }
    p_conn = ike_conn_new(p_id, version);
    ike_conn_id_delete(p_id);
    return p_conn;
}

/* SHA-1 over the source address and the datagram for main mode, the
 * datagram alone otherwise. */
static vkr_i32_t get_init_hash(const message_t* p_msg, vchar_t* p_hash)
{
    hasher_t* p_hasher = crypto_hasher_new(HASH_SHA1);
    vkr_bool_t ok;
    if (p_hasher == NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "crypto_hasher_new fail.");
        return -1;
    }
    *p_hash = vchar_new(hasher_get_hash_size(p_hasher));
    ok = p_hash->p_data != NULL;
    /* The first call passes no output and only feeds in the address; the call on the datagram then
       yields the digest. Identical datagrams from two addresses thus count as two first messages,
       not as a retransmission. */
    if (ok && message_get_exchange_type(p_msg) == IKE_EXCHANGE_MAIN_MODE) {
        ok = hasher_get_hash(p_hasher, host_get_address(message_get_source(p_msg)), NULL);
    }
    ok = ok && hasher_get_hash(p_hasher, message_get_packet_data(p_msg), p_hash->p_data);
    crypto_hasher_delete(p_hasher);
    /* On failure the buffer is released here; on success it belongs to the caller. */
    if (!ok) {
        vchar_delete(p_hash);
        return -1;
    }
    return 0;
}

/* Main-mode and quick-mode messages are told apart by their content,
 * informational ones by their id. */
static vkr_u32_t get_message_id_or_hash(const message_t* p_msg)
{
    vkr_u32_t id = message_get_message_id(p_msg);
    /* In version 1 all main-mode messages carry id 0 and the messages of one quick mode share an
       id, so the id alone cannot tell a retransmission from the next step. */
    if (message_get_major_version(p_msg) == 1 &&
        (id == 0 || message_get_exchange_type(p_msg) == IKE_EXCHANGE_QUICK_MODE)) {
        return vchar_hash(message_get_packet_data(p_msg));
    }
    return id;
}

/* True for a version 1 main-mode message whose sender has no responder cookie yet. Anything else
   must belong to a connection already in the table. */
static vkr_bool_t is_first_message(const message_t* p_msg, const ike_conn_id_t* p_id)
{
    return p_id->responder_cookie == 0 && message_get_message_id(p_msg) == 0 &&
           message_get_major_version(p_msg) == 1 && message_get_exchange_type(p_msg) == IKE_EXCHANGE_MAIN_MODE;
}

/* A new first message: the responder's connection, checked out. Takes the
 * hash; null when refused. */
static ike_conn_t* ike_conn_mgr_create_responder(message_t* p_msg, ike_conn_id_t* p_id, ike_version_e version,
                                                 vchar_t hash, vkr_u64_t cookie)
{
    ike_conn_entry_t* p_entry = NULL;
    ike_conn_t* p_conn = NULL;
    ike_conn_row_t* p_row;
    vkr_i8_t pair[128];
    /* the place is taken before the connection is made: first messages
     * handled by several workers at once never pass the limit together */
    if (!reference_get_below(&s_p_mgr->total_ike_conn_count, s_p_mgr->ike_conn_limit)) {
        IKE_TRACE(MODULE_MGR, LEVEL_WARN, "exceed the maximum number of tunnel limit");
        ike_log(VKR_FALSE, 1, IKE_E_COMMON_WARN, "%s", "超过最大隧道数限制，忽略新的协商报文");
        ike_log(VKR_TRUE, 1, IKE_E_COMMON_WARN, "%s",
                "exceed the maximum number of tunnel limit，ignore newly comming communication packet");
        goto refused;
    }
    /* Set before the connection and the entry are made, as both take their id from p_id. The
       cookie is the one stored with the hash, which leads a retransmission back here. */
    ike_conn_id_set_responder_cookie(p_id, cookie);
    p_conn = ike_conn_new(p_id, version);
    if (p_conn != NULL) {
        p_entry = ike_conn_entry_new(p_conn, p_id);
    }
    /* A null p_entry also covers a failed ike_conn_new, so the host setters are not reached
       without a connection. */
    if (p_entry == NULL || ike_conn_set_remote_host(p_conn, message_get_source(p_msg)) != 0 ||
        ike_conn_set_local_host(p_conn, message_get_destination(p_msg)) != 0) {
        if (p_entry != NULL) {
            /* Detached from the entry so that the connection is deleted once, by the call below
               that serves both failure cases. */
            p_entry->p_conn = NULL;
            ike_conn_entry_destroy(p_entry, VKR_FALSE);
        }
        ike_conn_delete(p_conn, VKR_FALSE);
        /* The entry never reached its row, so ike_conn_entry_del will not give the place back. */
        reference_put(&s_p_mgr->total_ike_conn_count);
        goto refused;
    }
    /* The entry owns the hash only from here on. Set earlier, a failure would free it with the
       entry and again under refused. */
    p_entry->init_hash = hash;
    p_row = ike_conn_entry_add(p_entry, VKR_TRUE);
    ike_conn_entry_mark_out(p_entry);
    /* Noted while the row is still locked, so a retransmission that finds the entry is recognised
       as already in work. */
    p_entry->processing = get_message_id_or_hash(p_msg);
    vkr_mutex_give(&p_row->lock);
    host_pair_string(p_conn->p_local, p_conn->p_remote, pair, sizeof(pair));
    ike_log(VKR_FALSE, 3, IKE_E_IKE_CREATED, "创建阶段一: %s(%s) cookie: %llX", "responder", pair,
            (unsigned long long)p_id->initiator_cookie);
    ike_log(VKR_TRUE, 3, IKE_E_IKE_CREATED, "create Phase 1: %s(%s)", "responder", pair);
    return p_conn;

refused:
    /* Taken out of the index before its bytes are freed. A retransmission then counts as new and
       gets another try. */
    init_hash_del(&s_p_mgr->indexes, hash);
    vchar_delete(&hash);
    return NULL;
}

/* Finds or creates the connection a received message belongs to and checks it out. Null means
   nothing to do for this message: malformed, refused, unknown, or already in work in another
   thread. */
ike_conn_t* ike_conn_mgr_checkout_by_message(message_t* p_msg)
{
    ike_conn_id_t* p_id;
    ike_conn_entry_t* p_entry;
    ike_conn_row_t* p_row = NULL;
    ike_conn_t* p_conn = NULL;
    ike_version_e version = 0;
    vkr_u32_t processing;
    if (s_p_mgr == NULL || message_get_ike_conn_id(p_msg) == NULL) {
        return NULL;
    }
    /* Worked on as a copy, because the role and the responder cookie are changed below and the
       message should keep its own id. */
    p_id = ike_conn_id_clone(message_get_ike_conn_id(p_msg));
    if (p_id == NULL) {
        return NULL;
    }
    ike_conn_id_switch_initiator(p_id);
    if (is_first_message(p_msg, p_id)) {
        vchar_t hash = {NULL, 0};
        vkr_u64_t cookie = 0;
        vkr_i32_t known;
        /* For a first message the minor version selects the protocol: 0 gives IKEV1, 1 gives
           IKEGM. */
        if (message_get_minor_version(p_msg) == 0) {
            version = IKEV1;
        } else if (message_get_minor_version(p_msg) == 1) {
            version = IKEGM;
        }
        /* The local side answers a first message, so it must not be marked as initiator. */
        if (ike_conn_id_is_initiator(p_id)) {
            ike_conn_id_switch_initiator(p_id);
        }
        if (get_init_hash(p_msg, &hash) != 0) {
            IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "get_init_hash error");
            ike_conn_id_delete(p_id);
            return NULL;
        }
        /* Looks up and records the hash in one step, so of two workers with the same datagram one
           gets 0 and creates the connection. A positive result returns the cookie chosen the first
           time, a negative one is an error. */
        known = ike_init_hash_checkadd(&s_p_mgr->indexes, hash, &cookie);
        if (known < 0) {
            IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "init_hash_checkadd error");
            vchar_delete(&hash);
            ike_conn_id_delete(p_id);
            return NULL;
        }
        if (known == 0) {
            /* The hash is handed over whether or not this succeeds, so it is not freed here; p_id
               remains ours. */
            p_conn = ike_conn_mgr_create_responder(p_msg, p_id, version, hash, cookie);
            ike_conn_id_delete(p_id);
            return p_conn;
        }
        /* a retransmitted first message: look its connection up */
        ike_conn_id_set_responder_cookie(p_id, cookie);
        vchar_delete(&hash);
    }
    p_entry = get_entry_by_match_function(p_id, entry_match_by_id, p_id, &p_row);
    if (p_entry == NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "get_entry_by_id error");
        ike_conn_id_delete(p_id);
        return NULL;
    }
    processing = get_message_id_or_hash(p_msg);
    /* If a peer resends a message while the first copy is in work, both give the same value and
       the second is dropped rather than queued and handled twice. */
    if (p_entry->processing == processing) {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "ignoring request with ID %u, already processing",
                  message_get_message_id(p_msg));
    } else if (wait_for_entry(p_entry, p_row, -1)) {
        ike_conn_entry_mark_out(p_entry);
        p_entry->processing = processing;
        p_conn = p_entry->p_conn;
        /* The initiator learns the peer's cookie from its first answer. The entry's own copy
           follows at check-in. */
        if (p_conn->conn_id.responder_cookie == 0) {
            ike_conn_id_set_responder_cookie(&p_conn->conn_id, p_id->responder_cookie);
        }
    }
    vkr_mutex_give(&p_row->lock);
    ike_conn_id_delete(p_id);
    return p_conn;
}

/* The half-open index follows the phase-1 state at every check-in. */
static vkr_i32_t ike_conn_entry_update_half_open(ike_conn_entry_t* p_entry)
{
    ike_conn_t* p_conn = p_entry->p_conn;
    vkr_i32_t state = ike_conn_get_state(p_conn);
    host_t* p_remote = ike_conn_get_remote_host(p_conn);
    /* Phase 1 is established, so the connection leaves the index under the address it was counted
       with. */
    if (p_entry->half_open && state == PH1_STATUS_RUNNING) {
        p_entry->half_open = VKR_FALSE;
        return ike_half_open_del(&s_p_mgr->indexes, p_entry->p_remote);
    }
    if (p_remote == NULL) {
        return 0;
    }
    /* The peer's address changed during negotiation, so the count moves to the new one. The copy
       is made first, so that running out of memory leaves the old count untouched. */
    if (p_entry->half_open && !host_is_ip_equals(p_entry->p_remote, p_remote)) {
        host_t* p_copy = host_clone(p_remote);
        if (p_copy == NULL) {
            return -1;
        }
        ike_half_open_del(&s_p_mgr->indexes, p_entry->p_remote);
        host_delete(p_entry->p_remote);
        p_entry->p_remote = p_copy;
        return ike_half_open_add(&s_p_mgr->indexes, p_copy);
    }
    /* Still negotiating and not counted yet. half_open is set only after the add succeeded; after
       a failure the next check-in tries again. */
    if (!p_entry->half_open && state != PH1_STATUS_RUNNING && state != PH1_STATUS_EXPIRE) {
        host_t* p_copy = host_clone(p_remote);
        if (p_copy == NULL || ike_half_open_add(&s_p_mgr->indexes, p_copy) != 0) {
            host_delete(p_copy);
            return -1;
        }
        host_delete(p_entry->p_remote);
        p_entry->p_remote = p_copy;
        p_entry->half_open = VKR_TRUE;
    }
    return 0;
}

/* Null ids mean the entry is not in the connected-peers index, which both registration and
   unindexing test. */
static void ike_conn_entry_forget_ids(ike_conn_entry_t* p_entry)
{
    identification_delete(p_entry->p_id_lc);
    identification_delete(p_entry->p_id_rm);
    p_entry->p_id_lc = p_entry->p_id_rm = NULL;
}

/* At the first check-in as established, the entry keeps copies of what
 * names the peer pair and joins the connected-peers index. */
static void ike_conn_entry_register_peer(ike_conn_entry_t* p_entry)
{
    ike_conn_t* p_conn = p_entry->p_conn;
    ike_conn_peer_key_t key;
    host_t* p_remote;
    /* A set p_id_lc shows the entry is registered already, so later check-ins leave its key as it
       is. */
    if (ike_conn_get_state(p_conn) != PH1_STATUS_RUNNING || p_entry->p_id_lc != NULL ||
        p_conn->p_id_lc == NULL || p_conn->p_id_rm == NULL || p_conn->p_remote == NULL) {
        return;
    }
    /* May be left over from an attempt that failed, and is then used again. */
    if (p_entry->p_local == NULL) {
        p_entry->p_local = host_clone(p_conn->p_local);
    }
    p_remote = host_clone(p_conn->p_remote);
    p_entry->p_id_lc = identification_clone(p_conn->p_id_lc);
    p_entry->p_id_rm = identification_clone(p_conn->p_id_rm);
    /* The key needs all four parts; if one copy failed, the ids are dropped and the next check-in
       tries again. */
    if (p_entry->p_local == NULL || p_remote == NULL || p_entry->p_id_lc == NULL || p_entry->p_id_rm == NULL) {
        host_delete(p_remote);
        ike_conn_entry_forget_ids(p_entry);
        return;
    }
    host_delete(p_entry->p_peer_remote);
    p_entry->p_peer_remote = p_remote;
    key = ike_conn_entry_peer_key(p_entry);
    /* If the index refuses the entry, the ids are cleared so that ike_conn_entry_unindex does not
       remove something that was never added. */
    if (ike_conn_peers_add(&s_p_mgr->peers, &key, p_entry->p_id) != 0) {
        ike_conn_entry_forget_ids(p_entry);
    }
}

/* Returns a connection to the table, or enters a new one. On success the caller gives up its
   pointer, since another thread may take or delete the connection at once. */
vkr_i32_t ike_conn_mgr_checkin(ike_conn_t* p_ike_conn)
{
    ike_conn_row_t* p_row = NULL;
    ike_conn_entry_t* p_entry;
    if (s_p_mgr == NULL || p_ike_conn == NULL) {
        return -1;
    }
    /* Done before any lock is taken, as the caller still holds the connection. When all its
       configurations are gone, the connection is deleted instead of returned. */
    if (ike_conn_close_marked_child_cfg(p_ike_conn)) {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "ike_conn_close_marked_child_cfg: every configuration deleted, %p",
                  (void*)p_ike_conn);
        return ike_conn_mgr_checkin_and_delete(p_ike_conn);
    }
    p_entry = get_entry_by_match_function(&p_ike_conn->conn_id, entry_match_by_conn, p_ike_conn, &p_row);
    if (p_entry == NULL) {
        /* a connection from ike_conn_mgr_checkout_new enters the table now */
        p_entry = ike_conn_entry_new(p_ike_conn, &p_ike_conn->conn_id);
        if (p_entry == NULL) {
            return -1;
        }
        /* The fresh entry is not checked out, so it is available as soon as the row is unlocked. */
        p_row = ike_conn_entry_add(p_entry, VKR_FALSE);
    } else {
        /* Carries a responder cookie learned while the connection was out into the id that lookups
           compare. */
        ike_conn_id_replace_values(p_entry->p_id, &p_ike_conn->conn_id);
        p_entry->checked_out = VKR_FALSE;
        p_entry->processing = IKE_CONN_NOT_PROCESSING;
        ike_conn_entry_update_half_open(p_entry);
        vkr_cond_signal(&p_entry->cond, VKR_FALSE);
    }
    /* Both updates read the connection and the refreshed id, so they come before the row is
       unlocked and the next holder can change them. */
    ike_conn_entry_register_peer(p_entry);
    configs_hash_refresh_all(p_entry);
    vkr_mutex_give(&p_row->lock);
    return 0;
}

/* Ends a connection the caller holds: drives waiting threads away, unlinks the entry and frees it.
   The pointer must not be used afterwards. */
vkr_i32_t ike_conn_mgr_checkin_and_delete(ike_conn_t* p_ike_conn)
{
    ike_conn_row_t* p_row = NULL;
    ike_conn_entry_t* p_entry;
    if (s_p_mgr == NULL || p_ike_conn == NULL) {
        return -1;
    }
    p_entry = get_entry_by_match_function(&p_ike_conn->conn_id, entry_match_by_conn, p_ike_conn, &p_row);
    /* The connection never entered the table, so there is no row, index or waiter to deal with. */
    if (p_entry == NULL) {
        ike_conn_delete(p_ike_conn, VKR_TRUE);
        return 0;
    }
    if (p_entry->driveout_new_threads && p_entry->driveout_waiting_threads) {
        /* a flush is running and deletes the entry */
        p_entry->checked_out = VKR_FALSE;
        /* ike_conn_mgr_flush sleeps on this condition until checked_out is cleared; deleting here
           as well would free the entry twice. */
        vkr_cond_signal(&p_entry->cond, VKR_TRUE);
        vkr_mutex_give(&p_row->lock);
        return 0;
    }
    p_entry->driveout_new_threads = VKR_TRUE;
    p_entry->driveout_waiting_threads = VKR_TRUE;
    /* The sleep releases the row lock, so the waiters can wake, see the flag and leave.
       checked_out stays set all the while. */
    while (p_entry->waiting_threads > 0) {
        vkr_cond_signal(&p_entry->cond, VKR_TRUE);
        vkr_cond_wait(&p_entry->cond, &p_row->lock, -1);
    }
    /* Out of the row before unlocking, so no lookup can reach the entry while it is unindexed and
       destroyed without the lock. */
    ike_conn_entry_del(p_row, p_entry);
    vkr_mutex_give(&p_row->lock);
    ike_conn_entry_unindex(p_entry);
    ike_conn_entry_destroy(p_entry, VKR_TRUE);
    return 0;
}

/* Includes places reserved for responder connections that are still being created; 0 without a
   manager. */
vkr_u32_t ike_conn_mgr_get_count(void)
{
    return s_p_mgr != NULL ? reference_cur(&s_p_mgr->total_ike_conn_count) : 0;
}

vkr_u32_t ike_conn_mgr_get_half_open_count(const host_t* p_host)
{
    return s_p_mgr != NULL ? ike_half_open_count(&s_p_mgr->indexes, p_host) : 0;
}

/* Tells whether the connected-peers index has an established connection for the same pair. No row
   is locked, so it does not wait for connections in use. */
vkr_bool_t ike_conn_mgr_has_contact(const ike_conn_t* p_ike_conn)
{
    ike_conn_peer_key_t key;
    if (s_p_mgr == NULL || p_ike_conn == NULL || p_ike_conn->p_id_lc == NULL || p_ike_conn->p_id_rm == NULL ||
        p_ike_conn->p_local == NULL || p_ike_conn->p_remote == NULL) {
        return VKR_FALSE;
    }
    key.p_id_lc = p_ike_conn->p_id_lc;
    key.p_id_rm = p_ike_conn->p_id_rm;
    key.p_local = p_ike_conn->p_local;
    key.p_remote = p_ike_conn->p_remote;
    key.family = host_get_family(p_ike_conn->p_remote);
    return ike_conn_peers_has(&s_p_mgr->peers, &key);
}

static void ike_conn_mgr_id_delete_cb(void* p_data)
{
    ike_conn_id_delete(p_data);
}

/* Lists ids and not connections. Each has to be checked out separately, which may return null if
   the connection has gone in the meantime. */
vkr_list_enumerator_t* ike_conn_mgr_new_id_enumerator(const identification_t* p_id_lc, const identification_t* p_id_rm,
                                                      const host_t* p_local, const host_t* p_remote, vkr_i32_t family)
{
    ike_conn_peer_key_t key = {p_id_lc, p_id_rm, p_local, p_remote, family};
    vkr_list_t* p_ids;
    vkr_list_enumerator_t* p_enum;
    if (s_p_mgr == NULL || p_id_lc == NULL || p_id_rm == NULL || p_local == NULL || p_remote == NULL) {
        return NULL;
    }
    p_ids = ike_conn_peers_ids(&s_p_mgr->peers, &key);
    if (p_ids == NULL) {
        return NULL;
    }
    p_enum = vkr_list_enumerator_new_with_delete(p_ids, ike_conn_mgr_id_delete_cb);
    /* Without an enumerator nobody else would free the list and the ids in it. */
    if (p_enum == NULL) {
        vkr_list_delete_ex(p_ids, ike_conn_mgr_id_delete_cb);
    }
    return p_enum;
}

/* Runs with the row locked, so it must not check connections in or out. */
typedef vkr_bool_t (*ike_conn_holds_t)(ike_conn_t* p_conn, void* p_arg);

/* Walks the table, waiting for each connection to come back; with no list
 * the first connection that qualifies is checked out and returned, with one
 * the ids of all that qualify are copied into it. */
static ike_conn_t* ike_conn_mgr_walk(ike_conn_holds_t holds, void* p_arg, vkr_list_t* p_ids)
{
    /* Without a list a connection held by the calling thread is waited for like any other, so such
       a caller must hold none. */
    for (vkr_u32_t i = 0; i < s_p_mgr->table_size; i++) {
        ike_conn_row_t* p_row = &s_p_mgr->rows[i];
        vkr_mutex_take(&p_row->lock, -1);
        for (ike_conn_entry_t* p_entry = p_row->p_head; p_entry != NULL; p_entry = p_entry->p_next) {
            /* a connection the caller holds is read, not waited for */
            vkr_bool_t own = p_ids != NULL && p_entry->checked_out && pthread_equal(p_entry->holder, pthread_self());
            /* Entries being removed are skipped, as are those that do not qualify. */
            if ((!own && !wait_for_entry(p_entry, p_row, -1)) || !holds(p_entry->p_conn, p_arg)) {
                continue;
            }
            if (p_ids == NULL) {
                /* Marked before unlocking, which keeps the entry in place while the caller uses
                   the connection. */
                ike_conn_entry_mark_out(p_entry);
                vkr_mutex_give(&p_row->lock);
                return p_entry->p_conn;
            }
            ike_conn_id_t* p_copy = ike_conn_id_clone(p_entry->p_id);
            /* An id that cannot be appended is freed and left out of the result. */
            if (p_copy != NULL && vkr_list_append(p_ids, p_copy) == NULL) {
                ike_conn_id_delete(p_copy);
            }
        }
        vkr_mutex_give(&p_row->lock);
    }
    return NULL;
}

static vkr_bool_t ike_conn_holds_child_name(ike_conn_t* p_conn, void* p_arg)
{
    return ike_conn_find_exist_child_cfg_by_name(p_conn, p_arg);
}

/* Counts the connection and its children; selects none. */
static vkr_bool_t ike_conn_count_stats(ike_conn_t* p_conn, void* p_arg)
{
    /* Returns false throughout, so a walk without a list runs over the whole table and checks
       nothing out. */
    ike_conn_stats_t* p_stats = p_arg;
    vkr_u32_t children = ike_conn_get_child_count(p_conn);
    p_stats->ph1_total++;
    if (p_conn->status == PH1_STATUS_RUNNING) {
        p_stats->ph1_success++;
        /* Only established connections are counted as having no children. */
        p_stats->ph1_no_children += children == 0 ? 1 : 0;
    } else {
        p_stats->ph1_not_success++;
    }
    p_stats->ph1_closing += p_conn->closing ? 1 : 0;
    for (vkr_list_iter_t* p_it = children > 0 ? vkr_list_begin(p_conn->p_child_conn_list) : NULL; p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        const child_conn_t* p_child = p_it->p_data;
        if (p_child->status == PH2_STATUS_RUNNING) {
            p_stats->ph2_success++;
        } else {
            p_stats->ph2_not_success++;
        }
        p_stats->ph2_closing += p_child->closing ? 1 : 0;
    }
    return VKR_FALSE;
}

/* Looks at the number of children and not at any status: true when there is at least one. */
vkr_bool_t ike_conn_status_compare(const ike_conn_t* p_ike_conn)
{
    return ike_conn_get_child_count(p_ike_conn) != 0 ? VKR_TRUE : VKR_FALSE;
}

void ha_process_all_data_reqest(void)
{
    /* a standby node would ask the master for every connection here; this
     * system has no standby node to answer (ha_process is empty too) */
}

/* Returns the number of running phase-2 children and fills p_stats if given. Rows are visited one
   after another, so the figures are not a snapshot of one moment. */
vkr_u32_t ike_conn_mgr_get_success_count(ike_conn_stats_t* p_stats)
{
    ike_conn_stats_t stats;
    memset(&stats, 0, sizeof(stats));
    if (s_p_mgr != NULL) {
        ike_conn_mgr_walk(ike_conn_count_stats, &stats, NULL);
    }
    IKE_TRACE(MODULE_MGR, LEVEL_INFO, "阶段一统计信息: success: %u not_success: %u closing: %u no_children: %u total: %u",
              stats.ph1_success, stats.ph1_not_success, stats.ph1_closing, stats.ph1_no_children, stats.ph1_total);
    IKE_TRACE(MODULE_MGR, LEVEL_INFO, "阶段二统计信息: success: %u not_success: %u closing: %u", stats.ph2_success,
              stats.ph2_not_success, stats.ph2_closing);
    if (p_stats != NULL) {
        *p_stats = stats;
    }
    return stats.ph2_success;
}

ike_conn_t* ike_conn_mgr_checkout_by_child_name(const vkr_i8_t* p_child_name)
{
    if (s_p_mgr == NULL || p_child_name == NULL) {
        return NULL;
    }
    return ike_conn_mgr_walk(ike_conn_holds_child_name, (void*)p_child_name, NULL);
}

/* Compares the configuration by pointer. Connections on their way out are passed over, so that the
   caller gets a fresh one instead. */
static vkr_bool_t ike_conn_holds_peer_cfg(ike_conn_t* p_conn, void* p_arg)
{
    return p_conn->p_peer_cfg == p_arg && !p_conn->closing && !p_conn->del_flag;
}

/* Reuses a connection of this configuration or starts a new one as initiator, checked out in both
   cases. The configuration is not attached to a new connection here, so the caller has to set it
   for later calls to find it. */
ike_conn_t* ike_conn_mgr_checkout_by_config(struct peer_cfg_st* p_peer_cfg)
{
    ike_conn_entry_t* p_entry;
    ike_conn_row_t* p_row;
    ike_conn_t* p_conn;
    if (s_p_mgr == NULL || p_peer_cfg == NULL) {
        return NULL;
    }
    if ((p_conn = ike_conn_mgr_walk(ike_conn_holds_peer_cfg, p_peer_cfg, NULL)) != NULL) {
        return p_conn;
    }
    if ((p_conn = ike_conn_mgr_checkout_new(IKEGM, VKR_TRUE)) == NULL) {
        return NULL;
    }
    /* In the table at once, checked out: an answer that arrives before the
     * check-in waits for the connection instead of finding none. */
    if ((p_entry = ike_conn_entry_new(p_conn, &p_conn->conn_id)) == NULL) {
        ike_conn_delete(p_conn, VKR_FALSE);
        return NULL;
    }
    p_row = ike_conn_entry_add(p_entry, VKR_FALSE);
    ike_conn_entry_mark_out(p_entry);
    vkr_mutex_give(&p_row->lock);
    return p_conn;
}

/* An enumerator that owns the ids; null for none. */
static vkr_list_enumerator_t* ike_conn_mgr_ids_enumerator(vkr_list_t* p_ids)
{
    if (p_ids == NULL) {
        return NULL;
    }
    /* The list is taken over in every case: by the enumerator, or by the deletion below when it is
       empty or no enumerator could be made. */
    vkr_list_enumerator_t* p_enum =
        vkr_list_get_nelem(p_ids) > 0 ? vkr_list_enumerator_new_with_delete(p_ids, ike_conn_mgr_id_delete_cb) : NULL;
    if (p_enum == NULL) {
        vkr_list_delete_ex(p_ids, ike_conn_mgr_id_delete_cb);
    }
    return p_enum;
}

/* Copies of the ids of the connections that qualify; null when none does. */
static vkr_list_enumerator_t* ike_conn_mgr_id_enumerator(ike_conn_holds_t holds, void* p_arg)
{
    vkr_list_t* p_ids = vkr_list_new(2);
    if (p_ids == NULL) {
        return NULL;
    }
    /* With a list the walk returns null and its result is in p_ids, so the return value is not
       needed. */
    ike_conn_mgr_walk(holds, p_arg, p_ids);
    return ike_conn_mgr_ids_enumerator(p_ids);
}

/* Kept and sent in the byte order drawn; read least significant byte first
 * it lies strictly between 0xF0000000 and 0xFFFFFFFF. */
vkr_i32_t ike_conn_mgr_get_spi(vkr_u32_t* p_spi)
{
    vkr_u8_t bytes[4];
    vkr_u32_t value;
    if (p_spi == NULL) {
        return -1;
    }
    do {
        /* A short draw fails the call and leaves *p_spi untouched. */
        if (ike_random_get_unique(bytes, (vkr_i32_t)sizeof(bytes)) != (vkr_i32_t)sizeof(bytes)) {
            return -1;
        }
        /* The bytes 01 00 00 F0 give 0xF0000001 and are accepted, while 00 00 00 F0 gives
           0xF0000000 and is drawn again. Each byte is widened before the shift, as shifting a
           promoted int by 24 could overflow. About one draw in sixteen passes. */
        value = (vkr_u32_t)bytes[0] | (vkr_u32_t)bytes[1] << 8 | (vkr_u32_t)bytes[2] << 16 |
                (vkr_u32_t)bytes[3] << 24;
    } while (value <= 0xF0000000u || value == 0xFFFFFFFFu);
    /* The bytes are copied rather than value, so the result does not depend on the machine's byte
       order. */
    memcpy(p_spi, bytes, sizeof(bytes));
    return 0;
}

/* Drawn values are not recorded (the uniqueness hook of the random layer
 * accepts every value), so there is nothing to release. */
vkr_i32_t ike_conn_mgr_del_rand(vkr_u64_t rand)
{
    (void)rand;
    return 0;
}

/* Answers from the configuration index without walking the table, so it does not wait for
   connections in use and shows them as of their last check-in. */
vkr_list_enumerator_t* ike_conn_mgr_new_id_enumerator_by_child_cfg(child_cfg_t* p_child_cfg)
{
    if (s_p_mgr == NULL || p_child_cfg == NULL) {
        return NULL;
    }
    return ike_conn_mgr_ids_enumerator(ike_cfg_index_ids(&s_p_mgr->configs_child, p_child_cfg));
}

/* Same lookup for a phase-1 configuration, with the same view as of the last check-in. */
vkr_list_enumerator_t* ike_conn_mgr_new_id_enumerator_by_ike_cfg(ike_cfg_t* p_ike_cfg)
{
    if (s_p_mgr == NULL || p_ike_cfg == NULL) {
        return NULL;
    }
    return ike_conn_mgr_ids_enumerator(ike_cfg_index_ids(&s_p_mgr->configs_ike, p_ike_cfg));
}

/* Packs the caller's function and argument into the one pointer that a walk passes along. */
typedef struct ike_conn_match_arg_st {
    ike_conn_match_func_t match;
    void* p_arg;
} ike_conn_match_arg_t;

static vkr_bool_t ike_conn_holds_match(ike_conn_t* p_conn, void* p_arg)
{
    const ike_conn_match_arg_t* p_m = p_arg;
    /* Without a function every connection qualifies. */
    return p_m->match == NULL || p_m->match(p_conn, p_m->p_arg);
}

vkr_list_enumerator_t* ike_conn_mgr_new_id_enumerator_by_match_func(ike_conn_match_func_t match, void* p_arg)
{
    /* Can live on the stack because the walk is finished before this function returns. */
    ike_conn_match_arg_t m = {match, p_arg};
    if (s_p_mgr == NULL) {
        return NULL;
    }
    /* Reads the connections themselves, so it waits for those held by other threads; one held by
       the caller is read as it stands. */
    return ike_conn_mgr_id_enumerator(ike_conn_holds_match, &m);
}
