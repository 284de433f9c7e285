// Single commands of SM3 hashing on the key.
#include "Apdu.h"

using namespace ukey;

extern "C" {

QG_EXPORT int TVN_LongHashInitial(usb_key_handle* h, const unsigned char* id, int idLen, const unsigned char* key,
                                  int keyLen, unsigned char* sw)
{
    // Without a key the id is ignored and the command is the same one that TVN_IsSupportHashLong
    // sends as its probe.
    if (keyLen <= 0) return CApdu(0x80, 0xE6, 0x00, 0x00).Byte(0x00).Send(h, sw);
    if (idLen < 0) return -1;
    // The length counts the leading zero byte too: a 16-byte id and a 64-byte key give 81.
    return CApdu(0x80, 0xE6, 0x00, 0x00).ExtLc(1 + idLen + keyLen).Byte(0x00).Bytes(id, idLen).Bytes(key, keyLen).Send(
        h, sw);
}

QG_EXPORT int TVN_LongHashUpdate(usb_key_handle* h, const unsigned char* data, int n, unsigned char* sw)
{
    if (n < 0) return -1;
    // One more than n for the zero byte in front of the data, so a 64-byte block is sent with
    // length 65.
    return CApdu(0x80, 0xE6, 0x00, 0x01).ExtLc(n + 1).Byte(0x00).Bytes(data, n).Send(h, sw);
}

QG_EXPORT int TVN_LongHashFinial(usb_key_handle* h, unsigned char* reply, unsigned char* sw)
{
    // 0x20 asks for 32 bytes, the size of an SM3 digest.
    return CApdu(0x80, 0xE6, 0x00, 0x02).Byte(0x20).Send(h, reply, sw);
}

QG_EXPORT int TVN_SM3_HASH(usb_key_handle* h, uint8_t p1, uint8_t p2, uint8_t n, const unsigned char* data,
                           unsigned char* reply, unsigned char* sw)
{
    CApdu apdu(0x80, 0x48, p1, p2);
    apdu.Byte(n).Bytes(data, n);
    // Only these two p2 values ask for a 32-byte digest; for others the command ends after the
    // data.
    if (p2 == 0 || p2 == 3) apdu.Byte(0x20);
    return apdu.Send(h, reply, sw);
}

QG_EXPORT int TVN_SM3_HASH_INITIAL(usb_key_handle* h, uint8_t idLen, const unsigned char* id, uint8_t keyLen,
                                   const unsigned char* key, unsigned char* sw)
{
    // The sum must fit the single length byte. The 2 stands for the zero byte and the id length
    // byte, so a 16-byte id and a 64-byte key give 82.
    if (idLen + keyLen + 2 > 255) return -1;
    return CApdu(0x80, 0x48, 0x03, 0x00)
        .Byte(idLen + keyLen + 2)
        .Byte(0x00)
        .Byte(idLen)
        .Bytes(id, idLen)
        .Bytes(key, keyLen)
        .Send(h, sw);
}

}  // extern "C"
