// The same as FirstSignOurs through GmSSL: a key pair, one message signed
// with the default identity, the signature verified, exit.
#include <gmssl/sm2.h>

int main(int argc, char**)
{
    if (argc == 1) return 0;
    SM2_KEY key;
    if (sm2_key_generate(&key) != 1) return 1;
    const unsigned char msg[] = "a message signed once";
    unsigned char sig[SM2_MAX_SIGNATURE_SIZE];
    size_t len = 0;
    SM2_SIGN_CTX ctx;
    if (sm2_sign_init(&ctx, &key, SM2_DEFAULT_ID, SM2_DEFAULT_ID_LENGTH) != 1 ||
        sm2_sign_update(&ctx, msg, sizeof(msg)) != 1 || sm2_sign_finish(&ctx, sig, &len) != 1)
        return 1;
    SM2_VERIFY_CTX vctx;
    return sm2_verify_init(&vctx, &key, SM2_DEFAULT_ID, SM2_DEFAULT_ID_LENGTH) == 1 &&
                   sm2_verify_update(&vctx, msg, sizeof(msg)) == 1 && sm2_verify_finish(&vctx, sig, len) == 1
               ? 0
               : 1;
}
