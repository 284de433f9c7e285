// SM2 with host keys (temporary slot or fallback files) and the key
// agreement on the key.
#include <string.h>

#include "Apdu.h"
#include "KeyFiles.h"
#include "Secret.h"
#include "TvnAsym.h"

using namespace ukey;

namespace ukey {
// Defined in EccKeys.cpp. A change to its parameters there must be repeated here, or the link
// fails.
int EccDecryptSelected(usb_key_handle* h, const unsigned char* cipher, int len, unsigned char* out, int* outLen);
}

namespace {

// 159 bytes of plaintext plus 96 bytes of SM2 overhead make 255, the largest value one byte can
// hold.
constexpr int kMaxPlain = 159;
// r and s, 32 bytes each.
constexpr int kSig = 64;

bool StoreTempPublic(usb_key_handle* h, const unsigned char* pub, int len)
{
    unsigned char sw[2] = {0, 0};
    // The bound on len keeps the cast to one byte lossless.
    return pub != nullptr && len >= 0 && len <= 255 &&
           Ok(TVN_Store_Ecc_Key(h, 0x00, 0x00, static_cast<uint8_t>(len), pub, sw), sw);
}

bool Verify(usb_key_handle* h, uint8_t p1, const unsigned char* digest, int dLen, const unsigned char* sig, int sLen)
{
    unsigned char sw[2] = {0, 0};
    // The lengths are not checked here; TVN_TempPublicEccVerify has already limited their sum to
    // 255, so both casts keep the value.
    return Ok(TVN_ECC_Verify(h, p1, static_cast<uint8_t>(dLen), digest, static_cast<uint8_t>(sLen), sig, sw), sw);
}

bool Encrypt(usb_key_handle* h, uint8_t p1, const unsigned char* data, int len, unsigned char* out, int* outLen)
{
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    int rc = TVN_ECC_Encrypt(h, p1, len, data, reply, sw);
    // The ciphertext must be exactly 96 bytes longer than the data, for example 112 bytes for 16.
    // With a null out only the length is reported.
    if (!Exact(rc, sw, len + 96)) return false;
    if (out != nullptr) memcpy(out, reply, rc);
    *outLen = rc;
    return true;
}

// Runs op with a host public key in the temporary slot (P1 0x00), or, when
// the key refuses that, in the container file of the given role (P1 0x40).
template <typename Op>
int WithHostPublic(usb_key_handle* h, const unsigned char* pub, int pubLen, int role, Op op)
{
    // op may run twice, so it must be repeatable. It reports any failure as false, which means
    // that a signature that does not verify in the temporary slot also goes through the container
    // file before -1 is returned.
    if (!StoreTempPublic(h, pub, pubLen)) return -1;
    if (op(0x00)) return 0;
    if (TVN_ImportTempPubEccKey(h, role, pub, pubLen) != 0) return -1;
    // Works without another selection because TVN_ImportTempPubEccKey returns 0 with the file it
    // has just written still selected, and P1 0x40 uses the selected file.
    return op(0x40) ? 0 : -1;
}

// Loads a host private key into the master file's SM2 key file.
bool LoadTempPrivate(usb_key_handle* h, const unsigned char* pri, int len)
{
    unsigned char sw[2] = {0, 0};
    // EnsureTempKeyFile has to run before the store, since it leaves file 0006 selected and P1
    // 0xA0 writes to the selected file. The length is checked before either touches the key.
    return pri != nullptr && len >= 0 && len <= 255 && EnsureTempKeyFile(h, 0x0006, 0x19, 1) &&
           Ok(TVN_Store_Ecc_Key(h, 0xA0, 0x01, static_cast<uint8_t>(len), pri, sw), sw);
}

int Agree(usb_key_handle* h, uint8_t role, const unsigned char* ownId, int ownIdLen, const unsigned char* ownTempPub,
          const unsigned char* ownTempPri, const unsigned char* peerId, int peerIdLen, const unsigned char* peerPub,
          const unsigned char* peerTempPub, unsigned char* key, int* keyLen)
{
    // key may be null, in which case only the length is returned. The id lengths are limited to
    // 0xFFFF because each is sent as a 16-bit word.
    if (ownId == nullptr || ownTempPub == nullptr || ownTempPri == nullptr || peerId == nullptr ||
        peerPub == nullptr || peerTempPub == nullptr || keyLen == nullptr || ownIdLen < 0 || peerIdLen < 0 ||
        ownIdLen > 0xFFFF || peerIdLen > 0xFFFF)
        return -1;
    // The 7 fixed bytes are one byte, two words and two more bytes; 192 is 64 + 64 + 32 + 32 for
    // the key material. Two 16-byte ids give 7 + 32 + 192 = 231. Any field added below must be
    // counted here.
    int l = 7 + ownIdLen + peerIdLen + 192;
    CApdu apdu(0x80, 0x42, 0x0A, 0x0B);
    apdu.ExtLc(l).Byte(0x01).Word(ownIdLen).Word(peerIdLen).Byte(role).Byte(0x10);
    apdu.Bytes(ownId, ownIdLen).Bytes(peerId, peerIdLen).Bytes(peerTempPub, 64).Bytes(peerPub, 64);
    // Only the first 32 bytes of ownTempPub are sent, which is X when the point is stored as X ||
    // Y. The peer's two points go out in full.
    apdu.Bytes(ownTempPub, 32).Bytes(ownTempPri, 32);
    CSecret<TVN_REPLY_MAX> reply;
    unsigned char sw[2] = {0, 0};
    if (!Exact(apdu.Send(h, reply, sw), sw, 16)) return -1;
    if (key != nullptr) memcpy(key, reply, 16);
    *keyLen = 16;
    return 0;
}

}  // namespace

extern "C" {

QG_EXPORT int TVN_TempPublicEccVerify(usb_key_handle* h, const unsigned char* pub, int pubLen,
                                      const unsigned char* digest, int digestLen, const unsigned char* sig,
                                      int sigLen)
{
    // The limit applies to the sum of both lengths, which also keeps each within one byte; a
    // 32-byte digest and a 64-byte signature give 96.
    if (digest == nullptr || sig == nullptr || digestLen < 0 || sigLen < 0 || digestLen + sigLen > 255) return -1;
    // Role 1 makes the fallback use container file 000F; encryption below passes 0 and gets 000E.
    return WithHostPublic(h, pub, pubLen, 1, [&](uint8_t p1) { return Verify(h, p1, digest, digestLen, sig, sigLen); });
}

QG_EXPORT int TVN_TempPublicEccEncrypt(usb_key_handle* h, const unsigned char* pub, int pubLen,
                                       const unsigned char* data, int len, unsigned char* cipher, int* cipherLen)
{
    if (data == nullptr || cipherLen == nullptr || len < 0 || len > kMaxPlain) return -1;
    return WithHostPublic(h, pub, pubLen, 0, [&](uint8_t p1) { return Encrypt(h, p1, data, len, cipher, cipherLen); });
}

QG_EXPORT int TVN_TempPrivateEccDecrypt(usb_key_handle* h, const unsigned char* pri, int priLen,
                                        const unsigned char* cipher, int len, unsigned char* out, int* outLen)
{
    // Loading the key leaves its file selected, and EccDecryptSelected then works on that
    // selection.
    if (!LoadTempPrivate(h, pri, priLen)) return -1;
    return EccDecryptSelected(h, cipher, len, out, outLen);
}

QG_EXPORT int TVN_TempPrivateEccSign(usb_key_handle* h, const unsigned char* pri, int priLen,
                                     const unsigned char* digest, int digestLen, unsigned char* sig, int* sigLen)
{
    // Checked before the key is loaded, so bad arguments change nothing on the key.
    if (digest == nullptr || sigLen == nullptr || digestLen < 0 || digestLen > 255) return -1;
    if (!LoadTempPrivate(h, pri, priLen)) return -1;
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    // P1 0x40 signs with the selected file, which LoadTempPrivate has just filled. The digest is
    // passed on as given; no hashing happens here.
    if (!Exact(TVN_ECC_Sign(h, 0x40, static_cast<uint8_t>(digestLen), digest, reply, sw), sw, kSig)) return -1;
    if (sig != nullptr) memcpy(sig, reply, kSig);
    *sigLen = kSig;
    return 0;
}

// The unnamed int is ignored. This entry sends role byte 0x00 and TVN_GenerateAgreeKey_Ex sends
// 0x01; otherwise the two are the same.
QG_EXPORT int TVN_GenerateAgreeKey(usb_key_handle* h, int, const unsigned char* ownId, int ownIdLen,
                                   const unsigned char* ownTempPub, const unsigned char* ownTempPri,
                                   const unsigned char* peerId, int peerIdLen, const unsigned char* peerPub,
                                   const unsigned char* peerTempPub, unsigned char* key, int* keyLen)
{
    return Agree(h, 0x00, ownId, ownIdLen, ownTempPub, ownTempPri, peerId, peerIdLen, peerPub, peerTempPub, key,
                 keyLen);
}

QG_EXPORT int TVN_GenerateAgreeKey_Ex(usb_key_handle* h, int, const unsigned char* ownId, int ownIdLen,
                                      const unsigned char* ownTempPub, const unsigned char* ownTempPri,
                                      const unsigned char* peerId, int peerIdLen, const unsigned char* peerPub,
                                      const unsigned char* peerTempPub, unsigned char* key, int* keyLen)
{
    return Agree(h, 0x01, ownId, ownIdLen, ownTempPub, ownTempPri, peerId, peerIdLen, peerPub, peerTempPub, key,
                 keyLen);
}

}  // extern "C"
