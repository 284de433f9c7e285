// SM3 digests in software, with the SM2 signer's Z value first when an ID
// is given; the key is only checked for presence.
#include <string.h>

#include "SkfCore.h"

namespace {

using namespace ukey::skf;

// a, b, xG, yG of the SM2 recommended curve.
const unsigned char kCurve[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

// A live, open hash handle whose key is present.
ULONG OpenHash(CEntry* entry, HANDLE hHash)
{
    // Looks up the handle without connecting. The key is contacted later, in Finish or
    // SKF_DigestUpdate, so a size query is answered without it.
    ULONG rv = entry->Check(hHash, kHash);
    if (rv != SAR_OK) return rv;
    // A finished digest cannot be continued or read again; the handle can only be closed.
    if (entry->H()->state == kStateDone) return SAR_INVALIDHANDLEERR;
    return SAR_OK;
}

ULONG Finish(CEntry* entry, BYTE* out, ULONG* outLen)
{
    // The connection serves as a presence check; the digest itself is computed from the context in
    // the handle.
    if (!entry->Connect(entry->H()->deviceName)) return SAR_INVALIDHANDLEERR;
    // This comes before SM3_Final, so a short buffer leaves the digest open and the call can be
    // repeated with 32 bytes.
    if (*outLen < 32) {
        *outLen = 32;
        return SAR_BUFFER_TOO_SMALL;
    }
    SM3_Final(&entry->H()->sm3, out);
    entry->H()->state = kStateDone;
    *outLen = 32;
    return SAR_OK;
}

}  // namespace

extern "C" {

// Parameters and key are checked before the record is made, so those failures leave no handle
// behind. Without an ID the digest covers the message alone, even when a public key is given.
ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID, ULONG ulIDLen,
                     HANDLE* phHash)
{
    CEntry entry;
    if (hDev == nullptr || ulIDLen > kMaxIdLen) return SAR_INVALIDHANDLEERR;
    if (phHash == nullptr || (pucID == nullptr && ulIDLen > 0)) return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Open(hDev, kIdentity);
    if (rv != SAR_OK) return rv;
    skf_handle* h = NewHandle(kHash, entry.H());
    if (h == nullptr) return SAR_FAIL;
    h->hashAlg = ulAlgID;
    h->hashIdLen = ulIDLen;
    if (ulIDLen > 0) memcpy(h->hashId, pucID, ulIDLen);
    if (pPubKey != nullptr) {
        PubXY(pPubKey, h->hashPub);
        h->hashPubLen = 64;
    }
    SM3_Init(&h->sm3);
    if (ulIDLen > 0) {
        SM3_CTX z;
        SM3_Init(&z);
        // The ID length goes in as a count of bits in two bytes, high byte first: 16 bytes are 128
        // bits, 00 80, and 32 bytes are 256 bits, 01 00.
        unsigned char entl[2] = {static_cast<unsigned char>(ulIDLen * 8 >> 8),
                                 static_cast<unsigned char>(ulIDLen * 8 & 0xFF)};
        // The order is fixed by the SM2 standard: ID length, ID, curve values, public key. Any
        // change gives a different Z and signatures that other implementations reject.
        SM3_Update(&z, entl, 2);
        SM3_Update(&z, pucID, static_cast<int>(ulIDLen));
        SM3_Update(&z, kCurve, sizeof kCurve);
        SM3_Update(&z, h->hashPub, 64);
        unsigned char zValue[32];
        SM3_Final(&z, zValue);
        // Z must enter the message digest before the caller's first data.
        SM3_Update(&h->sm3, zValue, 32);
    }
    *phHash = h;
    return SAR_OK;
}

ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)
{
    CEntry entry;
    if (pulHashLen == nullptr || (pbData == nullptr && ulDataLen > 0)) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenHash(&entry, hHash);
    if (rv != SAR_OK) return rv;
    // A size query returns before the data is hashed, so the caller passes the same data again in
    // the real call.
    if (pbHashData == nullptr) {
        *pulHashLen = 32;
        return SAR_OK;
    }
    // Tested here as well as in Finish because the data is added in between: a retry after a short
    // buffer would otherwise hash it twice.
    if (*pulHashLen < 32) {
        *pulHashLen = 32;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (ulDataLen > 0) SM3_Update(&entry.H()->sm3, pbData, static_cast<int>(ulDataLen));
    return Finish(&entry, pbHashData, pulHashLen);
}

ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen)
{
    CEntry entry;
    if (hHash == nullptr) return SAR_INVALIDHANDLEERR;
    if (pbData == nullptr && ulDataLen > 0) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenHash(&entry, hHash);
    if (rv != SAR_OK) return rv;
    // With the key gone the call fails before the data is added, so the digest state is unchanged.
    if (!entry.Connect(entry.H()->deviceName)) return SAR_INVALIDHANDLEERR;
    if (ulDataLen > 0) SM3_Update(&entry.H()->sm3, pbData, static_cast<int>(ulDataLen));
    return SAR_OK;
}

ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen)
{
    CEntry entry;
    if (pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenHash(&entry, hHash);
    if (rv != SAR_OK) return rv;
    // Asking for the size does not finish the digest; more data may still follow.
    if (pHashData == nullptr) {
        *pulHashLen = 32;
        return SAR_OK;
    }
    return Finish(&entry, pHashData, pulHashLen);
}

}  // extern "C"
