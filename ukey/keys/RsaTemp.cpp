// RSA with temporary keys: a pair generated and read out, and host keys
// loaded for one operation.
#include <string.h>

#include "Apdu.h"
#include "KeyFiles.h"
#include "RsaOps.h"
#include "Secret.h"
#include "TvnAsym.h"
#include "TvnSupport.h"

using namespace ukey;

namespace {

// Modulus length in bytes of a supported key, or 0.
int ModulusBytes(uint32_t bits)
{
    // Zero marks an unsupported length, and the operations below test for it before they touch the
    // key.
    return bits == 1024 ? 128 : bits == 2048 ? 256 : 0;
}

// Works on whatever the temporary slot holds, so both callers run RsaLoadPublic first. A k of 128
// takes the 1024-bit command, any other the 2048-bit one. The reply lands in a full-size buffer
// and reaches out only after Exact has accepted it for k bytes.
bool PublicOp(usb_key_handle* h, const unsigned char* block, int k, unsigned char* out)
{
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    int rc = k == 128 ? Rsa_Encrypt(h, 0x00, 0x80, block, reply, sw) : TVN_Rsa_Encrypt2048(h, 0x00, block, reply, sw);
    if (!Exact(rc, sw, k)) return false;
    memcpy(out, reply, k);
    return true;
}

}  // namespace

extern "C" {

// Generates the pair inside the key, then reads out the public half and the five CRT values one by
// one. Any bits value other than 1024 gives a 2048-bit key. privateExponent is not written, and a
// failure part way leaves the fields read so far in *key.
QG_EXPORT int TVN_GenerateTempRSA(usb_key_handle* h, int bits, CSP_RSA_PRIVATE_KEY* key)
{
    if (key == nullptr) return -1;
    bool is1024 = bits == 1024;
    unsigned char sw[2] = {0, 0};
    if (!Ok(TVN_Generate_Rsa_Key(h, is1024 ? 0x80 : 0xC0, 0x80, sw), sw)) return -1;
    if (!RsaReadPublic(h, is1024, key->modulus, key->publicExponent)) return -1;
    // Each CRT value is half as long as the modulus.
    int half = is1024 ? 64 : 128;
    struct {
        uint8_t p2;
        unsigned char* field;
    } const parts[5] = {{6, key->prime1Exponent}, {7, key->prime2Exponent}, {3, key->prime1}, {4, key->prime2},
                        {5, key->coefficient}};
    CSecret<TVN_REPLY_MAX> reply;
    for (const auto& part : parts) {
        // Cleared for each part, so that a status left by the previous read cannot pass for this
        // one.
        sw[0] = sw[1] = 0;
        int rc = TVN_Get_Rsa_Key(h, 0x80, 0x00, part.p2, nullptr, static_cast<uint8_t>(half), reply, sw);
        if (!Exact(rc, sw, half)) return -1;
        memcpy(part.field, reply, half);
    }
    key->bits = is1024 ? 1024 : 2048;
    return 0;
}

// Applies the public key to the signature, strips the padding and compares what is left with data.
// Nothing is hashed here, so data must be the very bytes that were padded when signing. A mismatch
// and a failed command both give -1.
QG_EXPORT int TVN_TempPublicRsaVerify(usb_key_handle* h, CSP_RSA_PUBLIC_KEY pub, const unsigned char* data, int len,
                                      const unsigned char* sig, int sigLen)
{
    int k = ModulusBytes(pub.bits);
    if (k == 0 || sigLen != k || data == nullptr || sig == nullptr || len < 0) return -1;
    if (!RsaLoadPublic(h, pub)) return -1;
    unsigned char block[256], recovered[256];
    int n = 0;
    if (!PublicOp(h, sig, k, block) || Decode_PriDataBlockEx(recovered, &n, block, k, k) != 0) return -1;
    return n == len && memcmp(recovered, data, len) == 0 ? 0 : -1;
}

QG_EXPORT int TVN_TempPublicRsaEncrypt(usb_key_handle* h, CSP_RSA_PUBLIC_KEY pub, const unsigned char* data, int len,
                                       unsigned char* cipher, int* cipherLen)
{
    int k = ModulusBytes(pub.bits);
    // PKCS#1 v1.5 encryption padding takes at least 11 bytes, so a 1024-bit key accepts up to 117
    // bytes and a 2048-bit key up to 245. cipherLen is output only: cipher must have room for k
    // bytes.
    if (k == 0 || data == nullptr || cipher == nullptr || cipherLen == nullptr || len < 0 || len > k - 11) return -1;
    if (!RsaLoadPublic(h, pub)) return -1;
    CSecret<256> block;
    if (Encode_PubEncryptDataEx(block, data, len, k) != 0 || !PublicOp(h, block, k, cipher)) return -1;
    *cipherLen = k;
    return 0;
}

QG_EXPORT int TVN_TempPrivateRsaDecrypt(usb_key_handle* h, CSP_RSA_PRIVATE_KEY key, const unsigned char* cipher,
                                        int len, unsigned char* out, int* outLen)
{
    int k = ModulusBytes(key.bits);
    int rc = -1;
    CSecret<256> block;
    // The && chain fixes the order: arguments are checked, the temporary key file is made ready,
    // the private parts are stored in it, and only then does the key decrypt.
    if (k != 0 && len == k && cipher != nullptr && out != nullptr && outLen != nullptr &&
        EnsureTempKeyFile(h, k == 128 ? 0x0002 : 0x0004, 0x11, k == 128 ? 0 : 1) && StoreRsaPrivate(h, key) &&
        RsaPrivateOp(h, cipher, k, block))
        rc = Decode_PubDataBlockEx(out, outLen, block, k, k);
    // The key came by value, so this clears the local copy and not the caller's. Every path
    // reaches it because failures only leave rc at -1.
    explicit_bzero(&key, sizeof key);
    return rc;
}

}  // extern "C"
