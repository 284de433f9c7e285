/*
 * Runs GmSSL's SM2, SM3 and SM4 calls behind a class whose header names no GmSSL type. The
 * constructor puts the key, a signing context, an encryption context and the SM4 key schedules
 * into one Impl, and the SM2 and SM4 methods work on that state. SignDigest and Encrypt must each
 * succeed once before Verify and Decrypt can return true, since those read the first stored
 * result. The context methods reset their context after use, so one set-up serves many calls.
 */
#include "GmsslSide.h"

#include <gmssl/sm2.h>
#include <gmssl/sm3.h>
#include <gmssl/sm4.h>

#include <cstring>

namespace smbench {

struct CGmsslSide::Impl {
    SM2_KEY key;
    SM2_SIGN_CTX signCtx;
    SM2_ENC_CTX encCtx;
    SM2_SIGNATURE sig;
    // Guards sig, which holds nothing until the first successful SignDigest; haveCt does the same
    // for ct.
    bool haveSig = false;
    SM2_CIPHERTEXT ct;
    bool haveCt = false;
    // Borrowed from the caller, not copied, so that buffer must outlive this object.
    const unsigned char* msg;
    size_t msgLen;
    SM4_KEY encKey, decKey;
    unsigned char iv[16];
};

CGmsslSide::CGmsslSide(const unsigned char priv[32], const unsigned char* msg, size_t msgLen) : m_impl(new Impl)
{
    sm2_z256_t d;
    sm2_z256_from_bytes(d, priv);
    sm2_key_set_private_key(&m_impl->key, d);
    sm2_sign_init(&m_impl->signCtx, &m_impl->key, SM2_DEFAULT_ID, SM2_DEFAULT_ID_LENGTH);
    sm2_encrypt_init(&m_impl->encCtx);
    m_impl->msg = msg;
    m_impl->msgLen = msgLen;
    unsigned char k[16];
    for (int i = 0; i < 16; ++i) k[i] = (unsigned char)(i * 7 + 1);
    sm4_set_encrypt_key(&m_impl->encKey, k);
    sm4_set_decrypt_key(&m_impl->decKey, k);
    memset(m_impl->iv, 0x5A, sizeof(m_impl->iv));
}

CGmsslSide::~CGmsslSide() = default;

bool CGmsslSide::KeyGen()
{
    SM2_KEY k;
    uint8_t pub[64];
    return sm2_key_generate(&k) == 1 && sm2_z256_point_to_bytes(&k.public_key, pub) == 1;
}

bool CGmsslSide::SignDigest(const unsigned char e[32])
{
    SM2_SIGNATURE sig;
    if (sm2_do_sign(&m_impl->key, e, &sig) != 1) return false;
    // Later calls leave the stored signature alone, so Verify keeps checking the same one.
    if (!m_impl->haveSig) {
        m_impl->sig = sig;
        m_impl->haveSig = true;
    }
    return true;
}

bool CGmsslSide::Verify(const unsigned char e[32])
{
    return m_impl->haveSig && sm2_do_verify(&m_impl->key, e, &m_impl->sig) == 1;
}

bool CGmsslSide::SignContext()
{
    uint8_t sig[SM2_MAX_SIGNATURE_SIZE];
    size_t len = 0;
    bool ok = sm2_sign_update(&m_impl->signCtx, m_impl->msg, m_impl->msgLen) == 1 &&
              sm2_sign_finish(&m_impl->signCtx, sig, &len) == 1;
    // Done after a failure too, so the next call starts a new message.
    sm2_sign_reset(&m_impl->signCtx);
    return ok;
}

bool CGmsslSide::Encrypt()
{
    SM2_CIPHERTEXT ct;
    if (sm2_do_encrypt(&m_impl->key, m_impl->msg, m_impl->msgLen, &ct) != 1) return false;
    if (!m_impl->haveCt) {
        m_impl->ct = ct;
        m_impl->haveCt = true;
    }
    return true;
}

bool CGmsslSide::EncryptContext()
{
    uint8_t out[SM2_MAX_CIPHERTEXT_SIZE];
    size_t len = 0;
    bool ok = sm2_encrypt_update(&m_impl->encCtx, m_impl->msg, m_impl->msgLen) == 1 &&
              sm2_encrypt_finish(&m_impl->encCtx, &m_impl->key, out, &len) == 1;
    sm2_encrypt_reset(&m_impl->encCtx);
    return ok;
}

bool CGmsslSide::Decrypt()
{
    uint8_t out[SM2_MAX_PLAINTEXT_SIZE];
    size_t len = 0;
    // The length is compared first, so memcmp never reads past the message.
    return m_impl->haveCt && sm2_do_decrypt(&m_impl->key, &m_impl->ct, out, &len) == 1 && len == m_impl->msgLen &&
           memcmp(out, m_impl->msg, len) == 0;
}

void CGmsslSide::Sm3(const unsigned char* data, size_t len, unsigned char out[32])
{
    SM3_CTX ctx;
    sm3_init(&ctx);
    sm3_update(&ctx, data, len);
    sm3_finish(&ctx, out);
}

void CGmsslSide::Sm4(int mode, const unsigned char* in, size_t len, unsigned char* out)
{
    // The chained modes take a writable iv; the copy lets every call start from the same one.
    unsigned char iv[16];
    memcpy(iv, m_impl->iv, 16);
    // Whole blocks only: a len of 40 gives 2 blocks and leaves the last 8 bytes out.
    size_t blocks = len / 16;
    switch (mode) {
    case 0: sm4_encrypt_blocks(&m_impl->encKey, in, blocks, out); break;
    // SM4 decrypts with the same rounds and the round keys reversed, so only the key schedule
    // differs from case 0.
    case 1: sm4_encrypt_blocks(&m_impl->decKey, in, blocks, out); break;
    case 2: sm4_cbc_encrypt_blocks(&m_impl->encKey, iv, in, blocks, out); break;
    case 4: sm4_ctr32_encrypt_blocks(&m_impl->encKey, iv, in, blocks, out); break;
    default: sm4_cbc_decrypt_blocks(&m_impl->decKey, iv, in, blocks, out); break;
    }
}

}  // namespace smbench
