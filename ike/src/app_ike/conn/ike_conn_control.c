/*
 * Settles which phase-1 connection survives when several exist for the same identities and
 * addresses, and serves the host's start and stop requests for a named child configuration. The
 * uniqueness check walks the ids of the pair, checks out one older connection at a time, lets a
 * decision without side effects choose its fate and then carries that out. Each connection checked
 * out here is checked in or deleted before the next is taken, while the new connection stays with
 * the caller. Start goes through a job made by an installed callback; stop works on the
 * connections directly.
 */
#include "app_ike/conn/ike_conn_control.h"

#include "app_ike/context/ike_process.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/phase1/ike_lifetime.h"
#include "app_ike/phase1/ike_timers.h"
#include "app_ike/rekey/ike_rekey.h"
#include "app_ike/sp/secpolicy.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <stdio.h>

/* How long the check waits for an older connection another thread holds. */
#define IKE_UNIQUE_CHECKOUT_MS 2000


/* Null until the job layer installs its maker; up to then start requests return 0 without queuing
   anything. */
static ike_conn_acquire_job_new_t s_p_acquire_job_new;

void ike_conn_mgr_set_acquire_job_new(ike_conn_acquire_job_new_t p_job_new)
{
    s_p_acquire_job_new = p_job_new;
}

static const vkr_i8_t* ike_conn_pair_string(const ike_conn_t* p_conn, vkr_i8_t* p_buf, vkr_u32_t size)
{
    return host_pair_string(p_conn->p_local, p_conn->p_remote, p_buf, size);
}

/* Only reads both connections; the order of the tests is the rule. A peer's deletion outranks
   INITIAL_CONTACT, which outranks the state of the old connection, and lifetimes and cookies count
   only between two connections that are both usable. */
ike_conn_unique_action_e ike_conn_unique_decide(const ike_conn_t* p_new, const ike_conn_t* p_old,
                                                vkr_bool_t force_replace)
{
    /* Equal roles mean the same end started both connections; unequal roles mean each end started
       one. */
    vkr_bool_t same_role = p_new->conn_id.is_initiator == p_old->conn_id.is_initiator;
    /* The peer deleted it and moved its own children to a successor when it
     * started one: the children waiting here move over, also when that
     * successor announces INITIAL_CONTACT (no phase 1 was up on the peer's
     * side when it sent message 5), or they would be gone on this side only. */
    if (p_old->peer_deleted) {
        return IKE_UNIQUE_KEEP_NEW;
    }
    /* When each end started a connection, both can carry the flag, and neither announcement then
       shows the other connection to be stale, so the tests below decide. With the flag on the new
       one alone, or on both with equal roles, the old one is deleted. */
    if (force_replace || (p_new->initial_contact_flag && (!p_old->initial_contact_flag || same_role))) {
        return IKE_UNIQUE_DELETE_OLD;
    }
    /* A connection that is not up, or is already closing, cannot take part in the comparison. It
       is left to its own course and the new one goes on. */
    if (p_old->status != PH1_STATUS_RUNNING || p_old->closing) {
        return IKE_UNIQUE_LEAVE_OLD;
    }
    vkr_u32_t min_lifetime = p_new->life_time < p_old->life_time ? p_new->life_time : p_old->life_time;
    /* The signed difference stays right across a wrap of the clock counter and turns negative when
       the old connection came up after the new one was created; such a pair is no renewal. */
    vkr_i32_t since = (vkr_i32_t)(p_new->create_time - p_old->established_time);
    vkr_u32_t max_advance = calculate_rekey_max_advance(min_lifetime);
    /* Only a connection the peer started can be the peer's renewal of the old one. Example: with a
       shorter lifetime of 3600 and an advance of 540, a `since` of 3060 or more is a rekey and
       3059 is not. The 64-bit signed subtraction matters when the advance exceeds the lifetime:
       100 less 120 gives -20, where unsigned arithmetic would give a huge bound that is never
       reached. */
    if (!p_new->conn_id.is_initiator && since > 0 &&
        (vkr_i64_t)since >= (vkr_i64_t)min_lifetime - (vkr_i64_t)max_advance) {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO,
                  "ike_conn_mgr_check_uniqueness rekey: %d time: %d min_lifetime: %d max_advance: %d", 1, since,
                  (vkr_i32_t)min_lifetime, (vkr_i32_t)max_advance);
        return IKE_UNIQUE_REKEY_OLD;
    }
    /* The cookie comparison counts only when the new connection carries this extension; without it
       the new one is kept. With it, new cookie 0x10 against old 0x20 keeps the new, while 0x20
       against 0x10, or two equal cookies, keeps the old. */
    if ((p_new->extensions & IKE_EXT_TVN_IKE) == 0) {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "NOT TALVERN IKE");
        return IKE_UNIQUE_KEEP_NEW;
    }
    /* both ends of the pair compare the same two cookies */
    return p_new->conn_id.initiator_cookie < p_old->conn_id.initiator_cookie ? IKE_UNIQUE_KEEP_NEW
                                                                            : IKE_UNIQUE_KEEP_OLD;
}

/* Logs one migration in both languages. Both format strings must take the same arguments in the
   same order: the new connection's text, the rekey text, then the old and the new cookie. */
static void ike_conn_report_migration(const vkr_i8_t* p_zh, const vkr_i8_t* p_en, const ike_conn_t* p_new,
                                      ike_conn_t* p_old)
{
    vkr_i8_t new_log[IKE_CONN_LOG_SIZE];
    vkr_i8_t rekey_log[IKE_CONN_LOG_SIZE];
    unsigned long long ck_old = p_old->conn_id.initiator_cookie;
    unsigned long long ck_new = p_new->conn_id.initiator_cookie;
    ike_conn_log_string(p_new, new_log, sizeof(new_log));
    /* the rekey text is written in the old connection's buffer: a copy */
    snprintf(rekey_log, sizeof(rekey_log), "%s", ike_conn_rekey_log_string(p_old, p_new));
    /* Puts the old connection's own text back into the buffer that the rekey text has just
       overwritten. It must follow the copy above, or the log would lose the rekey text. */
    ike_conn_log_string(p_old, p_old->log_str, sizeof(p_old->log_str));
    ike_log(VKR_FALSE, 3, IKE_E_IKE_CHECK_UNIQUENESS, p_zh, new_log, rekey_log, ck_old, ck_new);
    ike_log(VKR_TRUE, 3, IKE_E_IKE_CHECK_UNIQUENESS, p_en, new_log, rekey_log, ck_old, ck_new);
}

/* Acts on one older connection, checked out; true when the new one loses. */
static vkr_bool_t ike_conn_unique_apply(ike_conn_t* p_new, ike_conn_t* p_old, vkr_bool_t force_replace)
{
    vkr_i8_t old_log[IKE_CONN_LOG_SIZE];
    vkr_i8_t new_log[IKE_CONN_LOG_SIZE];
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 2];
    ike_conn_log_string(p_old, old_log, sizeof(old_log));
    ike_conn_log_string(p_new, new_log, sizeof(new_log));
    switch (ike_conn_unique_decide(p_new, p_old, force_replace)) {
    case IKE_UNIQUE_DELETE_OLD:
        ike_conn_pair_string(p_new, pair, sizeof(pair));
        ike_log(VKR_FALSE, 3, IKE_E_NOTIFY_INITIAL_CONTACT, "收到对端的INITIAL_CONTACT通知，删除两端(%s)旧的阶段一(%s)",
                pair, old_log);
        ike_log(VKR_TRUE, 3, IKE_E_NOTIFY_INITIAL_CONTACT,
                "receive INITIAL_CONTACT notification from remote side, delete expired Phase 1(%s) for connection "
                "pair(%s)",
                old_log, pair);
        (void)ike_conn_close(p_old); /* the peer drops it too */
        /* The children go with the old connection here; unlike the two migrating cases nothing is
           moved to the new one. */
        ike_conn_mgr_checkin_and_delete(p_old);
        return VKR_FALSE;
    case IKE_UNIQUE_LEAVE_OLD:
        ike_conn_mgr_checkin(p_old);
        return VKR_FALSE;
    case IKE_UNIQUE_REKEY_OLD:
        ike_conn_report_migration("发生重协商，保留阶段一(%s)，并进行迁移(%s %llX->%llX)",
                                  "re-negotiation raised, keep Phase 1(%s) and initiate a migration(%s %llX->%llX)",
                                  p_new, p_old);
        /* The children move before the deletion is scheduled, so that the close job finds them
           already on the new connection. */
        ike_conn_migrate_children(p_old, p_new);
        add_del_ph1_sec(p_old, 1); /* its close job sends the DELETE */
        /* Without its flag this connection, as the older one in a later check, is deleted by any
           newer one announcing INITIAL_CONTACT, whatever the roles. */
        p_old->initial_contact_flag = 0;
        ike_conn_mgr_checkin(p_old);
        return VKR_FALSE;
    case IKE_UNIQUE_KEEP_NEW:
        ike_conn_report_migration("阶段一重复性检查，保留阶段一(%s)，并进行迁移(%s %llX->%llX)",
                                  "Redundancy check for Phase 1，keep Phase 1(%s) and initiate a migration(%s %llX->%llX)",
                                  p_new, p_old);
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "ike_conn_mgr_check_uniqueness keep new ike_conn: %s %llX", new_log,
                  (unsigned long long)p_new->conn_id.initiator_cookie);
        /* Must come before the close and the deletion, which would otherwise take the children
           down with the old connection. */
        ike_conn_migrate_children(p_old, p_new);
        (void)ike_conn_close(p_old);
        ike_conn_mgr_checkin_and_delete(p_old);
        return VKR_FALSE;
    case IKE_UNIQUE_KEEP_OLD:
    default:
        ike_log(VKR_FALSE, 3, IKE_E_IKE_CHECK_UNIQUENESS, "阶段一重复性检查，保留阶段一(%s %llX)，取消阶段一(%s %llX)",
                old_log, (unsigned long long)p_old->conn_id.initiator_cookie, new_log,
                (unsigned long long)p_new->conn_id.initiator_cookie);
        ike_log(VKR_TRUE, 3, IKE_E_IKE_CHECK_UNIQUENESS,
                "Redundancy check for Phase 1，keep Phase 1(%s %llX)，Phase 1(%s %llX) obsolete", old_log,
                (unsigned long long)p_old->conn_id.initiator_cookie, new_log,
                (unsigned long long)p_new->conn_id.initiator_cookie);
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "ike_conn_mgr_check_uniqueness cancel new ike_conn: %s %llX", new_log,
                  (unsigned long long)p_new->conn_id.initiator_cookie);
        p_old->initial_contact_flag = 0;
        ike_conn_mgr_checkin(p_old);
        /* The one outcome that ends the caller's loop and tells it to drop the new connection. */
        return VKR_TRUE;
    }
}

vkr_bool_t ike_conn_mgr_check_uniqueness(ike_conn_t* p_ike_conn, vkr_bool_t force_replace)
{
    if (p_ike_conn == NULL) {
        return VKR_FALSE;
    }
    /* The search uses both identities, both addresses and the address family, so connections of
       other users behind the same remote address are not compared. */
    vkr_list_enumerator_t* p_enum =
        ike_conn_mgr_new_id_enumerator(p_ike_conn->p_id_lc, p_ike_conn->p_id_rm, p_ike_conn->p_local,
                                       p_ike_conn->p_remote, host_get_family(p_ike_conn->p_remote));
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    ike_conn_log_string(p_ike_conn, log, sizeof(log));
    if (p_enum == NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "阶段一重复性检查: %s %llX %s", "NULL",
                  (unsigned long long)p_ike_conn->conn_id.initiator_cookie, log);
        return VKR_FALSE;
    }
    IKE_TRACE(MODULE_MGR, LEVEL_INFO, "阶段一重复性检查: %s %llX %s count: %d", "NOT NULL",
              (unsigned long long)p_ike_conn->conn_id.initiator_cookie, log,
              (vkr_i32_t)vkr_list_get_nelem(p_enum->p_list));
    vkr_bool_t give_up = VKR_FALSE;
    ike_conn_id_t* p_id = NULL;
    while (!give_up && vkr_list_enumerator_enumerate(p_enum, VKR_TRUE, (void**)&p_id)) {
        /* The list can hold the new connection itself, which the caller already has checked out;
           it must be neither waited for nor judged against itself. */
        if (ike_conn_id_equals(p_id, &p_ike_conn->conn_id)) {
            continue;
        }
        IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "检出重复的阶段一");
        /* Bounded: the older connection's holder may be finishing the same
           check for it right now, waiting for the one this thread holds. */
        ike_conn_t* p_old = ike_conn_mgr_checkout_within(p_id, IKE_UNIQUE_CHECKOUT_MS);
        /* Gone or still held after the wait: both connections then stay, and this pair is not
           decided in this pass. */
        if (p_old == NULL) {
            IKE_TRACE(MODULE_MGR, LEVEL_INFO, "阶段一重复性检查: 旧阶段一正被占用，跳过");
            continue;
        }
        IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "检出重复的阶段一成功");
        give_up = ike_conn_unique_apply(p_ike_conn, p_old, force_replace);
    }
    /* INITIAL_CONTACT has done its work once the older connections are dealt with. Clearing it
       keeps it from shielding this connection at line-up with a later one, where this one is the
       old side. */
    if (!give_up) {
        p_ike_conn->initial_contact_flag = 0;
    }
    vkr_list_enumerator_delete(p_enum);
    return give_up;
}

/* Returns 0 too when no maker is installed or the maker yields no job; only a refused dispatch
   gives -1. */
vkr_i32_t ike_conn_mgr_dispatch_acquire(peer_cfg_t* p_peer_cfg, child_cfg_t* p_child_cfg)
{
    ike_job_t* p_job = s_p_acquire_job_new != NULL ? s_p_acquire_job_new(p_peer_cfg, p_child_cfg) : NULL;
    if (p_job != NULL && ike_process_dispatch_job(p_job, NULL) != 0) {
        /* A refused job was not taken over by the queue, so it is still owned here and must be
           deleted. */
        ike_job_delete(p_job);
        return -1;
    }
    return 0;
}

vkr_i32_t ike_conn_mgr_start_config(const vkr_i8_t* p_child_name)
{
    peer_cfg_t* p_peer = NULL;
    child_cfg_t* p_child = NULL;
    if (p_child_name == NULL || ike_config_get_cfg_by_child_name(p_child_name, &p_peer, &p_child) != 0) {
        return -1;
    }
    vkr_i32_t result = 0;
    ike_conn_t* p_conn = ike_conn_mgr_checkout_by_child_name(p_child_name);
    /* With the flag set, a child of this configuration counts only if its selectors match in
       number, so a partly negotiated configuration is started again. */
    vkr_bool_t negotiated = p_conn != NULL && ike_conn_find_exist_child_cfg(p_conn, p_child, VKR_TRUE);
    if (p_conn != NULL) {
        /* The answer is kept in a local, so the connection is free for other threads before the
           job is queued. */
        ike_conn_mgr_checkin(p_conn);
    }
    if (negotiated) {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "the child[%s] has been negotiated.", p_child_name);
    } else {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "the child[%s] start nego.", p_child_name);
        result = ike_conn_mgr_dispatch_acquire(p_peer, p_child);
    }
    /* Both were obtained by the look-up and are given up here even when a job was queued, so a job
       must hold its own references. */
    child_cfg_delete(p_child);
    peer_cfg_delete(p_peer);
    return result;
}

vkr_i32_t ike_conn_mgr_stop_config(const vkr_i8_t* p_child_name, vkr_u32_t sp_id)
{
    peer_cfg_t* p_peer = NULL;
    child_cfg_t* p_child = NULL;
    if (p_child_name == NULL || ike_config_get_cfg_by_child_name(p_child_name, &p_peer, &p_child) != 0) {
        return -1;
    }
    vkr_list_enumerator_t* p_enum = ike_conn_mgr_new_id_enumerator_by_child_cfg(p_child);
    /* Nothing negotiated is not an error: the loop is skipped, the configurations are released and
       the result is 0. */
    if (p_enum == NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "the child[%s] has not been negotiated.", p_child_name);
    }
    ike_conn_id_t* p_id = NULL;
    while (p_enum != NULL && vkr_list_enumerator_enumerate(p_enum, VKR_TRUE, (void**)&p_id)) {
        ike_conn_t* p_conn = ike_conn_mgr_checkout(p_id);
        if (p_conn == NULL) {
            continue;
        }
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "the child[%s] stop nego.", p_child_name);
        /* Without a policy both selectors stay null and every child of that name is closed; with
           one, only the children matching its first local and remote selector. */
        secpolicy_t* p_sp = sp_id != 0 ? sp_lookup_by_uniqueid(sp_id) : NULL;
        traffic_selector_t* p_ts_local = p_sp != NULL ? ts_list_first(sp_get_local_tss(p_sp)) : NULL;
        traffic_selector_t* p_ts_remote = p_sp != NULL ? ts_list_first(sp_get_remote_tss(p_sp)) : NULL;
        /* 0 means that no child of any name is left, so the connection has no more use. A
           connection still carrying another configuration's child returns 1 and lives on. */
        if (ike_conn_close_exist_child_cfg(p_conn, p_child_name, p_ts_local, p_ts_remote) == 0) {
            (void)ike_conn_close(p_conn); /* the peer hears the phase-1 DELETE */
            ike_conn_mgr_checkin_and_delete(p_conn);
        } else {
            ike_conn_mgr_checkin(p_conn);
        }
        /* Comes after the close, which still reads the selectors taken from this policy. */
        sp_delete(p_sp);
    }
    if (p_enum != NULL) {
        vkr_list_enumerator_delete(p_enum);
    }
    child_cfg_delete(p_child);
    peer_cfg_delete(p_peer);
    return 0;
}
