/* Quick mode as the side that answers: message 1 in, message 2 out,
 * message 3 in and the child brought up. */
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "app_ike/payload/sa_build.h"
#include "app_ike/payload/sa_payload.h"
#include "app_ike/phase2/ph2_fsm.h"
#include "app_ike/phase2/ph2_match.h"
#include "app_ike/phase2/ph2_timers.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

/* Opens message 1. `sub_status` moves on only when everything worked, so a message that cannot be
   opened leaves the step unchanged. */
static vkr_i32_t ph2_msg12_sub_fsm_0(child_conn_t* p_child, ph2_work_t* p_work)
{
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PARSE-PH2-MSG1: %s", child_conn_log_string(p_child));
    if (p_work->rx_len < IKE_HDR_LEN) {
        return PH2_RETRY;
    }
    /* The message ID sits at offset 20 of the ISAKMP header, after two 8-byte cookies and four
       single-byte fields. It is stored as received, without byte swapping. It must be in place
       before ph2_first_iv, because quick mode derives its first IV from the message ID. */
    memcpy(&p_child->msg_id, p_work->rx_buf + 20, 4);
    if (ph2_first_iv(p_child) != 0) {
        return PH2_RETRY;
    }
    if (ph2_open_logged(p_child, p_work, 1, VKR_TRUE) != PH2_OK) {
        return PH2_RETRY;
    }
    p_child->sub_status = 1;
    return PH2_OK;
}

/* The configuration for the initiator's selectors: the peer is the
 * initiator's own address in a transport mode behind a NAT. */
static vkr_i32_t ph2_choose_cfg(child_conn_t* p_child, ph2_work_t* p_work)
{
    /* This side is the responder, so the initiator's ID becomes the remote selector and the
       responder's ID the local one. Both selectors belong to this function until they are stored
       in the child or deleted on failure. */
    traffic_selector_t* p_tsi = ph2_id_to_ts(&p_work->prx.idi);
    traffic_selector_t* p_tsr = ph2_id_to_ts(&p_work->prx.idr);
    peer_cfg_t* p_peer = p_child->ph1->p_peer_cfg;
    child_cfg_t* p_cfg = NULL;
    host_t local = p_child->local_addr;
    host_t peer = p_work->prx.natoa_dst;
    /* Family 0 means there is no usable original address, and then the address the child already
       talks to is used. */
    if (!ph2_nat_transport(p_child, ENC_MODE_NAT_TRANS) || host_get_family(&peer) == 0) {
        peer = p_child->remote_addr;
    }
    /* The ports are cleared so that the look-up goes by address alone; a peer seen on port 4500
       should find the same configuration. These are copies, so the child's own addresses keep
       their ports. */
    host_set_port(&local, 0);
    host_set_port(&peer, 0);
    if (p_tsi != NULL && p_tsr != NULL && p_peer != NULL) {
        if (p_child->ph1->vip.server) {
            /* the peer's address must be the one it was handed */
            vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
            ts_pair_string(p_tsr, p_tsi, pair, sizeof(pair));
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段二匹配子网信息mode-config: %s", pair);
            /* If the client's selector differs from the one in `p_ts_reply`, or none was stored,
               `p_cfg` stays NULL and the exchange fails below. There is no fallback to the
               ordinary look-up. */
            if (p_child->ph1->vip.p_ts_reply != NULL && ts_is_equals_strict(p_tsi, p_child->ph1->vip.p_ts_reply)) {
                p_cfg = select_mode_config_child_cfg(p_peer, p_tsr);
            }
        } else {
            /* The selectors are passed by address, so the look-up may change them. The code below
               uses whatever the two pointers hold afterwards. */
            p_cfg = select_child_cfg(p_peer, &p_tsr, &p_tsi, &local, &peer);
        }
    }
    /* A configuration on its way out is treated like no match, after giving back the reference the
       look-up returned. */
    if (p_cfg != NULL && child_cfg_get_mark_delete(p_cfg)) {
        child_cfg_delete(p_cfg);
        p_cfg = NULL;
    }
    if (p_cfg == NULL) {
        vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
        ts_pair_string(p_tsr, p_tsi, pair, sizeof(pair));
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
    /* The child may already hold a configuration; its reference is released before the pointer is
       replaced. */
    if (p_child->p_child_cfg != NULL) {
        child_cfg_delete(p_child->p_child_cfg);
    }
    p_child->p_child_cfg = p_cfg; /* the look-up's reference */
    ts_delete(p_child->p_local_ts);
    ts_delete(p_child->p_remote_ts);
    /* Ownership of both selectors passes to the child here, so they must not be deleted
       afterwards. The child's IDs are then rebuilt from them, which keeps IDs and selectors in
       agreement. */
    p_child->p_local_ts = p_tsr;
    p_child->p_remote_ts = p_tsi;
    (void)tstoid(p_child->p_local_ts, &p_child->idr);
    (void)tstoid(p_child->p_remote_ts, &p_child->idi);
    return PH2_OK;
}

/* Message 2: HASH(2), the accepted SA with this side's SPI, Nr, the IDs. */
static vkr_i32_t ph2_build_msg2(child_conn_t* p_child, ph2_work_t* p_work)
{
    vkr_u32_t hlen = ph2_hash_len(p_child);
    vkr_u8_t nonce[PH2_NONCE_LEN];
    ike_ph2_sa_t sa;
    ike_wbuf_t w;
    vkr_u8_t* p_room;
    vkr_u32_t sa_at;
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "BUILD-PH2-MSG2: %s", child_conn_log_string(p_child));
    /* Anything but the full number of random bytes is a failure, so a partly filled nonce is never
       used. */
    if (ike_random_get(nonce, sizeof(nonce)) != (vkr_i32_t)sizeof(nonce)) {
        return PH2_RETRY;
    }
    /* Drops a nonce left from an earlier build. The child keeps the new one because in quick mode
       HASH(3) and the keys are computed over both nonces. */
    vchar_delete(&p_child->vnonce_r);
    if ((p_child->vnonce_r = vchar_new_data(nonce, sizeof(nonce))).p_data == NULL || hlen == 0) {
        return PH2_RETRY;
    }
    ph2_start_image(p_child, p_work->tx_buf, &w);
    /* HASH(2) comes first in the message but covers the payloads after it, so its space is
       reserved now and handed to ph2_close_12 as `p_room`. A 32-byte digest takes 4 + 32 = 36
       bytes. */
    if ((p_room = ike_wbuf_reserve(&w, IKE_GEN_HDR_LEN + hlen)) == NULL) {
        return PH2_RETRY;
    }
    /* The accepted values replace those in the record, so the answer repeats the proposal that was
       matched. They must already have passed the lifetime policy, which the caller applies before
       building. */
    ph2_sa_record(p_child, &sa);
    sa.proto_id = p_child->proto_id;
    sa.sym_alg = p_child->sym_alg;
    sa.hash_alg = p_child->hash_alg;
    sa.life_time = p_child->life_time;
    sa.life_flow = (vkr_u32_t)p_child->life_flow;
    sa.mode = p_child->mode;
    /* Remembers where the SA starts, because writing it moves `w.pos`. */
    sa_at = w.pos;
    if (install_sa_msg2_ph2(&w, &sa) < 0) {
        return PH2_RETRY;
    }
    /* Taken from the record after the SA is written, so the child listens on the SPI held by that
       record. */
    p_child->esp_spi_in = sa.esp_spi_in;
    return ph2_close_12(p_child, p_work, &w, p_room, sa_at, 2, nonce);
}

/* Checks message 1 and builds message 2. The order is fixed by what each stage needs: the payload
   walk supplies the IDs, the IDs select the configuration, the configuration judges the proposals,
   and the matched proposal supplies the lifetimes for the policy. HASH(1) is compared before
   anything is built in reply. */
static vkr_i32_t ph2_msg12_sub_fsm_1(child_conn_t* p_child, ph2_work_t* p_work)
{
    vkr_u32_t hlen = ph2_hash_len(p_child);
    vkr_u8_t hash[IKE_PH1_KEY_MAX];
    const vkr_u8_t* p_hash_pl = p_work->rx_buf + IKE_HDR_LEN;
    ph2_chain_t chain;
    vkr_i32_t rc;
    if (p_child->ph1 == NULL || p_child->ph1->p_ph1 == NULL || p_child->ph1->p_ph1->p_signer == NULL) {
        ph2_log_fail(IKE_E_PARSE_QUICK_MSG1_FAIL, "解析阶段二消息1-(%s): 获取算法错误",
                     "PARSE-PH2-MSG1 -(%s): failed to resolve hash algorithm", p_child);
        return PH2_RETRY;
    }
    /* A length of 0 has to stop here, or the check below would accept a HASH payload made of its
       header alone. With a 32-byte digest that check expects a length field of 36. */
    if (hlen == 0) {
        ph2_log_fail(IKE_E_PARSE_QUICK_MSG1_FAIL, "解析阶段二消息1-(%s): 获取杂凑算法结果大小错误",
                     "PARSE-PH2-MSG1 -(%s): failed to get hash length", p_child);
        return PH2_RETRY;
    }
    /* the HASH length is checked before any other payload is read */
    if (p_work->rx_len < IKE_HDR_LEN + IKE_GEN_HDR_LEN || ike_get16(p_hash_pl + 2) != IKE_GEN_HDR_LEN + hlen) {
        ph2_log_fail(IKE_E_PARSE_QUICK_MSG1_FAIL, "解析阶段二消息1-(%s): 解密后杂凑载荷长度错误",
                     "PARSE-PH2-MSG1 -(%s): wrong hash length after decryption", p_child);
        p_work->notify = INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS;
        return PH2_RETRY;
    }
    /* Clears SPIs from an earlier pass, so that the outbound SPI can only come from this message. */
    p_child->esp_spi_out = 0;
    p_child->ah_spi_out = 0;
    /* `chain` is not initialised here, and its SA payload is deleted even on failure, so
       ph2_walk_chain has to set that pointer on every return. */
    if ((rc = ph2_walk_chain(p_child, p_work, 1, &chain)) != PH2_OK) {
        sa_payload_delete(chain.p_sa_payload);
        return rc;
    }
    /* The nonce is moved, not copied: the work area is emptied so that the buffer has one owner
       and is not freed twice. */
    p_child->vnonce_i = p_work->prx.vnonce_i;
    p_work->prx.vnonce_i = (vchar_t){NULL, 0};
    p_child->natoa_dst = p_work->prx.natoa_dst;
    p_child->natoa_src = p_work->prx.natoa_src;
    /* The && keeps the proposals from being judged without a configuration. When the selection
       itself fails, it has already set its own notify. */
    if ((rc = ph2_choose_cfg(p_child, p_work)) == PH2_OK &&
        child_conn_match_proposal_substructures(p_child, chain.p_sa_payload->p_proposals, VKR_FALSE) != 0) {
        p_work->notify = INFO_TYPE_NO_PROPOSAL_CHOSEN;
        rc = PH2_RETRY;
    }
    sa_payload_delete(chain.p_sa_payload);
    if (rc != PH2_OK) {
        return rc;
    }
    /* Must follow the matching, which is where the peer's lifetimes are stored in the child. */
    if (ph2_apply_lifetime_policy(p_child) != 0) {
        ph2_log_fail(IKE_E_IKE_LIFETIME_POLICY_FAIL,
                     "解析阶段二消息1-(%s):双方生存期策略为完全匹配，但双方生存期时间不一致",
                     "PARSE-PH2-MSG1 -(%s):lifetime policy of both sides are completely matched, but the lifetime is "
                     "inconsistent",
                     p_child);
        p_work->notify = INFO_TYPE_NO_PROPOSAL_CHOSEN;
        return PH2_RETRY;
    }
    /* The hash is computed over the SA, nonce and remaining payloads as located by the walk, not
       over the parsed SA, which is already deleted. */
    if (ph2_hash_12(p_child, 1, chain.p_sa, chain.sa_len, chain.p_nonce, chain.nonce_len, chain.p_rest,
                    chain.rest_len, hash) < 0) {
        return PH2_RETRY;
    }
    if (parse_hash(chain.p_hash, hash, hlen) < 0) {
        vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
        host_pair_string(&p_child->local_addr, &p_child->remote_addr, pair, sizeof(pair));
        ike_log(VKR_FALSE, 1, IKE_E_HASH_VERIFY_FAIL, "解析阶段二消息1-(%s): 哈希校验失败: (%s)",
                child_conn_log_string(p_child), pair);
        ike_log(VKR_TRUE, 1, IKE_E_HASH_VERIFY_FAIL, "PARSE-PH2-MSG1 -(%s): failed to do hash calibration: (%s)",
                child_conn_log_string(p_child), pair);
        p_work->notify = PH2_NOTIFY_INVALID_HASH;
        return PH2_RETRY;
    }
    /* The first byte of a payload header names the type of the next payload. Quick mode requires
       the SA directly after the HASH. */
    if (chain.p_hash[0] != IKE_NP_SA) {
        p_work->notify = INFO_TYPE_INVALID_PAYLOAD_TYPE;
        return PH2_RETRY;
    }
    if ((rc = ph2_build_msg2(p_child, p_work)) != PH2_OK) {
        return rc;
    }
    /* Set only once message 2 is complete; sending it is left to the next step. */
    p_child->sub_status = 2;
    return PH2_OK;
}

static vkr_i32_t ph2_msg12_sub_fsm_2(child_conn_t* p_child, ph2_work_t* p_work)
{
    return ph2_sent(p_child, p_work, PH2_STATUS_RECV_MSG3, 2);
}

/* The positions in the table agree with the values the steps put into `sub_status`: 1 after
   opening, 2 after building. A new or moved step must change both. */
vkr_i32_t ph2_parse_msg1_install_msg2_gm(child_conn_t* p_child, ph2_work_t* p_work)
{
    static const ph2_sub_fsm_t table[] = {ph2_msg12_sub_fsm_0, ph2_msg12_sub_fsm_1, ph2_msg12_sub_fsm_2};
    return ph2_run_subs(p_child, p_work, table, 3);
}

static vkr_i32_t ph2_msg3_sub_fsm_0(child_conn_t* p_child, ph2_work_t* p_work)
{
    vkr_i32_t rc;
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PARSE-PH2-MSG3: %s", child_conn_log_string(p_child));
    memcpy(p_child->tmp_iv, p_child->iv, sizeof(p_child->iv));
    /* Both sides are raw header bytes, so they are compared without conversion, and before any
       decryption is tried. A message shorter than the header skips the comparison and goes on to
       ph2_open_logged. */
    if (p_work->rx_len >= IKE_HDR_LEN && memcmp(p_work->rx_buf + 20, &p_child->msg_id, 4) != 0) {
        vkr_u32_t got;
        vkr_u32_t own;
        memcpy(&got, p_work->rx_buf + 20, 4);
        memcpy(&own, &p_child->msg_id, 4);
        ike_log(VKR_FALSE, 1, IKE_E_PARSE_QUICK_MSG3_FAIL,
                "解析阶段二消息3-(%s): 消息头中消息ID[%u]和本次协商的消息ID[%u]不一致", child_conn_log_string(p_child),
                got, own);
        ike_log(VKR_TRUE, 1, IKE_E_PARSE_QUICK_MSG3_FAIL,
                "PARSE-PH2-MSG3 -(%s): message id in the header [%u] does not match message id [%u] in Phase 2",
                child_conn_log_string(p_child), got, own);
        p_work->notify = PH2_NOTIFY_INVALID_MESSAGE_ID;
        /* Fatal, unlike a failure to open message 1, which only asks for a retry. */
        return PH2_FATAL;
    }
    /* the IV is not moved on by message 3 */
    if ((rc = ph2_open_logged(p_child, p_work, 3, VKR_FALSE)) != PH2_OK) {
        return rc;
    }
    p_child->sub_status = 1;
    return PH2_OK;
}

static vkr_i32_t ph2_msg3_sub_fsm_1(child_conn_t* p_child, ph2_work_t* p_work)
{
    vkr_u8_t hash[IKE_PH1_KEY_MAX];
    const vkr_u8_t* p_pl = p_work->rx_buf + IKE_HDR_LEN;
    vkr_u32_t len = 0;
    /* HASH(3) depends only on what the child already holds, the message ID and the two nonces
       among it, so it can be computed before the payload is looked at. */
    if (ph2_hash_3(p_child, hash) < 0) {
        return PH2_RETRY;
    }
    /* The payload's length has to be checked against the received data before parse_hash reads
       from it. */
    if (ike_payload_bounds(p_pl, p_work->rx_buf, p_work->rx_len, &len) != 0) {
        ph2_log_fail(IKE_E_PARSE_QUICK_MSG3_FAIL, "解析阶段二消息3-(%s): 载荷长度错误",
                     "PARSE-PH2-MSG3 -(%s): payload length wrong", p_child);
        return PH2_RETRY;
    }
    /* Set before the comparison, so it means the check was reached, not that it succeeded. */
    p_work->hash_checked = VKR_TRUE;
    if (parse_hash(p_pl, hash, ph2_hash_len(p_child)) < 0) {
        vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
        host_pair_string(&p_child->local_addr, &p_child->remote_addr, pair, sizeof(pair));
        ike_log(VKR_FALSE, 1, IKE_E_HASH_VERIFY_FAIL, "解析阶段二消息3-(%s):哈希校验失败:(%s)",
                child_conn_log_string(p_child), pair);
        ike_log(VKR_TRUE, 1, IKE_E_HASH_VERIFY_FAIL, "PARSE-PH2-MSG3 -(%s):failed to do hash calibration:(%s)",
                child_conn_log_string(p_child), pair);
        p_work->notify = PH2_NOTIFY_INVALID_HASH;
        return PH2_FATAL;
    }
    /* Message 3 consists of the HASH alone, so a next-payload type other than none ends the
       exchange even though the hash was right. */
    if (p_pl[0] != IKE_NP_NONE) {
        ike_log(VKR_FALSE, 1, IKE_E_PARSE_QUICK_MSG3_FAIL, "解析阶段二消息3-(%s): HASH载荷下一个载荷是[%u],应该是空",
                child_conn_log_string(p_child), (vkr_u32_t)p_pl[0]);
        ike_log(VKR_TRUE, 1, IKE_E_PARSE_QUICK_MSG3_FAIL,
                "PARSE-PH2-MSG3 -(%s): next payload of HASH payload is [%u],but expect NULL",
                child_conn_log_string(p_child), (vkr_u32_t)p_pl[0]);
        p_work->notify = INFO_TYPE_INVALID_PAYLOAD_TYPE;
        return PH2_FATAL;
    }
    /* Reached only with a matching hash and nothing after it; until then the child is not brought
       up. */
    return ph2_bring_up(p_child, p_work, VKR_FALSE);
}

vkr_i32_t ph2_parse_msg3_gm(child_conn_t* p_child, ph2_work_t* p_work)
{
    /* As with message 1, the order follows `sub_status`: the first step sets it to 1, the position
       of the second. */
    static const ph2_sub_fsm_t table[] = {ph2_msg3_sub_fsm_0, ph2_msg3_sub_fsm_1};
    return ph2_run_subs(p_child, p_work, table, 2);
}
