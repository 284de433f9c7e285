/*
 * Computes an MD5 digest in one libcrypto call, taking negative lengths as empty.
 */
#include <openssl/evp.h>

#include "TvnAlgo.h"

extern "C" void MDString(const unsigned char* in, int len, unsigned char digest[16])
{
    unsigned int n = 0;
    EVP_Digest(in, len > 0 ? (size_t)len : 0, digest, &n, EVP_md5(), nullptr);
}
