/*
 * Chooses the algorithms of phase 1 and phase 2 by comparing the sets a peer offers with the
 * configured ones, and stores the choice in the connection object. Offers run in the outer loop,
 * so when several would do, the peer's order decides and not the local one. Phase 2 first requires
 * protocol and encapsulation mode to agree, then picks a set and derives the key lengths from it.
 * A mismatch is reported with the values of both sides and returns -1, while missing input returns
 * -1 without a report.
 */
#include "app_ike/conn/ike_prop_match.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/crypto/crypter.h"
#include "app_ike/crypto/cert/credentials.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_alg.h"
#include "app_ike/crypto/signer.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <stdio.h>

/* One report holds the connection's log string and the values of both sides; snprintf cuts off
   what does not fit. */
#define PROP_MATCH_REPORT_SIZE 512

/* A failed check goes to the trace and, in both languages, to the host. */
static void prop_match_warn(const vkr_i8_t* p_zh, const vkr_i8_t* p_en)
{
    /* The finished text goes in as an argument of "%s", so a percent sign inside it is not read as
       a format. */
    IKE_TRACE(MODULE_LOG, LEVEL_WARN, "%s", p_zh);
    ike_log(VKR_FALSE, 2, IKE_E_COMMON_WARN, "%s", p_zh);
    ike_log(VKR_TRUE, 2, IKE_E_COMMON_WARN, "%s", p_en);
}

static ike_cfg_t* ph1_ike_cfg(const ike_conn_t* ph1)
{
    /* Gives null for a missing connection as well as a missing peer configuration, so
       ph1_cfg_match needs only one check before it uses ph1. */
    return ph1 != NULL && ph1->p_peer_cfg != NULL ? peer_cfg_get_ike(ph1->p_peer_cfg) : NULL;
}

vkr_i32_t ph1_cfg_match(ike_conn_t* ph1, ike_prop_set_t* prop_set, vkr_u8_t prop_set_count)
{
    ike_cfg_t* p_cfg = ph1_ike_cfg(ph1);
    if (p_cfg == NULL || prop_set == NULL) {
        return -1;
    }
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    ike_conn_log_string(ph1, log, sizeof(log));
    vkr_u32_t configured = ike_cfg_get_propset_cnt(p_cfg);
    for (vkr_u8_t i = 0; i < prop_set_count; i++) {
        /* With offers A, B and configured sets B, A, the first offer A meets the second configured
           set and is chosen, although B stands first locally. */
        for (vkr_u32_t j = 0; j < configured; j++) {
            ike_prop_set_t* p_set = ike_cfg_get_propset(p_cfg, j);
            /* The configured values are looked up for this connection's version and product
               version, so they compare directly with the offered numbers. Both must come from one
               configured set: an offer (1, 2) does not match the sets (1, 3) and (4, 2) taken
               together. */
            if (prop_set[i].enc_alg != ike_cfg_get_propset_enc(p_set, ph1->version, ph1->product_ver) ||
                prop_set[i].auth_alg != ike_cfg_get_propset_auth(p_set, ph1->version, ph1->product_ver)) {
                continue;
            }
            /* Nothing in ph1 is written before a full match, so a failed negotiation leaves its
               earlier algorithms as they were. */
            ph1->sym_alg = (vkr_u8_t)prop_set[i].enc_alg;
            ph1->hash_alg = (vkr_u8_t)prop_set[i].auth_alg;
            ph1->internal_encr_alg = ike_alg_nego_to_internal(ph1->version, ph1->product_ver, CRYPTO_CRYPTER,
                                                              ph1->sym_alg);
            /* The one negotiated hash number is translated twice, as a plain hash here and as a
               keyed one below, because the two kinds have their own internal numbers. */
            ph1->internal_hash_alg = ike_alg_nego_to_internal(ph1->version, ph1->product_ver, CRYPTO_HASHER,
                                                              ph1->hash_alg);
            ph1->internal_hmac_alg = ike_alg_nego_to_internal(ph1->version, ph1->product_ver, CRYPTO_SIGNER,
                                                              ph1->hash_alg);
            IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "解析阶段一消息1-(%s):加密算法:%d,HASH算法:%d ", log, ph1->sym_alg,
                      ph1->hash_alg);
            return 0;
        }
    }
    vkr_i8_t remote[PROP_SET_STR_SIZE];
    vkr_i8_t local[PROP_SET_STR_SIZE];
    prop_set_to_str_ph1(prop_set, prop_set_count, remote);
    /* The configured sets are passed as an array that starts at set 0, which relies on them lying
       one after another in memory. */
    prop_set_to_str_ph1(ike_cfg_get_propset(p_cfg, 0), (vkr_u8_t)configured, local);
    vkr_i8_t zh[PROP_MATCH_REPORT_SIZE];
    vkr_i8_t en[PROP_MATCH_REPORT_SIZE];
    snprintf(zh, sizeof(zh), "解析阶段一消息1-(%s): 算法配置不一致,对端配置%s 本端配置%s", log, remote, local);
    snprintf(en, sizeof(en), "PARSE-PH1-MSG1 -(%s): algorithm un-matched, remotely configured %s locally configured %s",
             log, remote, local);
    prop_match_warn(zh, en);
    return -1;
}

/* The key sizes of the provider's objects for the chosen algorithms; 0 when
 * one cannot be made. */
static void ph2_set_key_lengths(child_conn_t* ph2, const ike_conn_t* ph1)
{
    /* The crypter and the signer are made only to be asked for their key sizes and are deleted
       again before returning; no key is set on them. */
    crypter_t* p_crypter = crypto_crypter_new(
        (encryption_algorithm_t)child_alg_nego_to_internal(ph1->version, ph1->product_ver, CRYPTO_CRYPTER, ph2->sym_alg),
        0);
    signer_t* p_signer = crypto_signer_new(
        (integrity_algorithm_t)child_alg_nego_to_internal(ph1->version, ph1->product_ver, CRYPTO_SIGNER, ph2->hash_alg));
    ph2->enc_key_len = p_crypter != NULL ? crypter_get_key_size(p_crypter) : 0;
    ph2->hmac_key_len = p_signer != NULL ? signer_get_key_size(p_signer) : 0;
    /* Either object may be null here, so both delete functions have to accept null. */
    crypto_crypter_delete(p_crypter);
    crypto_signer_delete(p_signer);
}

static vkr_bool_t ph2_protocol_matches(const child_conn_t* ph2, const vkr_i8_t* log)
{
    ipsec_protocol_x_e proto = ph2->p_child_cfg->proto;
    /* Each half rejects one configured protocol paired with a different offer: ESP configured and
       AH offered fails the first half. A configured value that is neither ESP nor AH passes with
       whatever was offered. */
    if ((proto != PROTO_X_ESP || ph2->proto_id == CHILD_PROTO_ESP) &&
        (proto != PROTO_X_AH || ph2->proto_id == CHILD_PROTO_AH)) {
        return VKR_TRUE;
    }
    vkr_i8_t zh[PROP_MATCH_REPORT_SIZE];
    vkr_i8_t en[PROP_MATCH_REPORT_SIZE];
    snprintf(zh, sizeof(zh), "解析阶段二消息1-(%s): 协议ID不一致,本端协议ID[%u],对端协议ID[%u]", log, (vkr_u32_t)proto,
             (vkr_u32_t)ph2->proto_id);
    snprintf(en, sizeof(en), "PARSE-PH2-MSG1 -(%s): proto ID un-matched, local ID[%u],remote ID[%u]", log,
             (vkr_u32_t)proto, (vkr_u32_t)ph2->proto_id);
    prop_match_warn(zh, en);
    return VKR_FALSE;
}

static vkr_bool_t ph2_mode_matches(const child_conn_t* ph2, const vkr_i8_t* log)
{
    vkr_u8_t expected = (vkr_u8_t)ph2->p_child_cfg->mode;
    /* Behind NAT the peer must offer the NAT form of the mode. A configured tunnel then expects
       ENC_MODE_NAT_TUNNEL, so an offer of plain ENC_MODE_TUNNEL is a mismatch; a configured mode
       other than tunnel expects ENC_MODE_NAT_TRANS. */
    if (ph2->nat_detected_flag) {
        expected = expected == ENC_MODE_TUNNEL ? ENC_MODE_NAT_TUNNEL : ENC_MODE_NAT_TRANS;
    }
    if (expected == ph2->mode) {
        return VKR_TRUE;
    }
    vkr_i8_t local[MODE_STR_SIZE];
    vkr_i8_t remote[MODE_STR_SIZE];
    /* The local side of the report shows the mode after the NAT adjustment, which can differ from
       the one in the configuration. */
    get_mode_str(expected, local);
    get_mode_str(ph2->mode, remote);
    vkr_i8_t zh[PROP_MATCH_REPORT_SIZE];
    vkr_i8_t en[PROP_MATCH_REPORT_SIZE];
    snprintf(zh, sizeof(zh), "解析阶段二消息1-(%s): 封装模式不一致,本端封装模式[%s<%u>],对端封装模式[%s<%u>]", log, local,
             (vkr_u32_t)expected, remote, (vkr_u32_t)ph2->mode);
    snprintf(en, sizeof(en),
             "PARSE-PH2-MSG1 -(%s): encapsulation mode un-matched,local encap mode [%s<%u>],remote encap mode [%s<%u>]",
             log, local, (vkr_u32_t)expected, remote, (vkr_u32_t)ph2->mode);
    prop_match_warn(zh, en);
    return VKR_FALSE;
}

/* The first offered set one configured set admits; -1 when none. */
static vkr_i32_t ph2_pick_set(child_conn_t* ph2, const ike_conn_t* ph1, child_prop_set_t* prop_set, vkr_u8_t count)
{
    child_cfg_t* p_cfg = ph2->p_child_cfg;
    vkr_u32_t configured = child_cfg_get_propset_cnt(p_cfg);
    for (vkr_u8_t i = 0; i < count; i++) {
        for (vkr_u32_t j = 0; j < configured; j++) {
            child_prop_set_t* p_set = child_cfg_get_propset(p_cfg, j);
            /* The offered protocol decides which fields count. ESP needs cipher and authentication
               to match within the same configured set; a protocol other than ESP and AH matches
               nothing and ends in -1. */
            if (ph2->proto_id == CHILD_PROTO_ESP &&
                prop_set[i].esp_enc_alg == child_cfg_get_propset_esp_enc(p_set, ph1->version, ph1->product_ver) &&
                prop_set[i].esp_auth_alg == child_cfg_get_propset_esp_auth(p_set, ph1->version, ph1->product_ver)) {
                ph2->sym_alg = (vkr_u8_t)prop_set[i].esp_enc_alg;
                ph2->hash_alg = (vkr_u8_t)prop_set[i].esp_auth_alg;
                return 0;
            }
            if (ph2->proto_id == CHILD_PROTO_AH &&
                prop_set[i].ah_auth_alg == child_cfg_get_propset_ah_auth(p_set, ph1->version, ph1->product_ver)) {
                /* An AH match sets only the hash; sym_alg keeps the value it had before. */
                ph2->hash_alg = (vkr_u8_t)prop_set[i].ah_auth_alg;
                return 0;
            }
        }
    }
    return -1;
}

vkr_i32_t ph2_cfg_match(child_conn_t* ph2, child_prop_set_t* prop_set, vkr_u8_t prop_set_count)
{
    /* The helpers below use the child configuration and ph1 without checking them, so both must be
       present from here on. */
    if (ph2 == NULL || ph2->p_child_cfg == NULL || ph2->ph1 == NULL || prop_set == NULL) {
        return -1;
    }
    vkr_i8_t log[CHILD_CONN_LOG_SIZE];
    child_conn_get_log_string(ph2, log, sizeof(log));
    /* The protocol is tested first and a failure skips the mode test, so one bad offer gives one
       report. */
    if (!ph2_protocol_matches(ph2, log) || !ph2_mode_matches(ph2, log)) {
        return -1;
    }
    const ike_conn_t* ph1 = ph2->ph1;
    vkr_i32_t result = ph2_pick_set(ph2, ph1, prop_set, prop_set_count);
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "解析阶段二消息1-(%s): 加密算法:%d, HASH算法:%d", log, ph2->sym_alg, ph2->hash_alg);
    /* Has to follow ph2_pick_set, because it reads the algorithms stored there. It runs before the
       result is looked at, so the key lengths are written on a mismatch too and mean something
       only when 0 is returned. */
    ph2_set_key_lengths(ph2, ph1);
    if (result == 0) {
        return 0;
    }
    vkr_i8_t remote[PROP_SET_STR_SIZE];
    vkr_i8_t local[PROP_SET_STR_SIZE];
    prop_set_to_str_ph2(ph2->proto_id, prop_set, prop_set_count, remote);
    /* As in phase 1, the configured sets are read as one array beginning at set 0. */
    prop_set_to_str_ph2(ph2->proto_id, child_cfg_get_propset(ph2->p_child_cfg, 0),
                        (vkr_u8_t)child_cfg_get_propset_cnt(ph2->p_child_cfg), local);
    vkr_i8_t zh[PROP_MATCH_REPORT_SIZE];
    vkr_i8_t en[PROP_MATCH_REPORT_SIZE];
    snprintf(zh, sizeof(zh), "解析阶段二消息1-(%s): 算法配置不一致,对端配置%s 本端配置%s", log, remote, local);
    snprintf(en, sizeof(en), "PARSE-PH2-MSG1 -(%s): un-matched algorithm ,remotedly configured %s locally configured %s",
             log, remote, local);
    prop_match_warn(zh, en);
    return -1;
}
