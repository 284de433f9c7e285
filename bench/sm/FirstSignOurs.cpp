// A fresh process that makes an SM2 key pair and signs one message with the
// default identity through libsmalgo, then exits, printing the nanoseconds of
// CPU its work took from main on; without arguments it only starts, which
// measures the loading of its libraries.
#include <smalgo.h>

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
    SM13_ECCParameter_st param;
    SM13_EC_GROUP group;
    SM2_Get_Paramter(&param, 6);
    SM2_ECC_InitParameter(&param, &group);
    SM13_ECC_PUBLIC_KEY pub;
    SM13_ECC_PRIVATE_KEY pri;
    SM2_ECC_GenerateKeyPair(&group, &pub, &pri);
    unsigned char z[32], e[32];
    const unsigned char msg[] = "a message signed once";
    SM3_algrithm_userid_hash(&pub, &param, z);
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, z, 32);
    SM3_Update(&ctx, msg, (int)sizeof(msg));
    SM3_Final(&ctx, e);
    SM13_ECC_SIGNATURE sig;
    SM2_ECDSA_Signature(&group, e, &pri, &sig);
    if (SM2_ECDSA_Verification(&group, e, &pub, &sig) != 1) return 1;
    printf("%lld\n", CpuNs() - start);
    return 0;
}
