// The vendor multi-packet cipher entries (one call for a batch of network
// packets under a session key), built only into the libsoftskf_multi
// variant: the other variants keep lacking them, as most makers' do.
#include "SoftSkfState.h"

#include <openssl/evp.h>

using namespace softskf;

namespace {

const EVP_CIPHER* Sm4(ULONG alg)
{
    return alg == SGD_SMS4_ECB ? EVP_sm4_ecb() : alg == SGD_SMS4_CBC ? EVP_sm4_cbc() : nullptr;
}

// Each record names its IV, its input and its output (room on entry).
ULONG MultiPacket(HANDLE hKey, ULONG count, CIPHERDATABLOB_EX* records, int enc, const char* entry)
{
    SOFTSKF_ENTER(st, entry);
    CHandle* k = static_cast<CHandle*>(hKey);
    if (!k || st.m_handles.count(k) == 0 || k->m_kind != kSymKey) return SAR_INVALIDHANDLEERR;
    const EVP_CIPHER* cipher = Sm4(k->m_alg);
    if (!cipher) return SAR_NOTSUPPORTYETERR;
    if (count > 0 && !records) return SAR_INVALIDPARAMERR;
    for (ULONG i = 0; i < count; ++i) {
        CIPHERDATABLOB_EX& r = records[i];
        if (!r.pInData || !r.pOutData || r.inDataLen % 16 != 0 || r.inDataLen > (1u << 24) ||
            r.outDataLen < r.inDataLen || (k->m_alg == SGD_SMS4_CBC && r.ivLen != 16))
            return SAR_INVALIDPARAMERR;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, k->m_key.data(), r.iv, enc) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, r.pOutData, &n, r.pInData, static_cast<int>(r.inDataLen)) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return SAR_FAIL;
        r.outDataLen = static_cast<ULONG>(n);
    }
    return SAR_OK;
}

}  // namespace

extern "C" {

ULONG SKF_EncryptUpdateMultiEx(HANDLE hKey, ULONG ulCount, CIPHERDATABLOB_EX* pBlobs)
{
    return MultiPacket(hKey, ulCount, pBlobs, 1, "SKF_EncryptUpdateMultiEx");
}

ULONG SKF_DecryptUpdateMultiEx(HANDLE hKey, ULONG ulCount, CIPHERDATABLOB_EX* pBlobs)
{
    return MultiPacket(hKey, ulCount, pBlobs, 0, "SKF_DecryptUpdateMultiEx");
}

}
