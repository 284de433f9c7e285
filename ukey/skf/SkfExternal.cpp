// Operations with keys the caller hands in, loaded into the key's
// temporary slots; and temporary key pairs.
#include <string.h>

#include "SkfBlobs.h"
#include "SkfCore.h"
#include "TvnAsym.h"
#include "TvnPin.h"
#include "TvnSkf.h"

namespace {

using namespace ukey::skf;

// Handle, connection and the master file (whose result does not matter).
ULONG OpenAny(CEntry* entry, HANDLE h)
{
    ULONG rv = entry->Open(h, kIdentity);
    if (rv == SAR_OK) TVN_select_mf(entry->K());
    return rv;
}

// Sizes other than 2048 count as 1024, so 2048 gives 256 bytes and the rest 128.
int ModulusBytes(uint32_t bits)
{
    return bits == 2048 ? 256 : 128;
}

}  // namespace

extern "C" {

// The pair is made by the key, but its private half leaves it: after success the caller's blob
// holds the full private key, and keeping or wiping it is the caller's task.
ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob)
{
    CEntry entry;
    if (pBlob == nullptr || (ulBitsLen != 1024 && ulBitsLen != 2048)) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenAny(&entry, hDev);
    if (rv != SAR_OK) return rv;
    CSP_RSA_PRIVATE_KEY key;
    if (TVN_GenerateTempRSA(entry.K(), static_cast<int>(ulBitsLen), &key) != 0) return SAR_GENRSAKEYERR;
    // Clearing the blob first makes sure that bytes the conversion does not set read as zero and
    // not as old caller memory.
    memset(pBlob, 0, sizeof *pBlob);
    RsaPriToBlob(&key, ulBitsLen, pBlob);
    // The blob now holds the result, so the stack copy of the private key is wiped before
    // returning.
    memset(&key, 0, sizeof key);
    return SAR_OK;
}

// A nonzero result from the key gives the same SAR_RSAENCERR, so a caller cannot tell a wrong
// signature from a failed exchange.
ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                    ULONG ulSignLen)
{
    CEntry entry;
    if (pRSAPubKeyBlob == nullptr || pbData == nullptr || pbSignature == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenAny(&entry, hDev);
    if (rv != SAR_OK) return rv;
    CSP_RSA_PUBLIC_KEY pub;
    RsaPubFromBlob(pRSAPubKeyBlob, &pub);
    if (TVN_TempPublicRsaVerify(entry.K(), pub, pbData, static_cast<int>(ulDataLen), pbSignature,
                                static_cast<int>(ulSignLen)) != 0)
        return SAR_RSAENCERR;
    return SAR_OK;
}

// The blob's own bit length decides the room needed. For a 2048-bit key and a 128-byte buffer, 256
// is written to *pulOutputLen and the key is not asked to compute. A null pbOutput skips that
// check, so the operation still runs and CopyOut settles the result.
ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                BYTE* pbOutput, ULONG* pulOutputLen)
{
    CEntry entry;
    if (pRSAPubKeyBlob == nullptr || pbInput == nullptr || pulOutputLen == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenAny(&entry, hDev);
    if (rv != SAR_OK) return rv;
    CSP_RSA_PUBLIC_KEY pub;
    RsaPubFromBlob(pRSAPubKeyBlob, &pub);
    ULONG need = static_cast<ULONG>(ModulusBytes(pub.bits));
    if (pbOutput != nullptr && *pulOutputLen < need) {
        *pulOutputLen = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    // 256 bytes match the larger of the two sizes ModulusBytes can return.
    unsigned char out[256];
    int len = 0;
    if (TVN_TempPublicRsaEncrypt(entry.K(), pub, pbInput, static_cast<int>(ulInputLen), out, &len) != 0)
        return SAR_RSAENCERR;
    return CopyOut(out, static_cast<uint32_t>(len), pbOutput, pulOutputLen);
}

// Unlike the public-key call, this one does not check the room first; the key computes, and
// CopyOut then compares the real length with the caller's buffer.
ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                BYTE* pbOutput, ULONG* pulOutputLen)
{
    CEntry entry;
    if (pRSAPriKeyBlob == nullptr || pbInput == nullptr || pulOutputLen == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenAny(&entry, hDev);
    if (rv != SAR_OK) return rv;
    CSP_RSA_PRIVATE_KEY key;
    RsaPriFromBlob(pRSAPriKeyBlob, &key);
    unsigned char out[256];
    int len = 0;
    int rc = TVN_TempPrivateRsaDecrypt(entry.K(), key, pbInput, static_cast<int>(ulInputLen), out, &len);
    // Wiped before rc is looked at, so the failing path leaves no private key on the stack either.
    memset(&key, 0, sizeof key);
    if (rc != 0) return SAR_RSADECERR;
    rv = CopyOut(out, static_cast<uint32_t>(len), pbOutput, pulOutputLen);
    // The result may be secret plain text, so the local copy goes once CopyOut is through,
    // whatever it returned.
    memset(out, 0, sizeof out);
    return rv;
}

// The key takes the point and the signature as flat 64-byte strings, so the blob fields are
// repacked first. As in SKF_RSAVerify, a bad signature and a failed exchange share one return
// code, here SAR_FAIL.
ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    ECCSIGNATUREBLOB* pSignature)
{
    CEntry entry;
    if (pECCPubKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenAny(&entry, hDev);
    if (rv != SAR_OK) return rv;
    unsigned char pub[64], rs[64];
    PubXY(pECCPubKeyBlob, pub);
    // r fills bytes 0 to 31 and s bytes 32 to 63; swapping them would make good signatures fail.
    memcpy(rs, Tail32(pSignature->r), 32);
    memcpy(rs + 32, Tail32(pSignature->s), 32);
    if (TVN_TempPublicEccVerify(entry.K(), pub, 64, pbData, static_cast<int>(ulDataLen), rs, 64) != 0) return SAR_FAIL;
    return SAR_OK;
}

// A second name for the same operation; a change to SKF_ECCVerify changes this entry as well.
ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                       ECCSIGNATUREBLOB* pSignature)
{
    return SKF_ECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

// There is no room argument for the result, so the caller must have allocated pCipherText large
// enough for ulPlainTextLen cipher bytes.
ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,
                        ECCCIPHERBLOB* pCipherText)
{
    CEntry entry;
    if (pECCPubKeyBlob == nullptr || pbPlainText == nullptr || pCipherText == nullptr) return SAR_INVALIDPARAMERR;
    // The upper limit also keeps the local cipher buffer large enough, as that is sized from
    // kMaxSm2Data.
    if (ulPlainTextLen == 0 || ulPlainTextLen > kMaxSm2Data) return SAR_INDATALENERR;
    ULONG rv = OpenAny(&entry, hDev);
    if (rv != SAR_OK) return rv;
    unsigned char pub[64];
    PubXY(pECCPubKeyBlob, pub);
    unsigned char cipher[96 + kMaxSm2Data + 32];
    int len = 0;
    // SM2 adds a 64-byte point and a 32-byte hash to the text, so 16 bytes must come back as 112.
    // Another length means the reply cannot be split into the blob's fields.
    if (TVN_TempPublicEccEncrypt(entry.K(), pub, 64, pbPlainText, static_cast<int>(ulPlainTextLen), cipher, &len) !=
            0 ||
        len != static_cast<int>(ulPlainTextLen) + 96)
        return SAR_FAIL;
    FillCipher(pCipherText, cipher, len);
    return SAR_OK;
}

ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText,
                        BYTE* pbPlainText, ULONG* pulPlainTextLen)
{
    CEntry entry;
    if (pECCPriKeyBlob == nullptr || pCipherText == nullptr || pulPlainTextLen == nullptr) return SAR_INVALIDPARAMERR;
    unsigned char cipher[96 + kMaxSm2Data];
    int cipherLen = 0;
    // The blob is flattened and its length checked before the key is opened, so a malformed one
    // costs no device access.
    if (!CipherBytes(pCipherText, kMaxSm2Data, cipher, &cipherLen)) return SAR_INDATALENERR;
    ULONG rv = OpenAny(&entry, hDev);
    if (rv != SAR_OK) return rv;
    // SM2 plain text is as long as the cipher part without point and hash, so CipherLen tells the
    // room needed before decrypting. A null pbPlainText passes on and the decryption is still
    // carried out.
    if (pbPlainText != nullptr && *pulPlainTextLen < pCipherText->CipherLen) {
        *pulPlainTextLen = pCipherText->CipherLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    unsigned char plain[kMaxSm2Data + 32];
    int len = 0;
    if (TVN_TempPrivateEccDecrypt(entry.K(), Tail32(pECCPriKeyBlob->PrivateKey), 32, cipher, cipherLen, plain, &len) !=
        0)
        return SAR_FAIL;
    rv = CopyOut(plain, static_cast<uint32_t>(len), pbPlainText, pulPlainTextLen);
    // Wiped after CopyOut whether or not the copy succeeded.
    memset(plain, 0, sizeof plain);
    return rv;
}

// Signs with a private key from the caller's blob, so no container and no cached PIN take part
// here.
ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                     ECCSIGNATUREBLOB* pSignature)
{
    CEntry entry;
    if (pECCPriKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = OpenAny(&entry, hDev);
    if (rv != SAR_OK) return rv;
    // The reply goes into a full-size reply buffer and is measured afterwards: r and s take at
    // most 32 bytes each, so more than 64 or fewer than 2 cannot be a signature.
    unsigned char rs[TVN_REPLY_MAX];
    int len = 0;
    if (TVN_TempPrivateEccSign(entry.K(), Tail32(pECCPriKeyBlob->PrivateKey), 32, pbData, static_cast<int>(ulDataLen),
                               rs, &len) != 0 ||
        len < 2 || len > 64)
        return SAR_FAIL;
    FillSignature(pSignature, rs, len);
    return SAR_OK;
}

// Extension: a temporary SM2 pair as raw bytes; *pulPubLen and *pulPriLen
// give the room of the buffers on entry.
ULONG SKF_GenExtEccKey(DEVHANDLE hDev, BYTE* pbPubKey, ULONG* pulPubLen, BYTE* pbPriKey, ULONG* pulPriLen)
{
    CEntry entry;
    if (pbPubKey == nullptr || pulPubLen == nullptr || pbPriKey == nullptr || pulPriLen == nullptr)
        return SAR_INVALIDPARAMERR;
    ULONG rv = OpenAny(&entry, hDev);
    if (rv != SAR_OK) return rv;
    unsigned char pub[TVN_REPLY_MAX], pri[TVN_REPLY_MAX];
    int pubLen = 0, priLen = 0;
    if (TVN_GenerateTempEccKey(entry.K(), pub, &pubLen, pri, &priLen) != 0) return SAR_FAIL;
    // The private half is copied only after the public half went out. If that fails, *pulPriLen
    // still gets the private length, so the caller can correct both buffers in one go. The pair
    // was generated before the room was known, so a repeated call returns a different pair.
    if ((rv = CopyOut(pub, static_cast<uint32_t>(pubLen), pbPubKey, pulPubLen)) == SAR_OK)
        rv = CopyOut(pri, static_cast<uint32_t>(priLen), pbPriKey, pulPriLen);
    else
        *pulPriLen = static_cast<ULONG>(priLen);
    // Both branches above end here, so the private bytes are wiped on success and on a short
    // buffer alike.
    memset(pri, 0, sizeof pri);
    return rv;
}

}  // extern "C"
