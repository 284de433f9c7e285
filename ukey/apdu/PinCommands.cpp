// Single commands of the PIN protocol and device authentication.
#include "Apdu.h"

using namespace ukey;

extern "C" {

// Sends no PIN data; the 0x02 is the expected reply length, and the reply goes to the caller.
QG_EXPORT int TVN_CheckCipherPin(usb_key_handle* h, unsigned char* reply, unsigned char* sw)
{
    return CApdu(0x80, 0x22, 0x01, 0x00).Byte(0x02).Send(h, reply, sw);
}

// A refused PIN does not make the result negative. It shows only in the status word, so callers
// need Ok() or StatusOf() and not the return value alone.
QG_EXPORT int TVN_Verify_Pin(usb_key_handle* h, uint8_t p2, uint8_t n, const unsigned char* data, unsigned char* sw)
{
    return CApdu(0x00, 0x20, 0x00, p2).Byte(n).Bytes(data, n).Send(h, sw);
}

// Differs from TVN_Verify_Pin in which parameter is free: here p1 varies and p2 is zero, there it
// is the other way round.
QG_EXPORT int TVN_VerifyPin_Ex(usb_key_handle* h, uint8_t p1, uint8_t n, const unsigned char* data,
                               unsigned char* sw)
{
    return CApdu(0x00, 0x20, p1, 0x00).Byte(n).Bytes(data, n).Send(h, sw);
}

QG_EXPORT int TVN_Change_Pin(usb_key_handle* h, uint8_t p2, uint8_t n, const unsigned char* data, unsigned char* sw)
{
    return CApdu(0x80, 0x5E, 0x01, p2).Byte(n).Bytes(data, n).Send(h, sw);
}

// Sends the same instruction as TVN_Change_Pin, but leaves class and p1 to the caller instead of
// fixing them at 0x80 and 0x01.
QG_EXPORT int TVN_ChangePin_Ex(usb_key_handle* h, uint8_t cla, uint8_t p1, uint8_t p2, uint8_t n,
                               const unsigned char* data, unsigned char* sw)
{
    return CApdu(cla, 0x5E, p1, p2).Byte(n).Bytes(data, n).Send(h, sw);
}

QG_EXPORT int TVN_External_Authentication(usb_key_handle* h, uint8_t p2, const unsigned char data[8],
                                          unsigned char* sw)
{
    // Eight bytes are always copied, so data must point to at least that many.
    return CApdu(0x00, 0x82, 0x00, p2).Byte(0x08).Bytes(data, 8).Send(h, sw);
}

QG_EXPORT int TVN_Clear_DF(usb_key_handle* h, unsigned char* sw)
{
    return CApdu(0xBF, 0xCE, 0x00, 0x00).Byte(0x00).Send(h, sw);
}

}  // extern "C"
