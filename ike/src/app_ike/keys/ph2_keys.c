/*
 * Expands a phase-1 SKEYID_d into the ESP encryption and integrity keys of a child connection.
 * ph2_calc_key keys one prf and runs ph2_direction_keys for the inbound and then the outbound SPI;
 * that builds the seed, has ph2_keymat stretch it, and cuts the result in two. It depends on
 * ph1_calc_key having filled skeyid_d and key_len, and on both nonces being present.
 */
#include "app_ike/keys/ph2_keys.h"

#include "app_ike/conn/ike_conn.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/phase1/ike_ph1.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <openssl/crypto.h>
#include <string.h>

#define PH2_PROTO_ESP 3

vkr_i32_t ph2_keymat(signer_t* p_prf, vchar_t seed, vkr_u8_t* p_out, vkr_u32_t need)
{
    vkr_i32_t block = signer_get_block_size(p_prf);
    vkr_u32_t done = 0;
    vkr_u8_t* p_in;
    vkr_i32_t rc = 0;
    if (p_prf == NULL || p_out == NULL || block <= 0 || seed.p_data == NULL) {
        return -1;
    }
    /* room for the previous block ahead of the seed */
    if ((p_in = vkr_malloc((vkr_size_t)block + seed.len)) == NULL) {
        return -1;
    }
    memcpy(p_in + block, seed.p_data, seed.len);
    while (done < need) {
        vkr_u8_t k[CHILD_CONN_KEY_MAX * 2];
        /* The first round signs the seed alone; later rounds start at the front of the buffer,
           where the previous block now precedes the seed. */
        chunk_t data = done == 0 ? (chunk_t){p_in + block, seed.len} : (chunk_t){p_in, (vkr_u32_t)block + seed.len};
        /* The last block is cut to fit: 48 bytes from a 32-byte prf take 32 and then 16. */
        vkr_u32_t take = need - done < (vkr_u32_t)block ? need - done : (vkr_u32_t)block;
        if ((vkr_u32_t)block > sizeof(k) || !signer_get_signature(p_prf, data, k)) {
            rc = -1;
            break;
        }
        /* The whole block is kept for chaining, even when only part of it goes out. */
        memcpy(p_in, k, (vkr_size_t)block);
        memcpy(p_out + done, k, take);
        OPENSSL_cleanse(k, sizeof(k));
        done += take;
    }
    OPENSSL_cleanse(p_in, (vkr_size_t)block + seed.len);
    vkr_free(p_in);
    return rc;
}

/* KEYMAT of one direction split into the encryption and integrity keys. */
static vkr_i32_t ph2_direction_keys(child_conn_t* p_child, signer_t* p_prf, vkr_u32_t spi, vkr_u8_t* p_enc,
                                    vkr_u8_t* p_auth)
{
    vkr_u32_t enc = (vkr_u32_t)p_child->enc_key_len;
    vkr_u32_t auth = (vkr_u32_t)p_child->hmac_key_len;
    vkr_u8_t keymat[PH2_KEYMAT_MAX];
    /* Protocol byte, SPI and both nonces: two 16-byte nonces give 37 bytes. */
    vkr_u32_t len = 1 + 4 + p_child->vnonce_i.len + p_child->vnonce_r.len;
    vkr_u8_t* p_seed = vkr_malloc(len);
    vkr_i32_t rc;
    if (p_seed == NULL) {
        return -1;
    }
    p_seed[0] = PH2_PROTO_ESP;
    memcpy(p_seed + 1, &spi, 4); /* as on the wire */
    memcpy(p_seed + 5, p_child->vnonce_i.p_data, p_child->vnonce_i.len);
    memcpy(p_seed + 5 + p_child->vnonce_i.len, p_child->vnonce_r.p_data, p_child->vnonce_r.len);
    rc = ph2_keymat(p_prf, (vchar_t){p_seed, len}, keymat, enc + auth);
    if (rc == 0) {
        /* Encryption key first, integrity key after it: with lengths 16 and 32, bytes 0 to 15 and
           16 to 47. Both peers must cut in this order. */
        memcpy(p_enc, keymat, enc);
        memcpy(p_auth, keymat + enc, auth);
    }
    OPENSSL_cleanse(keymat, sizeof(keymat));
    vkr_free(p_seed);
    return rc;
}

vkr_i32_t ph2_calc_key(child_conn_t* p_child)
{
    ike_ph1_t* p_ph1 = p_child != NULL && p_child->ph1 != NULL ? p_child->ph1->p_ph1 : NULL;
    signer_t* p_prf;
    vkr_i32_t rc;
    /* The upper limits keep the sum of both lengths within PH2_KEYMAT_MAX in ph2_direction_keys,
       which does not check again. */
    if (p_ph1 == NULL || p_child->enc_key_len < 0 || p_child->hmac_key_len < 0 ||
        p_child->enc_key_len > CHILD_CONN_KEY_MAX || p_child->hmac_key_len > CHILD_CONN_KEY_MAX ||
        p_child->vnonce_i.p_data == NULL || p_child->vnonce_r.p_data == NULL) {
        return -1;
    }
    if ((p_prf = crypto_signer_new(p_ph1->prf_alg)) == NULL) {
        return -1;
    }
    rc = signer_set_key(p_prf, (chunk_t){p_ph1->skeyid_d, p_ph1->key_len}) ? 0 : -1;
    if (rc == 0) {
        /* Only the SPI differs between the two runs, and it alone makes the directions' keys
           different. If the second run fails, the inbound keys have already been written, so the
           caller must go by the result. */
        rc = ph2_direction_keys(p_child, p_prf, p_child->esp_spi_in, p_child->esp_key_in, p_child->hash_key_in);
    }
    if (rc == 0) {
        rc = ph2_direction_keys(p_child, p_prf, p_child->esp_spi_out, p_child->esp_key_out, p_child->hash_key_out);
    }
    crypto_signer_delete(p_prf);
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "ph2 keys: enc %d bytes, auth %d bytes each way: %s", p_child->enc_key_len,
              p_child->hmac_key_len, rc == 0 ? "ok" : "failed");
    return rc;
}
