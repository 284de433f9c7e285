/*
 * Fills the phase-2 record of a gateway from configuration text and answers queries about it
 * later. The setters write simple values straight into the record, while the three algorithm names
 * collect in the static s_pending until child_cfg_set_propset can append a full proposal. Because
 * records share that state, they have to be filled one after another. Networks become traffic
 * selectors in two lists, which the comparison functions use to recognise a child. A record is
 * reference counted and freed by the child_cfg_delete call that drops the last reference.
 */
#include "app_ike/config/child_cfg.h"

#include "app_ike/config/cfg_words.h"
#include "app_ike/config/peer_cfg_policy.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_alg.h"
#include "base/atomics.h"
#include "pal/vkr_mem.h"
#include "pal/vkr_string.h"
#include "trace/ike_debug.h"

#include <string.h>
#include <strings.h>

#define CHILD_CFG_ADDR_TEXT_MAX 64

/* The reader's pending phase-2 proposal; the lifetimes survive a new record. */
static child_prop_set_t s_pending = {CFG_ALG_NOT_SET, CFG_ALG_NOT_SET, CFG_ALG_NOT_SET, 0, 0};

/* CFG_ALG_NOT_SET means still waiting for a line; CFG_ALG_NONE counts as given. The lifetimes are
   left alone so that they apply to later proposals too. */
static void child_cfg_clear_pending_algs(void)
{
    s_pending.esp_enc_alg = CFG_ALG_NOT_SET;
    s_pending.esp_auth_alg = CFG_ALG_NOT_SET;
    s_pending.ah_auth_alg = CFG_ALG_NOT_SET;
}

/* The caller gets the first reference and gives it back with child_cfg_delete. NULL when the
   record or either list cannot be allocated, with nothing left behind. */
child_cfg_t* child_cfg_new(void)
{
    child_cfg_t* p_cfg = vkr_calloc(1, sizeof(*p_cfg));
    if (p_cfg == NULL) {
        return NULL;
    }
    p_cfg->p_local_tss = vkr_list_new(2);
    p_cfg->p_remote_tss = vkr_list_new(2);
    if (p_cfg->p_local_tss == NULL || p_cfg->p_remote_tss == NULL) {
        if (p_cfg->p_local_tss != NULL) {
            vkr_list_delete(p_cfg->p_local_tss);
        }
        if (p_cfg->p_remote_tss != NULL) {
            vkr_list_delete(p_cfg->p_remote_tss);
        }
        vkr_free(p_cfg);
        return NULL;
    }
    /* Defaults for keys the file leaves out. The protocol starts as none, so child_cfg_set_hash
       has no slot for its algorithm until encap-proto is read. */
    p_cfg->policy = POLICY_DROP;
    p_cfg->mode = ENC_MODE_NONE;
    p_cfg->proto = PROTO_X_NONE;
    p_cfg->rekey_window = 10;
    p_cfg->rekey_jitter = 20;
    p_cfg->replay_window = 64;
    p_cfg->reqlevel = IPSEC_LEVEL_UNIQUE;
    p_cfg->priority = 255;
    p_cfg->refcount = 1;
    /* A proposal left half read by the previous child must not be completed by the lines of this
       one. */
    child_cfg_clear_pending_algs();
    return p_cfg;
}

/* Drops one reference; returns 1 when that was the last one and the record was freed, 0 when other
   holders remain or for NULL. */
vkr_i32_t child_cfg_delete(child_cfg_t* p_cfg)
{
    if (p_cfg == NULL || !child_cfg_put_ref(p_cfg)) {
        return 0;
    }
    ts_list_delete(p_cfg->p_local_tss);
    ts_list_delete(p_cfg->p_remote_tss);
    child_cfg_sp_hash_del_child(p_cfg);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "child_cfg_delete done:%s", p_cfg->name);
    vkr_free(p_cfg);
    return 1;
}

/* Returns the count including the new reference. Each call needs a matching release, normally
   child_cfg_delete. */
vkr_u32_t child_cfg_get_ref(child_cfg_t* p_cfg)
{
    vkr_u32_t n;
    CFG_REQUIRE(p_cfg, 0);
    n = reference_get(&p_cfg->refcount);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "child_cfg_get_ref before: %u", n - 1);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "child_cfg_get_ref after: %u %s", n, p_cfg->name);
    return n;
}

/* Lets go of one reference without freeing anything: VKR_TRUE tells the caller that it was the
   last holder and must free the record, as child_cfg_delete does. */
vkr_bool_t child_cfg_put_ref(child_cfg_t* p_cfg)
{
    vkr_u32_t left;
    vkr_i8_t name[sizeof(p_cfg->name)];
    CFG_REQUIRE(p_cfg, VKR_FALSE);
    /* another holder may free the record as soon as this one lets go */
    memcpy(name, p_cfg->name, sizeof(name));
    /* The decision rests on the value returned by the drop itself; reading the count again would
       touch a record that may be gone. */
    left = reference_drop(&p_cfg->refcount);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "child_cfg_put_ref before: %u", left + 1);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "child_cfg_put_ref after: %u %s", left, name);
    return left == 0 ? VKR_TRUE : VKR_FALSE;
}

vkr_u32_t child_cfg_get_cur(child_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, 0);
    return reference_cur(&p_cfg->refcount);
}

vkr_bool_t child_cfg_get_mark_delete(const child_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, VKR_FALSE);
    return p_cfg->disableFlag;
}

vkr_i32_t child_cfg_set_mark_delete(child_cfg_t* p_cfg, vkr_bool_t flag)
{
    CFG_REQUIRE(p_cfg, -1);
    p_cfg->disableFlag = flag;
    return 0;
}

vkr_i32_t child_cfg_set_name(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    CFG_REQUIRE(p_value, -1);
    vkr_strlcpy(p_cfg->name, p_value, sizeof(p_cfg->name));
    return 0;
}

vkr_i32_t child_cfg_set_policy(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    /* The count passed to the lookup is a literal and must grow with the table. An unknown word
       returns -1 and keeps the earlier policy, which is drop in a new record. */
    static const cfg_word_t s_words[] = {{"ipsec", POLICY_IPSEC}, {"bypass", POLICY_BYPASS}, {"drop", POLICY_DROP}};
    vkr_i32_t v = 0;
    CFG_REQUIRE(p_cfg, -1);
    if (cfg_word_lookup(s_words, 3, p_value, VKR_TRUE, &v) != 0) {
        return -1;
    }
    p_cfg->policy = (policy_active_e)v;
    return 0;
}

vkr_i32_t child_cfg_set_mode(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    static const cfg_word_t s_words[] = {
        {"none", ENC_MODE_NONE}, {"tunnel", ENC_MODE_TUNNEL}, {"transport", ENC_MODE_TRNS}};
    vkr_i32_t v = 0;
    CFG_REQUIRE(p_cfg, -1);
    if (cfg_word_lookup(s_words, 3, p_value, VKR_TRUE, &v) != 0) {
        return -1;
    }
    p_cfg->mode = (enc_mode_e)v;
    return 0;
}

vkr_i32_t child_cfg_set_proto(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    static const cfg_word_t s_words[] = {{"ah", PROTO_X_AH}, {"esp", PROTO_X_ESP}, {"esp-ah", PROTO_X_AHESP}};
    vkr_i32_t v = PROTO_X_NONE;
    CFG_REQUIRE(p_cfg, -1);
    if (cfg_word_lookup(s_words, 3, p_value, VKR_TRUE, &v) != 0) {
        /* Unlike policy and mode, an unknown word is not refused: it overwrites the protocol with
           none. */
        v = PROTO_X_NONE;
    }
    p_cfg->proto = (ipsec_protocol_x_e)v;
    return 0;
}

/* Appends the pending proposal once all three algorithms are given, and does nothing before that.
   For esp, child-enc-alg fills one slot and the call returns; child-auth-alg then fills the ESP
   integrity slot and sets AH to none, so the set is complete and appended. Afterwards the
   algorithms return to not set, so the next proposal needs both lines again. */
vkr_i32_t child_cfg_set_propset(child_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    if (s_pending.esp_enc_alg == CFG_ALG_NOT_SET || s_pending.esp_auth_alg == CFG_ALG_NOT_SET ||
        s_pending.ah_auth_alg == CFG_ALG_NOT_SET) {
        return 0;
    }
    /* Duplicates are judged by the algorithms alone; the entry already stored keeps its lifetimes. */
    for (vkr_u32_t i = 0; i < p_cfg->child_prop_set_cnt; i++) {
        const child_prop_set_t* p_set = &p_cfg->child_prop_set[i];
        if (p_set->esp_enc_alg == s_pending.esp_enc_alg && p_set->esp_auth_alg == s_pending.esp_auth_alg &&
            p_set->ah_auth_alg == s_pending.ah_auth_alg) {
            goto done;
        }
    }
    /* With the array full the proposal is dropped, yet the pending algorithms are still cleared
       and 0 is returned. */
    if (p_cfg->child_prop_set_cnt < CHILD_CFG_PROP_MAX) {
        p_cfg->child_prop_set[p_cfg->child_prop_set_cnt++] = s_pending;
    }
done:
    child_cfg_clear_pending_algs();
    return 0;
}

vkr_i32_t child_cfg_set_encrypt(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    s_pending.esp_enc_alg = crypto_algorithm_string_to_id(CRYPTO_CRYPTER, p_value);
    return child_cfg_set_propset(p_cfg);
}

/* The integrity name goes to AH, ESP or both by the protocol read so far. */
vkr_i32_t child_cfg_set_hash(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    vkr_i32_t alg;
    CFG_REQUIRE(p_cfg, -1);
    alg = crypto_algorithm_string_to_id(CRYPTO_SIGNER, p_value);
    /* For ah the ESP slots become none, so this one line completes a proposal. For esp-ah the
       integrity goes to AH alone, and an encryption line is needed as well. For esp the AH slot is
       none. */
    switch (p_cfg->proto) {
    case PROTO_X_AH:
        s_pending.ah_auth_alg = alg;
        s_pending.esp_enc_alg = CFG_ALG_NONE;
        s_pending.esp_auth_alg = CFG_ALG_NONE;
        break;
    case PROTO_X_AHESP:
        s_pending.ah_auth_alg = alg;
        s_pending.esp_auth_alg = CFG_ALG_NONE;
        break;
    case PROTO_X_ESP:
        s_pending.ah_auth_alg = CFG_ALG_NONE;
        s_pending.esp_auth_alg = alg;
        break;
    default:
        s_pending.esp_enc_alg = CFG_ALG_NONE;
        s_pending.esp_auth_alg = CFG_ALG_NONE;
        s_pending.ah_auth_alg = CFG_ALG_NONE;
        break;
    }
    return child_cfg_set_propset(p_cfg);
}

vkr_i32_t child_cfg_set_lifetime(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    vkr_u32_t lifetime = (vkr_u32_t)cfg_number(p_value);
    CFG_REQUIRE(p_cfg, -1);
    /* Before the first proposal the value waits in s_pending and is copied into each one appended;
       once the record has proposals, those are rewritten instead. */
    if (p_cfg->child_prop_set_cnt == 0) {
        s_pending.lifetime = lifetime;
    }
    for (vkr_u32_t i = 0; i < p_cfg->child_prop_set_cnt; i++) {
        p_cfg->child_prop_set[i].lifetime = lifetime;
    }
    return 0;
}

/* The file counts kilobytes. */
vkr_i32_t child_cfg_set_lifebytes(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    /* Widened before the multiplication: 4194304 kilobytes are 4294967296 bytes, one more than 32
       bits can hold. */
    vkr_u64_t bytes = (vkr_u64_t)(vkr_u32_t)cfg_number(p_value) * 1024u;
    CFG_REQUIRE(p_cfg, -1);
    if (p_cfg->child_prop_set_cnt == 0) {
        s_pending.lifebytes = bytes;
    }
    for (vkr_u32_t i = 0; i < p_cfg->child_prop_set_cnt; i++) {
        p_cfg->child_prop_set[i].lifebytes = bytes;
    }
    return 0;
}

/* child_cfg_new keeps the lifetimes, so a new load of the file has to call this first. */
void child_cfg_reset_pending_lifetime(void)
{
    s_pending.lifetime = 0;
    s_pending.lifebytes = 0;
}

/* Clears the pending algorithms; the proposal count of a record is not touched. */
void set_prop_cnt_zero(void)
{
    child_cfg_clear_pending_algs();
}

/* Generates setters that store whatever cfg_number yields, so text without digits replaces the
   default with 0. */
#define CHILD_CFG_NUMBER_SETTER(fn, field, type)                  \
    vkr_i32_t fn(const vkr_i8_t* p_value, child_cfg_t* p_cfg)     \
    {                                                             \
        CFG_REQUIRE(p_cfg, -1);                                   \
        p_cfg->field = (type)cfg_number(p_value);                 \
        return 0;                                                 \
    }

CHILD_CFG_NUMBER_SETTER(child_cfg_set_rekey_window, rekey_window, vkr_u32_t)
CHILD_CFG_NUMBER_SETTER(child_cfg_set_rekey_jitter, rekey_jitter, vkr_u32_t)
CHILD_CFG_NUMBER_SETTER(child_cfg_set_replay_window, replay_window, vkr_u32_t)
CHILD_CFG_NUMBER_SETTER(child_cfg_set_priority, priority, vkr_u8_t)

vkr_i32_t child_cfg_set_reqlevel(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    static const cfg_word_t s_words[] = {{"unique", IPSEC_LEVEL_UNIQUE}, {"require", IPSEC_LEVEL_REQUIRE}};
    vkr_i32_t v = IPSEC_LEVEL_DEFAULT;
    CFG_REQUIRE(p_cfg, -1);
    if (cfg_word_lookup(s_words, 2, p_value, VKR_FALSE, &v) != 0) {
        /* An unknown or missing word selects the default level instead of failing, replacing the
           unique level of a new record. */
        v = IPSEC_LEVEL_DEFAULT;
    }
    p_cfg->reqlevel = (vkr_u32_t)v;
    return 0;
}

#define CHILD_CFG_FLAG_SETTER(fn, field)                          \
    vkr_i32_t fn(const vkr_i8_t* p_value, child_cfg_t* p_cfg)     \
    {                                                             \
        CFG_REQUIRE(p_cfg, -1);                                   \
        return cfg_on_off(p_value, &p_cfg->field);                \
    }

CHILD_CFG_FLAG_SETTER(child_cfg_set_client_mode_config, client_mode_config)
CHILD_CFG_FLAG_SETTER(child_cfg_set_server_mode_config, server_mode_config)
CHILD_CFG_FLAG_SETTER(child_cfg_set_auto_reconnect, auto_reconnect)

vkr_i32_t child_cfg_set_dns_mode_config(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    CFG_REQUIRE(p_value, -1);
    vkr_strlcpy(p_cfg->dns_addr, p_value, sizeof(p_cfg->dns_addr));
    return 0;
}

vkr_i32_t child_cfg_set_tssprotocol(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    (void)p_value;
    (void)p_cfg;
    return 0;
}

/* 0 stands for any. Digits are read up to the first other character, so "17/500]" gives 17 and
   "500]" gives 500. */
static vkr_u16_t child_cfg_port_or_any(const vkr_i8_t* p_text)
{
    return strncmp(p_text, "any", 3) == 0 ? 0 : (vkr_u16_t)cfg_number(p_text);
}

vkr_i32_t child_cfg_set_proto_and_port(const vkr_i8_t* p_text, traffic_selector_t* p_ts)
{
    const vkr_i8_t* p_open;
    const vkr_i8_t* p_close;
    const vkr_i8_t* p_slash;
    vkr_u16_t port;
    if (p_text == NULL || p_ts == NULL) {
        return -1;
    }
    p_open = strchr(p_text, '[');
    p_close = p_open != NULL ? strchr(p_open, ']') : NULL;
    p_slash = strrchr(p_text, '/');
    /* A last slash outside the brackets means that proto/port is not complete; the selector is
       then left unchanged. */
    if (p_close == NULL || p_slash < p_open || p_slash > p_close) {
        return -1;
    }
    ts_set_protocol(p_ts, (vkr_u8_t)child_cfg_port_or_any(p_open + 1));
    port = child_cfg_port_or_any(p_slash + 1);
    return ts_set_port(p_ts, port, port);
}

/* "address/prefix[proto/port]" as a new selector, or none. */
static traffic_selector_t* child_cfg_parse_ts(const vkr_i8_t* p_value)
{
    vkr_i8_t addr[CHILD_CFG_ADDR_TEXT_MAX];
    const vkr_i8_t* p_slash;
    host_t* p_host;
    traffic_selector_t* p_ts;
    vkr_u8_t prefix;
    vkr_bool_t zero;
    if (p_value == NULL || (p_slash = strchr(p_value, '/')) == NULL ||
        (vkr_size_t)(p_slash - p_value) >= sizeof(addr)) {
        return NULL;
    }
    memcpy(addr, p_value, (vkr_size_t)(p_slash - p_value));
    addr[p_slash - p_value] = '\0';
    prefix = (vkr_u8_t)cfg_number(p_slash + 1);
    p_host = host_new_from_string_and_port(addr, 0);
    if (p_host == NULL) {
        return NULL;
    }
    zero = host_is_anyaddr(p_host);
    p_ts = ts_new_from_subnet(p_host, prefix,
                              host_get_family(p_host) == AF_INET6 ? TS_IPV6_ADDR_SUBNET : TS_IPV4_ADDR_SUBNET, 0, 0,
                              0);
    if (p_ts != NULL && zero && prefix == 0) {
        ts_set_any(p_ts);
    } else if (p_ts != NULL && zero && (prefix == 32 || prefix == 128)) {
        ts_set_dynamic(p_ts);
    }
    if (p_ts != NULL && strchr(p_slash, '[') != NULL) {
        child_cfg_set_proto_and_port(p_value, p_ts);
    }
    host_delete(p_host);
    return p_ts;
}

/* Each network line adds one selector, so repeated keys build up a list. The list takes the
   selector over on success; if the append fails it is deleted here. */
static vkr_i32_t child_cfg_append_ts(const vkr_i8_t* p_value, vkr_list_t* p_list)
{
    traffic_selector_t* p_ts = child_cfg_parse_ts(p_value);
    if (p_ts == NULL) {
        return -1;
    }
    if (vkr_list_append(p_list, p_ts) == NULL) {
        ts_delete(p_ts);
        return -1;
    }
    return 0;
}

vkr_i32_t child_cfg_set_localtss(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    return child_cfg_append_ts(p_value, p_cfg->p_local_tss);
}

vkr_i32_t child_cfg_set_remotetss(const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    return child_cfg_append_ts(p_value, p_cfg->p_remote_tss);
}

/* Rewrites an existing selector from "address/prefix", with an optional end address. Unlike
   child_cfg_parse_ts it does not look at a bracket part. */
vkr_i32_t child_cfg_set_tss(const vkr_i8_t* p_text, const vkr_i8_t* p_to_text, traffic_selector_t* p_ts)
{
    vkr_i8_t addr[CHILD_CFG_ADDR_TEXT_MAX];
    const vkr_i8_t* p_slash;
    host_t* p_from;
    host_t* p_to = NULL;
    vkr_u8_t prefix;
    vkr_i32_t rc;
    if (p_text == NULL || p_ts == NULL || (p_slash = strchr(p_text, '/')) == NULL ||
        (vkr_size_t)(p_slash - p_text) >= sizeof(addr)) {
        return -1;
    }
    memcpy(addr, p_text, (vkr_size_t)(p_slash - p_text));
    addr[p_slash - p_text] = '\0';
    prefix = (vkr_u8_t)cfg_number(p_slash + 1);
    p_from = host_new_from_string_and_port(addr, 0);
    if (p_from == NULL) {
        return -1;
    }
    if (p_to_text != NULL) {
        p_to = host_new_from_string_and_port(p_to_text, 0);
    }
    rc = ts_set_ip(p_ts, p_from, p_to, prefix);
    if (rc == 0) {
        rc = calc_range(p_ts, prefix);
    }
    host_delete(p_from);
    if (p_to != NULL) {
        host_delete(p_to);
    }
    return rc;
}

/* The pointer leads into the record and is valid only while the caller holds a reference. */
const vkr_i8_t* child_cfg_get_name(const child_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, NULL);
    return p_cfg->name;
}

#define CHILD_CFG_GETTER(type, fn, expr, fallback) \
    type fn(const child_cfg_t* p_cfg)              \
    {                                              \
        CFG_REQUIRE(p_cfg, fallback);              \
        return expr;                               \
    }

/* The two selector lists are handed out as the record's own, not as copies, so callers must not
   delete them. */
CHILD_CFG_GETTER(enc_mode_e, child_cfg_get_mode, p_cfg->mode, ENC_MODE_NONE)
CHILD_CFG_GETTER(policy_active_e, child_cfg_get_policy, p_cfg->policy, POLICY_DROP)
CHILD_CFG_GETTER(vkr_list_t*, child_cfg_get_localtss, p_cfg->p_local_tss, NULL)
CHILD_CFG_GETTER(vkr_list_t*, child_cfg_get_remotetss, p_cfg->p_remote_tss, NULL)
CHILD_CFG_GETTER(ipsec_protocol_x_e, child_cfg_get_proto, p_cfg->proto, PROTO_X_NONE)
CHILD_CFG_GETTER(vkr_u32_t, child_cfg_get_propset_cnt, p_cfg->child_prop_set_cnt, 0)
CHILD_CFG_GETTER(vkr_u32_t, child_cfg_get_rekey_window, p_cfg->rekey_window, 0)
CHILD_CFG_GETTER(vkr_u32_t, child_cfg_get_rekey_jitter, p_cfg->rekey_jitter, 0)
CHILD_CFG_GETTER(vkr_u32_t, child_cfg_get_replay_window, p_cfg->replay_window, 0)
CHILD_CFG_GETTER(vkr_u32_t, child_cfg_get_reqid, p_cfg->reqid, 0)
CHILD_CFG_GETTER(vkr_u32_t, child_cfg_get_reqlevel, p_cfg->reqlevel, 0)
CHILD_CFG_GETTER(vkr_u8_t, child_cfg_get_priority, p_cfg->priority, 0)
CHILD_CFG_GETTER(vkr_bool_t, child_cfg_get_client_mode_config, p_cfg->client_mode_config, VKR_FALSE)
CHILD_CFG_GETTER(vkr_bool_t, child_cfg_get_server_mode_config, p_cfg->server_mode_config, VKR_FALSE)

vkr_bool_t child_cfg_get_auto_reconnect(const child_cfg_t* p_cfg)
{
    /* NULL is an accepted argument here and gives no assertion line, unlike in the generated
       getters. */
    return p_cfg != NULL ? p_cfg->auto_reconnect : VKR_FALSE;
}

child_prop_set_t* child_cfg_get_propset(child_cfg_t* p_cfg, vkr_u32_t index)
{
    CFG_REQUIRE(p_cfg, NULL);
    /* The bound is the array size, not the number of proposals stored; callers must take their
       limit from child_cfg_get_propset_cnt. */
    return index < CHILD_CFG_PROP_MAX ? &p_cfg->child_prop_set[index] : NULL;
}

vkr_u32_t child_cfg_get_propset_lifetime(const child_prop_set_t* p_set)
{
    return p_set != NULL ? p_set->lifetime : 0;
}

vkr_u64_t child_cfg_get_propset_lifebytes(const child_prop_set_t* p_set)
{
    return p_set != NULL ? p_set->lifebytes : 0;
}

/* Records store internal algorithm ids; the number used in negotiation depends on the IKE and
   product versions, so it is looked up at each call. */
static vkr_i32_t child_cfg_nego(vkr_i32_t version, vkr_i32_t prod_ver, crypto_type_e type, vkr_i32_t alg)
{
    return child_alg_internal_to_nego((ike_version_e)version, prod_ver, type, alg);
}

vkr_i32_t child_cfg_get_propset_esp_enc(const child_prop_set_t* p_set, vkr_i32_t version, vkr_i32_t prod_ver)
{
    return p_set != NULL ? child_cfg_nego(version, prod_ver, CRYPTO_CRYPTER, p_set->esp_enc_alg) : 0;
}

vkr_i32_t child_cfg_get_propset_esp_auth(const child_prop_set_t* p_set, vkr_i32_t version, vkr_i32_t prod_ver)
{
    return p_set != NULL ? child_cfg_nego(version, prod_ver, CRYPTO_SIGNER, p_set->esp_auth_alg) : 0;
}

vkr_i32_t child_cfg_get_propset_ah_auth(const child_prop_set_t* p_set, vkr_i32_t version, vkr_i32_t prod_ver)
{
    return p_set != NULL ? child_cfg_nego(version, prod_ver, CRYPTO_SIGNER, p_set->ah_auth_alg) : 0;
}

/* Needs lists of equal length, with the selectors of the first found in the second in the same
   order. Two empty lists are equal; a NULL list equals nothing. */
vkr_i32_t compare_tss(vkr_list_t* p_list_a, vkr_list_t* p_list_b)
{
    vkr_list_iter_t* p_pos;
    if (p_list_a == NULL || p_list_b == NULL || vkr_list_get_nelem(p_list_a) != vkr_list_get_nelem(p_list_b)) {
        return 0;
    }
    p_pos = vkr_list_begin(p_list_b);
    for (vkr_list_iter_t* a = vkr_list_begin(p_list_a); a != vkr_list_end(p_list_a); a = vkr_list_iter_next(a)) {
        vkr_list_iter_t* b = p_pos;
        while (b != vkr_list_end(p_list_b) && !ts_is_equals(a->p_data, b->p_data)) {
            b = vkr_list_iter_next(b);
        }
        if (b == vkr_list_end(p_list_b)) {
            return 0;
        }
        /* The next search starts at this match, not at the head, so x, y against y, x fails: x is
           found at the end and y is no longer ahead. */
        p_pos = b;
    }
    return 1;
}

/* The same name is enough; selectors are compared only when the names differ, and then both the
   local and the remote list must match. */
vkr_i32_t compare_child(const child_cfg_t* p_a, const child_cfg_t* p_b)
{
    if (p_a == NULL || p_b == NULL) {
        return 0;
    }
    if (strcmp(p_a->name, p_b->name) == 0) {
        return 1;
    }
    return (compare_tss(p_a->p_local_tss, p_b->p_local_tss) && compare_tss(p_a->p_remote_tss, p_b->p_remote_tss)) ? 1
                                                                                                                     : 0;
}

/* Returns the first match in list order without taking a reference; a caller that keeps the child
   has to call child_cfg_get_ref. */
child_cfg_t* lookup_child_by_tss(vkr_list_t* p_local, vkr_list_t* p_remote, vkr_list_t* p_children)
{
    if (p_children == NULL) {
        return NULL;
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_children); it != vkr_list_end(p_children);
         it = vkr_list_iter_next(it)) {
        child_cfg_t* p_child = it->p_data;
        if (compare_tss(p_child->p_local_tss, p_local) && compare_tss(p_child->p_remote_tss, p_remote)) {
            return p_child;
        }
    }
    return NULL;
}
