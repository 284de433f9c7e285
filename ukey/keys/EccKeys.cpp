// SM2 pairs in the container files and the key's temporary pair.
#include <string.h>

#include "Apdu.h"
#include "KeyFiles.h"
#include "Secret.h"
#include "TvnAsym.h"
#include "TvnFiles.h"

using namespace ukey;

namespace {

// X and Y of the point, 32 bytes each, without a leading format byte.
constexpr int kPub = 64;
constexpr int kPri = 32;
// SM2 ciphertext is longer than its plaintext by a 64-byte point and a 32-byte SM3 hash, so 112
// bytes of ciphertext give 16 bytes of plaintext.
constexpr int kCipherOverhead = 96;

// Reads a key half from the selected file (P1 0x20) or the temporary slot.
bool ReadHalf(usb_key_handle* h, uint8_t p1, uint8_t p2, int n, unsigned char* out)
{
    CSecret<TVN_REPLY_MAX> reply;
    unsigned char sw[2] = {0, 0};
    // out is written only when the reply has exactly n bytes, so a short reply leaves it
    // untouched.
    if (!Exact(TVN_Get_Ecc_Key(h, p1, p2, static_cast<uint8_t>(n), reply, sw), sw, n)) return false;
    memcpy(out, reply, n);
    return true;
}

bool Store(usb_key_handle* h, uint8_t p1, uint8_t p2, const unsigned char* data, int n)
{
    unsigned char sw[2] = {0, 0};
    // The range check must come before the cast: a length of 256 would otherwise be sent as 0.
    return n >= 0 && n <= 255 && Ok(TVN_Store_Ecc_Key(h, p1, p2, static_cast<uint8_t>(n), data, sw), sw);
}

}  // namespace

namespace ukey {

// SM2 decryption with the selected private key (P1 0x40).
int EccDecryptSelected(usb_key_handle* h, const unsigned char* cipher, int len, unsigned char* out, int* outLen)
{
    // The minimum length also protects the check below: a shorter input would make the expected
    // length negative, which Exact takes as "any length". The caller must already have selected
    // the private-key file.
    if (cipher == nullptr || outLen == nullptr || len < kCipherOverhead) return -1;
    CSecret<TVN_REPLY_MAX> reply;
    unsigned char sw[2] = {0, 0};
    int rc = TVN_ECC_Decrypt(h, 0x40, len, cipher, reply, sw);
    if (!Exact(rc, sw, len - kCipherOverhead)) return -1;
    if (out != nullptr) memcpy(out, reply, rc);
    *outLen = rc;
    return 0;
}

}  // namespace ukey

extern "C" {

QG_EXPORT int TVN_ExportPubEccKey(usb_key_handle* h, int type, unsigned char* pub, int* pubLen)
{
    if (pub == nullptr || pubLen == nullptr) return -1;
    // P1 0x20 reads whichever file is selected, so the selection has to come first. Type 0 uses
    // 000A, any other type 000C.
    if (SelectEf(h, type != 0 ? 0x000C : 0x000A) != 0 || !ReadHalf(h, 0x20, 0x00, kPub, pub)) return -1;
    *pubLen = kPub;
    return 0;
}

QG_EXPORT int TVN_GenerateEccKey(usb_key_handle* h, int type, unsigned char* pub, int* pubLen)
{
    if (pub == nullptr || pubLen == nullptr) return -1;
    unsigned char sw[2] = {0, 0};
    // The low bits of the first byte and the whole second byte match the file ids used elsewhere:
    // 0x4A and 0x0B for 000A and 000B, 0x4C and 0x0D for 000C and 000D.
    int rc = type != 0 ? TVN_Generate_Ecc_Key(h, 0x4C, 0x0D, sw) : TVN_Generate_Ecc_Key(h, 0x4A, 0x0B, sw);
    if (!Ok(rc, sw)) return -1;
    return TVN_ExportPubEccKey(h, type, pub, pubLen);
}

QG_EXPORT int TVN_ImportEccKey(usb_key_handle* h, const unsigned char* pub, int pubLen, const unsigned char* pri,
                               int priLen)
{
    if (pub == nullptr || pri == nullptr) return -1;
    // Each Store writes to the file selected just before it, so the order of these four steps
    // matters. Only the type 0 pair can be imported.
    return SelectEf(h, 0x000A) == 0 && Store(h, 0x20, 0x00, pub, pubLen) && SelectEf(h, 0x000B) == 0 &&
                   Store(h, 0xA0, 0x01, pri, priLen)
               ? 0
               : -1;
}

QG_EXPORT int TVN_PrivateEccDecrypt(usb_key_handle* h, int type, const unsigned char* cipher, int len,
                                    unsigned char* out, int* outLen)
{
    if (SelectEf(h, type != 0 ? 0x000D : 0x000B) != 0) return -1;
    return EccDecryptSelected(h, cipher, len, out, outLen);
}

QG_EXPORT int TVN_GenerateTempEccKey(usb_key_handle* h, unsigned char* pub, int* pubLen, unsigned char* pri,
                                     int* priLen)
{
    if (pub == nullptr || pubLen == nullptr || pri == nullptr || priLen == nullptr) return -1;
    unsigned char sw[2] = {0, 0};
    if (!Ok(TVN_Generate_Ecc_Key(h, 0xC0, 0x80, sw), sw)) return -1;
    // P2 0x00 reads the public half and 0x01 the private one. The lengths are set only after both
    // reads succeed, although pub may already be filled when the second one fails.
    if (!ReadHalf(h, 0x00, 0x00, kPub, pub) || !ReadHalf(h, 0x00, 0x01, kPri, pri)) return -1;
    *pubLen = kPub;
    *priLen = kPri;
    return 0;
}

QG_EXPORT int TVN_ImportTempPubEccKey(usb_key_handle* h, int type, const unsigned char* pub, int len)
{
    if (pub == nullptr) return -1;
    // Tries the directories DF01 to DF09 and stops at the first one that takes the key. The
    // directory that was current before the call is not restored.
    for (int i = 1; i <= 9; ++i) {
        unsigned char sw[2] = {0, 0};
        // By ISO 7816-4, P1 0x00 without data selects the master file, and P1 0x01 below selects a
        // child directory. Each round therefore starts from the top; this result is ignored
        // because the next selection decides.
        TVN_Select_File(h, 0x00, 0x00, 0, nullptr, sw);
        const unsigned char dir[2] = {0xDF, static_cast<unsigned char>(i)};
        sw[0] = sw[1] = 0;
        if (!Ok(TVN_Select_File(h, 0x01, 0x00, 2, dir, sw), sw)) continue;
        if (SelectEf(h, type != 0 ? 0x000F : 0x000E) != 0) continue;
        if (Store(h, 0x20, 0x00, pub, len)) return 0;
    }
    return -1;
}

}  // extern "C"
