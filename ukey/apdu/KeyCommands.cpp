// Single commands of the SM2 and RSA key operations.
#include "Apdu.h"

using namespace ukey;

extern "C" {

// The command carries no data, and the reply is dropped by the short form of Send; the caller gets
// only result and status.
QG_EXPORT int TVN_Generate_Ecc_Key(usb_key_handle* h, uint8_t p1, uint8_t p2, unsigned char* sw)
{
    return CApdu(0x80, 0x32, p1, p2).Byte(0x00).Send(h, sw);
}

QG_EXPORT int TVN_Get_Ecc_Key(usb_key_handle* h, uint8_t p1, uint8_t p2, uint8_t le, unsigned char* reply,
                              unsigned char* sw)
{
    return CApdu(0x80, 0x34, p1, p2).Byte(le).Send(h, reply, sw);
}

QG_EXPORT int TVN_Store_Ecc_Key(usb_key_handle* h, uint8_t p1, uint8_t p2, uint8_t n, const unsigned char* data,
                                unsigned char* sw)
{
    // The key material goes out in the order given; unlike the RSA store commands, nothing is
    // reversed here.
    return CApdu(0x80, 0x36, p1, p2).Byte(n).Bytes(data, n).Send(h, sw);
}

QG_EXPORT int TVN_ECC_Encrypt(usb_key_handle* h, uint8_t p1, int n, const unsigned char* data, unsigned char* reply,
                              unsigned char* sw)
{
    if (n < 0) return -1;
    // SM2 ciphertext is 96 bytes longer than the plaintext, 64 for a curve point and 32 for a
    // hash, so 32 bytes of data ask for a reply of 128.
    return CApdu(0x80, 0x38, p1, 0x00).ExtLc(n).Bytes(data, n).Word(n + 96).Send(h, reply, sw);
}

QG_EXPORT int TVN_ECC_Decrypt(usb_key_handle* h, uint8_t p1, int n, const unsigned char* data, unsigned char* reply,
                              unsigned char* sw)
{
    // Shorter input cannot hold the point and the hash, and would make the expected length below
    // negative.
    if (n < 96) return -1;
    return CApdu(0x80, 0x3A, p1, 0x00).ExtLc(n).Bytes(data, n).Word(n - 96).Send(h, reply, sw);
}

QG_EXPORT int TVN_ECC_Sign(usb_key_handle* h, uint8_t p1, uint8_t n, const unsigned char* data, unsigned char* reply,
                           unsigned char* sw)
{
    // The closing 0x40 asks for the 64 bytes of an SM2 signature, two 32-byte numbers.
    return CApdu(0x80, 0x3C, p1, 0x00).Byte(n).Bytes(data, n).Byte(0x40).Send(h, reply, sw);
}

QG_EXPORT int TVN_ECC_Verify(usb_key_handle* h, uint8_t p1, uint8_t n, const unsigned char* data1, uint8_t m,
                             const unsigned char* data2, unsigned char* sw)
{
    // Both parts share one length byte. A 32-byte first part and a 64-byte second part give 96,
    // well within the limit.
    if (n + m > 255) return -1;
    return CApdu(0x80, 0x3E, p1, 0x00).Byte(n + m).Bytes(data1, n).Bytes(data2, m).Send(h, sw);
}

QG_EXPORT int Rsa_Encrypt(usb_key_handle* h, uint8_t p1, uint8_t n, const unsigned char* data, unsigned char* reply,
                          unsigned char* sw)
{
    // Input and output of an RSA operation have the same size, so n serves as both the data length
    // and the expected length. The input is reversed on the way into the command, the reply once
    // Send has returned.
    return ReverseReply(CApdu(0x80, 0xF6, p1, 0x00).Byte(n).Reversed(data, n).Byte(n).Send(h, reply, sw), reply);
}

QG_EXPORT int TVN_Rsa_Encrypt2048(usb_key_handle* h, uint8_t p1, const unsigned char* data, unsigned char* reply,
                                  unsigned char* sw)
{
    // 256 does not fit one byte, so the length goes out as 00 01 00 and the expected length as 01
    // 00. data must hold 256 readable bytes, as no length is passed.
    return ReverseReply(
        CApdu(0x80, 0xF6, p1, 0x00).ExtLc(256).Reversed(data, 256).Word(256).Send(h, reply, sw), reply);
}

QG_EXPORT int TVN_Store_Rsa_Key(usb_key_handle* h, uint8_t cla, uint8_t p1, uint8_t p2, uint8_t n,
                                const unsigned char* data, unsigned char* sw)
{
    // Only the outgoing field is reversed; there is no reply to turn round.
    return CApdu(cla, 0xD2, p1, p2).Byte(n).Reversed(data, n).Send(h, sw);
}

QG_EXPORT int TVN_Store_Rsa_Key2048(usb_key_handle* h, uint8_t p1, const unsigned char* data, unsigned char* sw)
{
    // The 2048-bit form fixes class and p2, which the shorter form leaves to the caller.
    return CApdu(0x80, 0xD2, p1, 0x02).ExtLc(256).Reversed(data, 256).Send(h, sw);
}

QG_EXPORT int TVN_Rsa_Decrypt(usb_key_handle* h, uint8_t p1, uint8_t n, const unsigned char* data,
                              unsigned char* reply, unsigned char* sw)
{
    // Same layout as Rsa_Encrypt with another instruction byte. When the exchange fails,
    // ReverseReply passes the negative result on and leaves reply alone.
    return ReverseReply(CApdu(0x80, 0xF8, p1, 0x00).Byte(n).Reversed(data, n).Byte(n).Send(h, reply, sw), reply);
}

QG_EXPORT int TVN_Rsa_Decrypt2048(usb_key_handle* h, const unsigned char* data, unsigned char* reply,
                                  unsigned char* sw)
{
    // p1 is fixed at 0x40 here, while TVN_Rsa_Decrypt takes it from the caller.
    return ReverseReply(
        CApdu(0x80, 0xF8, 0x40, 0x00).ExtLc(256).Reversed(data, 256).Word(256).Send(h, reply, sw), reply);
}

QG_EXPORT int TVN_Generate_Rsa_Key(usb_key_handle* h, uint8_t p1, uint8_t p2, unsigned char* sw)
{
    return CApdu(0x80, 0xD0, p1, p2).Byte(0x00).Send(h, sw);
}

QG_EXPORT int TVN_Get_Rsa_Key(usb_key_handle* h, uint8_t cla, uint8_t p1, uint8_t p2, void*, uint8_t le,
                              unsigned char* reply, unsigned char* sw)
{
    // The whole reply is reversed as one number, over the length actually received and not over
    // le.
    return ReverseReply(CApdu(cla, 0xD8, p1, p2).Byte(le).Send(h, reply, sw), reply);
}

QG_EXPORT int TVN_Get_Rsa_Key2048(usb_key_handle* h, uint8_t p1, uint8_t p2, int le, unsigned char* reply,
                                  unsigned char* sw)
{
    // The upper limit is what the two length bytes below can carry.
    if (le < 0 || le > 0xFFFF) return -1;
    CApdu apdu(0x80, 0xD8, p1, p2);
    // Up to 255 the expected length takes one byte. Above that it takes three: 256 becomes 00 01
    // 00, where the leading zero marks the extended form.
    if (le <= 255) apdu.Byte(le);
    else apdu.Byte(0x00).Word(le);
    return ReverseReply(apdu.Send(h, reply, sw), reply);
}

}  // extern "C"
