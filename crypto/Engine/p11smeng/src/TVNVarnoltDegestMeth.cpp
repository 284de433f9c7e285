/*
 * Offers the algorithm library's SM3 as an OpenSSL digest. The selector hands out one shared
 * record, built on first use, and OpenSSL drives its init, update and final callbacks. The running
 * state is an SM3_CTX inside each digest context, so separate hashes do not disturb one another.
 */
#include "TVNVarnoltDegestMeth.h"

#include <smalgo.h>

#include <openssl/evp.h>

namespace {

EVP_MD* g_sm3 = nullptr;

SM3_CTX* State(EVP_MD_CTX* ctx)
{
    return static_cast<SM3_CTX*>(EVP_MD_CTX_md_data(ctx));
}

int Sm3Init(EVP_MD_CTX* ctx)
{
    if (!State(ctx)) return 0;
    SM3_Init(State(ctx));
    return 1;
}

int Sm3Update(EVP_MD_CTX* ctx, const void* data, size_t count)
{
    // Null data is accepted with a zero count, which leaves the state unchanged.
    if (!State(ctx) || (!data && count)) return 0;
    const auto* p = static_cast<const unsigned char*>(data);
    // The algorithm library takes int lengths.
    while (count > 0) {
        // Feeds at most 2^30 bytes at a time; 5 GiB takes five passes.
        int n = count > (1u << 30) ? (1 << 30) : static_cast<int>(count);
        SM3_Update(State(ctx), p, n);
        p += n;
        count -= static_cast<size_t>(n);
    }
    return 1;
}

int Sm3Final(EVP_MD_CTX* ctx, unsigned char* md)
{
    if (!State(ctx) || !md) return 0;
    SM3_Final(State(ctx), md);
    return 1;
}

}  // namespace

const EVP_MD* P11Sm3Digest()
{
    if (g_sm3) return g_sm3;
    EVP_MD* md = EVP_MD_meth_new(NID_sm3, NID_undef);
    if (!md) return nullptr;
    if (!EVP_MD_meth_set_result_size(md, 32) || !EVP_MD_meth_set_input_blocksize(md, 64) ||
        !EVP_MD_meth_set_app_datasize(md, sizeof(SM3_CTX)) ||
        !EVP_MD_meth_set_flags(md, EVP_MD_FLAG_DIGALGID_ABSENT) ||
        !EVP_MD_meth_set_init(md, Sm3Init) || !EVP_MD_meth_set_update(md, Sm3Update) ||
        !EVP_MD_meth_set_final(md, Sm3Final)) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    // Stored only once complete, so a failed build is retried at the next request.
    g_sm3 = md;
    return md;
}

// Digest contexts may still point at the record, so finish them first.
void P11FreeDigest()
{
    EVP_MD_meth_free(g_sm3);
    g_sm3 = nullptr;
}

int engine_digests(ENGINE*, const EVP_MD** digest, const int** nids, int nid)
{
    static const int kNids[] = {NID_sm3};
    if (!digest) {
        *nids = kNids;
        return 1;
    }
    *digest = nid == NID_sm3 ? P11Sm3Digest() : nullptr;
    return *digest ? 1 : 0;
}
