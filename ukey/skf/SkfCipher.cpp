// Symmetric encryption and decryption with session keys: one-shot through
// the key's chunked operations, or streamed with partial blocks held back.
#include <string.h>

#include <vector>

#include "SkfBlockOps.h"
#include "TvnApdu.h"
#include "TvnSym.h"

namespace {

using namespace ukey::skf;

// Shared by both directions, since nothing stored here records which one is meant. It sets padding
// and IV, drops pending bytes of an earlier stream and opens the handle for Update and Final.
ULONG Init(HANDLE hKey, const BLOCKCIPHERPARAM& param)
{
    CEntry entry;
    ULONG rv = entry.Open(hKey, kSessionKey);
    if (rv != SAR_OK) return rv;
    skf_handle* h = entry.H();
    int support = 0, reserved = 0, chunk = 0;
    // Asks the device how data may be sent, with ECB told apart from the chained modes; the
    // answers stay in the handle for later calls.
    TVN_IsSupportLong(entry.K(), ModeOf(h->algId) == EMode::Ecb ? 1 : 0, &support, &reserved, &chunk);
    h->longSupport = support;
    h->reserved = reserved;
    h->chunk = chunk;
    h->padding = param.PaddingType;
    memset(h->iv, 0, sizeof h->iv);
    h->ivLen = 0;
    // An IVLen of 0 or above 16 is not an error: the IV stays all zero and ivLen is 0. A shorter
    // IV is filled up with zeros.
    if (param.IVLen >= 1 && param.IVLen <= kBlock) {
        h->ivLen = param.IVLen;
        memcpy(h->iv, param.IV, param.IVLen);
    }
    h->pendingLen = 0;
    h->state = kStateOpen;
    return SAR_OK;
}

// Handles a whole message in one call, with the padding and IV that Init left in the handle. It
// leaves the stream's pending bytes and state alone.
ULONG OneShot(HANDLE hKey, bool encrypt, const BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen)
{
    CEntry entry;
    if (outLen == nullptr || (in == nullptr && inLen > 0)) return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Open(hKey, kSessionKey);
    if (rv != SAR_OK) return rv;
    skf_handle* h = entry.H();
    // Padding always adds 1 to 16 bytes: 20 bytes need 32, and 32 need 48. Decryption asks for
    // room for the full input even though removing the padding may shorten the result.
    ULONG need = encrypt && h->padding != 0 ? inLen + kBlock - inLen % kBlock : inLen;
    // A null out is a size query and succeeds; a short buffer is an error. Both report the size
    // needed.
    if (out == nullptr || *outLen < need) {
        bool query = out == nullptr;
        *outLen = need;
        return query ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    }
    // The handle's chaining value belongs to its stream, not to this call.
    uint8_t iv[32];
    memcpy(iv, h->iv, sizeof iv);
    int len = 0;
    int rc = encrypt ? TVN_SymEncrypt(entry.K(), h->algId, h->longSupport, h->reserved, h->chunk, h->padding,
                                      h->key, 16, iv, static_cast<int>(h->ivLen), in, static_cast<int>(inLen), out,
                                      &len)
                     : TVN_SymDecrypt(entry.K(), h->algId, h->longSupport, h->reserved, h->chunk, h->padding,
                                      h->key, 16, iv, static_cast<int>(h->ivLen), in, static_cast<int>(inLen), out,
                                      &len);
    if (rc != 0) return SAR_FAIL;
    *outLen = static_cast<ULONG>(len);
    return SAR_OK;
}

// Pending bytes and the input joined; `keep` bytes at the end go back to
// pending, the rest through the key. Nothing changes when out is too small.
ULONG Update(HANDLE hKey, bool encrypt, const BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen)
{
    CEntry entry;
    if (outLen == nullptr || (in == nullptr && inLen > 0)) return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Check(hKey, kSessionKey);
    if (rv != SAR_OK) return rv;
    skf_handle* h = entry.H();
    // Final closes a padded stream, so more data then needs a new Init.
    if (h->state != kStateOpen) return SAR_INVALIDHANDLEERR;
    // An upper bound that ignores what is pending: encryption holds back fewer than 16 bytes,
    // decryption at most 16.
    if (out == nullptr) {
        *outLen = inLen + (encrypt ? 16 : 32);
        return SAR_OK;
    }
    if (inLen == 0 && !encrypt) {
        *outLen = 0;
        return SAR_OK;
    }
    // Added in 64 bits, so that a large inLen cannot wrap the sum.
    uint64_t total = static_cast<uint64_t>(h->pendingLen) + inLen;
    // With 5 bytes pending and 30 new ones the total is 35: 3 are kept and 32 go through the key.
    // For padded decryption a total of 32 keeps 16 and gives out 16.
    uint32_t keep = static_cast<uint32_t>(total % kBlock);
    // Padded decryption holds the last block back: it may carry the padding.
    // Without padding every whole block is given out at once.
    if (!encrypt && h->padding != 0 && keep == 0 && total > 0) keep = kBlock;
    uint64_t n = total - keep;
    // Checked before the handle is touched, so the caller can repeat the call with the same input
    // and a larger buffer.
    if (*outLen < n) {
        *outLen = static_cast<ULONG>(n);
        return SAR_BUFFER_TOO_SMALL;
    }
    if (!entry.Connect(h->deviceName)) return SAR_INVALIDHANDLEERR;
    // The spare block keeps the buffer non-empty even when total is 0.
    std::vector<uint8_t> work(total + kBlock);
    memcpy(work.data(), h->pending, h->pendingLen);
    if (inLen > 0) memcpy(work.data() + h->pendingLen, in, inLen);
    // Chaining moves the IV on, so the next Update continues the same stream. Pending is rewritten
    // only after this succeeds; keep can be a full 16 bytes.
    if (n > 0 && !RunBlocks(entry.K(), h, encrypt, work.data(), static_cast<int>(n), out, true)) return SAR_FAIL;
    memcpy(h->pending, work.data() + n, keep);
    h->pendingLen = keep;
    *outLen = static_cast<ULONG>(n);
    return SAR_OK;
}

// The last byte tells how many padding bytes there are, 1 to 16, and each of them must hold that
// value: three bytes of 3 end a block with 13 bytes of data.
bool PaddingValid(const uint8_t* block, uint8_t* pad)
{
    *pad = block[kBlock - 1];
    if (*pad < 1 || *pad > kBlock) return false;
    for (int i = kBlock - *pad; i < kBlock; ++i)
        if (block[i] != *pad) return false;
    return true;
}

}  // namespace

extern "C" {

// Wraps a key supplied by the host in a session-key handle. 16 bytes are read from pbKey whatever
// the algorithm, so the caller must supply that many.
ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey)
{
    CEntry entry;
    if (pbKey == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Open(hDev, kIdentity);
    if (rv != SAR_OK) return rv;
    skf_handle* h = NewHandle(kSessionKey, entry.H());
    if (h == nullptr) return SAR_FAIL;
    h->algId = ulAlgID;
    memcpy(h->key, pbKey, 16);
    // A one-block chunk serves until Init stores the device's own value.
    h->chunk = kBlock;
    *phKey = h;
    return SAR_OK;
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    return Init(hKey, EncryptParam);
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    return Init(hKey, DecryptParam);
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen)
{
    return OneShot(hKey, true, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen)
{
    return OneShot(hKey, false, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen)
{
    return Update(hKey, true, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen)
{
    return Update(hKey, false, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

// Ends an encryption stream: with padding it fills up the pending bytes and writes one last block,
// without padding it only checks that nothing is left over.
ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen)
{
    CEntry entry;
    if (pulEncryptedDataLen == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Check(hKey, kSessionKey);
    if (rv != SAR_OK) return rv;
    skf_handle* h = entry.H();
    if (h->state != kStateOpen) return SAR_INVALIDHANDLEERR;
    if (pbEncryptedData == nullptr) {
        *pulEncryptedDataLen = 32;
        return SAR_OK;
    }
    if (h->padding == 0) {
        // Update has already given out every whole block, so pending bytes mean the message was
        // not a multiple of 16.
        if (h->pendingLen != 0) return SAR_INDATALENERR;
        *pulEncryptedDataLen = 0;
        return SAR_OK;
    }
    if (*pulEncryptedDataLen < kBlock) {
        *pulEncryptedDataLen = kBlock;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (!entry.Connect(h->deviceName)) return SAR_INVALIDHANDLEERR;
    uint8_t block[kBlock];
    // 5 pending bytes are followed by 11 bytes of value 11; with none pending, a full block of 16s
    // is added, so that decryption always finds padding to remove.
    uint8_t pad = static_cast<uint8_t>(kBlock - h->pendingLen);
    memcpy(block, h->pending, h->pendingLen);
    memset(block + h->pendingLen, pad, pad);
    if (!RunBlocks(entry.K(), h, true, block, kBlock, pbEncryptedData, false)) return SAR_FAIL;
    h->pendingLen = 0;
    h->state = kStateCipherDone;
    *pulEncryptedDataLen = kBlock;
    return SAR_OK;
}

// Ends a decryption stream by decrypting the block that Update held back and removing its padding.
// Without padding there is normally nothing pending, and the result is empty.
ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen)
{
    CEntry entry;
    if (pulDecryptedDataLen == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Check(hKey, kSessionKey);
    if (rv != SAR_OK) return rv;
    skf_handle* h = entry.H();
    if (h->state != kStateOpen) return SAR_INVALIDHANDLEERR;
    if (pbDecryptedData == nullptr) {
        *pulDecryptedDataLen = 32;
        return SAR_OK;
    }
    uint32_t p = h->pendingLen;
    // Part of a block cannot be decrypted, and a padded stream must still have its last block
    // here, so an empty one is refused.
    if (p % kBlock != 0 || (p == 0 && h->padding != 0)) return SAR_INDATALENERR;
    uint8_t plain[kBlock] = {0};
    if (p > 0) {
        if (!entry.Connect(h->deviceName)) return SAR_INVALIDHANDLEERR;
        // The block goes to a local buffer first, because the output length is known only after
        // the padding is read. Without chaining the IV stays put, so a repeated call decrypts to
        // the same bytes.
        if (!RunBlocks(entry.K(), h, false, h->pending, static_cast<int>(p), plain, false)) return SAR_FAIL;
    }
    uint32_t len = p;
    if (h->padding != 0) {
        uint8_t pad = 0;
        if (!PaddingValid(plain, &pad)) return SAR_DECRYPTPADERR;
        // Padding of 3 leaves 13 bytes; a block that is all padding leaves 0.
        len -= pad;
    }
    // Pending bytes and state are still unchanged here, so the caller can try again with a larger
    // buffer.
    if (*pulDecryptedDataLen < len) {
        *pulDecryptedDataLen = len;
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(pbDecryptedData, plain, len);
    memset(plain, 0, sizeof plain);
    *pulDecryptedDataLen = len;
    h->pendingLen = 0;
    // Further Update or Final calls are refused until Init opens the handle again.
    h->state = kStateCipherDone;
    return SAR_OK;
}

}  // extern "C"
