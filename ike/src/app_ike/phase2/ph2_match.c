/*
 * Judges the phase-2 proposals a peer sends against the child configuration and builds the texts a
 * child connection is logged under. A parsed SA is flattened into a list, proposals with fields
 * missing are skipped, and the rest are tried in the peer's order until one fits a configured set.
 * The accepted values are then written into the child connection, where the SPI getters and the
 * message builder find them. The child needs its configuration before matching starts, because
 * without one no proposal fits. The log texts share one buffer per thread, so a returned text
 * lasts only until the next such call on that thread.
 */
#include "app_ike/phase2/ph2_match.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_alg.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

/* Protocol numbers as a proposal carries them in `protocol_id`. The child's own `proto_id` is
   compared with the CHILD_PROTO_ values instead, and child_conn_get_spi translates between the
   two. */
#define PH2_PROTO_ID_AH 2
#define PH2_PROTO_ID_ESP 3
#define PH2_PROPOSALS_TEXT 512

/* Returns a pointer into `p_name`, not a copy, so it lives no longer than the argument. "gw#lan#1"
   gives "lan#1", "lan" gives "lan", and "gw#" gives an empty string. */
const vkr_i8_t* child_conn_name(const vkr_i8_t* p_name)
{
    const vkr_i8_t* p_hash;
    if (p_name == NULL) {
        return NULL;
    }
    p_hash = strchr(p_name, '#');
    return p_hash != NULL ? p_hash + 1 : p_name;
}

const vkr_i8_t* child_conn_log_string(child_conn_t* p_child)
{
    /* One buffer per thread: threads do not disturb each other, but a second call on the same
       thread overwrites the text a caller still holds. Without a child or its phase 1 the text is
       empty, never NULL. */
    static __thread vkr_i8_t s_text[CHILD_CONN_LOG_SIZE + IKE_CONN_LOG_SIZE];
    vkr_i8_t ph1_text[IKE_CONN_LOG_SIZE];
    const vkr_i8_t* p_name;
    if (p_child == NULL || p_child->ph1 == NULL) {
        s_text[0] = '\0';
        return s_text;
    }
    p_name = child_conn_name(child_conn_get_name(p_child));
    /* `msg_id` is kept in the header's byte order, hence ntohl. The bytes 00 00 1A 2B are shown as
       1A2B, without leading zeros. */
    snprintf(s_text, sizeof(s_text), "%s-%s[[%u]]-%X", ike_conn_log_string(p_child->ph1, ph1_text, sizeof(ph1_text)),
             p_name != NULL ? p_name : "unknown", p_child->unique_id, ntohl(p_child->msg_id));
    return s_text;
}

vkr_u32_t child_conn_get_spi_ex(const child_conn_t* p_child, vkr_u8_t protocol, vkr_bool_t inbound)
{
    if (p_child == NULL) {
        return 0;
    }
    if (protocol == PH2_PROTO_ID_ESP) {
        return inbound ? p_child->esp_spi_in : p_child->esp_spi_out;
    }
    if (protocol == PH2_PROTO_ID_AH) {
        return inbound ? p_child->ah_spi_in : p_child->ah_spi_out;
    }
    return 0;
}

vkr_u32_t child_conn_get_spi(const child_conn_t* p_child, vkr_bool_t inbound)
{
    if (p_child == NULL) {
        return 0;
    }
    /* Compared for equality, not as a mask, so a `proto_id` that is neither value alone ends at 0,
       which callers must read as "no single SPI". */
    if (p_child->proto_id == CHILD_PROTO_ESP) {
        return child_conn_get_spi_ex(p_child, PH2_PROTO_ID_ESP, inbound);
    }
    if (p_child->proto_id == CHILD_PROTO_AH) {
        return child_conn_get_spi_ex(p_child, PH2_PROTO_ID_AH, inbound);
    }
    return 0;
}

/* Only sets the flag; nothing is torn down or sent here. */
void child_conn_mark_closing(child_conn_t* p_child)
{
    if (p_child != NULL) {
        p_child->closing = VKR_TRUE;
    }
}

const vkr_i8_t* child_conn_rekey_log_string(child_conn_t* p_old, const child_conn_t* p_new)
{
    /* Fetches the shared buffer and fills it with the old connection's normal text at the same
       time. That text is what the caller gets when `p_new` is NULL. Otherwise it is overwritten
       below, for example ending in "lan[[7->9]]". */
    vkr_i8_t* p_text = (vkr_i8_t*)child_conn_log_string(p_old);
    vkr_i8_t ph1_text[IKE_CONN_LOG_SIZE];
    const vkr_i8_t* p_name;
    if (p_old == NULL || p_old->ph1 == NULL || p_new == NULL) {
        return p_text;
    }
    p_name = child_conn_name(child_conn_get_name(p_old));
    snprintf(p_text, CHILD_CONN_LOG_SIZE + IKE_CONN_LOG_SIZE, "%s-%s[[%u->%u]]",
             ike_conn_log_string(p_old->ph1, ph1_text, sizeof(ph1_text)), p_name != NULL ? p_name : "unknown",
             p_old->unique_id, p_new->unique_id);
    return p_text;
}

vkr_bool_t child_conn_is_initiator(const child_conn_t* p_child)
{
    /* The && binds tighter than the ?:, so a NULL child counts as not being the initiator. */
    return p_child != NULL && p_child->direction == 0 ? VKR_TRUE : VKR_FALSE;
}

vkr_bool_t child_conn_is_auto_reconnect(const child_conn_t* p_child)
{
    return p_child != NULL && p_child->p_child_cfg != NULL ? p_child->p_child_cfg->auto_reconnect : VKR_FALSE;
}

/* Dereferences `p_child` unchecked, so the caller tests it first. A child without a phase 1 is
   judged as IKEGM. */
static vkr_i32_t ph2_version(const child_conn_t* p_child)
{
    return p_child->ph1 != NULL ? (vkr_i32_t)p_child->ph1->version : IKEGM;
}

static vkr_i32_t ph2_product(const child_conn_t* p_child)
{
    return p_child->ph1 != NULL ? p_child->ph1->product_ver : 0;
}

/* Accepts the proposal if any configured set fits it. The child is written only after every test
   has passed, so a refused proposal leaves it as it was. */
vkr_bool_t child_conn_match_child_proposal(child_conn_t* p_child, const child_proposal_t* p_proposal)
{
    const child_cfg_t* p_cfg;
    vkr_u8_t expected;
    vkr_i32_t ver;
    vkr_i32_t prod;
    /* The order matters: `p_cfg` is assigned only once `p_child` is known not to be NULL, and is
       tested before its `proto` is read. */
    if (p_child == NULL || p_proposal == NULL || (p_cfg = p_child->p_child_cfg) == NULL ||
        p_cfg->proto != PROTO_X_ESP) {
        return VKR_FALSE;
    }
    /* Behind a NAT the expected mode number is 2 higher: a configured mode of 1 becomes 3. The
       comparison is exact, so a peer offering 1 there is refused. */
    expected = (vkr_u8_t)(p_cfg->mode + (p_child->nat_detected_flag ? 2 : 0));
    ver = ph2_version(p_child);
    prod = ph2_product(p_child);
    for (vkr_u32_t i = 0; i < p_cfg->child_prop_set_cnt && i < CHILD_CFG_PROP_MAX; i++) {
        const child_prop_set_t* p_set = &p_cfg->child_prop_set[i];
        crypter_t* p_crypter;
        signer_t* p_signer;
        /* The configured set is translated for this version and product first, so both sides of
           the comparison are negotiated numbers, not internal ones. */
        if (p_proposal->protocol_id != PH2_PROTO_ID_ESP || p_proposal->encap_mode != expected ||
            p_proposal->encr_alg != child_cfg_get_propset_esp_enc(p_set, ver, prod) ||
            p_proposal->auth_alg != child_cfg_get_propset_esp_auth(p_set, ver, prod) ||
            !child_alg_is_valid_nego_key_size((ike_version_e)ver, prod, CRYPTO_CRYPTER, p_proposal->encr_alg,
                                              p_proposal->encr_key_size)) {
            continue;
        }
        /* the key sizes the provider's objects take for these algorithms;
         * an algorithm no provider makes is no match, or the SAs would get
         * an empty key */
        p_crypter = crypto_crypter_new(
            (encryption_algorithm_t)child_alg_nego_to_internal((ike_version_e)ver, prod, CRYPTO_CRYPTER,
                                                               p_proposal->encr_alg),
            p_proposal->encr_key_size);
        /* Both objects are made only to ask for their key sizes and are deleted on either path
           below. */
        p_signer = crypto_signer_new(
            (integrity_algorithm_t)child_alg_nego_to_internal((ike_version_e)ver, prod, CRYPTO_SIGNER,
                                                              p_proposal->auth_alg));
        if (p_crypter == NULL || p_signer == NULL || crypter_get_key_size(p_crypter) <= 0 ||
            signer_get_key_size(p_signer) <= 0) {
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "%s: no provider makes cipher %d or integrity %d",
                      child_conn_log_string(p_child), p_proposal->encr_alg, p_proposal->auth_alg);
            crypto_crypter_delete(p_crypter);
            crypto_signer_delete(p_signer);
            continue;
        }
        p_child->proto_id = CHILD_PROTO_ESP;
        p_child->mode = expected;
        /* The SPI in the peer's proposal is the one it wants to receive on, so it becomes this
           side's outbound SPI. */
        p_child->esp_spi_out = p_proposal->spi;
        p_child->sym_alg = (vkr_u8_t)p_proposal->encr_alg;
        p_child->hash_alg = (vkr_u8_t)p_proposal->auth_alg;
        p_child->enc_key_len = p_proposal->encr_key_size;
        p_child->life_time = p_proposal->lifetime;
        p_child->life_flow = p_proposal->lifekbytes;
        /* Both sizes must be read before the objects are deleted. */
        p_child->enc_key_len = crypter_get_key_size(p_crypter);
        p_child->hmac_key_len = signer_get_key_size(p_signer);
        crypto_crypter_delete(p_crypter);
        crypto_signer_delete(p_signer);
        return VKR_TRUE;
    }
    return VKR_FALSE;
}

vkr_i8_t* child_conn_proposals_string(const child_conn_t* p_child, vkr_list_t* p_proposals, vkr_i8_t* p_buf,
                                      vkr_u32_t size)
{
    vkr_u32_t at = 0;
    vkr_i32_t number = 1;
    (void)p_child;
    if (p_buf == NULL || size == 0) {
        return p_buf;
    }
    p_buf[0] = '\0';
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_proposals); p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        const child_proposal_t* p_prop = p_it->p_data;
        /* `at` carries the write position from one entry to the next. `number` counts list
           positions from 1 and is not the peer's own proposal number. */
        if (!crypto_proposal_entry(p_buf, size, &at, number++, p_prop->encr_alg, CRYPTO_SIGNER, p_prop->auth_alg)) {
            break;
        }
    }
    return p_buf;
}

/* Too little to judge: without protocol, mode, SPI, algorithms or lifetime. */
static vkr_bool_t ph2_proposal_too_short(const child_proposal_t* p_prop)
{
    /* Either kind of lifetime is enough: 3600 seconds with no kilobyte limit passes. */
    if (p_prop->protocol_id == 0 || p_prop->encap_mode == 0 || p_prop->spi == 0 ||
        (p_prop->encr_alg == 0 && p_prop->auth_alg == 0) || (p_prop->lifetime == 0 && p_prop->lifekbytes == 0)) {
        return VKR_TRUE;
    }
    /* The test above lets one missing algorithm through; ESP needs both, so a cipher without an
       integrity algorithm is stopped here. */
    if (p_prop->protocol_id == PH2_PROTO_ID_ESP && (p_prop->encr_alg == 0 || p_prop->auth_alg == 0)) {
        return VKR_TRUE;
    }
    return p_prop->protocol_id == PH2_PROTO_ID_AH && p_prop->auth_alg == 0;
}

vkr_i32_t child_conn_match_proposal_substructures(child_conn_t* p_child, vkr_list_t* p_proposal_substructures,
                                                  vkr_bool_t round_two)
{
    vkr_i32_t msg = round_two ? 2 : 1;
    vkr_list_t* p_list;
    vkr_bool_t matched = VKR_FALSE;
    const vkr_i8_t* p_log;
    if (p_child == NULL) {
        return -1;
    }
    /* Stays valid through the loop although the matcher calls child_conn_log_string again, because
       that call rewrites the same text for the same child. */
    p_log = child_conn_log_string(p_child);
    /* The list belongs to this function and has to be deleted on every way out. */
    p_list = proposal_substructures_to_child_proposals(p_proposal_substructures);
    if (p_list == NULL || vkr_list_begin(p_list) == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "未解析到建议");
        vkr_list_delete_ex(p_list, child_proposal_delete);
        return -1;
    }
    if (round_two && vkr_list_get_nelem(p_list) != 1) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "建议大于1");
        vkr_list_delete_ex(p_list, child_proposal_delete);
        return -1;
    }
    /* The peer's order decides: if it offers A then B and the configuration lists B then A, A is
       taken. The loop ends at the first match, so later proposals cannot overwrite the child. */
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_list); p_it != NULL && !matched; p_it = vkr_list_iter_next(p_it)) {
        const child_proposal_t* p_prop = p_it->p_data;
        /* A proposal with missing fields is passed over and does not fail the message, so a later
           complete one can still match. */
        if (ph2_proposal_too_short(p_prop)) {
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "PARSE-PH2-MSG%d: %s-建议载荷内容太少 建议号: %d 变换号: %d", msg, p_log,
                      p_prop->proposal_number, p_prop->transform_number);
            continue;
        }
        matched = child_conn_match_child_proposal(p_child, p_prop);
        IKE_TRACE(MODULE_CTX, LEVEL_INFO,
                  matched ? "PARSE-PH2-MSG%d: %s-建议匹配成功 建议号: %d 变换号: %d 加密算法: %s(%d) 哈希算法: %s(%d)"
                          : "PARSE-PH2-MSG%d: %s-建议匹配失败 建议号: %d 变换号: %d 加密算法: %s(%d) 哈希算法: %s(%d)",
                  msg, p_log, p_prop->proposal_number, p_prop->transform_number,
                  crypto_algorithm_id_to_name(CRYPTO_CRYPTER, p_prop->encr_alg), p_prop->encr_alg,
                  crypto_algorithm_id_to_name(CRYPTO_SIGNER, p_prop->auth_alg), p_prop->auth_alg);
    }
    if (!matched) {
        vkr_i8_t text[PH2_PROPOSALS_TEXT];
        ike_ecode_e code = round_two ? IKE_E_PARSE_QUICK_MSG2_FAIL : IKE_E_PARSE_QUICK_MSG1_FAIL;
        /* Has to run before the list is deleted, since the text is made from its entries. */
        child_conn_proposals_string(p_child, p_list, text, sizeof(text));
        ike_log(VKR_FALSE, 1, code, "解析阶段二消息%d-(%s): 匹配建议失败, 对端建议: %s", msg, p_log, text);
        ike_log(VKR_TRUE, 1, code, "PARSE-PH2-MSG%d-(%s): no match proposals", msg, p_log);
    }
    vkr_list_delete_ex(p_list, child_proposal_delete);
    return matched ? 0 : -1;
}
