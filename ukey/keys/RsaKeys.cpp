// RSA pairs in the container files: generation, export, import, private-key
// decryption and signing.
#include <string.h>

#include "Apdu.h"
#include "KeyFiles.h"
#include "RsaOps.h"
#include "Secret.h"
#include "TvnAsym.h"
#include "TvnFiles.h"
#include "TvnSupport.h"

using namespace ukey;

namespace {

// File ids of one pair; in each combination FilesOf returns, the private id is the public id plus
// one.
struct SRsaFiles {
    uint16_t pub;
    uint16_t pri;
};

SRsaFiles FilesOf(bool is1024, int type)
{
    // Type 0 gives 001A/001B for 1024 bits and 0015/0016 for 2048; any other type gives 001C/001D
    // and 0017/0018.
    if (type != 0) return is1024 ? SRsaFiles{0x001C, 0x001D} : SRsaFiles{0x0017, 0x0018};
    return is1024 ? SRsaFiles{0x001A, 0x001B} : SRsaFiles{0x0015, 0x0016};
}

// Reads modulus and exponent of the selected public-key file (P1 0x20) or
// the temporary slot (P1 0x00).
bool ReadPublic(usb_key_handle* h, uint8_t p1, bool is1024, unsigned char* modulus, unsigned char* exponent)
{
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    int k = is1024 ? 128 : 256;
    // P2 0x02 addresses the modulus and 0x01 the exponent. A 2048-bit modulus has 256 bytes, a
    // count that does not fit in one byte, and goes through its own call.
    int rc = is1024 ? TVN_Get_Rsa_Key(h, 0x80, p1, 0x02, nullptr, 0x80, reply, sw)
                    : TVN_Get_Rsa_Key2048(h, p1, 0x02, 256, reply, sw);
    if (!Exact(rc, sw, k)) return false;
    memcpy(modulus, reply, k);
    // Cleared so that a 9000 left by the modulus read cannot pass for the status of the exponent
    // read.
    sw[0] = sw[1] = 0;
    rc = TVN_Get_Rsa_Key(h, 0x80, p1, 0x01, nullptr, 0x04, reply, sw);
    if (!Exact(rc, sw, 4)) return false;
    memcpy(exponent, reply, 4);
    return true;
}

// Stores modulus and exponent into the selected public-key file (P1 0x20)
// or the temporary slot (P1 0x00).
bool StorePublic(usb_key_handle* h, uint8_t p1, bool is1024, const unsigned char* modulus,
                 const unsigned char* exponent)
{
    unsigned char sw[2] = {0, 0};
    // The exponent is always sent as 4 bytes, so a shorter value must already be padded to that
    // size by the caller.
    if (!Ok(TVN_Store_Rsa_Key(h, 0x80, p1, 0x01, 4, exponent, sw), sw)) return false;
    sw[0] = sw[1] = 0;
    int rc = is1024 ? TVN_Store_Rsa_Key(h, 0x80, p1, 0x02, 128, modulus, sw) : TVN_Store_Rsa_Key2048(h, p1, modulus, sw);
    return Ok(rc, sw);
}

// Byte `role` of the key-size record 001F := size in units of 1024 bits.
// Best effort: the pair is usable without it.
void UpdateSizeRecord(usb_key_handle* h, int role, int units)
{
    if (SelectEf(h, 0x001F) != 0) return;
    unsigned char record[16] = {0};
    int len = 0;
    // A record longer than 16 bytes makes this fail, and the file is then left as it is.
    if (ReadLengthPrefixed(h, record, sizeof record, &len) != 0) return;
    // Both role bytes must be part of what is written. With an empty record, role 1 and a 2048-bit
    // key, the bytes written are 00 02.
    if (len < 2) len = 2;
    record[role] = static_cast<unsigned char>(units);
    // TVN_WriteBinFile takes no file id, so 001F is selected again right before the write.
    if (SelectEf(h, 0x001F) == 0) TVN_WriteBinFile(h, record, len);
}

}  // namespace

namespace ukey {

bool StoreRsaPrivate(usb_key_handle* h, const CSP_RSA_PRIVATE_KEY& key)
{
    // Each CRT part is half as long as the modulus: 1024 / 16 = 64 bytes, 2048 / 16 = 128.
    int half = static_cast<int>(key.bits / 16);
    // The order is fixed by the P2 values 3 to 7 sent in the loop, with the coefficient ahead of
    // the two exponents. The caller must have selected the private-key file.
    const unsigned char* parts[5] = {key.prime1, key.prime2, key.coefficient, key.prime1Exponent,
                                     key.prime2Exponent};
    for (int i = 0; i < 5; ++i) {
        unsigned char sw[2] = {0, 0};
        if (!Ok(TVN_Store_Rsa_Key(h, 0x80, 0xA0, static_cast<uint8_t>(3 + i), static_cast<uint8_t>(half), parts[i],
                                  sw),
                sw))
            return false;
    }
    return true;
}

bool RsaLoadPublic(usb_key_handle* h, const CSP_RSA_PUBLIC_KEY& pub)
{
    // Any size other than 1024 is handled as 2048, so the caller has to pass one of these two.
    return StorePublic(h, 0x00, pub.bits == 1024, pub.modulus, pub.publicExponent);
}

bool RsaReadPublic(usb_key_handle* h, bool is1024, unsigned char* modulus, unsigned char* exponent)
{
    return ReadPublic(h, 0x00, is1024, modulus, exponent);
}

// The private-key operation on the selected file (P1 0x40) of a k-byte block.
bool RsaPrivateOp(usb_key_handle* h, const unsigned char* block, int k, unsigned char* out)
{
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    // Only 128 is told apart here; any other k takes the 2048-bit call, so callers must limit k to
    // 128 or 256.
    int rc = k == 128 ? TVN_Rsa_Decrypt(h, 0x40, 0x80, block, reply, sw) : TVN_Rsa_Decrypt2048(h, block, reply, sw);
    bool ok = Exact(rc, sw, k);
    if (ok) memcpy(out, reply, k);
    // The reply can hold decrypted data, so it is wiped on failure too. Unlike a plain memset,
    // explicit_bzero is not optimised away.
    explicit_bzero(reply, sizeof reply);
    return ok;
}

}  // namespace ukey

extern "C" {

QG_EXPORT int TVN_ExportPubRsaKey(usb_key_handle* h, int sizeCode, int type, CSP_RSA_PUBLIC_KEY* pub)
{
    if (pub == nullptr) return -1;
    // Size code 1 means 1024 bits; every other value is treated as 2048.
    bool is1024 = sizeCode == 1;
    if (SelectEf(h, FilesOf(is1024, type).pub) != 0) return -1;
    pub->bits = is1024 ? 1024 : 2048;
    return ReadPublic(h, 0x20, is1024, pub->modulus, pub->publicExponent) ? 0 : -1;
}

QG_EXPORT int TVN_GenerateRsaKey(usb_key_handle* h, int bits, int type, CSP_RSA_PUBLIC_KEY* pub)
{
    if (pub == nullptr) return -1;
    bool is1024 = bits == 1024;
    SRsaFiles f = FilesOf(is1024, type);
    // For 2048 bits the public file id is sent with 0x40 added, so 0015 becomes 0x55; for 1024
    // bits 001A is sent as 0x1A.
    uint8_t p1 = static_cast<uint8_t>(f.pub + (is1024 ? 0 : 0x40));
    unsigned char sw[2] = {0, 0};
    if (!Ok(TVN_Generate_Rsa_Key(h, p1, static_cast<uint8_t>(f.pri), sw), sw)) return -1;
    if (TVN_ExportPubRsaKey(h, is1024 ? 1 : 2, type, pub) != 0) return -1;
    // Runs only after the public key has been read back, and its outcome does not affect the
    // result.
    UpdateSizeRecord(h, type != 0 ? 1 : 0, is1024 ? 1 : 2);
    return 0;
}

QG_EXPORT int TVN_ImportRsaKey(usb_key_handle* h, CSP_RSA_PRIVATE_KEY key)
{
    if (key.bits != 1024 && key.bits != 2048) return -1;
    bool is1024 = key.bits == 1024;
    SRsaFiles f = FilesOf(is1024, 0);
    // P1 0x20 and 0xA0 act on the selected file, so each half is stored right after its own
    // selection, and the first failure skips the rest.
    bool ok = SelectEf(h, f.pub) == 0 && StorePublic(h, 0x20, is1024, key.modulus, key.publicExponent) &&
              SelectEf(h, f.pri) == 0 && StoreRsaPrivate(h, key);
    // key was passed by value, so this wipes only the local copy, whether or not the import
    // worked. The caller must wipe its own.
    explicit_bzero(&key, sizeof key);
    if (!ok) return -1;
    UpdateSizeRecord(h, 0, is1024 ? 1 : 2);
    return 0;
}

QG_EXPORT int TVN_PrivateRsaDecrypt(usb_key_handle* h, int type, const unsigned char* cipher, int len,
                                    unsigned char* out, int* outLen)
{
    if (cipher == nullptr || out == nullptr || outLen == nullptr || (len != 128 && len != 256)) return -1;
    // The ciphertext length picks the key size: 128 bytes selects the 1024-bit file, 256 the
    // 2048-bit one.
    if (SelectEf(h, FilesOf(len == 128, type).pri) != 0) return -1;
    CSecret<256> block;
    if (!RsaPrivateOp(h, cipher, len, block)) return -1;
    // The private-key operation returns a block that is still padded; this call strips the padding
    // and sets outLen.
    return Decode_PubDataBlockEx(out, outLen, block, len, len);
}

QG_EXPORT int TVN_PrivateRsaSign(usb_key_handle* h, int sizeCode, const unsigned char* data, int len,
                                 unsigned char* sig, int* sigLen)
{
    int k = sizeCode * 128;
    // PKCS #1 v1.5 padding takes at least 11 bytes, which leaves up to 117 bytes of data for a
    // 1024-bit key and 245 for a 2048-bit one.
    if (data == nullptr || sig == nullptr || sigLen == nullptr || (k != 128 && k != 256) || len < 0 || len > k - 11)
        return -1;
    CSecret<256> block;
    // No file is selected here, so the caller must have made the matching private-key file
    // current. The data is padded as given, without hashing.
    if (Encode_PriEncryptDataEx(block, data, len, k) != 0 || !RsaPrivateOp(h, block, k, sig)) return -1;
    *sigLen = k;
    return 0;
}

}  // extern "C"
