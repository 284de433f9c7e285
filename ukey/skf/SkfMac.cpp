// CBC-MACs on the key with a session key's bytes.
#include <string.h>

#include <vector>

#include "SkfBlockOps.h"
#include "TvnApdu.h"
#include "TvnSym.h"

namespace {

using namespace ukey::skf;

// The session key may have been made for another mode, but the MAC needs CBC, so only its cipher
// is kept. Numbers other than SM1 and SSF33 end up as SM4.
uint32_t CbcOf(uint32_t algId)
{
    switch (AlgorithmNumber(algId)) {
    case TVN_ALG_SM1: return SGD_SM1_CBC;
    case TVN_ALG_SSF33: return SGD_SSF33_CBC;
    default: return SGD_SMS4_CBC;
    }
}

// Refuses a MAC that has already been delivered. Connecting is left to the callers, which do it
// only when the key has to compute.
ULONG OpenMac(CEntry* entry, HANDLE hMac)
{
    ULONG rv = entry->Check(hMac, kMac);
    if (rv != SAR_OK) return rv;
    return entry->H()->state == kStateDone ? SAR_INVALIDHANDLEERR : SAR_OK;
}

}  // namespace

extern "C" {

ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac)
{
    CEntry entry;
    if (pMacParam == nullptr || phMac == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Open(hKey, kSessionKey);
    if (rv != SAR_OK) return rv;
    int support = 0, chunk = 0;
    // Asked once and stored in the handle, so later calls need not ask the key again.
    TVN_IsSupportLong(entry.K(), 0, &support, nullptr, &chunk);
    skf_handle* h = NewHandle(kMac, entry.H());
    if (h == nullptr) return SAR_FAIL;
    // The MAC handle gets its own copy of the key bytes and does not read the session key handle
    // again.
    memcpy(h->key, entry.H()->key, sizeof h->key);
    h->algId = CbcOf(entry.H()->algId);
    h->longSupport = support;
    h->chunk = chunk;
    // An IV length of 0 or above kBlock is not an error: the handle then keeps the IV state it was
    // created with.
    if (pMacParam->IVLen >= 1 && pMacParam->IVLen <= kBlock) {
        h->ivLen = pMacParam->IVLen;
        memcpy(h->iv, pMacParam->IV, pMacParam->IVLen);
    }
    *phMac = h;
    return SAR_OK;
}

// One call for a whole message, which must be full blocks because no padding is added. It works on
// a copy of the IV and stores nothing in the handle, so the same data gives the same MAC when
// called again.
ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen)
{
    CEntry entry;
    if (hMac == nullptr) return SAR_INVALIDHANDLEERR;
    if (ulDataLen == 0 || ulDataLen % kBlock != 0) return SAR_INDATALENERR;
    if (pbData == nullptr || pulMacLen == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenMac(&entry, hMac);
    if (rv != SAR_OK) return rv;
    if (pbMacData == nullptr || *pulMacLen < kBlock) {
        bool query = pbMacData == nullptr;
        *pulMacLen = kBlock;
        return query ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    }
    skf_handle* h = entry.H();
    if (!entry.Connect(h->deviceName)) return SAR_INVALIDHANDLEERR;
    std::vector<uint8_t> out(ulDataLen + kBlock);
    uint8_t iv[32];
    memcpy(iv, h->iv, sizeof iv);
    int len = 0;
    if (TVN_SymEncrypt(entry.K(), h->algId, h->longSupport, 0, h->chunk, 0, h->key, 16, iv, static_cast<int>(h->ivLen),
                       pbData, static_cast<int>(ulDataLen), out.data(), &len) != 0 ||
        len != static_cast<int>(ulDataLen))
        return SAR_FAIL;
    // A CBC-MAC is the last cipher block. For 48 bytes in 16-byte blocks, that is bytes 32 to 47.
    memcpy(pbMacData, out.data() + len - kBlock, kBlock);
    *pulMacLen = kBlock;
    return SAR_OK;
}

// Data may come in pieces of odd length. With 16-byte blocks, 5 bytes pending and 30 new ones make
// 35: 32 are encrypted now and 3 wait. Ten bytes on an empty handle only wait, and the key
// computes nothing.
ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen)
{
    CEntry entry;
    if (hMac == nullptr) return SAR_INVALIDHANDLEERR;
    if (pbData == nullptr || ulDataLen == 0) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenMac(&entry, hMac);
    if (rv != SAR_OK) return rv;
    skf_handle* h = entry.H();
    if (!entry.Connect(h->deviceName)) return SAR_INVALIDHANDLEERR;
    // Added in 64 bits, as the sum could pass the range of ULONG.
    uint64_t total = static_cast<uint64_t>(h->pendingLen) + ulDataLen;
    uint32_t keep = static_cast<uint32_t>(total % kBlock);
    uint64_t n = total - keep;
    std::vector<uint8_t> work(total), out(total + kBlock);
    memcpy(work.data(), h->pending, h->pendingLen);
    memcpy(work.data() + h->pendingLen, pbData, ulDataLen);
    if (n > 0) {
        if (!RunBlocks(entry.K(), h, true, work.data(), static_cast<int>(n), out.data(), true)) return SAR_FAIL;
        // From now on the IV is the previous cipher block, so its length is a full block even if
        // none was given at the start. The state records that at least one block went through,
        // which SKF_MacFinal demands.
        h->ivLen = kBlock;
        h->state = kStateMacChained;
    }
    // Saved only after the encryption worked, so a failed call leaves the old pending bytes in
    // place.
    memcpy(h->pending, work.data() + n, keep);
    h->pendingLen = keep;
    return SAR_OK;
}

// Needs no connection: the MAC is the chaining block already held in the handle.
ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen)
{
    CEntry entry;
    if (pulMacDataLen == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenMac(&entry, hMac);
    if (rv != SAR_OK) return rv;
    skf_handle* h = entry.H();
    if (h->ivLen != kBlock || h->state != kStateMacChained) return SAR_INVALIDHANDLEERR;
    // Leftover bytes are refused, not padded; the total given to SKF_MacUpdate must be whole
    // blocks.
    if (h->pendingLen != 0) return SAR_INDATALENERR;
    // Answered before the state changes, so the caller can ask for the size and then call again.
    if (pbMacData == nullptr || *pulMacDataLen < kBlock) {
        bool query = pbMacData == nullptr;
        *pulMacDataLen = kBlock;
        return query ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    }
    memcpy(pbMacData, h->iv, kBlock);
    *pulMacDataLen = kBlock;
    // The MAC is handed out once; after this OpenMac refuses the handle.
    h->state = kStateDone;
    return SAR_OK;
}

}  // extern "C"
