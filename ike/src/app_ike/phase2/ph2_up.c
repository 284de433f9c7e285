/* A verified quick mode brought up (keys, policies, table, SAs, timers),
 * and the established initiator answering a repeated message 2. */
#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/child_conn_sp.h"
#include "app_ike/config/global_config.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/keys/ph2_keys.h"
#include "app_ike/modecfg/ike_mode_config.h"
#include "app_ike/phase2/ph2_fsm.h"
#include "app_ike/phase2/ph2_match.h"
#include "app_ike/phase2/ph2_sa.h"
#include "app_ike/phase2/ph2_timers.h"
#include "app_ike/rekey/ike_rekey.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <time.h>

static vkr_u32_t ph2_now(void)
{
    return (vkr_u32_t)time(NULL);
}

static vkr_i32_t ph2_install_failed(ph2_work_t* p_work)
{
    p_work->notify = PH2_NOTIFY_AUTH_FAILED;
    return PH2_FATAL;
}

vkr_i32_t ph2_bring_up(child_conn_t* p_child, ph2_work_t* p_work, vkr_bool_t initiator)
{
    vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
    if (ph2_calc_key(p_child) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, initiator ? "parse ph2 msg2 failed,calc key error"
                                                    : "parse ph2 msg3 failed,calc key error");
        return PH2_RETRY;
    }
    /* an equal running child (the SA this one replaces) hands over its
     * policies, so they outlive it */
    ike_conn_check_for_child_conn(p_child->ph1, p_child);
    if (find_or_add_sp(p_child) != 0) {
        if (!spd_policy_limit_check()) {
            p_work->notify = PH2_NOTIFY_AUTH_FAILED;
            return PH2_FATAL;
        }
        p_work->notify = initiator ? INFO_TYPE_NO_PROPOSAL_CHOSEN : PH2_NOTIFY_AUTH_FAILED;
        return PH2_RETRY;
    }
    if (!initiator) {
        ph2_mark_older_closing(p_child);
    }
    p_child->status = PH2_STATUS_RUNNING;
    p_child->sub_status = 0;
    p_child->err_cnt = 0;
    p_child->msg_seq = 3;
    p_child->retran_cnt = 0;
    if (initiator) {
        p_child->snd_msg3_time = ph2_now();
    }
    if (child_conn_mgr_add(p_child, p_child->ph1) != 0) {
        p_work->notify = PH2_NOTIFY_INVALID_SPI;
        return PH2_FATAL;
    }
    if (initiator) {
        /* message 3 has no timer: a repeated message 2 brings it again */
        (void)ike_send_ph2(p_child, p_work->tx_buf, p_work->tx_len);
    }
    p_child->create_time = ph2_now();
    p_child->end_time = p_child->create_time + p_child->life_time;
    if (initiator || global_config_get_responder_rekey_flag()) {
        add_upd_ph2(p_child);
    }
    add_del_ph2(p_child);
    child_conn_delete_temp_data(p_child);
    if (initiator && p_child->ph1->vip.install_ip) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PH2-MSG3-(%s): add virtual ip", child_conn_log_string(p_child));
        mode_config_install_vip(p_child->ph1);
    }
    if (initiator) {
        if (p_child->rekey) {
            /* the peer's inbound SA is installed by now only if message 3
             * reached it: the outbound one follows a second later */
            p_child->rekey = VKR_FALSE;
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PH2-MSG3-(%s): set_key_to_kernel_out delay", child_conn_log_string(p_child));
            add_set_key_ph2(p_child);
        } else {
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PH2-MSG3-(%s): set_key_to_kernel_out", child_conn_log_string(p_child));
            if (set_key_to_kernel_out(p_child) != 0) {
                return ph2_install_failed(p_work);
            }
        }
        if (set_key_to_kernel_in(p_child) != 0) {
            return ph2_install_failed(p_work);
        }
    } else if (set_key_to_kernel_in(p_child) != 0 || set_key_to_kernel_out(p_child) != 0) {
        return ph2_install_failed(p_work);
    }
    ts_pair_string(p_child->p_local_ts, p_child->p_remote_ts, pair, sizeof(pair));
    ike_log(VKR_FALSE, 3, IKE_E_CHILD_ESTABLISHED, "阶段二协商成功: %s(%s)", child_conn_log_string(p_child), pair);
    ike_log(VKR_TRUE, 3, IKE_E_CHILD_ESTABLISHED,
            initiator ? "Phase 2 complete successfully: %s(%s)" : "Phase 2 completes successfully: %s(%s)",
            child_conn_log_string(p_child), pair);
    return PH2_OK;
}

vkr_i32_t ph2_running(child_conn_t* p_child, ph2_work_t* p_work)
{
    (void)p_work;
    if (ph2_now() - p_child->snd_msg3_time > PH2_MSG3_ANSWER_SECS) {
        return PH2_RETRY;
    }
    if (p_child->retran_cnt < PH2_RETRANSMIT_MAX) {
        p_child->retran_cnt++;
        (void)ike_send_ph2_packet(p_child);
        return PH2_OK;
    }
    /* past the limit the repeat is ignored: a replayed message 2 must not
     * take down a child whose SAs the host already carries */
    return PH2_RETRY;
}
