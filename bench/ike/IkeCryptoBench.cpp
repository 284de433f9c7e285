// The provider's object path (crypter and signer kept, hasher kept) and the
// SM2 operations, against bare EVP calls in the same run. Printed: calls per
// CPU second of each and the cost ratio ours/EVP (aim: at most 1.1).
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/cert/key.h"
#include "trace/ike_debug.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <time.h>

namespace {

// One call of the operation under test; false means it failed and ends the turn.
typedef std::function<bool()> Op;

// CPU time of this thread: other processes on a busy machine do not count.
double CpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Calls per CPU second over one turn of about 0.1 s; 0 when a call fails.
double Turn(const Op& op)
{
    long calls = 0;
    // Doubling batches keep clock reads few, so their cost hardly counts even for short
    // operations. At 10 us a call, 13 batches make 8191 calls in 0.082 s, so a 14th runs and the
    // turn ends at 16383 calls and 0.164 s.
    long batch = 1;
    double start = CpuSeconds();
    double elapsed = 0;
    while (elapsed < 0.1) {
        for (long i = 0; i < batch; i++) {
            // Row keeps the best turn, so this 0 is printed only when all five turns of that side
            // fail.
            if (!op()) return 0;
        }
        calls += batch;
        batch *= 2;
        elapsed = CpuSeconds() - start;
    }
    return calls / elapsed;
}

// Best of five turns each, ours and EVP taking turns so that both sides
// meet the same state of the machine.
void Row(const std::string& name, const Op& ours, const Op& bare)
{
    double a = 0, b = 0;
    for (int turn = 0; turn < 5; turn++) {
        a = std::max(a, Turn(ours));
        b = std::max(b, Turn(bare));
    }
    // Cost is the inverse of rate, so ours/EVP in cost is b / a: 900000 calls against 990000 gives
    // 1.10. A side of ours that never succeeded prints 0.00 instead of dividing by zero.
    printf("%-24s %12.0f %12.0f %8.2f\n", name.c_str(), a, b, a > 0 ? b / a : 0.0);
}

}  // namespace

int main()
{
    ike_debug_enable_debug(VKR_FALSE);
    if (crypto_init() != 0 || !crypto_load_plugins()) {
        fprintf(stderr, "crypto factory did not load\n");
        return 1;
    }
    printf("%-24s %12s %12s %8s\n", "", "ours /s", "EVP /s", "ours/EVP");
    std::vector<unsigned char> key(32, 0x11), iv(16, 0x22), out(1500);
    // At 16 bytes all three rows cover the same length; at 1400 the cipher row runs on 1408 bytes
    // while the digest and HMAC rows keep 1400.
    for (size_t len : {size_t(16), size_t(1400)}) {
        std::vector<unsigned char> data(len, 0x33);
        chunk_t in = {data.data(), static_cast<vkr_u32_t>(len)};
        chunk_t ivc = {iv.data(), 16};

        // CBC without padding takes whole blocks: 1400 rounds up to 1408
        size_t clen = (len + 15) / 16 * 16;
        std::vector<unsigned char> cdata(clen, 0x33);
        chunk_t cin = {cdata.data(), static_cast<vkr_u32_t>(clen)};
        crypter_t* crypter = crypto_crypter_new(ENCR_SM4, 16);
        chunk_t k16 = {key.data(), 16};
        // The key is set once, outside the timed calls, while the EVP side below makes a context
        // and sets the key on every call.
        crypter_set_key(crypter, k16);
        Row("SM4-CBC encrypt " + std::to_string(clen),
            [&] {
                // Passed by address, so each call starts from a new chunk with the full capacity
                // of out.
                chunk_t o = {out.data(), static_cast<vkr_u32_t>(out.size())};
                return crypter_encrypt(crypter, cin, ivc, &o) == VKR_TRUE;
            },
            [&] {
                EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
                int n = 0, f = 0;
                // Padding is turned off after the init that selects the cipher and before any
                // data, so the final step adds no block and the output stays clen bytes.
                bool ok = EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                          EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                          EVP_EncryptUpdate(ctx, out.data(), &n, cdata.data(), static_cast<int>(clen)) == 1 &&
                          EVP_EncryptFinal_ex(ctx, out.data() + n, &f) == 1;
                EVP_CIPHER_CTX_free(ctx);
                return ok;
            });
        crypto_crypter_delete(crypter);

        hasher_t* hasher = crypto_hasher_new(HASH_SM3);
        Row("SM3 " + std::to_string(len), [&] { return hasher_get_hash(hasher, in, out.data()) == VKR_TRUE; },
            [&] { return EVP_Digest(data.data(), len, out.data(), nullptr, EVP_sm3(), nullptr) == 1; });
        crypto_hasher_delete(hasher);

        signer_t* signer = crypto_signer_new(AUTH_HMAC_SM3);
        chunk_t k32 = {key.data(), 32};
        signer_set_key(signer, k32);
        // The signer was keyed once above; HMAC() takes the key anew on every call.
        Row("HMAC-SM3 " + std::to_string(len), [&] { return signer_get_signature(signer, in, out.data()) == VKR_TRUE; },
            [&] { return HMAC(EVP_sm3(), key.data(), 32, data.data(), len, out.data(), nullptr) != nullptr; });
        crypto_signer_delete(signer);
    }

    // One key pair serves all the SM2 rows, for both sides, and is freed after the last of them.
    EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    std::vector<unsigned char> msg(32, 0x44), sig(128), ct(1024), pt(128);
    vchar_t m = {msg.data(), static_cast<vkr_u32_t>(msg.size())};
    static const char kId[] = "1234567812345678";
    size_t sig_len = sig.size();
    Row("SM2 sign (with identity)",
        [&] {
            // len carries the capacity in and the signature's length out, so it is set afresh for
            // each call.
            vchar_t s = {sig.data(), static_cast<vkr_u32_t>(sig.size())};
            bool ok = crypto_prikey_sign(sm2, m, &s, HASH_SM3, VKR_TRUE) == 0;
            sig_len = s.len;
            return ok;
        },
        [&] {
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(sm2, nullptr);
            size_t n = sig.size();
            // The identity goes into the digest ahead of the message, so it must be set before the
            // init below. The size leaves out the terminating zero, giving 16 bytes.
            EVP_PKEY_CTX_set1_id(pctx, kId, sizeof(kId) - 1);
            EVP_MD_CTX_set_pkey_ctx(md, pctx);
            bool ok = EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, sm2) == 1 &&
                      EVP_DigestSign(md, sig.data(), &n, msg.data(), msg.size()) == 1;
            EVP_MD_CTX_free(md);
            // A context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, so freeing md
            // does not free it.
            EVP_PKEY_CTX_free(pctx);
            return ok;
        });
    vchar_t s = {sig.data(), static_cast<vkr_u32_t>(sig.size())};
    // The timed turns left an EVP signature in sig, whose length was local to that lambda. Signing
    // once more makes sig and s.len belong together, and both verify sides then check this same
    // signature.
    crypto_prikey_sign(sm2, m, &s, HASH_SM3, VKR_TRUE);
    Row("SM2 verify (with identity)", [&] { return crypto_pubkey_verify(sm2, m, s, HASH_SM3, VKR_TRUE) == 0; },
        [&] {
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(sm2, nullptr);
            EVP_PKEY_CTX_set1_id(pctx, kId, sizeof(kId) - 1);
            EVP_MD_CTX_set_pkey_ctx(md, pctx);
            bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, sm2) == 1 &&
                      EVP_DigestVerify(md, sig.data(), s.len, msg.data(), msg.size()) == 1;
            EVP_MD_CTX_free(md);
            EVP_PKEY_CTX_free(pctx);
            return ok;
        });
    std::vector<unsigned char> der(1024);
    size_t der_len = 0;
    Row("SM2 encrypt 32",
        [&] {
            vchar_t o = {ct.data(), static_cast<vkr_u32_t>(ct.size())};
            return crypto_pubkey_encrypt(sm2, m, &o) == 0;
        },
        [&] {
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(sm2, nullptr);
            // The call takes the capacity here and leaves the ciphertext's length. Without the
            // reset, one call's length would be the next call's limit. The last values stay in der
            // and der_len for the decrypt row.
            der_len = der.size();
            bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
                      EVP_PKEY_encrypt(ctx, der.data(), &der_len, msg.data(), msg.size()) == 1;
            EVP_PKEY_CTX_free(ctx);
            return ok;
        });
    vchar_t raw = {ct.data(), static_cast<vkr_u32_t>(ct.size())};
    // The timed calls kept the length in a local, so one more encryption fills raw with a
    // ciphertext and its matching length. Each side of the decrypt row thus opens a ciphertext
    // made by its own side.
    crypto_pubkey_encrypt(sm2, m, &raw);
    Row("SM2 decrypt 32",
        [&] {
            vchar_t o = {pt.data(), static_cast<vkr_u32_t>(pt.size())};
            return crypto_prikey_decrypt(sm2, raw, &o) == 0;
        },
        [&] {
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(sm2, nullptr);
            // Starts as the room in pt and becomes the plaintext's length, so it is set again for
            // every call.
            size_t n = pt.size();
            bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, pt.data(), &n, der.data(), der_len) == 1;
            EVP_PKEY_CTX_free(ctx);
            return ok;
        });
    EVP_PKEY_free(sm2);
    crypto_final();
    return 0;
}
