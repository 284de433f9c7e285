/*
 * Derives the phase-1 keys and computes the hashes, signed data and IVs that main mode builds on
 * them. ph1_calc_key has to succeed first, because it fills the SKEYID family and key_len and sets
 * keymat_ready, without which ph1_calc_hash refuses to work. ph1_msg5_iv sets the connection's IV
 * from the two session keys, and ike_ph1_update_iv then moves it along the ciphertext, since
 * ph1_cbc takes its IV as an argument and leaves the stored one alone. Variable-length inputs are
 * joined by cat_parts, whose result the caller releases.
 */
#include "app_ike/keys/ph1_keys.h"

#include "app_ike/crypto/crypto.h"
#include "trace/ike_debug.h"

#include <openssl/crypto.h>
#include <string.h>

/* The longest input built is a previous key, 16 cookie bytes and one counter byte, so this leaves
   room to spare. */
#define PH1_KEY_INPUT_MAX (IKE_PH1_KEY_MAX * 2 + 16 + 1)

/* A new byte string holding the parts one after another. */
static vchar_t cat_parts(const vchar_t* p_parts, vkr_u32_t n)
{
    /* Summed in 64 bits so that large 32-bit lengths cannot wrap round and slip under the limit
       below. */
    vkr_u64_t total = 0;
    vchar_t out;
    vkr_u32_t pos = 0;
    for (vkr_u32_t i = 0; i < n; i++) {
        total += p_parts[i].len;
    }
    /* The upper limit of 16777215 bytes also keeps the cast to a signed length in range. */
    if (total == 0 || total > 0xFFFFFFu) {
        return vchar_empty;
    }
    out = vchar_new((vkr_i32_t)total);
    if (out.p_data == NULL) {
        return out;
    }
    for (vkr_u32_t i = 0; i < n; i++) {
        /* An empty part may have a null pointer, which memcpy must not be given even for zero
           bytes. */
        if (p_parts[i].len > 0 && p_parts[i].p_data != NULL) {
            memcpy((vkr_u8_t*)out.p_data + pos, p_parts[i].p_data, p_parts[i].len);
        }
        pos += p_parts[i].len;
    }
    return out;
}

/* Sets the key on every call, so one signer can serve the SKEYID step and the three derivations
   after it. p_out needs room for a full prf output. */
static vkr_bool_t prf(signer_t* p_prf, const vkr_u8_t* p_key, vkr_u32_t key_len, const vkr_u8_t* p_in,
                      vkr_u32_t in_len, vkr_u8_t* p_out)
{
    chunk_t key = {(vkr_void_t*)p_key, key_len};
    chunk_t in = {(vkr_void_t*)p_in, in_len};
    return signer_set_key(p_prf, key) && signer_get_signature(p_prf, in, p_out);
}

/* SKEYID is prf(HASH(Ni | Nr), cookies), and the three child keys are prf outputs under SKEYID.
   With a 32-byte prf the four inputs are 16, 17, 49 and 49 bytes long. A failure midway may leave
   some key arrays already overwritten, but key_len and keymat_ready are not touched. */
vkr_i32_t ph1_calc_key(ike_ph1_t* p_ph1)
{
    vkr_u8_t k0[IKE_PH1_KEY_MAX];
    vkr_u8_t in[PH1_KEY_INPUT_MAX];
    vkr_u8_t nonces[64];
    signer_t* p_prf;
    vkr_u32_t p_len;
    vkr_u32_t n;
    vkr_i32_t rc = -1;
    /* The joined nonces have to fit the 64-byte buffer: 32 and 32 just fit, 32 and 33 are refused. */
    if (p_ph1 == NULL || p_ph1->p_hasher == NULL || p_ph1->vnonce_i.len + p_ph1->vnonce_r.len > sizeof(nonces)) {
        return -1;
    }
    p_prf = crypto_signer_new(p_ph1->prf_alg);
    if (p_prf == NULL) {
        return -1;
    }
    p_len = (vkr_u32_t)signer_get_block_size(p_prf);
    /* Checked before anything is written, because prf outputs and the nonce digest go into arrays
       of IKE_PH1_KEY_MAX bytes. */
    if (p_len == 0 || p_len > IKE_PH1_KEY_MAX || (vkr_u32_t)hasher_get_hash_size(p_ph1->p_hasher) > IKE_PH1_KEY_MAX) {
        goto out;
    }
    memcpy(nonces, p_ph1->vnonce_i.p_data, p_ph1->vnonce_i.len);
    memcpy(nonces + p_ph1->vnonce_i.len, p_ph1->vnonce_r.p_data, p_ph1->vnonce_r.len);
    {
        chunk_t ni_nr = {nonces, p_ph1->vnonce_i.len + p_ph1->vnonce_r.len};
        if (!hasher_get_hash(p_ph1->p_hasher, ni_nr, k0)) {
            goto out;
        }
    }
    memcpy(in, p_ph1->ck_i, 8);
    memcpy(in + 8, p_ph1->ck_r, 8);
    if (!prf(p_prf, k0, (vkr_u32_t)hasher_get_hash_size(p_ph1->p_hasher), in, 16, p_ph1->skeyid)) {
        goto out;
    }
    /* The cookies still stand in the first 16 bytes, so only the counter byte is added for
       SKEYID_d. */
    in[16] = 0;
    if (!prf(p_prf, p_ph1->skeyid, p_len, in, 17, p_ph1->skeyid_d)) {
        goto out;
    }
    /* SKEYID_a and SKEYID_e each chain the previous key before the cookies. */
    memcpy(in, p_ph1->skeyid_d, p_len);
    memcpy(in + p_len, p_ph1->ck_i, 8);
    memcpy(in + p_len + 8, p_ph1->ck_r, 8);
    /* Offset of the counter byte: with p_len 32 it is 48, and the input is 49 bytes. */
    n = p_len + 16;
    in[n] = 1;
    if (!prf(p_prf, p_ph1->skeyid, p_len, in, n + 1, p_ph1->skeyid_a)) {
        goto out;
    }
    /* Only the leading key and the counter change; the cookies between them stay from the step
       before. */
    memcpy(in, p_ph1->skeyid_a, p_len);
    in[n] = 2;
    if (!prf(p_prf, p_ph1->skeyid, p_len, in, n + 1, p_ph1->skeyid_e)) {
        goto out;
    }
    /* Published last, so keymat_ready is set only when all four keys are complete. */
    p_ph1->key_len = p_len;
    p_ph1->keymat_ready = VKR_TRUE;
    rc = 0;
out:
    /* Success and failure both pass here. OPENSSL_cleanse is used because a plain memset of
       buffers about to go out of scope may be optimised away. */
    OPENSSL_cleanse(k0, sizeof(k0));
    OPENSSL_cleanse(in, sizeof(in));
    OPENSSL_cleanse(nonces, sizeof(nonces));
    crypto_signer_delete(p_prf);
    return rc;
}

vchar_t ph1_hash_input(const ike_ph1_t* p_ph1, vkr_bool_t initiator, vchar_t id_b)
{
    vchar_t sa;
    vchar_t ck_i;
    vchar_t ck_r;
    if (p_ph1 == NULL) {
        return vchar_empty;
    }
    /* HASH_I covers the initiator's SA body whatever the version; the version rule matters only
       for HASH_R. */
    sa = (initiator || !ike_conn_hash_r_uses_sa_r(p_ph1->product_ver)) ? p_ph1->sa_i_b : p_ph1->sa_r_b;
    /* These borrow the cookie arrays of the connection and must not be freed; cat_parts copies the
       bytes. */
    ck_i = (vchar_t){(vkr_void_t*)p_ph1->ck_i, 8};
    ck_r = (vchar_t){(vkr_void_t*)p_ph1->ck_r, 8};
    vchar_t parts[4] = {initiator ? ck_i : ck_r, initiator ? ck_r : ck_i, sa, id_b};
    return cat_parts(parts, 4);
}

/* Keys the connection's own p_signer with SKEYID, replacing the key it had before. Another user of
   that signer has to set its key again. */
vkr_i32_t ph1_calc_hash(const ike_ph1_t* p_ph1, vkr_bool_t initiator, vchar_t id_b, vkr_u8_t* p_out)
{
    vchar_t in;
    chunk_t key;
    vkr_bool_t ok;
    if (p_ph1 == NULL || p_out == NULL || !p_ph1->keymat_ready || p_ph1->p_signer == NULL) {
        return -1;
    }
    in = ph1_hash_input(p_ph1, initiator, id_b);
    if (in.p_data == NULL) {
        return -1;
    }
    key.p_data = (vkr_void_t*)p_ph1->skeyid;
    key.len = p_ph1->key_len;
    ok = signer_set_key(p_ph1->p_signer, key) && signer_get_signature(p_ph1->p_signer, in, p_out);
    vchar_delete(&in);
    return ok ? 0 : -1;
}

/* The result contains a copy of sk, so it is as sensitive as the session key itself. */
vchar_t ph1_sig_data(vchar_t sk, vchar_t nonce, vchar_t id_b, vchar_t enc_cert)
{
    static vkr_u8_t code = IKE_CERT_ENC_ENCR;
    vchar_t parts[5] = {sk, nonce, id_b, {&code, 1}, enc_cert};
    return cat_parts(parts, 5);
}

vkr_i32_t ph1_nat_d_input(const ike_ph1_t* p_ph1, const host_t* p_host, vkr_u8_t* p_in, vkr_u32_t* p_len)
{
    vchar_t addr;
    if (p_ph1 == NULL || p_host == NULL || p_in == NULL || p_len == NULL) {
        return -1;
    }
    addr = host_get_address(p_host);
    /* Only IPv4 and IPv6 lengths pass, which bounds the copy into p_in. The input is then 22 bytes
       for IPv4 and 34 for IPv6, the latter filling PH1_NAT_D_INPUT_MAX exactly. */
    if (addr.len != 4 && addr.len != 16) {
        return -1;
    }
    memcpy(p_in, p_ph1->ck_i, 8);
    memcpy(p_in + 8, p_ph1->ck_r, 8);
    memcpy(p_in + 16, addr.p_data, addr.len);
    ike_put16(p_in + 16 + addr.len, host_get_port(p_host));
    *p_len = 18 + addr.len;
    return 0;
}

/* p_out needs room for a whole digest of the negotiated hash, and p_len receives that size. */
vkr_i32_t ph1_nat_d_value(const ike_ph1_t* p_ph1, const host_t* p_host, vkr_u8_t* p_out, vkr_u32_t* p_len)
{
    vkr_u8_t in[PH1_NAT_D_INPUT_MAX];
    chunk_t data;
    vkr_u32_t len = 0;
    if (p_ph1 == NULL || p_ph1->p_hasher == NULL || p_out == NULL || ph1_nat_d_input(p_ph1, p_host, in, &len) != 0) {
        return -1;
    }
    data.p_data = in;
    data.len = len;
    if (!hasher_get_hash(p_ph1->p_hasher, data, p_out)) {
        return -1;
    }
    *p_len = (vkr_u32_t)hasher_get_hash_size(p_ph1->p_hasher);
    return 0;
}

vkr_i32_t ph1_msg5_iv(ike_ph1_t* p_ph1)
{
    vkr_u8_t digest[IKE_PH1_KEY_MAX];
    vchar_t in;
    vkr_bool_t ok;
    /* A digest shorter than the IV is refused, since the copy at the end would take bytes the hash
       never wrote. */
    if (p_ph1 == NULL || p_ph1->p_hasher == NULL || p_ph1->iv_len == 0 || p_ph1->iv_len > IKE_PH1_KEY_MAX ||
        (vkr_u32_t)hasher_get_hash_size(p_ph1->p_hasher) < p_ph1->iv_len) {
        return -1;
    }
    {
        vchar_t parts[2] = {p_ph1->vsk_i, p_ph1->vsk_r};
        in = cat_parts(parts, 2);
    }
    if (in.p_data == NULL) {
        return -1;
    }
    ok = hasher_get_hash(p_ph1->p_hasher, in, digest);
    /* The buffer holds both session keys joined, so it is wiped while still owned and only then
       released. */
    OPENSSL_cleanse(in.p_data, in.len);
    vchar_delete(&in);
    if (!ok) {
        return -1;
    }
    memcpy(p_ph1->iv, digest, p_ph1->iv_len);
    return 0;
}

void ike_ph1_update_iv(ike_ph1_t* p_ph1, const vkr_u8_t* p_cipher, vkr_u32_t len)
{
    /* With 48 bytes of ciphertext and a 16-byte IV, bytes 32 to 47 become the new IV. Unsuitable
       input leaves the old IV in place without telling the caller. */
    if (p_ph1 != NULL && p_cipher != NULL && p_ph1->iv_len <= IKE_PH1_KEY_MAX && len >= p_ph1->iv_len) {
        memcpy(p_ph1->iv, p_cipher + len - p_ph1->iv_len, p_ph1->iv_len);
    }
}

/* Versions are listed by exclusion, so a value that is not known here counts as using DER. */
vkr_bool_t ike_conn_asn1_encoding(vkr_i32_t product_ver)
{
    return product_ver != PRODUCT_IKEGM_V1 && product_ver != PRODUCT_IKEGM_V4;
}

vkr_bool_t ike_conn_sign_with_id_pubkey(vkr_i32_t product_ver)
{
    return product_ver != PRODUCT_IKEGM_V1 && product_ver != PRODUCT_IKEGM_V4;
}

/* Differs from the two rules above in that V2 is excluded as well. */
vkr_bool_t ike_conn_hash_r_uses_sa_r(vkr_i32_t product_ver)
{
    return product_ver != PRODUCT_IKEGM_V1 && product_ver != PRODUCT_IKEGM_V2 && product_ver != PRODUCT_IKEGM_V4;
}

/* The key is set on each call because the crypter is shared by the connection. Decryption
   overwrites the ciphertext, so a caller that needs its last block for ike_ph1_update_iv must keep
   a copy beforehand. */
vkr_i32_t ph1_cbc(ike_ph1_t* p_ph1, vkr_bool_t encrypt, const vkr_u8_t* p_key, vkr_u32_t key_len, const vkr_u8_t* p_iv,
                  vkr_u8_t* p_data, vkr_u32_t len)
{
    chunk_t key = {(vkr_void_t*)p_key, key_len};
    chunk_t data = {p_data, len};
    chunk_t iv = {(vkr_void_t*)p_iv, p_ph1->iv_len};
    chunk_t out = {p_data, len};
    if (!crypter_set_key(p_ph1->p_crypter, key)) {
        return -1;
    }
    return (encrypt ? crypter_encrypt(p_ph1->p_crypter, data, iv, &out) : crypter_decrypt(p_ph1->p_crypter, data, iv, &out))
               ? 0
               : -1;
}

vkr_u32_t ike_fill(vkr_u8_t* p_data, vkr_u32_t data_len)
{
    /* Padding is never empty: it runs from 1 to 16 bytes, the last one counting the zeros before
       it. 20 bytes get 11 zeros and the value 11, giving 32; 32 bytes get 15 zeros and the value
       15, giving 48. */
    vkr_u32_t pad = 16 - (data_len % 16);
    memset(p_data + data_len, 0, pad - 1);
    p_data[data_len + pad - 1] = (vkr_u8_t)(pad - 1);
    return data_len + pad;
}

vkr_i32_t un_ike_fill(const vkr_u8_t* p_data, vkr_u32_t data_len)
{
    vkr_u32_t last;
    if (p_data == NULL || data_len == 0 || data_len % 16 != 0) {
        return -1;
    }
    last = p_data[data_len - 1];
    /* Keeps the subtraction below from wrapping. A count equal to data_len - 1 is allowed and
       yields length 0. */
    if (last > data_len - 1) {
        return -1;
    }
    /* Each counted byte must be zero. The count may exceed 15, so longer padding than ike_fill
       writes is accepted too. */
    for (vkr_u32_t i = data_len - 1 - last; i < data_len - 1; i++) {
        if (p_data[i] != 0) {
            return -1;
        }
    }
    return (vkr_i32_t)(data_len - 1 - last);
}
