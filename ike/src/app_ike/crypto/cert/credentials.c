/*
 * Loads the root store, the encryption and signing certificates and their keys into the single
 * global record crt_cfg, then derives the DER copies, the algorithm type and the local identity
 * from them. Loading runs in a fixed order, since both certificates are verified against the root
 * store and the later steps read the loaded certificates. Any step that goes through cred_fail
 * releases everything gathered so far, so the record is never left half filled by it. The text
 * functions at the end do not touch the record; they write proposal sets and mode names into
 * buffers supplied by the caller.
 */
#include "app_ike/crypto/cert/credentials.h"

#include "app_ike/config/global_config.h"
#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/cert/key.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <stdio.h>
#include <string.h>

crt_cfg_t crt_cfg;

/* Only NULL selects the default; an empty configured string is used as it stands. */
static const vkr_i8_t* cred_path(const vkr_i8_t* p_configured, const vkr_i8_t* p_default)
{
    return p_configured != NULL ? p_configured : p_default;
}

/* The three reports of a failed step: trace with the path, trace and host log without. */
static vkr_result_t cred_fail(const vkr_i8_t* p_text, const vkr_i8_t* p_path)
{
    IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "%s: %s", p_text, p_path);
    IKE_TRACE(MODULE_LOG, LEVEL_ERROR, "%s", p_text);
    ike_log(VKR_FALSE, 1, IKE_E_COMMON_ERROR, "%s", p_text);
    /* Releases whatever earlier steps stored in crt_cfg, so ike_cred_init can return this result
       directly from any point. */
    ike_cred_final();
    return -1;
}

/* The file comes first, and the external source is asked only when the file yields no key. The
   usage tells that source whether the decryption or the signing key is wanted. */
static EVP_PKEY* cred_private_key(const vkr_i8_t* p_path, vkr_i32_t usage)
{
    EVP_PKEY* p_key = crypto_load_private_key_from_file(p_path);
    return p_key != NULL ? p_key : crypto_load_private_key_from_external(usage);
}

static vkr_result_t cred_blob(X509* p_cert, vchar_t* p_out)
{
    vkr_i32_t size = 0;
    /* This size query returns -1 even when it works, so the result is ignored and the size is
       tested instead. */
    crypto_cert_to_blob(p_cert, NULL, &size);
    if (size <= 0) {
        return -1;
    }
    *p_out = vchar_new(size);
    if (p_out->p_data == NULL) {
        return -1;
    }
    /* The size still equals the allocated length, which lets the second call pass its capacity
       check. If it fails, the buffer stays in crt_cfg and is freed through cred_fail. */
    return crypto_cert_to_blob(p_cert, p_out->p_data, &size);
}

vkr_result_t ike_cred_init(void)
{
    /* The default names are relative, so they are looked up in the process's working directory. */
    const vkr_i8_t* p_root = cred_path(global_config_get_rootcert(), "ca.cer");
    const vkr_i8_t* p_enc_cert = cred_path(global_config_get_enccert(), "enc.cer");
    const vkr_i8_t* p_enc_key = cred_path(global_config_get_enckey(), "enc.key");
    const vkr_i8_t* p_sign_cert = cred_path(global_config_get_sigcert(), "sign.cer");
    /* The signing key's own default: signing with the encryption key gives
     * signatures no peer can verify against the signing certificate. */
    const vkr_i8_t* p_sign_key = cred_path(global_config_get_sigkey(), "sign.key");
    vkr_i32_t root_type;

    /* Clears the pointers without releasing what they refer to, so ike_cred_final has to run
       before the credentials are loaded again. The zeroes also let a failure at any later step
       clean up only what was really loaded. */
    memset(&crt_cfg, 0, sizeof(crt_cfg));
    if ((crt_cfg.p_ca_store = crypto_cert_store_new_from_file(p_root)) == NULL) {
        return cred_fail("加载根证书失败", p_root);
    }
    if ((crt_cfg.p_encr_cert = crypto_cert_new_from_file(p_enc_cert)) == NULL) {
        return cred_fail("加载加密证书失败", p_enc_cert);
    }
    if (crypto_cert_verify(crt_cfg.p_ca_store, crt_cfg.p_encr_cert) != 0) {
        return cred_fail("验证本端加密证书失败", p_enc_cert);
    }
    /* X509_get_pubkey returns a reference of its own, which is why ike_cred_final frees the key
       separately from the certificate. */
    if ((crt_cfg.p_encr_pub_key = X509_get_pubkey(crt_cfg.p_encr_cert)) == NULL) {
        return cred_fail("加载加密密钥失败", p_enc_cert);
    }
    if ((crt_cfg.p_encr_priv_key = cred_private_key(p_enc_key, PKEY_DECRYPT)) == NULL) {
        return cred_fail("加载解密密钥失败", p_enc_key);
    }
    if ((crt_cfg.p_sign_cert = crypto_cert_new_from_file(p_sign_cert)) == NULL) {
        return cred_fail("加载签名证书失败", p_sign_cert);
    }
    if (crypto_cert_verify(crt_cfg.p_ca_store, crt_cfg.p_sign_cert) != 0) {
        return cred_fail("验证本端签名证书失败", p_sign_cert);
    }
    if ((crt_cfg.p_sign_priv_key = cred_private_key(p_sign_key, PKEY_SIGN)) == NULL) {
        return cred_fail("加载签名密钥失败", p_sign_key);
    }
    if ((crt_cfg.p_sign_pub_key = X509_get_pubkey(crt_cfg.p_sign_cert)) == NULL) {
        return cred_fail("加载验签密钥失败", p_sign_cert);
    }
    if (cred_blob(crt_cfg.p_encr_cert, &crt_cfg.encr_cert) != 0) {
        return cred_fail("获取加密证书内容失败", p_enc_cert);
    }
    if (cred_blob(crt_cfg.p_sign_cert, &crt_cfg.sign_cert) != 0) {
        return cred_fail("获取签名证书内容失败", p_sign_cert);
    }
    /* The root store and both certificates must agree on one type, since the single asym_alg value
       describes them all. */
    root_type = crypto_cert_store_get_type(crt_cfg.p_ca_store);
    if (root_type != crypto_cert_get_type(crt_cfg.p_encr_cert)) {
        return cred_fail("加密证书类型与根证书类型不一致", p_enc_cert);
    }
    if (root_type != crypto_cert_get_type(crt_cfg.p_sign_cert)) {
        return cred_fail("签名证书类型与根证书类型不一致", p_sign_cert);
    }
    /* The comparisons above also pass when all three are type 0, so unsupported keys have to be
       refused separately. */
    if (root_type != 1 && root_type != 2) {
        return cred_fail("不支持的证书类型", p_root);
    }
    crt_cfg.asym_alg = (vkr_u8_t)root_type;
    IKE_TRACE(MODULE_CFG, LEVEL_INFO, "加载证书类型: %s", root_type == 1 ? "RSA" : "SM2");
    /* The local identity is the signing certificate's subject name, not the encryption
       certificate's. */
    crt_cfg.id_lc = crypto_cert_get_temp_identification(crt_cfg.p_sign_cert);
    return 0;
}

void ike_cred_final(void)
{
    /* Addresses of the fields, not their values, so the loop can reset each key in crt_cfg after
       freeing it. */
    EVP_PKEY** keys[] = {&crt_cfg.p_encr_pub_key, &crt_cfg.p_encr_priv_key, &crt_cfg.p_sign_pub_key,
                         &crt_cfg.p_sign_priv_key};
    /* Every pointer is cleared after its release, which is what makes a repeated call do nothing. */
    if (crt_cfg.p_ca_store != NULL) {
        crypto_cert_store_delete(crt_cfg.p_ca_store);
        crt_cfg.p_ca_store = NULL;
    }
    if (crt_cfg.p_encr_cert != NULL) {
        crypto_cert_delete(crt_cfg.p_encr_cert);
        crt_cfg.p_encr_cert = NULL;
    }
    if (crt_cfg.p_sign_cert != NULL) {
        crypto_cert_delete(crt_cfg.p_sign_cert);
        crt_cfg.p_sign_cert = NULL;
    }
    for (vkr_u32_t i = 0; i < sizeof(keys) / sizeof(keys[0]); i++) {
        if (*keys[i] != NULL) {
            EVP_PKEY_free(*keys[i]);
            *keys[i] = NULL;
        }
    }
    vchar_delete(&crt_cfg.encr_cert);
    vchar_delete(&crt_cfg.sign_cert);
    if (crt_cfg.id_lc != NULL) {
        identification_delete(crt_cfg.id_lc);
        crt_cfg.id_lc = NULL;
    }
}

/* Appends one entry when it fits with its NUL; false once the text is full. */
static vkr_bool_t cred_append(vkr_i8_t* p_buf, vkr_size_t* p_used, const vkr_i8_t* p_entry)
{
    vkr_size_t len = strlen(p_entry);
    /* The 1 is for the NUL. With 100 bytes used, a 23-byte entry just fits (100 + 23 + 1 = 124),
       while a 24-byte one is refused and the text stays unchanged. */
    if (*p_used + len + 1 > PROP_SET_STR_SIZE) {
        return VKR_FALSE;
    }
    /* Copies the NUL too but does not count it, so the text is complete after every entry and the
       next one overwrites that NUL. */
    memcpy(p_buf + *p_used, p_entry, len + 1);
    *p_used += len;
    return VKR_TRUE;
}

/* p_buf must offer PROP_SET_STR_SIZE bytes, the limit cred_append assumes. A NULL or empty set
   gives an empty string, and the comma after the last entry stays. */
vkr_i8_t* prop_set_to_str_ph1(const ike_prop_set_t* p_prop_set, vkr_u8_t prop_set_count, vkr_i8_t* p_buf)
{
    vkr_size_t used = 0;
    vkr_i8_t entry[64];
    if (p_buf == NULL) {
        return NULL;
    }
    p_buf[0] = '\0';
    for (vkr_u8_t i = 0; p_prop_set != NULL && i < prop_set_count; i++) {
        snprintf(entry, sizeof(entry), "<加密算法[%d]-HASH算法[%d]>,", p_prop_set[i].enc_alg, p_prop_set[i].auth_alg);
        /* Stops at the first entry that does not fit, so none is cut in half. In UTF-8 an entry
           with one-digit numbers takes 32 bytes: three use 96, and a fourth would need 129 of the
           124. */
        if (!cred_append(p_buf, &used, entry)) {
            break;
        }
    }
    return p_buf;
}

/* Has the same buffer rule and cut-off as the phase 1 text, but the protocol selects which fields
   are printed. */
vkr_i8_t* prop_set_to_str_ph2(vkr_u8_t proto_id, const child_prop_set_t* p_prop_set, vkr_u8_t count,
                              vkr_i8_t* p_buf)
{
    vkr_size_t used = 0;
    vkr_i8_t entry[64];
    if (p_buf == NULL) {
        return NULL;
    }
    p_buf[0] = '\0';
    for (vkr_u8_t i = 0; p_prop_set != NULL && i < count; i++) {
        /* Protocol 1 prints the ESP cipher and hash; any other value is treated as AH, which has
           only a hash to show. */
        if (proto_id == 1) {
            snprintf(entry, sizeof(entry), "<加密算法[%d]-HASH算法[%d]>,", p_prop_set[i].esp_enc_alg,
                     p_prop_set[i].esp_auth_alg);
        } else {
            snprintf(entry, sizeof(entry), "<HASH算法[%d]>,", p_prop_set[i].ah_auth_alg);
        }
        if (!cred_append(p_buf, &used, entry)) {
            break;
        }
    }
    return p_buf;
}

vkr_i8_t* get_mode_str(vkr_u8_t id, vkr_i8_t* p_buf)
{
    const vkr_i8_t* p_name = (id == 1 || id == 3) ? "tunnel" : (id == 2 || id == 4) ? "transport" : "UNKNOWN";
    if (p_buf != NULL) {
        /* The longest name, "transport", needs 10 bytes with its NUL and so fits into
           MODE_STR_SIZE. Without a buffer the function returns NULL, not the name. */
        snprintf(p_buf, MODE_STR_SIZE, "%s", p_name);
    }
    return p_buf;
}
