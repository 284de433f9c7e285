/*
 * Computes SM3 in software behind OpenSSL's EVP_MD callbacks and, when the context carries a key
 * context, hashes the signer's Z ahead of the message. TvnSm3Digest builds one shared method
 * record, whose callbacks are the tvn_ functions. Those require context data and a set
 * g_pstSKFCtx, then hand over to the sm3_soft_ functions. The hash state and the zFed mark live in
 * the context's data block, so init must run before update or final.
 */
#include "TVNVarnoltDegestMeth.h"

#include "TVNVarnoltEngine.h"
#include "TVNVarnoltKeyConv.h"

#include <Sm2ErrTables.h>
#include <TvnLog.h>
#include <smalgo.h>

#include <openssl/objects.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace {

// The digest data: the algorithm library's SM3 state and whether Z went in.
struct SSm3Data {
    SM3_CTX sm3;
    int zFed;
};

// This is the block size OpenSSL is told to allocate for each context. Data casts that block to
// SSm3Data, so the struct may grow only up to this size.
const int kCtxSize = 1392;
static_assert(sizeof(SSm3Data) <= kCtxSize, "SM3 data must fit the context size");

SSm3Data* Data(EVP_MD_CTX* ctx)
{
    return ctx ? static_cast<SSm3Data*>(EVP_MD_CTX_md_data(ctx)) : nullptr;
}

void Feed(SM3_CTX* sm3, const unsigned char* p, size_t n)
{
    while (n > 0) {
        // SM3_Update gets its length as an int, so larger inputs are split. For example,
        // 3000000000 bytes go in as 1073741823, 1073741823 and 852516354.
        int piece = n > static_cast<size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(n);
        SM3_Update(sm3, p, piece);
        p += piece;
        n -= static_cast<size_t>(piece);
    }
}

// The key's public point as X || Y; only points of the SM2 curve qualify.
bool SignerPoint(EVP_PKEY* key, SM13_ECC_PUBLIC_KEY* pub)
{
    unsigned char xy[64];
    int len = 0;
    if (DGST_PKey_eay2ref(key, xy, &len) != 1) return false;
    memcpy(pub->Qx, xy, 32);
    memcpy(pub->Qy, xy + 32, 32);
    return true;
}

// Z goes in once, in front of the message, for a signing or verifying
// context. OpenSSL skips empty updates, so the final brings Z for an empty
// message: e is then SM3(Z), as SM2 requires.
bool FeedSignerZ(EVP_MD_CTX* ctx, SSm3Data* d)
{
    EVP_PKEY_CTX* pctx = EVP_MD_CTX_get_pkey_ctx(ctx);
    // Without a key context this is a plain SM3 digest and nothing is put in front. With one, the
    // mark keeps later updates and the final from hashing Z again.
    if (!pctx || d->zFed) return true;
    SM13_ECC_PUBLIC_KEY pub;
    if (!SignerPoint(EVP_PKEY_CTX_get0_pkey(pctx), &pub)) {
        TSEERROR(TSE_F_DEGEST_UPDATE, TSE_F_DEGEST_UPDATE_PUB_EAY_2_REF);
        return false;
    }
    SM13_ECCParameter param;
    unsigned char z[32];
    if (SM2_Get_Paramter(&param, 6) != 0 || SM3_algrithm_userid_hash(&pub, &param, z) != 0) {
        TSEERROR(TSE_F_DEGEST_UPDATE, TSE_F_DEGEST_UPDATE_GEN_HASH_FAILED);
        return false;
    }
    Feed(&d->sm3, z, sizeof(z));
    // Set only after Z is in the hash, so a failed attempt leaves the mark clear and the caller
    // reports the failure instead of hashing without Z.
    d->zFed = 1;
    return true;
}

int sm3_soft_init(EVP_MD_CTX* ctx)
{
    SSm3Data* d = Data(ctx);
    if (!d) {
        TSEERROR(TSE_F_DEGEST_INIT, TSE_F_DEGEST_INIT_PARAM_INVALID);
        return -1;
    }
    SM3_Init(&d->sm3);
    // A context that is initialised again must hash Z again, because SM3_Init has just dropped the
    // earlier one.
    d->zFed = 0;
    return 1;
}

int sm3_soft_update(EVP_MD_CTX* ctx, const void* data, size_t count)
{
    SSm3Data* d = Data(ctx);
    if (!d || (!data && count)) {
        TSEERROR(TSE_F_DEGEST_UPDATE, TSE_F_DEGEST_UPDATE_PARAM_INVALID);
        return 0;
    }
    // Must come before the message bytes, since the digest is SM3(Z || M) and the order decides
    // the result.
    if (!FeedSignerZ(ctx, d)) return 0;
    Feed(&d->sm3, static_cast<const unsigned char*>(data), count);
    return 1;
}

int sm3_soft_final(EVP_MD_CTX* ctx, unsigned char* md)
{
    SSm3Data* d = Data(ctx);
    if (!d || !md) {
        TSEERROR(TSE_F_DEGEST_FINAL, TSE_F_DEGEST_FINAL_PARAM_INVALID);
        return -1;
    }
    if (!FeedSignerZ(ctx, d)) return 0;
    SM3_Final(&d->sm3, md);
    return 1;
}

EVP_MD* g_md = nullptr;
std::once_flag g_mdOnce;

struct CFreeDigest {
    ~CFreeDigest() { EVP_MD_meth_free(g_md); }
} g_freeDigest;


}  // namespace

int tvn_init(EVP_MD_CTX* ctx)
{
    if (!Data(ctx)) {
        TSEERROR(TSE_F_DEGEST_INIT, TSE_F_DEGEST_INIT_PARAM_INVALID);
        return -1;
    }
    if (!g_pstSKFCtx) {
        TvnWriteLog(V4LOG_ERROR, "tvn_init:ENGINE_get_ex_data faild");
        return -2;
    }
    return sm3_soft_init(ctx);
}

int tvn_update(EVP_MD_CTX* ctx, const void* data, size_t count)
{
    if (!Data(ctx)) {
        TSEERROR(TSE_F_DEGEST_INIT, TSE_F_DEGEST_INIT_PARAM_INVALID);
        return -1;
    }
    if (!g_pstSKFCtx) {
        TvnWriteLog(V4LOG_ERROR, "tvn_update:ENGINE_get_ex_data faild");
        return -2;
    }
    return sm3_soft_update(ctx, data, count);
}

int tvn_final(EVP_MD_CTX* ctx, unsigned char* md)
{
    if (!Data(ctx)) {
        TSEERROR(TSE_F_DEGEST_INIT, TSE_F_DEGEST_INIT_PARAM_INVALID);
        return -1;
    }
    if (!g_pstSKFCtx) {
        TvnWriteLog(V4LOG_ERROR, "tvn_final:ENGINE_get_ex_data faild");
        return -2;
    }
    return sm3_soft_final(ctx, md);
}

int tvn_cleanupctx(EVP_MD_CTX*)
{
    return 1;
}

const EVP_MD* TvnSm3Digest(int nid)
{
    // Returns before call_once, so an undefined NID does not use up the single creation attempt.
    if (nid == NID_undef) return nullptr;
    // The first defined NID fixes the record's type. If creation fails, the lambda still returns
    // normally, so it is not retried and later calls also return null.
    std::call_once(g_mdOnce, [nid] {
        EVP_MD* md = EVP_MD_meth_new(nid, 0);
        if (!md) return;
        if (!EVP_MD_meth_set_result_size(md, 32) || !EVP_MD_meth_set_input_blocksize(md, 64) ||
            !EVP_MD_meth_set_app_datasize(md, kCtxSize) || !EVP_MD_meth_set_flags(md, EVP_MD_FLAG_DIGALGID_ABSENT) ||
            !EVP_MD_meth_set_init(md, tvn_init) || !EVP_MD_meth_set_update(md, tvn_update) ||
            !EVP_MD_meth_set_final(md, tvn_final) || !EVP_MD_meth_set_cleanup(md, tvn_cleanupctx)) {
            EVP_MD_meth_free(md);
            return;
        }
        // Published only once every setter has succeeded, so callers get either a complete record
        // or null.
        g_md = md;
    });
    // The record belongs to this file and callers must not free it. A NID other than the one it
    // was made with gets null.
    return (g_md && EVP_MD_get_type(g_md) == nid) ? g_md : nullptr;
}
