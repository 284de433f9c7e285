// Session keys: made on the key and wrapped for a peer, unwrapped with the
// container's encryption pair, and SM2 decryption with either pair.
#include <string.h>

#include "SkfBlobs.h"
#include "SkfContainerOp.h"
#include "TvnAsym.h"
#include "TvnPin.h"
#include "TvnSkf.h"

namespace {

using namespace ukey::skf;

// Moves 16-byte session keys in and out under RSA or SM2, and decrypts SM2 data for the caller.
// The export calls draw a random key, encrypt it to the peer's public key and then register it as
// a session key handle, while SKFE_WrapKey encrypts a key that already has a handle. Import and
// decryption go the other way: they check the input, start the container operation, make sure the
// key pair exists, call Pin, and only then use the private key.
constexpr uint32_t kMaxWrappedCipher = 420 - SKF_ECCCIPHERBLOB_HEAD;

// The 16 key bytes SM2-encrypted to pub into an ECC cipher blob.
ULONG WrapSm2(usb_key_handle* k, ECCPUBLICKEYBLOB* pub, const unsigned char* key, ECCCIPHERBLOB* out)
{
    unsigned char xy[64];
    PubXY(pub, xy);
    unsigned char cipher[96 + 16 + 32];
    int len = 0;
    // SM2 adds 96 bytes to the plaintext, a 64-byte point and a 32-byte hash, so 16 key bytes must
    // give 112. Any other length is refused before the caller's blob is filled.
    if (TVN_TempPublicEccEncrypt(k, xy, 64, key, 16, cipher, &len) != 0 || len != 96 + 16) return SAR_RSAENCERR;
    FillCipher(out, cipher, len);
    return SAR_OK;
}

}  // namespace

extern "C" {

ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                              ULONG* pulDataLen, HANDLE* phSessionKey)
{
    CEntry entry;
    if (pPubKey == nullptr || pulDataLen == nullptr || phSessionKey == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Open(hContainer, kContainer);
    if (rv != SAR_OK) return rv;
    TVN_select_mf(entry.K());
    unsigned char key[16];
    if ((rv = RandomBytes(entry.K(), key, sizeof key)) != SAR_OK) return rv;
    CSP_RSA_PUBLIC_KEY pub;
    RsaPubFromBlob(pPubKey, &pub);
    unsigned char cipher[256];
    int len = 0;
    if (TVN_TempPublicRsaEncrypt(entry.K(), pub, key, sizeof key, cipher, &len) != 0) return SAR_RSAENCERR;
    // The handle is created only if the wrapped key was delivered. When CopyOut reports an error,
    // the random key is wiped and phSessionKey is not set here.
    if ((rv = CopyOut(cipher, static_cast<uint32_t>(len), pbData, pulDataLen)) == SAR_OK)
        rv = NewSessionKey(entry.H(), ulAlgId, key, sizeof key, phSessionKey);
    memset(key, 0, sizeof key);
    return rv;
}

ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                              HANDLE* phSessionKey)
{
    CEntry entry;
    if (pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Open(hContainer, kContainer);
    if (rv != SAR_OK) return rv;
    TVN_select_mf(entry.K());
    unsigned char key[16];
    if ((rv = RandomBytes(entry.K(), key, sizeof key)) != SAR_OK) return rv;
    // The same order as for RSA: a failed wrap yields no session key handle.
    if ((rv = WrapSm2(entry.K(), pPubKey, key, pData)) == SAR_OK)
        rv = NewSessionKey(entry.H(), ulAlgId, key, sizeof key, phSessionKey);
    memset(key, 0, sizeof key);
    return rv;
}

ULONG SKFE_WrapKey(HANDLE hKey, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pCipher)
{
    CEntry entry;
    if (pPubKey == nullptr || pCipher == nullptr) return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Open(hKey, kSessionKey);
    if (rv != SAR_OK) return rv;
    TVN_select_mf(entry.K());
    // WrapSm2 reads 16 bytes from the stored key. The handle stays usable, so one session key can
    // be wrapped for several peers.
    return WrapSm2(entry.K(), pPubKey, entry.H()->key, pCipher);
}

ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey)
{
    CContainerOp op;
    if (pbWrapedData == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    // The length alone picks the algorithm: 128 and 256 bytes are the RSA block sizes for 1024 and
    // 2048 bits, and anything else is parsed as an ECC cipher blob.
    bool rsa = ulWrapedLen == 128 || ulWrapedLen == 256;
    unsigned char cipher[96 + kMaxWrappedCipher];
    int cipherLen = 0;
    if (!rsa) {
        // The record's CipherLen must stay inside the bytes given.
        const ECCCIPHERBLOB* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
        // The header test comes first because the subtraction is unsigned and would wrap for a
        // shorter input, letting a huge CipherLen through.
        if (ulWrapedLen < SKF_ECCCIPHERBLOB_HEAD || blob->CipherLen > ulWrapedLen - SKF_ECCCIPHERBLOB_HEAD ||
            !CipherBytes(blob, kMaxWrappedCipher, cipher, &cipherLen))
            return SAR_INDATALENERR;
    }
    ULONG rv = op.Start(hContainer, false);
    if (rv != SAR_OK) return rv;
    // Selector 0 below means the encryption pair, so its absence is reported before Pin is called.
    if (op.E()->encKeyPair == 0) return SAR_KEYNOTFOUNTERR;
    if ((rv = op.Pin()) != SAR_OK) return rv;
    unsigned char key[256];
    int keyLen = 0;
    int rc = rsa ? TVN_PrivateRsaDecrypt(op.K(), 0, pbWrapedData, static_cast<int>(ulWrapedLen), key, &keyLen)
                 : TVN_PrivateEccDecrypt(op.K(), 0, cipher, cipherLen, key, &keyLen);
    // The buffer holds up to 256 bytes, but fewer than 16 cannot form a session key. NewSessionKey
    // receives the length that was actually decrypted.
    if (rc != 0 || keyLen < 16) return SAR_RSADECERR;
    rv = NewSessionKey(op.H(), ulAlgId, key, keyLen, phKey);
    memset(key, 0, sizeof key);
    return rv;
}

ULONG SKF_ECCPrvKeyDecryptEx(HCONTAINER hContainer, BYTE bySelector, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                             ULONG* pulPlainTextLen)
{
    CContainerOp op;
    if (hContainer == nullptr || bySelector > 1) return SAR_INVALIDHANDLEERR;
    if (pCipherText == nullptr || pulPlainTextLen == nullptr) return SAR_INVALIDPARAMERR;
    unsigned char cipher[96 + kMaxSm2Data];
    int cipherLen = 0;
    if (!CipherBytes(pCipherText, kMaxSm2Data, cipher, &cipherLen)) return SAR_INVALIDPARAMERR;
    ULONG rv = op.Start(hContainer, false);
    if (rv != SAR_OK) return rv;
    // Selector 1 takes the signature pair and 0 the encryption pair; a zero field in the container
    // entry means that no such pair exists.
    if ((bySelector == 1 ? op.E()->signKeyPair : op.E()->encKeyPair) == 0) return SAR_KEYNOTFOUNTERR;
    // SM2 plaintext is as long as CipherLen, so the needed size is known without decrypting, and a
    // buffer that is too small is turned away before the private key is used. A null buffer skips
    // this test and is left to CopyOut.
    if (pbPlainText != nullptr && *pulPlainTextLen < pCipherText->CipherLen) {
        *pulPlainTextLen = pCipherText->CipherLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    if ((rv = op.Pin()) != SAR_OK) return rv;
    unsigned char plain[kMaxSm2Data + 32];
    int len = 0;
    if (TVN_PrivateEccDecrypt(op.K(), bySelector, cipher, cipherLen, plain, &len) != 0) return SAR_RSADECERR;
    rv = CopyOut(plain, static_cast<uint32_t>(len), pbPlainText, pulPlainTextLen);
    memset(plain, 0, sizeof plain);
    return rv;
}

}  // extern "C"
