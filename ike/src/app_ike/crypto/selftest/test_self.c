/* Exported checks of the loaded SM2 credentials: round trips and chain verification. */
#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/cert/credentials.h"
#include "app_ike/crypto/cert/key.h"
#include "app_ike/crypto/selftest/test_crypto.h"
#include "trace/ike_debug.h"

#include <string.h>

/* Capacity of the signature, ciphertext and plaintext buffers alike. It is also the starting len
   of their vchar_t, which the final comparison expects to come back as the real plaintext length. */
#define TEST_SELF_BUF_SIZE 1024

/* Eleven characters; the length is taken with strlen, so the terminating zero is neither signed
   nor encrypted. */
static const vkr_i8_t s_test_self_text[] = "12345678901";

/* Hands ok back unchanged, so a caller can trace a step and use its result as the condition for
   the next one. */
static vkr_bool_t test_self_step(vkr_bool_t ok, const vkr_i8_t* p_fail, const vkr_i8_t* p_success)
{
    if (ok) {
        IKE_TRACE(MODULE_ENC, LEVEL_INFO, "%s", p_success);
    } else {
        IKE_TRACE(MODULE_ENC, LEVEL_ERROR, "%s", p_fail);
    }
    return ok;
}

/* Needs the keys in crt_cfg to be loaded. Signing and encryption use separate key pairs. A failed
   signature skips only the verification, and the encryption part still runs. */
void test_self_asymmetric_key_pair(void)
{
    vkr_u8_t sig[TEST_SELF_BUF_SIZE];
    vkr_u8_t enc[TEST_SELF_BUF_SIZE];
    vkr_u8_t dec[TEST_SELF_BUF_SIZE];
    vchar_t text = {(vkr_u8_t*)s_test_self_text, (vkr_u32_t)strlen(s_test_self_text)};
    vchar_t signature = {sig, sizeof(sig)};
    vchar_t encrypted = {enc, sizeof(enc)};
    vchar_t decrypted = {dec, sizeof(dec)};

    IKE_TRACE(MODULE_ENC, LEVEL_INFO, "------------------------测试SM2自签名验签    ------------------------");
    if (test_self_step(crypto_prikey_sign(crt_cfg.p_sign_priv_key, text, &signature, HASH_SM3, VKR_TRUE) == 0,
                       "签名失败", "签名成功")) {
        test_self_step(crypto_pubkey_verify(crt_cfg.p_sign_pub_key, text, signature, HASH_SM3, VKR_TRUE) == 0,
                       "验签失败", "验签成功");
    }
    IKE_TRACE(MODULE_ENC, LEVEL_INFO, "------------------------测试SM2自加密解密    ------------------------");
    if (!test_self_step(crypto_pubkey_encrypt_asn1(crt_cfg.p_encr_pub_key, text, &encrypted, VKR_TRUE) == 0,
                        "加密失败", "加密成功")) {
        return;
    }
    if (!test_self_step(crypto_prikey_decrypt_asn1(crt_cfg.p_encr_priv_key, encrypted, &decrypted, VKR_TRUE) == 0,
                        "解密失败", "解密成功")) {
        return;
    }
    /* A decryption that reports success can still yield other bytes, so the text is compared too,
       the length first. A match adds no further trace. */
    if (decrypted.len != text.len || memcmp(decrypted.p_data, text.p_data, text.len) != 0) {
        IKE_TRACE(MODULE_ENC, LEVEL_ERROR, "解密后数据错误");
    }
}

/* Both certificates are checked against the same CA store, and the second check runs whatever the
   first one gave. */
void test_self_cert_verify(void)
{
    IKE_TRACE(MODULE_ENC, LEVEL_INFO, "------------------------测试加密证书验证    ------------------------");
    test_self_step(crypto_cert_verify(crt_cfg.p_ca_store, crt_cfg.p_encr_cert) == 0, "加密证书验证失败",
                   "加密证书验证成功");
    IKE_TRACE(MODULE_ENC, LEVEL_INFO, "------------------------测试签名证书验证    ------------------------");
    test_self_step(crypto_cert_verify(crt_cfg.p_ca_store, crt_cfg.p_sign_cert) == 0, "签名证书验证失败",
                   "签名证书验证成功");
}
