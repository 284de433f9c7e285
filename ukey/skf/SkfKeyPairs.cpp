// Key pairs of a container: generation, import, signing, public keys and
// random numbers. Private-key work always presents the cached user PIN.
#include <string.h>

#include "SkfBlobs.h"
#include "SkfContainerOp.h"
#include "TvnApdu.h"
#include "TvnFiles.h"
#include "TvnPin.h"
#include "TvnSym.h"

namespace {

using namespace ukey::skf;

// Byte 0 tells the kind of the encryption pair, byte 1 that of the signature pair.
constexpr uint16_t kKeyKindFile = 0x001F;
// This file and the next are looked for by PairKind only when the container has no key-kind file.
constexpr uint16_t kEncPubFile = 0x000A;
constexpr uint16_t kSignPubFile = 0x000C;
constexpr uint16_t kSignPriFile = 0x000D;

// Second byte of the key-kind file: size code of the signature RSA pair.
int SignSizeCode(usb_key_handle* k)
{
    // Code 1 stands for 1024 bits and 2 for 2048. A file that is absent, unreadable or shorter
    // than two bytes gives 1, as does a byte other than 2.
    unsigned char kind[TVN_BINFILE_MAX];
    int len = 0;
    if (!SelectId(k, kKeyKindFile) || TVN_ReadBinFile(k, kind, &len) != 0 || len < 2) return 1;
    return kind[1] == 2 ? 2 : 1;
}

// 0 SM2, else the RSA size code, of the pair the flags point at.
ULONG PairKind(usb_key_handle* k, const SContainerEntry& e, bool encryption, int* kind)
{
    if (SelectId(k, kKeyKindFile)) {
        // Zeroed so that a byte the key does not deliver reads as 0, the SM2 code.
        unsigned char buf[TVN_BINFILE_MAX] = {0};
        int len = 0;
        TVN_ReadBinFile(k, buf, &len);
        *kind = buf[encryption ? 0 : 1];
        return SAR_OK;
    }
    if (!SelectId(k, e.encKeyPair != 0 ? kEncPubFile : kSignPubFile)) return SAR_FILE_NOT_EXIST;
    unsigned char reply[TVN_REPLY_MAX];
    // Without the kind file the key is asked for an SM2 public key. If it gives one the pair is
    // SM2; otherwise it is taken as RSA with size code 1.
    unsigned char sw[2] = {0, 0};
    *kind = Ok(TVN_Get_Ecc_Key(k, 0x20, 0x00, 0x40, reply, sw), sw) ? 0 : 1;
    return SAR_OK;
}

}  // namespace

extern "C" {

// Works on the device handle alone: no container is selected and no PIN is presented here.
ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen)
{
    CEntry entry;
    if (hDev == nullptr || pbRandom == nullptr) return SAR_INVALIDHANDLEERR;
    ULONG rv = entry.Open(hDev, kIdentity);
    if (rv != SAR_OK) return rv;
    return RandomBytes(entry.K(), pbRandom, ulRandomLen);
}

// Makes the signature pair inside the key; only the public half comes out.
ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob)
{
    CContainerOp op;
    if (pBlob == nullptr) return SAR_INVALIDPARAMERR;
    if (ulBitsLen != 1024 && ulBitsLen != 2048) return SAR_INVALIDPARAMERR;
    // The four calls that make or import a pair pass true to Start; signing and export, which
    // leave the container as it is, pass false.
    ULONG rv = op.Start(hContainer, true);
    if (rv != SAR_OK) return rv;
    CSP_RSA_PUBLIC_KEY pub;
    if (TVN_GenerateRsaKey(op.K(), static_cast<int>(ulBitsLen), 1, &pub) != 0) return SAR_GENRSAKEYERR;
    RsaPubToBlob(&pub, ulBitsLen, pBlob);
    // The flag is set last, once the pair exists. Signing and export trust it and would otherwise
    // look for a key that was never made.
    return op.SetFlag(&SContainerEntry::signKeyPair);
}

// Two layers are opened. The container's RSA private key decrypts the wrapped symmetric key, and
// that key decrypts the private-key blob in ECB mode. The result is imported as the encryption
// pair, so a usable RSA pair must already be in the container.
ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                           BYTE* pbEncryptedData, ULONG ulEncryptedDataLen)
{
    CContainerOp op;
    if (hContainer == nullptr) return SAR_INVALIDHANDLEERR;
    int alg = EcbAlgorithm(ulSymAlgId);
    if (alg < 0) return SAR_KEYUSAGEERR;
    if (pbWrappedKey == nullptr || pbEncryptedData == nullptr) return SAR_INVALIDPARAMERR;
    // The decrypted blob must be one private-key blob, padded to whole blocks.
    if (ulEncryptedDataLen < sizeof(RSAPRIVATEKEYBLOB) || ulEncryptedDataLen > sizeof(RSAPRIVATEKEYBLOB) + 16 ||
        ulWrappedKeyLen > 256)
        return SAR_INDATALENERR;
    ULONG rv = op.Start(hContainer, true);
    if (rv != SAR_OK) return rv;
    // The wrapped key is at most 256 bytes and RSA output is no longer than its modulus, so 256
    // bytes are enough.
    unsigned char symKey[256];
    int keyLen = 0;
    // The next step always uses 16 key bytes; a shorter result would feed it uninitialised stack
    // bytes.
    if (TVN_PrivateRsaDecrypt(op.K(), 1, pbWrappedKey, static_cast<int>(ulWrappedKeyLen), symKey, &keyLen) != 0 ||
        keyLen < 16)
        return SAR_RSADECERR;
    unsigned char plain[sizeof(RSAPRIVATEKEYBLOB) + 32];
    int plainLen = 0;
    int rc = TVN_SymDecrypt_ECB(op.K(), static_cast<uint8_t>(alg), 0, 16, symKey, pbEncryptedData,
                                static_cast<int>(ulEncryptedDataLen), plain, &plainLen);
    // The symmetric key has done its work, so it is wiped before either outcome is looked at.
    memset(symKey, 0, sizeof symKey);
    if (rc != 0 || plainLen < static_cast<int>(sizeof(RSAPRIVATEKEYBLOB))) return SAR_KEYUSAGEERR;
    RSAPRIVATEKEYBLOB blob;
    // Copied instead of cast, since a byte array need not have the alignment the structure
    // requires.
    memcpy(&blob, plain, sizeof blob);
    memset(plain, 0, sizeof plain);
    CSP_RSA_PRIVATE_KEY key;
    RsaPriFromBlob(&blob, &key);
    memset(&blob, 0, sizeof blob);
    rc = TVN_ImportRsaKey(op.K(), key);
    memset(&key, 0, sizeof key);
    if (rc != 0) return SAR_INDATAERR;
    return op.SetFlag(&SContainerEntry::encKeyPair);
}

// The size query and the short buffer are answered before the PIN is presented or the private key
// touched.
ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen)
{
    CContainerOp op;
    if (hContainer == nullptr) return SAR_INVALIDHANDLEERR;
    if (pbData == nullptr || ulDataLen == 0 || pulSignLen == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = op.Start(hContainer, false);
    if (rv != SAR_OK) return rv;
    if (op.E()->signKeyPair == 0) return SAR_KEYNOTFOUNTERR;
    int code = SignSizeCode(op.K());
    // Code 1 gives 128 bytes and code 2 gives 256, the length of the modulus.
    ULONG sigLen = static_cast<ULONG>(code * 128);
    if (pbSignature == nullptr || *pulSignLen < sigLen) {
        // Kept because the next line overwrites the caller's value, which the return code still
        // depends on.
        ULONG room = *pulSignLen;
        *pulSignLen = sigLen;
        return pbSignature == nullptr ? SAR_OK : (room < sigLen ? SAR_BUFFER_TOO_SMALL : SAR_OK);
    }
    // The PIN comes before the private-key file is selected and used. Start was called with false,
    // so it is asked for here explicitly.
    if ((rv = op.Pin()) != SAR_OK) return rv;
    if (!SelectId(op.K(), code == 2 ? 0x0018 : 0x001D)) return SAR_FILE_NOT_EXIST;
    unsigned char sig[256];
    int len = 0;
    if (TVN_PrivateRsaSign(op.K(), code, pbData, static_cast<int>(ulDataLen), sig, &len) != 0) return SAR_RSADECERR;
    return CopyOut(sig, static_cast<uint32_t>(len), pbSignature, pulSignLen);
}

// The algorithm argument has no name and is ignored; the pair is made for signing and flagged so.
ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG, ECCPUBLICKEYBLOB* pBlob)
{
    CContainerOp op;
    if (pBlob == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = op.Start(hContainer, true);
    if (rv != SAR_OK) return rv;
    unsigned char pub[TVN_REPLY_MAX];
    int len = 0;
    // The public key is x and y of at most 32 bytes each, so a length outside 2 to 64 is refused
    // before FillPub splits it.
    if (TVN_GenerateEccKey(op.K(), 1, pub, &len) != 0 || len < 2 || len > 64) return SAR_FAIL;
    FillPub(pBlob, pub, len);
    return op.SetFlag(&SContainerEntry::signKeyPair);
}

// The same two layers as the RSA import, with SM2 outside: the container's private key yields the
// symmetric key, which decrypts the new private key. The public half travels in clear and is
// imported beside it.
ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob)
{
    CContainerOp op;
    if (hContainer == nullptr) return SAR_INVALIDHANDLEERR;
    if (pEnvelopedKeyBlob == nullptr) return SAR_INVALIDPARAMERR;
    int alg = EcbAlgorithm(pEnvelopedKeyBlob->ulSymmAlgID);
    if (alg < 0) return SAR_KEYUSAGEERR;
    unsigned char cipher[96 + kMaxSm2Data];
    int cipherLen = 0;
    // Done before Start, so a malformed envelope is refused without touching the container.
    if (!CipherBytes(&pEnvelopedKeyBlob->ECCCipherBlob, kMaxSm2Data, cipher, &cipherLen)) return SAR_INDATALENERR;
    ULONG rv = op.Start(hContainer, true);
    if (rv != SAR_OK) return rv;
    unsigned char symKey[kMaxSm2Data];
    int keyLen = 0;
    if (TVN_PrivateEccDecrypt(op.K(), 1, cipher, cipherLen, symKey, &keyLen) != 0 || keyLen < 16)
        return SAR_RSADECERR;
    unsigned char pri[32];
    int priLen = 0;
    // A 256-bit private key sits right-aligned in its 64-byte field, so decryption starts at byte
    // 32. Its 32 bytes are two whole blocks and carry no padding, which is why exactly 32 must
    // come out.
    int rc = TVN_SymDecrypt_ECB(op.K(), static_cast<uint8_t>(alg), 0, 16, symKey,
                                pEnvelopedKeyBlob->cbEncryptedPriKey + 32, 32, pri, &priLen);
    memset(symKey, 0, sizeof symKey);
    if (rc != 0 || priLen != 32) return SAR_KEYUSAGEERR;
    unsigned char pub[64];
    PubXY(&pEnvelopedKeyBlob->PubKey, pub);
    rc = TVN_ImportEccKey(op.K(), pub, 64, pri, 32);
    memset(pri, 0, sizeof pri);
    if (rc != 0) return SAR_FAIL;
    return op.SetFlag(&SContainerEntry::encKeyPair);
}

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)
{
    CContainerOp op;
    if (hContainer == nullptr) return SAR_INVALIDHANDLEERR;
    if (pbData == nullptr || ulDataLen == 0 || pSignature == nullptr) return SAR_INVALIDPARAMERR;
    // The length goes to the key as one byte; 256 would be cut to 0.
    if (ulDataLen > 255) return SAR_INDATALENERR;
    ULONG rv = op.Start(hContainer, false);
    if (rv != SAR_OK) return rv;
    if (op.E()->signKeyPair == 0) return SAR_KEYNOTFOUNTERR;
    if ((rv = op.Pin()) != SAR_OK) return rv;
    if (!SelectId(op.K(), kSignPriFile)) return SAR_FILE_NOT_EXIST;
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    int n = TVN_ECC_Sign(op.K(), 0x40, static_cast<uint8_t>(ulDataLen), pbData, reply, sw);
    // Both the status bytes and the length must fit, as FillSignature takes the reply apart into r
    // and s.
    if (!Ok(n, sw) || n < 2 || n > 64) return SAR_RSADECERR;
    FillSignature(pSignature, reply, n);
    return SAR_OK;
}

// Public data only, so no PIN is asked for. The flag must show that the pair exists, then its kind
// decides which blob type is returned; the caller sees from the size which one it got.
ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    CContainerOp op;
    if (pulBlobLen == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = op.Start(hContainer, false);
    if (rv != SAR_OK) return rv;
    const SContainerEntry& e = *op.E();
    if ((bSignFlag ? e.signKeyPair : e.encKeyPair) == 0) return SAR_KEYNOTFOUNTERR;
    int kind = 0;
    if ((rv = PairKind(op.K(), e, !bSignFlag, &kind)) != SAR_OK) return rv;
    if (kind == 0) {
        unsigned char pub[TVN_REPLY_MAX];
        int len = 0;
        if (TVN_ExportPubEccKey(op.K(), bSignFlag ? 1 : 0, pub, &len) != 0 || len < 2 || len > 64)
            return SAR_KEYNOTFOUNTERR;
        ECCPUBLICKEYBLOB blob;
        FillPub(&blob, pub, len);
        return CopyOut(&blob, sizeof blob, pbBlob, pulBlobLen);
    }
    CSP_RSA_PUBLIC_KEY pub;
    if (TVN_ExportPubRsaKey(op.K(), kind, bSignFlag ? 1 : 0, &pub) != 0) return SAR_KEYNOTFOUNTERR;
    RSAPUBLICKEYBLOB blob;
    // Cleared so that bytes a shorter modulus leaves unused go out as zeros, not as stack content.
    memset(&blob, 0, sizeof blob);
    RsaPubToBlob(&pub, pub.bits, &blob);
    return CopyOut(&blob, sizeof blob, pbBlob, pulBlobLen);
}

}  // extern "C"
