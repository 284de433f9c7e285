/* Start-up listings: what the plugin provides and what each GM product
 * profile can configure. */
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_alg.h"

#include "trace/ike_debug.h"

/* Writes the start-up listings to the trace at info level. One path walks a plugin's own entries
   and prints them grouped by kind. The other walks the four GM product profiles and, for each
   phase, prints the rows of the shared name tables that are both provided by a loaded
   implementation and negotiable under that profile. Both paths share the headings, the column
   width and the row of stars that frames a block. */
#define CRYPTO_INFO(...) IKE_TRACE(MODULE_ENC, LEVEL_INFO, __VA_ARGS__)
#define CRYPTO_COLUMN 15

static const vkr_i8_t* const s_stars =
    "********************************************************************************";

/* Indexed directly by crypto_type_e, so the order must follow that enumeration. */
static const vkr_i8_t* const s_type_headings[] = {"对称算法: ", "哈希算法: ", "HMAC算法: ", "随机数算法: "};

/* Headings are padded by bytes; no width correction is made for multi-byte
 * characters. */
static vkr_i32_t crypto_non_ascii_len(const vkr_i8_t* p_string)
{
    (void)p_string;
    return 0;
}

void crypto_plugin_print_provided_algorithms(crypto_plugin_t* p_plugin, crypto_type_e type)
{
    /* The cast to a signed type keeps the lower bound effective where the compiler makes the
       enumeration unsigned. Together the bounds keep the heading index within 0 to 3. */
    if (p_plugin == NULL || (vkr_i32_t)type < CRYPTO_CRYPTER || type > CRYPTO_RNG) {
        return;
    }
    CRYPTO_INFO("%s", s_type_headings[type]);
    /* The precision of the columns is in bytes: "算法ID" takes 8 bytes in UTF-8, so a width of 15
       adds 7 spaces. */
    CRYPTO_INFO("%-*s    %-*s", CRYPTO_COLUMN + crypto_non_ascii_len("算法ID"), "算法ID",
                CRYPTO_COLUMN + crypto_non_ascii_len("算法名称"), "算法名称");
    for (vkr_i32_t i = 0; i < p_plugin->count; i++) {
        const crypto_entry_t* p_entry = &p_plugin->p_entries[i];
        if (p_entry->type == type) {
            /* An entry without a name prints an empty column, since passing NULL to %s is
               undefined. */
            CRYPTO_INFO("%-15d    %-15s", (int)p_entry->alg, p_entry->p_alg_name != NULL ? p_entry->p_alg_name : "");
        }
    }
}

/* Prints ciphers, hashers and signers in that order; random generators are left out and need a
   direct call with CRYPTO_RNG. */
void crypto_plugin_print_all_provided_algorithms(crypto_plugin_t* p_plugin)
{
    if (p_plugin == NULL) {
        return;
    }
    CRYPTO_INFO("%s", s_stars);
    CRYPTO_INFO("加载密码模块插件: %s", p_plugin->p_name);
    crypto_plugin_print_provided_algorithms(p_plugin, CRYPTO_CRYPTER);
    crypto_plugin_print_provided_algorithms(p_plugin, CRYPTO_HASHER);
    crypto_plugin_print_provided_algorithms(p_plugin, CRYPTO_SIGNER);
    CRYPTO_INFO("%s", s_stars);
}

void crypto_print_configurable_algorithms(ike_version_e ver, ike_product_version_e prod_ver,
                                          alg_transform_type_e trans_type, crypto_type_e type)
{
    crypto_alg_map_t* p_map = NULL;
    vkr_i32_t size = 0;
    /* Looking up the table before printing the heading means that a kind without one, such as
       CRYPTO_RNG, prints nothing at all. */
    if (crypto_algorithm_find_map(type, &p_map, &size) != 0) {
        return;
    }
    CRYPTO_INFO("%s", s_type_headings[type]);
    CRYPTO_INFO("%-*s    %-*s    %-*s    %-*s", CRYPTO_COLUMN + crypto_non_ascii_len("内部算法ID"), "内部算法ID",
                CRYPTO_COLUMN + crypto_non_ascii_len("协商算法ID"), "协商算法ID",
                CRYPTO_COLUMN + crypto_non_ascii_len("算法名称"), "算法名称",
                CRYPTO_COLUMN + crypto_non_ascii_len("算法别名"), "算法别名");
    for (vkr_i32_t i = 0; i < size; i++) {
        /* The same internal id can have different wire numbers in the two phases, so the mapping
           follows trans_type. */
        vkr_i32_t nego = trans_type == ALG_TRANS_CHILD ? child_alg_internal_to_nego(ver, prod_ver, type, p_map[i].alg)
                                                       : ike_alg_internal_to_nego(ver, prod_ver, type, p_map[i].alg);
        /* A row needs both an implementation and a non-zero negotiation id; 0 counts as not
           negotiable under this version and profile. */
        if (crypto_is_algorithm_provided(type, p_map[i].alg) && nego != 0) {
            CRYPTO_INFO("%-15d    %-15d    %-15s    %-15s", (int)p_map[i].alg, (int)nego, p_map[i].p_alg_name,
                        p_map[i].p_alg_alias);
        }
    }
}

void crypto_print_all_configurable_algorithms(void)
{
    /* The loop takes its bound from this array, so a further profile needs only a row here. */
    static const struct {
        ike_product_version_e prod_ver;
        const vkr_i8_t* p_title;
    } profiles[] = {
        {PRODUCT_IKEGM_V1, "国密IKE-PRODUCT_IKEGM_V1（用户）"},
        {PRODUCT_IKEGM_V2, "国密IKE-PRODUCT_IKEGM_V2（鉴定平台）"},
        {PRODUCT_IKEGM_V3, "国密IKE-PRODUCT_IKEGM_V3（GM/T 0022-2014）"},
        {PRODUCT_IKEGM_V4, "国密IKE-PRODUCT_IKEGM_V4（Sendal）"},
    };
    for (size_t i = 0; i < sizeof(profiles) / sizeof(profiles[0]); i++) {
        CRYPTO_INFO("%s", s_stars);
        CRYPTO_INFO("%s", profiles[i].p_title);
        CRYPTO_INFO("阶段一支持配置的算法");
        /* The version is fixed to IKEGM for all profiles; only the profile and the phase change
           between these calls. */
        crypto_print_configurable_algorithms(IKEGM, profiles[i].prod_ver, ALG_TRANS_IKE, CRYPTO_CRYPTER);
        crypto_print_configurable_algorithms(IKEGM, profiles[i].prod_ver, ALG_TRANS_IKE, CRYPTO_HASHER);
        CRYPTO_INFO("阶段二支持配置的算法");
        crypto_print_configurable_algorithms(IKEGM, profiles[i].prod_ver, ALG_TRANS_CHILD, CRYPTO_CRYPTER);
        crypto_print_configurable_algorithms(IKEGM, profiles[i].prod_ver, ALG_TRANS_CHILD, CRYPTO_HASHER);
        CRYPTO_INFO("%s", s_stars);
    }
}
