// Single commands of the key's file system.
#include "Apdu.h"

using namespace ukey;

extern "C" {

// n is both the length byte and the number of bytes copied. Null data with a nonzero n marks the
// command as overflowed, so Send returns -1 without an exchange.
QG_EXPORT int TVN_Create_File(usb_key_handle* h, uint8_t p2, uint8_t n, const unsigned char* data, unsigned char* sw)
{
    return CApdu(0x80, 0xE0, 0x00, p2).Byte(n).Bytes(data, n).Send(h, sw);
}

QG_EXPORT int TVN_Select_File(usb_key_handle* h, uint8_t p1, uint8_t p2, uint8_t n, const unsigned char* data,
                              unsigned char* sw)
{
    return CApdu(0x00, 0xA4, p1, p2).Byte(n).Bytes(data, n).Send(h, sw);
}

// The class byte comes from the caller, unlike in the create, select and delete commands, where it
// is fixed.
QG_EXPORT int TVN_Update_Binary(usb_key_handle* h, uint8_t cla, uint8_t p1, uint8_t p2, uint8_t n,
                                const unsigned char* data, unsigned char* sw)
{
    return CApdu(cla, 0xD6, p1, p2).Byte(n).Bytes(data, n).Send(h, sw);
}

// The unnamed pointer is ignored. le only states the wanted length; it does not limit what is
// written to reply.
QG_EXPORT int TVN_Read_Binary(usb_key_handle* h, uint8_t cla, uint8_t p1, uint8_t p2, void*, uint8_t le,
                              unsigned char* reply, unsigned char* sw)
{
    return CApdu(cla, 0xB0, p1, p2).Byte(le).Send(h, reply, sw);
}

QG_EXPORT int TVN_Delete_File(usb_key_handle* h, uint8_t n, const unsigned char* data, unsigned char* sw)
{
    return CApdu(0x80, 0xE4, 0x00, 0x00).Byte(n).Bytes(data, n).Send(h, sw);
}

}  // extern "C"
