#include "app_ike/config/ike_cfg.h"

#include "app_ike/config/cfg_words.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_alg.h"
#include "base/atomics.h"
#include "base/host.h"
#include "pal/vkr_debug.h"
#include "pal/vkr_mem.h"
#include "pal/vkr_string.h"
#include "trace/ike_debug.h"

#include <arpa/inet.h>
#include <string.h>

#define IKE_CFG_ADDR_KEEP (IKE_CFG_ADDR_SIZE - 1)

/* The reader's pending phase-1 proposal; used only while the file is read. */
static ike_prop_set_t s_pending = {CFG_ALG_NOT_SET, CFG_ALG_NOT_SET, 0};

ike_cfg_t* ike_cfg_new(void)
{
    ike_cfg_t* p_cfg = vkr_calloc(1, sizeof(*p_cfg));
    if (p_cfg == NULL) {
        return NULL;
    }
    p_cfg->p_local = vkr_calloc(1, IKE_CFG_ADDR_SIZE);
    p_cfg->p_remote = vkr_calloc(1, IKE_CFG_ADDR_SIZE);
    if (p_cfg->p_local == NULL || p_cfg->p_remote == NULL) {
        vkr_free(p_cfg->p_local);
        vkr_free(p_cfg->p_remote);
        vkr_free(p_cfg);
        return NULL;
    }
    p_cfg->version = IKEGM;
    p_cfg->local_prod_ver = PRODUCT_IKEGM_V2;
    p_cfg->remote_prod_ver = PRODUCT_IKEGM_V2;
    p_cfg->local_type = ACCESS_TYPE_IP;
    p_cfg->remote_type = ACCESS_TYPE_IP;
    p_cfg->auth = AUTH_ANY;
    p_cfg->rekey_window = 10;
    p_cfg->rekey_jitter = 20;
    p_cfg->nat_detected_flag = VKR_TRUE;
    p_cfg->dpd_interval = 30;
    p_cfg->dpd_timeout = 5;
    p_cfg->nat_keepalive = 20;
    p_cfg->initial_contact = VKR_TRUE;
    p_cfg->refcount = 1;
    p_cfg->lifetime_policy = USE_INITIATOR_LIFETIME;
    p_cfg->local_platform = PLATFORM_DEVICE;
    s_pending.enc_alg = CFG_ALG_NOT_SET;
    s_pending.auth_alg = CFG_ALG_NOT_SET;
    return p_cfg;
}

void ike_cfg_delete(ike_cfg_t* p_cfg)
{
    if (p_cfg == NULL || !ike_cfg_put_ref(p_cfg)) {
        return;
    }
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "ike_cfg_delete done:%s", p_cfg->name);
    vkr_free(p_cfg->p_local);
    vkr_free(p_cfg->p_remote);
    vkr_free(p_cfg);
}

vkr_u32_t ike_cfg_get_ref(ike_cfg_t* p_cfg)
{
    vkr_u32_t n;
    CFG_REQUIRE(p_cfg, 0);
    n = reference_get(&p_cfg->refcount);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "ike_cfg_get_ref before: %u", n - 1);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "ike_cfg_get_ref after: %u %s", n, p_cfg->name);
    return n;
}

vkr_bool_t ike_cfg_put_ref(ike_cfg_t* p_cfg)
{
    vkr_u32_t left;
    vkr_i8_t name[sizeof(p_cfg->name)];
    CFG_REQUIRE(p_cfg, VKR_FALSE);
    /* another holder may free the record as soon as this one lets go */
    memcpy(name, p_cfg->name, sizeof(name));
    left = reference_drop(&p_cfg->refcount);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "ike_cfg_put_ref before: %u", left + 1);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "ike_cfg_put_ref after: %u %s", left, name);
    return left == 0 ? VKR_TRUE : VKR_FALSE;
}

vkr_u32_t ike_cfg_get_cur(ike_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, 0);
    return reference_cur(&p_cfg->refcount);
}

vkr_bool_t ike_cfg_equals(const ike_cfg_t* p_a, const ike_cfg_t* p_b)
{
    if (p_a == NULL || p_b == NULL) {
        return VKR_FALSE;
    }
    if (p_a == p_b) {
        return VKR_TRUE;
    }
    return (p_a->version == p_b->version && strcmp(p_a->p_local, p_b->p_local) == 0 &&
            strcmp(p_a->p_remote, p_b->p_remote) == 0)
               ? VKR_TRUE
               : VKR_FALSE;
}

vkr_bool_t ike_cfg_addr_is_zero(const vkr_i8_t* p_text)
{
    host_t* p_host = host_new_from_string_and_port(p_text, 0);
    vkr_bool_t zero = (p_host == NULL || host_is_anyaddr(p_host)) ? VKR_TRUE : VKR_FALSE;
    if (p_host != NULL) {
        host_delete(p_host);
    }
    return zero;
}

vkr_i32_t ike_cfg_set_name(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    CFG_REQUIRE(p_value, -1);
    vkr_strlcpy(p_cfg->name, p_value, sizeof(p_cfg->name));
    return 0;
}

vkr_i32_t ike_cfg_set_version(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    static const cfg_word_t s_words[] = {{"any", IKE_ANY}, {"ikev1", IKEV1}, {"ikev2", IKEV2}};
    CFG_REQUIRE(p_cfg, -1);
    return cfg_word_lookup(s_words, 3, p_value, VKR_FALSE, &p_cfg->version);
}

static const cfg_word_t s_prod_words[] = {
    {"GMv1", PRODUCT_IKEGM_V1}, {"GMv2", PRODUCT_IKEGM_V2}, {"GMv3", PRODUCT_IKEGM_V3}, {"GMv4", PRODUCT_IKEGM_V4}};

vkr_i32_t ike_cfg_set_product_version(const vkr_i8_t* p_value, ike_cfg_t* p_cfg, vkr_bool_t local)
{
    vkr_i32_t v = 0;
    CFG_REQUIRE(p_cfg, -1);
    CFG_REQUIRE(p_value, -1);
    if (local) {
        if (cfg_word_lookup(s_prod_words, 4, p_value, VKR_FALSE, &v) == 0) {
            p_cfg->local_prod_ver = (vkr_u8_t)v;
        }
        p_cfg->remote_prod_ver = p_cfg->local_prod_ver;
        return 0;
    }
    if (cfg_word_lookup(s_prod_words, 4, p_value, VKR_FALSE, &v) != 0) {
        v = cfg_number(p_value);
    }
    p_cfg->remote_prod_ver = (vkr_u8_t)v;
    return 0;
}

static vkr_bool_t ike_cfg_is_ip_text(const vkr_i8_t* p_value)
{
    struct in6_addr buf;
    return (inet_pton(AF_INET, p_value, &buf) == 1 || inet_pton(AF_INET6, p_value, &buf) == 1) ? VKR_TRUE
                                                                                                 : VKR_FALSE;
}

static vkr_i32_t ike_cfg_set_addr(const vkr_i8_t* p_value, vkr_i8_t* p_buf)
{
    if (p_value == NULL || strlen(p_value) > IKE_CFG_ADDR_KEEP || !ike_cfg_is_ip_text(p_value)) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike cfg ip is invalid.");
        return -1;
    }
    vkr_strlcpy(p_buf, p_value, IKE_CFG_ADDR_SIZE);
    return 0;
}

vkr_i32_t ike_cfg_set_localaddr(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    return ike_cfg_set_addr(p_value, p_cfg->p_local);
}

vkr_i32_t ike_cfg_set_remoteaddr(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    return ike_cfg_set_addr(p_value, p_cfg->p_remote);
}

vkr_i32_t ike_cfg_set_auth(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    static const cfg_word_t s_words[] = {
        {"any", AUTH_ANY}, {"psk", AUTH_PSK}, {"cert-sing", AUTH_CERT_SING}, {"certdb", AUTH_CERT_DB}};
    vkr_i32_t v = 0;
    CFG_REQUIRE(p_cfg, -1);
    if (cfg_word_lookup(s_words, 4, p_value, VKR_FALSE, &v) != 0) {
        return -1;
    }
    p_cfg->auth = (auth_method_e)v;
    return 0;
}

vkr_i32_t ike_cfg_set_propset(ike_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    if (s_pending.enc_alg == CFG_ALG_NOT_SET || s_pending.auth_alg == CFG_ALG_NOT_SET) {
        return 0;
    }
    for (vkr_u32_t i = 0; i < p_cfg->ike_prop_set_cnt; i++) {
        if (p_cfg->ike_prop_set[i].enc_alg == s_pending.enc_alg &&
            p_cfg->ike_prop_set[i].auth_alg == s_pending.auth_alg) {
            goto done;
        }
    }
    if (p_cfg->ike_prop_set_cnt < IKE_CFG_PROP_MAX) {
        p_cfg->ike_prop_set[p_cfg->ike_prop_set_cnt++] = s_pending;
    }
done:
    s_pending.enc_alg = CFG_ALG_NOT_SET;
    s_pending.auth_alg = CFG_ALG_NOT_SET;
    return 0;
}

vkr_i32_t ike_cfg_set_encrypt(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    s_pending.enc_alg = crypto_algorithm_string_to_id(CRYPTO_CRYPTER, p_value);
    return ike_cfg_set_propset(p_cfg);
}

vkr_i32_t ike_cfg_set_hash(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, -1);
    s_pending.auth_alg = crypto_algorithm_string_to_id(CRYPTO_HASHER, p_value);
    return ike_cfg_set_propset(p_cfg);
}

vkr_i32_t ike_cfg_set_lifetime(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    vkr_u32_t lifetime = (vkr_u32_t)cfg_number(p_value);
    CFG_REQUIRE(p_cfg, -1);
    if (p_cfg->ike_prop_set_cnt == 0) {
        s_pending.lifetime = lifetime;
    }
    for (vkr_u32_t i = 0; i < p_cfg->ike_prop_set_cnt; i++) {
        p_cfg->ike_prop_set[i].lifetime = lifetime;
    }
    return 0;
}

void ike_cfg_reset_pending_lifetime(void)
{
    s_pending.lifetime = 0;
}

#define IKE_CFG_NUMBER_SETTER(fn, field)                          \
    vkr_i32_t fn(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)       \
    {                                                             \
        CFG_REQUIRE(p_cfg, -1);                               \
        p_cfg->field = (vkr_u32_t)cfg_number(p_value);            \
        return 0;                                                 \
    }

IKE_CFG_NUMBER_SETTER(ike_cfg_set_rekey_window, rekey_window)
IKE_CFG_NUMBER_SETTER(ike_cfg_set_rekey_jitter, rekey_jitter)
IKE_CFG_NUMBER_SETTER(ike_cfg_set_nat_keepalive, nat_keepalive)

vkr_i32_t ike_cfg_set_dpd_interval(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    vkr_i32_t v = cfg_number(p_value);
    CFG_REQUIRE(p_cfg, -1);
    p_cfg->dpd_interval = v == 0 ? 30 : (vkr_u32_t)v;
    return 0;
}

vkr_i32_t ike_cfg_set_dpd_timeout(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    vkr_i32_t v = cfg_number(p_value);
    CFG_REQUIRE(p_cfg, -1);
    p_cfg->dpd_timeout = v == 0 ? 5 : (vkr_u32_t)v;
    return 0;
}

#define IKE_CFG_FLAG_SETTER(fn, field)                            \
    vkr_i32_t fn(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)       \
    {                                                             \
        CFG_REQUIRE(p_cfg, -1);                               \
        return cfg_on_off(p_value, &p_cfg->field);                \
    }

IKE_CFG_FLAG_SETTER(ike_cfg_set_dpdflag, dpd_flag)
IKE_CFG_FLAG_SETTER(ike_cfg_set_force_encap_flag, force_encap)
IKE_CFG_FLAG_SETTER(ike_cfg_set_initial_contact, initial_contact)
IKE_CFG_FLAG_SETTER(ike_cfg_set_natflag, nat_detected_flag)

vkr_i32_t ike_cfg_set_lifetime_policy(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    static const cfg_word_t s_words[] = {
        {"min", USE_MIN_LIFETIME}, {"initiator", USE_INITIATOR_LIFETIME}, {"match", USE_MATCH_LIFETIME}};
    vkr_i32_t v = 0;
    CFG_REQUIRE(p_cfg, -1);
    if (cfg_word_lookup(s_words, 3, p_value, VKR_FALSE, &v) != 0) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike_cfg set lifetime policy error: %s", p_value ? p_value : "");
        return -1;
    }
    p_cfg->lifetime_policy = (vkr_u8_t)v;
    return 0;
}

vkr_i32_t ike_cfg_set_platform(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    static const cfg_word_t s_words[] = {{"device", PLATFORM_DEVICE},   {"windows", PLATFORM_WINDOWS},
                                         {"android", PLATFORM_ANDROID}, {"linux", PLATFORM_LINUX},
                                         {"ios", PLATFORM_IOS}};
    vkr_i32_t v = PLATFORM_UNKNOWN;
    CFG_REQUIRE(p_cfg, -1);
    if (cfg_word_lookup(s_words, 5, p_value, VKR_TRUE, &v) != 0) {
        v = PLATFORM_UNKNOWN;
    }
    p_cfg->local_platform = (access_platform_e)v;
    return 0;
}

const vkr_i8_t* ike_cfg_get_name(const ike_cfg_t* p_cfg)
{
    CFG_REQUIRE(p_cfg, NULL);
    return p_cfg->name;
}

#define IKE_CFG_GETTER(type, fn, expr, fallback) \
    type fn(const ike_cfg_t* p_cfg)              \
    {                                            \
        CFG_REQUIRE(p_cfg, fallback);        \
        return expr;                             \
    }

IKE_CFG_GETTER(vkr_i32_t, ike_cfg_get_version, p_cfg->version, 0)
IKE_CFG_GETTER(access_type_e, ike_cfg_get_localtype, p_cfg->local_type, ACCESS_TYPE_ANY)
IKE_CFG_GETTER(access_type_e, ike_cfg_get_remotetype, p_cfg->remote_type, ACCESS_TYPE_ANY)
IKE_CFG_GETTER(auth_method_e, ike_cfg_get_auth, p_cfg->auth, AUTH_ANY)
IKE_CFG_GETTER(vkr_bool_t, ike_cfg_get_natflag, p_cfg->nat_detected_flag, VKR_FALSE)
IKE_CFG_GETTER(vkr_bool_t, ike_cfg_get_force_encap_flag, p_cfg->force_encap, VKR_FALSE)
IKE_CFG_GETTER(vkr_bool_t, ike_cfg_get_initial_contact, p_cfg->initial_contact, VKR_FALSE)
IKE_CFG_GETTER(vkr_bool_t, ike_cfg_get_dpdflag, p_cfg->dpd_flag, VKR_FALSE)
IKE_CFG_GETTER(vkr_u32_t, ike_cfg_get_propset_cnt, p_cfg->ike_prop_set_cnt, 0)
IKE_CFG_GETTER(const vkr_i8_t*, ike_cfg_get_localaddr, p_cfg->p_local, NULL)
IKE_CFG_GETTER(const vkr_i8_t*, ike_cfg_get_remoteaddr, p_cfg->p_remote, NULL)
IKE_CFG_GETTER(vkr_u32_t, ike_cfg_get_rekey_window, p_cfg->rekey_window, 0)
IKE_CFG_GETTER(vkr_u32_t, ike_cfg_get_rekey_jitter, p_cfg->rekey_jitter, 0)
IKE_CFG_GETTER(vkr_u32_t, ike_cfg_get_dpd_interval, p_cfg->dpd_interval, 0)
IKE_CFG_GETTER(vkr_u32_t, ike_cfg_get_dpd_timeout, p_cfg->dpd_timeout, 0)
IKE_CFG_GETTER(vkr_u32_t, ike_cfg_get_nat_keepalive, p_cfg->nat_keepalive, 0)
IKE_CFG_GETTER(vkr_u8_t, ike_cfg_get_lifetime_policy, p_cfg->lifetime_policy, 0)

ike_prop_set_t* ike_cfg_get_propset(ike_cfg_t* p_cfg, vkr_u32_t index)
{
    CFG_REQUIRE(p_cfg, NULL);
    return index < IKE_CFG_PROP_MAX ? &p_cfg->ike_prop_set[index] : NULL;
}

vkr_u32_t ike_cfg_get_propset_lifetime(const ike_prop_set_t* p_set)
{
    return p_set != NULL ? p_set->lifetime : 0;
}

vkr_i32_t ike_cfg_get_propset_enc(const ike_prop_set_t* p_set, vkr_i32_t version, vkr_i32_t prod_ver)
{
    return p_set != NULL ? ike_alg_internal_to_nego((ike_version_e)version, prod_ver, CRYPTO_CRYPTER, p_set->enc_alg)
                         : 0;
}

vkr_i32_t ike_cfg_get_propset_auth(const ike_prop_set_t* p_set, vkr_i32_t version, vkr_i32_t prod_ver)
{
    return p_set != NULL ? ike_alg_internal_to_nego((ike_version_e)version, prod_ver, CRYPTO_HASHER, p_set->auth_alg)
                         : 0;
}
