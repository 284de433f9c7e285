/*
 * Keeps one entry per registered child and indexes it three ways: by inbound SA, by outbound SA
 * and by unique id. The entries hold copies of the phase-1 id, hosts and SPIs instead of pointers
 * to the connections, so a look-up must check out the phase-1 connection and search it for the
 * child again. One mutex guards the tables; it is released before connections are checked out and
 * before unlinked entries are freed. child_conn_mgr_init has to run first, since without the
 * manager adding fails and look-ups find nothing.
 */
#include "app_ike/conn/child_conn_manager.h"

#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "base/vchar.h"
#include "pal/vkr_hash.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <arpa/inet.h>
#include <string.h>

/* A snapshot taken at registration, owning its id and both hosts. The hashes are computed from
   these fields, so they must not change while the entry is in a table; a child whose SPIs change
   needs a new entry. */
typedef struct child_entry_st {
    ike_conn_id_t* p_ike_conn_id;
    vkr_u32_t unique_id;
    vkr_u32_t ah_spi_in;
    vkr_u32_t esp_spi_in;
    vkr_u32_t ah_spi_out;
    vkr_u32_t esp_spi_out;
    host_t* p_host_in;  /* local host: destination of inbound SAs */
    host_t* p_host_out; /* remote host: destination of outbound SAs */
    ipsec_protocol_x_e proto;
} child_entry_t;

/* The three tables refer to the same entries, so an entry has to leave all of them before it is
   freed. */
typedef struct child_conn_manager_st {
    vkr_hash_t* p_inbound_table;
    vkr_hash_t* p_outbound_table;
    vkr_hash_t* p_unique_id_table;
    vkr_mutex_t* p_mutex;
} child_conn_manager_t;

/* Null before init and after final; the public functions test it before they touch a table. */
static child_conn_manager_t* s_p_mgr = NULL;

static void child_entry_delete(child_entry_t* p_entry)
{
    if (p_entry != NULL) {
        ike_conn_id_delete(p_entry->p_ike_conn_id);
        host_delete(p_entry->p_host_in);
        host_delete(p_entry->p_host_out);
        vkr_free(p_entry);
    }
}

/* Compares the whole value, not single bits: 1 gives ESP and 3 gives AH with ESP. Anything else,
   including 2 for AH alone, gives PROTO_X_NONE, for which child_entry_new makes no entry. */
static ipsec_protocol_x_e child_entry_proto(vkr_u8_t proto_id)
{
    if (proto_id == CHILD_PROTO_ESP) {
        return PROTO_X_ESP;
    }
    if (proto_id == (CHILD_PROTO_ESP | CHILD_PROTO_AH)) {
        return PROTO_X_AHESP;
    }
    return PROTO_X_NONE;
}

/* Returns a complete entry or null, never a partly filled one. The caller owns it until
   child_conn_mgr_insert puts it in the tables. */
static child_entry_t* child_entry_new(const child_conn_t* p_child, ike_conn_t* p_ike_conn)
{
    if (p_child == NULL || p_ike_conn == NULL) {
        return NULL;
    }
    ipsec_protocol_x_e proto = child_entry_proto(p_child->proto_id);
    if (proto == PROTO_X_NONE) {
        return NULL;
    }
    child_entry_t* p_entry = vkr_calloc(1, sizeof(*p_entry));
    if (p_entry == NULL) {
        return NULL;
    }
    p_entry->p_ike_conn_id = ike_conn_id_clone(ike_conn_get_ike_conn_id(p_ike_conn));
    p_entry->p_host_in = host_clone(ike_conn_get_local_host(p_ike_conn));
    p_entry->p_host_out = host_clone(ike_conn_get_remote_host(p_ike_conn));
    if (p_entry->p_ike_conn_id == NULL || p_entry->p_host_in == NULL || p_entry->p_host_out == NULL) {
        /* The calloc left unset members null, so the normal delete function can take a half-built
           entry. */
        child_entry_delete(p_entry);
        return NULL;
    }
    p_entry->unique_id = p_child->unique_id;
    p_entry->ah_spi_in = p_child->ah_spi_in;
    p_entry->esp_spi_in = p_child->esp_spi_in;
    p_entry->ah_spi_out = p_child->ah_spi_out;
    p_entry->esp_spi_out = p_child->esp_spi_out;
    p_entry->proto = proto;
    return p_entry;
}

/* One direction's SA identity of an entry. */
typedef struct child_sa_st {
    vkr_u32_t esp_spi;
    vkr_u32_t ah_spi;
    const host_t* p_host;
} child_sa_t;

/* The host pointer in the result is borrowed from the entry and must not be freed or outlive it. */
static child_sa_t child_entry_sa(const child_entry_t* p, vkr_bool_t inbound)
{
    return inbound ? (child_sa_t){p->esp_spi_in, p->ah_spi_in, p->p_host_in}
                   : (child_sa_t){p->esp_spi_out, p->ah_spi_out, p->p_host_out};
}

/* Chains protocol, host address, ESP SPI and AH SPI, in that order. Both SPIs always count, so a
   look-up key must also match the stored entry in the SPI its protocol does not use;
   child_conn_mgr_checkout leaves that one zero. */
static vkr_u32_t child_sa_hash(const child_entry_t* p, vkr_bool_t inbound)
{
    child_sa_t sa = child_entry_sa(p, inbound);
    /* Copied into a fixed-width integer so that the number of bytes hashed does not depend on the
       size of the enum. */
    vkr_i32_t proto_bytes = (vkr_i32_t)p->proto;
    vkr_u32_t hash = vchar_hash((vchar_t){(vkr_u8_t*)&proto_bytes, sizeof(proto_bytes)});
    hash = vchar_hash_inc(host_get_address(sa.p_host), hash);
    hash = vchar_hash_inc((vchar_t){(vkr_u8_t*)&sa.esp_spi, sizeof(sa.esp_spi)}, hash);
    return vchar_hash_inc((vchar_t){(vkr_u8_t*)&sa.ah_spi, sizeof(sa.ah_spi)}, hash);
}

static vkr_u32_t inbound_hash(const void* p_key)
{
    return child_sa_hash(p_key, VKR_TRUE);
}

static vkr_u32_t outbound_hash(const void* p_key)
{
    return child_sa_hash(p_key, VKR_FALSE);
}

static vkr_u32_t unique_id_hash(const void* p_key)
{
    /* Reads the id alone, so a key for this table may leave every other member zero. */
    const child_entry_t* p = p_key;
    return vchar_hash((vchar_t){(vkr_u8_t*)&p->unique_id, sizeof(p->unique_id)});
}

static vkr_bool_t child_addresses_equal(const host_t* p_a, const host_t* p_b)
{
    vchar_t a = host_get_address(p_a);
    vchar_t b = host_get_address(p_b);
    /* Addresses without data are equal to nothing, not even to each other, and memcmp never sees a
       null pointer. */
    return a.len == b.len && a.p_data != NULL && b.p_data != NULL && memcmp(a.p_data, b.p_data, a.len) == 0;
}

/* The key protocol decides which SPIs must agree. */
static vkr_bool_t child_sa_equal(const child_entry_t* p_key, const child_entry_t* p_entry, vkr_bool_t inbound)
{
    child_sa_t k = child_entry_sa(p_key, inbound);
    child_sa_t e = child_entry_sa(p_entry, inbound);
    if (!child_addresses_equal(k.p_host, e.p_host)) {
        return VKR_FALSE;
    }
    ipsec_protocol_x_e proto = p_entry->proto;
    switch (p_key->proto) {
    case PROTO_X_ESP:
        return proto == PROTO_X_ESP && k.esp_spi == e.esp_spi;
    case PROTO_X_AH:
        return proto == PROTO_X_AH && k.ah_spi == e.ah_spi;
    /* This case makes the relation one-sided: an AHESP key accepts an ESP entry with the same ESP
       SPI, while an ESP key rejects an AHESP entry. The order of the arguments therefore matters. */
    case PROTO_X_AHESP:
        return (proto == PROTO_X_AH && k.ah_spi == e.ah_spi) || (proto == PROTO_X_ESP && k.esp_spi == e.esp_spi) ||
               (proto == PROTO_X_AHESP && k.ah_spi == e.ah_spi && k.esp_spi == e.esp_spi);
    default:
        return VKR_FALSE;
    }
}

/* The table compares a stored entry with the key looked up: 0 when equal. */
static vkr_i32_t inbound_compare(const void* p_stored, const void* p_key)
{
    /* The table passes the stored entry first, but child_sa_equal wants the key first, hence the
       swap. */
    return child_sa_equal(p_key, p_stored, VKR_TRUE) ? 0 : 1;
}

static vkr_i32_t outbound_compare(const void* p_stored, const void* p_key)
{
    return child_sa_equal(p_key, p_stored, VKR_FALSE) ? 0 : 1;
}

static vkr_i32_t unique_id_compare(const void* p_stored, const void* p_key)
{
    return ((const child_entry_t*)p_stored)->unique_id == ((const child_entry_t*)p_key)->unique_id ? 0 : 1;
}

/* The tables own nothing: each entry is key and data of all three. */
static const vkr_hash_ops_t s_inbound_ops = {inbound_hash, inbound_compare, NULL, NULL, NULL, NULL};
static const vkr_hash_ops_t s_outbound_ops = {outbound_hash, outbound_compare, NULL, NULL, NULL, NULL};
static const vkr_hash_ops_t s_unique_id_ops = {unique_id_hash, unique_id_compare, NULL, NULL, NULL, NULL};

/* A repeated call returns 0 and keeps the existing tables with their entries. */
vkr_i32_t child_conn_mgr_init(void)
{
    if (s_p_mgr != NULL) {
        return 0;
    }
    child_conn_manager_t* p_mgr = vkr_calloc(1, sizeof(*p_mgr));
    if (p_mgr == NULL) {
        return -1;
    }
    p_mgr->p_inbound_table = vkr_hash_new(CHILD_CONN_MGR_TABLE_SIZE, &s_inbound_ops);
    p_mgr->p_outbound_table = vkr_hash_new(CHILD_CONN_MGR_TABLE_SIZE, &s_outbound_ops);
    p_mgr->p_unique_id_table = vkr_hash_new(CHILD_CONN_MGR_TABLE_SIZE, &s_unique_id_ops);
    p_mgr->p_mutex = vkr_mutex_new();
    /* Set before the allocations are checked, because child_conn_mgr_final works on this pointer;
       on failure it releases whatever was created and sets the pointer back to null. */
    s_p_mgr = p_mgr;
    if (p_mgr->p_inbound_table == NULL || p_mgr->p_outbound_table == NULL || p_mgr->p_unique_id_table == NULL ||
        p_mgr->p_mutex == NULL) {
        child_conn_mgr_final();
        return -1;
    }
    return 0;
}

/* By identity: another entry may compare equal to this one's key. */
static void child_conn_mgr_unlink_from(vkr_hash_t* p_table, child_entry_t* p_entry)
{
    vkr_hash_iter_t* p_iter = vkr_hash_lookup(p_table, p_entry);
    /* The hash look-up is the quick way, but it may return a different entry with an equal key.
       That can happen since child_conn_mgr_del_and_add inserts without a duplicate check. Removing
       that one would leave p_entry in the table after it is freed, so the whole table is then
       searched for the exact pointer. */
    if (p_iter == NULL || p_iter->p_data != p_entry) {
        /* The body is empty because the condition does the work. The loop ends on p_entry or with
           null, which means the entry is not in this table and nothing is removed. */
        for (p_iter = vkr_hash_begin(p_table); p_iter != NULL && p_iter->p_data != p_entry;
             p_iter = vkr_hash_iter_next(p_iter)) {
        }
    }
    if (p_iter != NULL) {
        vkr_hash_iter_del(p_iter);
    }
}

/* Removes the entry from the tables without freeing it; that is left to the caller, who can do it
   after giving the mutex back. */
static void child_conn_mgr_unlink(child_entry_t* p_entry)
{
    child_conn_mgr_unlink_from(s_p_mgr->p_inbound_table, p_entry);
    child_conn_mgr_unlink_from(s_p_mgr->p_outbound_table, p_entry);
    child_conn_mgr_unlink_from(s_p_mgr->p_unique_id_table, p_entry);
}

/* Takes no mutex and finally deletes it, so no other manager call may be running or start
   meanwhile. */
vkr_i32_t child_conn_mgr_final(void)
{
    if (s_p_mgr == NULL) {
        return 0;
    }
    /* entries still registered belong to the table */
    while (s_p_mgr->p_unique_id_table != NULL && vkr_hash_get_nelem(s_p_mgr->p_unique_id_table) > 0) {
        child_entry_t* p_entry = vkr_hash_begin(s_p_mgr->p_unique_id_table)->p_data;
        /* Unlinking shrinks the unique-id table, which is what ends the loop. It must precede the
           delete, as the hash and compare functions read the entry's members. */
        child_conn_mgr_unlink(p_entry);
        child_entry_delete(p_entry);
    }
    vkr_hash_delete(s_p_mgr->p_inbound_table);
    vkr_hash_delete(s_p_mgr->p_outbound_table);
    vkr_hash_delete(s_p_mgr->p_unique_id_table);
    vkr_mutex_delete(s_p_mgr->p_mutex);
    vkr_free(s_p_mgr);
    s_p_mgr = NULL;
    return 0;
}

/* The result still belongs to the table and is valid only while the mutex is held. */
static child_entry_t* child_conn_mgr_find(vkr_hash_t* p_table, const child_entry_t* p_key)
{
    vkr_hash_iter_t* p_iter = vkr_hash_lookup(p_table, p_key);
    return p_iter != NULL ? p_iter->p_data : NULL;
}

/* Called with the mutex held; the older entry of that unique id, unlinked. */
static child_entry_t* child_conn_mgr_insert(child_entry_t* p_entry)
{
    child_entry_t* p_old = child_conn_mgr_find(s_p_mgr->p_unique_id_table, p_entry);
    if (p_old != NULL) {
        /* Without this, two entries would share one unique id, and a later delete by id would
           reach only one of them. */
        child_conn_mgr_unlink(p_old);
    }
    /* The entry serves as its own key, so key and data have the same lifetime. */
    vkr_hash_add(s_p_mgr->p_inbound_table, p_entry, p_entry);
    vkr_hash_add(s_p_mgr->p_outbound_table, p_entry, p_entry);
    vkr_hash_add(s_p_mgr->p_unique_id_table, p_entry, p_entry);
    return p_old;
}

/* The key of a new child is taken by a child of another phase-1 connection:
 * name both in the host's log. */
static void child_conn_mgr_report_clash(const ike_conn_id_t* p_id, vkr_u32_t unique_id, const child_conn_t* p_child,
                                        ike_conn_t* p_ike_conn, vkr_bool_t inbound)
{
    child_conn_t* p_old_child = NULL;
    /* Fails when the other phase-1 connection is gone or no longer holds that child; the clash
       then goes unlogged, though the caller still refuses the new child. On success p_old_child is
       set and may be used until the check-in at the end. */
    ike_conn_t* p_old = checkout_ike_conn(p_id, unique_id, &p_old_child);
    if (p_old == NULL) {
        return;
    }
    vkr_i8_t old_log[CHILD_CONN_LOG_SIZE];
    vkr_i8_t new_log[CHILD_CONN_LOG_SIZE];
    vkr_i8_t host[HOST_STRING_SIZE];
    const vkr_i8_t* p_dir = inbound ? "in" : "out";
    /* Converted to host order for the decimal output: the bytes 00 00 01 00 are logged as 256. */
    vkr_u32_t spi = ntohl(inbound ? p_child->esp_spi_in : p_child->esp_spi_out);
    /* The destination of an inbound SA is the local host, that of an outbound SA the remote one. */
    host_string(inbound ? ike_conn_get_local_host(p_ike_conn) : ike_conn_get_remote_host(p_ike_conn), host,
                sizeof(host));
    child_conn_get_log_string(p_old_child, old_log, sizeof(old_log));
    child_conn_get_log_string(p_child, new_log, sizeof(new_log));
    vkr_i32_t initiator = ike_conn_id_is_initiator(p_id) ? 1 : 0;
    ike_log(VKR_FALSE, 1, IKE_E_COMMON_ERROR,
            "新的阶段二与现有阶段二(%s)关键字段重复，%s(initiator: %d dir: %s, protocol: %d, spi: %u, dest host: %s)",
            old_log, new_log, initiator, p_dir, p_child->proto_id, spi, host);
    ike_log(VKR_TRUE, 1, IKE_E_COMMON_ERROR,
            "connection id of newly raised Phase 2 is duplicated with Phase 2(%s) in pool，%s(initiator: %d dir: %s, "
            "protocol: %d, spi: %u, dest host: %s)",
            old_log, new_log, initiator, p_dir, p_child->proto_id, spi, host);
    ike_conn_mgr_checkin(p_old);
}

/* Registers the child only if neither its inbound nor its outbound SA identity is taken. The
   checks and the insertion happen under one hold of the mutex, so two threads cannot both register
   the same identity. */
vkr_i32_t child_conn_mgr_add(child_conn_t* p_child, ike_conn_t* p_ike_conn)
{
    vkr_i8_t log[CHILD_CONN_LOG_SIZE];
    if (s_p_mgr == NULL) {
        return -1;
    }
    /* Built before the mutex is taken; the same entry then acts as the key for both duplicate
       checks. */
    child_entry_t* p_entry = child_entry_new(p_child, p_ike_conn);
    if (p_entry == NULL) {
        return -1;
    }
    vkr_mutex_take(s_p_mgr->p_mutex, -1);
    vkr_bool_t inbound = VKR_TRUE;
    child_entry_t* p_taken = child_conn_mgr_find(s_p_mgr->p_inbound_table, p_entry);
    if (p_taken == NULL) {
        inbound = VKR_FALSE;
        p_taken = child_conn_mgr_find(s_p_mgr->p_outbound_table, p_entry);
    }
    if (p_taken == NULL) {
        child_entry_t* p_old = child_conn_mgr_insert(p_entry);
        vkr_mutex_give(s_p_mgr->p_mutex);
        /* Null when the unique id was not registered before. An older entry is already out of all
           tables, so it can be freed without the mutex. */
        child_entry_delete(p_old);
        return 0;
    }
    /* Everything needed from p_taken is read or cloned before the mutex is given back, since
       another thread may then unlink and free it. Two phase-1 ids count as the same connection
       when their hashes agree. */
    vkr_bool_t same_ph1 = ike_conn_id_hash(p_taken->p_ike_conn_id) == ike_conn_id_hash(p_entry->p_ike_conn_id);
    ike_conn_id_t* p_taken_id = same_ph1 ? NULL : ike_conn_id_clone(p_taken->p_ike_conn_id);
    vkr_u32_t taken_unique_id = p_taken->unique_id;
    vkr_mutex_give(s_p_mgr->p_mutex);
    child_entry_delete(p_entry);
    /* The clash is with a child of the connection passed in, so nothing is checked out and only
       the new child is logged. */
    if (same_ph1) {
        child_conn_get_log_string(p_child, log, sizeof(log));
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "当前阶段一与需检出阶段一关键字相同.%s", log);
        ike_log(VKR_FALSE, 1, IKE_E_COMMON_ERROR, "当前阶段一与需检出阶段一关键字相同.%s", log);
        return -1;
    }
    /* Null here means the clone failed. The child is refused all the same, just without the
       report. */
    if (p_taken_id != NULL) {
        child_conn_mgr_report_clash(p_taken_id, taken_unique_id, p_child, p_ike_conn, inbound);
        ike_conn_id_delete(p_taken_id);
    }
    return -1;
}

/* Called with the mutex held: the entry of that unique id, unlinked. */
static child_entry_t* child_conn_mgr_take_by_id(vkr_u32_t unique_id)
{
    /* A stack key with only the id set is enough, because the unique-id table hashes and compares
       nothing else. */
    child_entry_t key;
    memset(&key, 0, sizeof(key));
    key.unique_id = unique_id;
    child_entry_t* p_entry = child_conn_mgr_find(s_p_mgr->p_unique_id_table, &key);
    if (p_entry != NULL) {
        child_conn_mgr_unlink(p_entry);
    }
    return p_entry;
}

/* Also returns 0 when the child has no entry, as with one that was never added or was removed
   earlier, so child_conn_delete can call it for any child. */
vkr_i32_t child_conn_mgr_del(child_conn_t* p_child)
{
    if (p_child == NULL) {
        return -1;
    }
    if (s_p_mgr == NULL) {
        return 0;
    }
    vkr_mutex_take(s_p_mgr->p_mutex, -1);
    child_entry_t* p_entry = child_conn_mgr_take_by_id(p_child->unique_id);
    vkr_mutex_give(s_p_mgr->p_mutex);
    child_entry_delete(p_entry);
    return 0;
}

vkr_i32_t child_conn_mgr_del_and_add(ike_conn_t* p_dst_ike_conn, child_conn_t* p_dst_child_conn,
                                     child_conn_t* p_src_child_conn)
{
    if (s_p_mgr == NULL || p_dst_ike_conn == NULL || p_dst_child_conn == NULL || p_src_child_conn == NULL) {
        return -1;
    }
    /* Made first, so that a failure returns with the source's entry still registered. */
    child_entry_t* p_entry = child_entry_new(p_dst_child_conn, p_dst_ike_conn);
    if (p_entry == NULL) {
        return -1;
    }
    vkr_mutex_take(s_p_mgr->p_mutex, -1);
    /* The source goes before the insertion. If both children had unique id 5, this call takes the
       entry and the insertion finds no older one, so it is freed once. With ids 5 and 9, entry 5
       goes here and an earlier entry 9 comes back as p_old. */
    child_entry_t* p_src = child_conn_mgr_take_by_id(p_src_child_conn->unique_id);
    child_entry_t* p_old = child_conn_mgr_insert(p_entry);
    vkr_mutex_give(s_p_mgr->p_mutex);
    child_entry_delete(p_src);
    child_entry_delete(p_old);
    return 0;
}

/* Copies what the check-out needs, then checks out without the mutex. */
static ike_conn_t* child_conn_mgr_checkout_key(vkr_hash_t* p_first, vkr_hash_t* p_second, const child_entry_t* p_key,
                                               child_conn_t** pp_child_conn)
{
    if (s_p_mgr == NULL) {
        return NULL;
    }
    vkr_mutex_take(s_p_mgr->p_mutex, -1);
    child_entry_t* p_entry = child_conn_mgr_find(p_first, p_key);
    /* The second table is tried only after a miss in the first, so an inbound match wins over an
       outbound one. */
    if (p_entry == NULL && p_second != NULL) {
        p_entry = child_conn_mgr_find(p_second, p_key);
    }
    if (p_entry == NULL) {
        vkr_mutex_give(s_p_mgr->p_mutex);
        IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "NULL == p_iter");
        return NULL;
    }
    vkr_u32_t unique_id = p_entry->unique_id;
    /* The entry may be freed by another thread once the mutex is given back, so the id is cloned
       and the number copied. The child may vanish in that gap too; checkout_ike_conn then returns
       null. */
    ike_conn_id_t* p_id = ike_conn_id_clone(p_entry->p_ike_conn_id);
    vkr_mutex_give(s_p_mgr->p_mutex);
    if (p_id == NULL) {
        return NULL;
    }
    ike_conn_t* p_conn = checkout_ike_conn(p_id, unique_id, pp_child_conn);
    ike_conn_id_delete(p_id);
    return p_conn;
}

/* Finds a child by either of its SAs. The caller need not know the direction: the SPI and host are
   put in both halves of the key, and the inbound table is searched before the outbound one. */
ike_conn_t* child_conn_mgr_checkout(ipsec_protocol_x_e proto, vkr_u32_t spi, const host_t* p_dest,
                                    child_conn_t** pp_child_conn)
{
    if (p_dest == NULL || s_p_mgr == NULL) {
        return NULL;
    }
    child_entry_t key;
    memset(&key, 0, sizeof(key));
    key.proto = proto;
    /* Only PROTO_X_AH uses the AH SPI; for any other protocol the value goes in as the ESP SPI and
       the AH SPI stays zero. */
    if (proto == PROTO_X_AH) {
        key.ah_spi_in = key.ah_spi_out = spi;
    } else {
        key.esp_spi_in = key.esp_spi_out = spi;
    }
    /* The cast drops const, but the host is only borrowed for hashing and comparing. This key must
       never go to child_entry_delete, which would free the caller's host. */
    key.p_host_in = key.p_host_out = (host_t*)p_dest;
    return child_conn_mgr_checkout_key(s_p_mgr->p_inbound_table, s_p_mgr->p_outbound_table, &key, pp_child_conn);
}

ike_conn_t* child_conn_mgr_checkout_by_id(vkr_u32_t unique_id, child_conn_t** pp_child_conn)
{
    child_entry_t key;
    memset(&key, 0, sizeof(key));
    key.unique_id = unique_id;
    return s_p_mgr != NULL ? child_conn_mgr_checkout_key(s_p_mgr->p_unique_id_table, NULL, &key, pp_child_conn) : NULL;
}

vkr_u32_t child_conn_mgr_get_count(void)
{
    if (s_p_mgr == NULL) {
        return 0;
    }
    vkr_mutex_take(s_p_mgr->p_mutex, -1);
    /* Each registered child has exactly one entry in this table, so its size is the number of
       children. */
    vkr_u32_t count = (vkr_u32_t)vkr_hash_get_nelem(s_p_mgr->p_unique_id_table);
    vkr_mutex_give(s_p_mgr->p_mutex);
    return count;
}

/* A non-null result is checked out and must be given back with ike_conn_mgr_checkin. When null is
   returned, *pp_child_conn is left unchanged, so callers should test the result and not the child
   pointer. */
ike_conn_t* checkout_ike_conn(const ike_conn_id_t* p_ike_conn_id, vkr_u32_t unique_id, child_conn_t** pp_child_conn)
{
    ike_conn_t* p_conn = ike_conn_mgr_checkout(p_ike_conn_id);
    if (p_conn == NULL) {
        return NULL;
    }
    child_conn_t* p_child = ike_conn_find_child_conn_by_unique_id(p_conn, unique_id);
    if (p_child == NULL) {
        /* The connection exists but no longer has the child; it is checked in here because the
           caller gets no pointer to do so. */
        ike_conn_mgr_checkin(p_conn);
        return NULL;
    }
    if (pp_child_conn != NULL) {
        *pp_child_conn = p_child;
    }
    return p_conn;
}
