/* Quick mode as the side that starts it: message 1 out, message 2 in,
 * message 3 out and the child brought up. */
#include "app_ike/conn/child_conn_sp.h"
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "app_ike/keys/ph1_keys.h"
#include "app_ike/payload/sa_build.h"
#include "app_ike/payload/sa_payload.h"
#include "app_ike/phase2/ph2_fsm.h"
#include "app_ike/phase2/ph2_match.h"
#include "app_ike/phase2/ph2_timers.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

/* IDci, IDcr and, for a transport mode behind a NAT, both NAT-OA payloads
 * (the initiator's address first). */
vkr_i32_t ph2_put_ids(child_conn_t* p_child, ike_wbuf_t* p_w)
{
    /* Direction 0 means that this side started the exchange. Swapping the addresses on the
       responder makes both ends write the NAT-OA payloads in the same order. */
    const host_t* p_initiator = p_child->direction == 0 ? &p_child->local_addr : &p_child->remote_addr;
    const host_t* p_responder = p_child->direction == 0 ? &p_child->remote_addr : &p_child->local_addr;
    /* The type passed to each call is that of the payload that follows, not of the one being
       written. With NAT-OA the chain reads ID, NAT_OA, NAT_OA, NONE; without it, ID, NONE. */
    if (install_id_ph2(p_w, IKE_NP_ID, &p_child->idi) < 0) {
        return -1;
    }
    if (!ph2_nat_transport(p_child, p_child->mode)) {
        return install_id_ph2(p_w, IKE_NP_NONE, &p_child->idr) < 0 ? -1 : 0;
    }
    if (install_id_ph2(p_w, IKE_NP_NAT_OA, &p_child->idr) < 0 ||
        install_nat_oa_ph2(p_w, IKE_NP_NAT_OA, p_initiator) < 0 || install_nat_oa_ph2(p_w, IKE_NP_NONE, p_responder) < 0) {
        return -1;
    }
    return 0;
}

/* A failure at any point leaves sub_status at 0, so the next try starts over with a new message
   id, nonce and IV. */
static vkr_i32_t ph2_msg1_sub_fsm_0(child_conn_t* p_child, ph2_work_t* p_work)
{
    vkr_u32_t hlen = ph2_hash_len(p_child);
    vkr_u8_t nonce[PH2_NONCE_LEN];
    ike_ph2_sa_t sa;
    ike_wbuf_t w;
    vkr_u8_t* p_room;
    vkr_u32_t sa_at;
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "BUILD-PH2-MSG1: %s", child_conn_log_string(p_child));
    do {
        /* Zero is drawn again because ISAKMP uses message id 0 for phase 1. */
        if (ike_random_get(&p_child->msg_id, 4) != 4) {
            return PH2_RETRY;
        }
    } while (p_child->msg_id == 0);
    if (ike_random_get(nonce, sizeof(nonce)) != (vkr_i32_t)sizeof(nonce)) {
        return PH2_RETRY;
    }
    /* An earlier try may have left a nonce, which is released before it is replaced. */
    vchar_delete(&p_child->vnonce_i);
    p_child->vnonce_i = vchar_new_data(nonce, sizeof(nonce));
    /* The first IV is hashed from msg_id, so it can be computed only after the id has been drawn. */
    if (hlen == 0 || p_child->vnonce_i.p_data == NULL || ph2_first_iv(p_child) != 0) {
        return PH2_RETRY;
    }
    ph2_start_image(p_child, p_work->tx_buf, &w);
    /* The HASH payload comes first but covers the payloads behind it, so its room is only reserved
       here and ph2_close_12 fills it later. */
    if ((p_room = ike_wbuf_reserve(&w, IKE_GEN_HDR_LEN + hlen)) == NULL) {
        return PH2_RETRY;
    }
    ph2_sa_record(p_child, &sa);
    sa_at = w.pos;
    if (install_sa_msg1_ph2(&w, IKE_NP_NONCE, &sa) < 0) {
        return PH2_RETRY;
    }
    /* The child takes over what the record holds once the payload is written, so that its state
       agrees with the offer in message 1. */
    p_child->esp_spi_in = sa.esp_spi_in;
    p_child->ah_spi_in = sa.ah_spi_in;
    p_child->proto_id = sa.proto_id;
    p_child->mode = sa.mode;
    p_child->life_time = sa.life_time;
    vkr_free(p_child->sa_i);
    if ((p_child->sa_i = vkr_malloc(w.pos - sa_at)) == NULL) {
        return PH2_RETRY;
    }
    /* The SA payload is copied while it is still readable: ph2_close_12 encrypts tx_buf in place.
       The length runs from sa_at to the writer's current position. */
    memcpy(p_child->sa_i, p_work->tx_buf + sa_at, w.pos - sa_at);
    p_child->sa_i_len = w.pos - sa_at;
    if (ph2_close_12(p_child, p_work, &w, p_room, sa_at, 1, nonce) != PH2_OK) {
        return PH2_RETRY;
    }
    p_child->sub_status = 1;
    return PH2_OK;
}

/* Leaves the child waiting for message 2. ph2_sent puts sub_status back to 0, which ends the run. */
static vkr_i32_t ph2_msg1_sub_fsm_1(child_conn_t* p_child, ph2_work_t* p_work)
{
    return ph2_sent(p_child, p_work, PH2_STATUS_RECV_MSG2, 1);
}

/* Building and sending share tx_buf, which ph2_fsm_gm clears on each call, so both sub-steps have
   to run within the same one. */
vkr_i32_t ph2_install_msg1_gm(child_conn_t* p_child, ph2_work_t* p_work)
{
    static const ph2_sub_fsm_t table[] = {ph2_msg1_sub_fsm_0, ph2_msg1_sub_fsm_1};
    return ph2_run_subs(p_child, p_work, table, 2);
}

static vkr_i32_t ph2_msg23_sub_fsm_0(child_conn_t* p_child, ph2_work_t* p_work)
{
    vkr_i32_t rc;
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PARSE-PH2-MSG2: %s", child_conn_log_string(p_child));
    /* ph2_fsm_gm restores iv from this copy when message 2 is refused, so it must be taken before
       the message is opened. */
    memcpy(p_child->tmp_iv, p_child->iv, sizeof(p_child->iv));
    /* The IV is advanced here because message 3 is encrypted from the last ciphertext block of
       message 2. */
    if ((rc = ph2_open_logged(p_child, p_work, 2, VKR_TRUE)) != PH2_OK) {
        return rc;
    }
    p_child->sub_status = 1;
    return PH2_OK;
}

/* A mode-config client takes back exactly its assigned address and the
 * first network that came with it; any other child what its configuration
 * accepts. */
static vkr_bool_t ph2_selectors_accepted(child_conn_t* p_child, traffic_selector_t** pp_tsi, traffic_selector_t** pp_tsr)
{
    const virtual_ip_t* p_vip = &p_child->ph1->vip;
    if (p_vip->client) {
        vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
        const traffic_selector_t* p_net = p_vip->p_ts_list != NULL ? ts_list_first(p_vip->p_ts_list) : NULL;
        ts_pair_string(*pp_tsi, *pp_tsr, pair, sizeof(pair));
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段二匹配子网信息Mode-Config: %s", pair);
        /* A client that holds no assigned address or no network has nothing to compare with, and
           refuses. */
        return p_vip->p_ts_reply != NULL && p_net != NULL && ts_is_equals_strict(*pp_tsi, p_vip->p_ts_reply) &&
               ts_is_equals_strict(*pp_tsr, p_net);
    }
    return ts_match_cfg(p_child->p_child_cfg, pp_tsi, pp_tsr, NULL, NULL);
}

/* The responder's selectors must be ones the configuration accepts. */
static vkr_i32_t ph2_take_selectors(child_conn_t* p_child, ph2_work_t* p_work)
{
    /* Both selectors are new objects owned by this function: a refusal frees them, and acceptance
       hands them to the child. */
    traffic_selector_t* p_tsi = ph2_id_to_ts(&p_work->prx.idi);
    traffic_selector_t* p_tsr = ph2_id_to_ts(&p_work->prx.idr);
    vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
    if (p_tsi == NULL || p_tsr == NULL || !ph2_selectors_accepted(p_child, &p_tsi, &p_tsr)) {
        ts_pair_string(p_tsi, p_tsr, pair, sizeof(pair));
        ike_log(VKR_FALSE, 1, IKE_E_CHILD_CFG_NOT_MATCH, "阶段二保护子网匹配失败: %s(%s)",
                child_conn_log_string(p_child), pair);
        ike_log(VKR_TRUE, 1, IKE_E_CHILD_CFG_NOT_MATCH,
                "failed to match target subnet locally and remotely in Phase 2: %s(%s)", child_conn_log_string(p_child),
                pair);
        ts_delete(p_tsi);
        ts_delete(p_tsr);
        p_work->notify = INFO_TYPE_NO_PROPOSAL_CHOSEN;
        return PH2_RETRY;
    }
    /* The old selectors are released only now that the new pair is accepted, so a refused message
       leaves the child's own untouched. ts2id then rebuilds idi and idr from the new pair. */
    ts_delete(p_child->p_local_ts);
    ts_delete(p_child->p_remote_ts);
    p_child->p_local_ts = p_tsi;
    p_child->p_remote_ts = p_tsr;
    (void)ts2id(p_child);
    return PH2_OK;
}

/* HASH(2) over the walked chain. */
static vkr_i32_t ph2_check_hash_2(child_conn_t* p_child, ph2_work_t* p_work, const ph2_chain_t* p_chain)
{
    vkr_u8_t hash[IKE_PH1_KEY_MAX];
    /* The hash runs over the payload bytes as received, together with the nonce this side sent in
       message 1, which ties the answer to this exchange. */
    if (ph2_hash_12(p_child, 2, p_chain->p_sa, p_chain->sa_len, p_chain->p_nonce, p_chain->nonce_len, p_chain->p_rest,
                    p_chain->rest_len, hash) < 0) {
        return PH2_RETRY;
    }
    p_work->hash_checked = VKR_TRUE;
    if (parse_hash(p_chain->p_hash, hash, ph2_hash_len(p_child)) < 0) {
        vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
        host_pair_string(&p_child->local_addr, &p_child->remote_addr, pair, sizeof(pair));
        ike_log(VKR_FALSE, 1, IKE_E_HASH_VERIFY_FAIL, "解析阶段二消息2-(%s):哈希校验失败:(%s)",
                child_conn_log_string(p_child), pair);
        ike_log(VKR_TRUE, 1, IKE_E_HASH_VERIFY_FAIL, "PARSE-PH2-MSG2 -(%s):failed to do hash calibration:(%s)",
                child_conn_log_string(p_child), pair);
        p_work->notify = PH2_NOTIFY_INVALID_HASH;
        return PH2_FATAL;
    }
    return PH2_OK;
}

/* The order matters: the walk fills the parser view, the match needs the parsed proposals, HASH(3)
   needs the responder's nonce, and message 3 needs the iv that message 2 left. */
static vkr_i32_t ph2_msg23_sub_fsm_1(child_conn_t* p_child, ph2_work_t* p_work)
{
    ph2_chain_t chain;
    vkr_u8_t hash3[IKE_PH1_KEY_MAX];
    vkr_u32_t hlen = ph2_hash_len(p_child);
    vkr_u32_t resp_life;
    ike_wbuf_t w;
    vkr_u8_t* p_room;
    vkr_i32_t rc;
    vkr_i32_t n;
    rc = ph2_walk_chain(p_child, p_work, 2, &chain);
    /* HASH(2) first: a message 2 that proved itself is answered when its
     * proposal or selectors are refused; one that did not is dropped */
    if (rc == PH2_OK) {
        rc = ph2_check_hash_2(p_child, p_work, &chain);
    }
    if (rc == PH2_OK && child_conn_match_proposal_substructures(p_child, chain.p_sa_payload->p_proposals, VKR_TRUE) != 0) {
        p_work->notify = INFO_TYPE_NO_PROPOSAL_CHOSEN;
        rc = PH2_RETRY;
    }
    /* Released on success and refusal alike; the proposal match above is its last reader. */
    sa_payload_delete(chain.p_sa_payload);
    if (rc != PH2_OK) {
        return rc;
    }
    vchar_delete(&p_child->vnonce_r);
    /* The nonce is moved, not copied. The parser view is emptied next, because ph2_fsm_gm deletes
       whatever nonce it still holds after the step. */
    p_child->vnonce_r = p_work->prx.vnonce_r;
    p_work->prx.vnonce_r = (vchar_t){NULL, 0};
    if ((rc = ph2_take_selectors(p_child, p_work)) != PH2_OK) {
        return rc;
    }
    resp_life = p_child->life_time;
    /* A nonzero result arises only under USE_MATCH_LIFETIME, for example with 3600 configured here
       and 28800 in life_time. */
    if (ph2_apply_lifetime_policy(p_child) != 0) {
        ike_log(VKR_FALSE, 1, IKE_E_IKE_LIFETIME_POLICY_FAIL,
                "解析阶段二消息2-(%s):双方生存期策略为完全匹配，但双方生存期时间不一致", child_conn_log_string(p_child));
        ike_log(VKR_TRUE, 1, IKE_E_IKE_LIFETIME_POLICY_FAIL,
                "PARSE-PH2-MSG2 -(%s):lifetime policy of both sides are completely matched, but the lifetime is "
                "inconsistent (%u)",
                child_conn_log_string(p_child), resp_life);
        p_work->notify = INFO_TYPE_NO_PROPOSAL_CHOSEN;
        return PH2_RETRY;
    }
    p_child->natoa_src = p_work->prx.natoa_src;
    p_child->natoa_dst = p_work->prx.natoa_dst;
    /* Only a message 2 that proved itself retires the older SAs: a damaged
     * or forged one leaves them running. */
    ph2_mark_older_closing(p_child);
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "BUILD-PH2-MSG3: %s", child_conn_log_string(p_child));
    if (ph2_hash_3(p_child, hash3) < 0) {
        return PH2_RETRY;
    }
    ph2_start_image(p_child, p_work->tx_buf, &w);
    if ((p_room = ike_wbuf_reserve(&w, IKE_GEN_HDR_LEN + hlen)) == NULL) {
        return PH2_RETRY;
    }
    /* HASH is the only payload of message 3, hence no next payload. It covers the nonces rather
       than the payloads behind it, so it can be filled at once. */
    ph2_put_hash(p_room, IKE_NP_NONE, hash3, hlen);
    if ((n = ph2_seal_image(p_child, p_work->tx_buf, w.pos, 3)) < 0) {
        return PH2_RETRY;
    }
    /* The sealed image stays in the work area for the next sub-step, which runs in the same call. */
    p_work->tx_len = (vkr_u32_t)n;
    p_child->sub_status = 2;
    return PH2_OK;
}

/* The result is passed on unchanged: PH2_RETRY returns the child to waiting for message 2 while
   tries remain, and PH2_FATAL deletes it. */
static vkr_i32_t ph2_msg23_sub_fsm_2(child_conn_t* p_child, ph2_work_t* p_work)
{
    return ph2_bring_up(p_child, p_work, VKR_TRUE);
}

/* Opening, checking with building the reply, and bringing the child up are separate sub-steps.
   After a refusal ph2_fsm_gm resets sub_status, so another message 2 starts again with decryption. */
vkr_i32_t ph2_parse_msg2_install_msg3_gm(child_conn_t* p_child, ph2_work_t* p_work)
{
    static const ph2_sub_fsm_t table[] = {ph2_msg23_sub_fsm_0, ph2_msg23_sub_fsm_1, ph2_msg23_sub_fsm_2};
    return ph2_run_subs(p_child, p_work, table, 3);
}
