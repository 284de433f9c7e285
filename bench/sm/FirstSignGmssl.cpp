// The same as FirstSignOurs through GmSSL: a key pair, one message signed
// with the default identity, the signature verified, the nanoseconds of CPU
// from main on printed, exit.
#include <gmssl/sm2.h>

#include <time.h>

#include <cstdio>

static long long CpuNs()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char**)
{
    if (argc == 1) return 0;
    long long start = CpuNs();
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
    if (sm2_verify_init(&vctx, &key, SM2_DEFAULT_ID, SM2_DEFAULT_ID_LENGTH) != 1 ||
        sm2_verify_update(&vctx, msg, sizeof(msg)) != 1 || sm2_verify_finish(&vctx, sig, len) != 1)
        return 1;
    printf("%lld\n", CpuNs() - start);
    return 0;
}
