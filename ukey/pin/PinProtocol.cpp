// Verify, change and unblock the user PIN and change the administrator PIN,
// in the key's classic and secure PIN modes.
#include <string.h>

#include "Apdu.h"
#include "PinResult.h"
#include "Secret.h"
#include "TvnAlgo.h"
#include "TvnPin.h"
#include "TvnSupport.h"

using namespace ukey;

namespace {

// Longest PIN accepted for either half of TVN_ChangePin's input; the buffers there add one byte
// for the terminator.
constexpr int kMaxPinText = 64;

// 8 challenge bytes; the PIN result code of a failure, or 0.
int Challenge(usb_key_handle* h, uint8_t n, unsigned char* out, int failure)
{
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    int rc = TVN_Get_Challenge(h, n, reply, sw);
    // A short reply fails even when its status is good, so out is written only with all n bytes.
    // StepFailure keeps a transport error apart from the caller's failure code.
    if (!Ok(rc, sw) || rc < n) return StepFailure(rc, sw, failure);
    memcpy(out, reply, n);
    return 0;
}

// Proves the PIN without sending it: the challenge is encrypted with SM4 under a key hashed from
// the translated PIN. The fresh challenge makes the cryptogram differ from one attempt to the
// next.
int VerifySecure(usb_key_handle* h, const char* pin)
{
    CSecret<17> cipher;
    CSecret<16> key, block, encrypted;
    int rc = Challenge(h, 8, block + 2, TVN_PIN_ERROR);
    if (rc != 0) return rc;
    translate16(pin, cipher);
    PinKey(cipher, key);
    // The block is a length of 8 in two bytes, low byte first, the challenge in bytes 2-9, then
    // the 0x80 padding mark at byte 10.
    block[0] = 0x08;
    block[1] = 0x00;
    block[10] = 0x80;
    int outLen = 0;
    if (SM4Encrypt_ECB(block, 16, key, encrypted, &outLen, 0) != 0) return TVN_PIN_ERROR;
    unsigned char sw[2] = {0, 0};
    return PinResult(TVN_VerifyPin_Ex(h, 0x01, 16, encrypted, sw), sw);
}

// Sends the new translated PIN encrypted under the old PIN's key, followed by a 4-byte MAC under
// that same key. A wrong old PIN therefore spoils both parts.
int ChangeSecure(usb_key_handle* h, const char* oldPin, const char* newPin)
{
    CSecret<17> oldCipher, newCipher;
    CSecret<16> key;
    CSecret<32> block, encrypted;
    CSecret<48> macInput, macCipher;
    CSecret<36> data;
    translate16(oldPin, oldCipher);
    translate16(newPin, newCipher);
    unsigned char unused[8];
    // These challenge bytes enter neither the block nor the MAC; the IV comes from the second
    // challenge below.
    int rc = Challenge(h, 8, unused, TVN_PIN_ERROR);
    if (rc != 0) return rc;
    PinKey(oldCipher, key);
    // Same layout as in VerifySecure: length 16, the new PIN in bytes 2-17 and the padding mark at
    // 18, within two SM4 blocks.
    block[0] = 0x10;
    block[1] = 0x00;
    memcpy(block + 2, newCipher, 16);
    block[18] = 0x80;
    int outLen = 0;
    if (SM4Encrypt_ECB(block, 32, key, encrypted, &outLen, 0) != 0) return TVN_PIN_ERROR;
    // The header of the command sent at the end, covered by the MAC, so it must agree with the
    // arguments of TVN_ChangePin_Ex. Its last byte, 0x24, is 36: 32 encrypted bytes plus 4 of MAC.
    static const unsigned char kHeader[5] = {0x84, 0x5E, 0x81, 0x00, 0x24};
    memcpy(macInput, kHeader, 5);
    memcpy(macInput + 5, encrypted, 32);
    // The header and ciphertext fill 5 + 32 = 37 bytes; the mark at index 37 starts the padding up
    // to 48.
    macInput[37] = 0x80;
    // The challenge fills the first 8 bytes of the IV and the other 8 stay zero.
    unsigned char iv[16] = {0};
    rc = Challenge(h, 8, iv, TVN_PIN_ERROR);
    if (rc != 0) return rc;
    if (SM4Encrypt_CBC(macInput, 48, iv, key, macCipher, &outLen, 0) != 0) return TVN_PIN_ERROR;
    memcpy(data, encrypted, 32);
    // In CBC the last block, at offset 32, depends on all the input before it; its first 4 bytes
    // are the MAC.
    memcpy(data + 32, macCipher + 32, 4);
    unsigned char sw[2] = {0, 0};
    return PinResult(TVN_ChangePin_Ex(h, 0x84, 0x81, 0x00, 36, data, sw), sw);
}

int ChangeClassic(usb_key_handle* h, const char* oldPin, const char* newPin)
{
    CSecret<7> oldCipher, newCipher;
    CSecret<13> data;
    translate(oldPin, oldCipher);
    translate(newPin, newCipher);
    memcpy(data, oldCipher, 6);
    // 0xFF separates the two translated PINs: 6 + 1 + 6 = 13 bytes.
    data[6] = 0xFF;
    memcpy(data + 7, newCipher, 6);
    unsigned char sw[2] = {0, 0};
    return PinResult(TVN_Change_Pin(h, 0x00, 13, data, sw), sw);
}

// Copies len bytes as a NUL-terminated PIN text; false when too long.
bool PinText(const unsigned char* p, int len, char* out)
{
    // out must hold kMaxPinText + 1 bytes. A length of 0 is accepted and gives an empty text.
    if (len < 0 || len > kMaxPinText) return false;
    memcpy(out, p, len);
    out[len] = '\0';
    return true;
}

}  // namespace

extern "C" {

// Picks the protocol by asking the key for its mode on each call. The last parameter is ignored.
// The result is 0, a code, or the count of tries left from PinResult.
QG_EXPORT int TVN_VerifyPin(usb_key_handle* h, const char* pin, int)
{
    if (pin == nullptr) return TVN_PIN_ERROR;
    if (SecurePinMode(h)) return VerifySecure(h, pin);
    CSecret<7> cipher;
    translate(pin, cipher);
    unsigned char sw[2] = {0, 0};
    return PinResult(TVN_Verify_Pin(h, 0x00, 6, cipher, sw), sw);
}

QG_EXPORT int TVN_ChangePin(usb_key_handle* h, int len, const unsigned char* data)
{
    if (data == nullptr || len <= 0) return TVN_PIN_ERROR;
    const void* sep = memchr(data, 0xFF, len);
    if (sep == nullptr) return TVN_PIN_ERROR;  // no separator: no new PIN
    // The first 0xFF splits the input. With six old digits, 0xFF and six new ones, len is 13,
    // oldLen is 6 and the new PIN has 13 - 6 - 1 = 6 bytes.
    int oldLen = static_cast<int>(static_cast<const unsigned char*>(sep) - data);
    CSecret<kMaxPinText + 1> oldPin, newPin;
    if (!PinText(data, oldLen, oldPin.text()) || !PinText(data + oldLen + 1, len - oldLen - 1, newPin.text()))
        return TVN_PIN_ERROR;
    if (SecurePinMode(h)) return ChangeSecure(h, oldPin.text(), newPin.text());
    return ChangeClassic(h, oldPin.text(), newPin.text());
}

// Replaces the administrator key, which is the MD5 form of the PIN. The new key travels in the
// command data as it is, and the MAC under the old key shows that the caller knows the old PIN.
QG_EXPORT int TVN_ChangeSoPin(usb_key_handle* h, const char* oldPin, const char* newPin)
{
    if (oldPin == nullptr || newPin == nullptr) return TVN_PIN_ERROR;
    CSecret<16> oldKey, newKey;
    CSecret<40> macInput;
    CSecret<8> mac;
    CSecret<23> data;
    AdminKey(oldPin, oldKey);
    AdminKey(newPin, newKey);
    // The 4 challenge bytes open the MAC input, and the header starts at offset 8. A failure here
    // other than transport is reported as TVN_PIN_BLOCKED, unlike in the user PIN operations.
    int rc = Challenge(h, 4, macInput, TVN_PIN_BLOCKED);
    if (rc != 0) return rc;
    // The first five bytes repeat the command header and the last three open its data. The length
    // 0x17 is 23: 3 of these, 16 of key and 4 of MAC.
    static const unsigned char kHeader[8] = {0x84, 0xD4, 0x01, 0x14, 0x17, 0x01, 0x01, 0x00};
    memcpy(macInput + 8, kHeader, 8);
    memcpy(macInput + 16, newKey, 16);
    // Challenge block, header and key take 8 + 8 + 16 = 32 bytes, so the mark opens a fifth 8-byte
    // block and the MAC runs over 40.
    macInput[32] = 0x80;
    MacOpt(macInput, 40, mac, oldKey, 16);
    memcpy(data, kHeader + 5, 3);
    memcpy(data + 3, newKey, 16);
    memcpy(data + 19, mac, 4);
    unsigned char sw[2] = {0, 0};
    CApdu apdu(0x84, 0xD4, 0x01, 0x14);
    return PinResult(apdu.Byte(0x17).Bytes(data, 23).Send(h, sw), sw);
}

// Sets a new user PIN on the strength of the administrator key. cipherPin is already translated: 6
// bytes in classic mode, 16 in secure mode, and other lengths are refused because the buffers are
// sized for these two.
QG_EXPORT int TVN_reload_userpin(usb_key_handle* h, const unsigned char* cipherPin, int n,
                                 const unsigned char adminKey[16])
{
    if (cipherPin == nullptr || adminKey == nullptr || (n != 6 && n != 16)) return TVN_PIN_ERROR;
    CSecret<8> fold, mac;
    CSecret<32> macInput;
    CSecret<20> data;
    // The 16-byte key is folded to 8 bytes by XOR of its halves, and the MAC uses the folded key.
    for (int i = 0; i < 8; ++i) fold[i] = adminKey[i] ^ adminKey[i + 8];
    memcpy(macInput + 8, cipherPin, n);
    macInput[8 + n] = 0x80;
    // Rounds up to whole 8-byte blocks, counting the leading 8 bytes and the mark: n = 6 gives 22
    // / 8 * 8 = 16, n = 16 gives 32.
    MacOpt(macInput, (n + 16) / 8 * 8, mac, fold, 8);
    memcpy(data, cipherPin, n);
    memcpy(data + n, mac, 4);
    unsigned char sw[2] = {0, 0};
    return PinResult(TVN_ChangePin_Ex(h, 0x80, 0x00, 0x00, static_cast<uint8_t>(n + 4), data, sw), sw);
}

QG_EXPORT int TVN_ReloadUserPin(usb_key_handle* h, const char* soPin, const char* newUserPin)
{
    if (soPin == nullptr || newUserPin == nullptr) return TVN_PIN_ERROR;
    CSecret<17> cipher;
    int n = 6;
    if (SecurePinMode(h)) {
        // The minimum of 8 characters holds in secure mode only and is checked before any PIN
        // command is sent.
        if (strlen(newUserPin) < 8) return TVN_PIN_ERROR;
        translate16(newUserPin, cipher);
        n = 16;
    } else {
        translate(newUserPin, cipher);
    }
    CSecret<16> adminKey;
    AdminKey(soPin, adminKey);
    return TVN_reload_userpin(h, cipher, n, adminKey);
}

}  // extern "C"
