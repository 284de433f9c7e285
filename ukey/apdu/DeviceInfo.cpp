// Serial number, information block, challenge, buffer size and the
// long-command probes.
#include "Apdu.h"
#include "TvnSupport.h"

using namespace ukey;

namespace {

constexpr int kMaxChunk = 8192;

// Largest buffer size the key may claim: one transport frame.
int ProbeSize(usb_key_handle* h, bool supported, int* size)
{
    // When the first probe failed, the && skips the second exchange and size keeps the caller's 0.
    return supported && TVN_GetReaderInfo(h, size) == 0;
}

}  // namespace

extern "C" {

QG_EXPORT int TVN_GET_BCDSN(usb_key_handle* h, unsigned char out[4])
{
    unsigned char sn[15];
    if (out == nullptr || TVN_Get_SN(h, sn) != 0) return -1;
    unsigned char bcd[4];
    // Conversion goes to a local buffer so that a failure leaves the caller's out unchanged.
    if (Trans2BCD(sn + 9, 4, 4, bcd) != 0) return -1;
    memcpy(out, bcd, 4);
    return 0;
}

QG_EXPORT int TVN_Get_Info(usb_key_handle* h, unsigned char* reply, unsigned char* sw)
{
    return CApdu(0xBF, 0xC8, 0x00, 0x00).Byte(0x0F).Send(h, reply, sw);
}

QG_EXPORT int TVN_Get_Challenge(usb_key_handle* h, uint8_t n, unsigned char* reply, unsigned char* sw)
{
    return CApdu(0x00, 0x84, 0x00, 0x00).Byte(n).Send(h, reply, sw);
}

QG_EXPORT int TVN_GetReaderInfo(usb_key_handle* h, int* size)
{
    if (size == nullptr) return -1;
    *size = 0;
    unsigned char sw[2] = {0, 0};
    // Only the exchange result is checked, not Ok(), because the status word carries data here and
    // need not be 9000.
    if (CApdu(0x80, 0xFF, 0x01, 0x00).Byte(0x02).Send(h, sw) < 0) return -1;
    // The key reports its buffer size in the status word.
    int value = static_cast<int>(StatusOf(sw));
    // A status of 0x1000 means 4096 bytes. A plain 0x9000 would be 36864, so it is refused and
    // size stays 0.
    if (value > kMaxChunk) return -1;
    *size = value;
    return 0;
}

QG_EXPORT int TVN_IsSupportLong(usb_key_handle* h, int mode, int* supported, int* deviceOfb, int* chunk)
{
    int ok = 1;
    if (deviceOfb != nullptr) *deviceOfb = 0;
    unsigned char zeros[33] = {0};
    unsigned char sw[2] = {0, 0};
    // A command with an extended length field and 33 zero bytes; a 9000 answer is taken as support
    // for long commands.
    int rc = CApdu(0x80, 0xE3, 0x00, 0x02).ExtLc(33).Bytes(zeros, 33).Word(0x10).Send(h, sw);
    if (!Ok(rc, sw)) ok = 0;
    int size = 0;
    ok = ProbeSize(h, ok, &size);
    // Three 16-byte blocks are held back from the buffer: 4096 gives (256 - 3) * 16 = 4048.
    // Without long commands, mode picks 112 or 16.
    int c = ok ? (size / 16 - 3) * 16 : (mode != 0 ? 112 : 16);
    if (c > kMaxChunk) c = kMaxChunk;
    // A key claiming a tiny buffer would give no usable chunk.
    if (c < 16) {
        // A claimed size below 64 ends here, since 63 / 16 - 3 is already 0.
        ok = 0;
        c = mode != 0 ? 112 : 16;
    }
    if (supported != nullptr) *supported = ok;
    if (chunk != nullptr) *chunk = c;
    // Missing support is not an error; it shows only in *supported and in the smaller chunk.
    return 0;
}

QG_EXPORT int TVN_IsSupportHashLong(usb_key_handle* h, int* supported, int* chunk)
{
    unsigned char sw[2] = {0, 0};
    int rc = CApdu(0x80, 0xE6, 0x00, 0x00).Byte(0x00).Send(h, sw);
    int size = 0;
    int ok = ProbeSize(h, Ok(rc, sw), &size);
    // Chunks stay multiples of the 64-byte SM3 block, with one block held back: 4096 gives 63 * 64
    // = 4032. Sizes below 128 fall back to 64.
    int c = ok ? (size / 64 - 1) * 64 : 64;
    if (c > kMaxChunk) c = kMaxChunk;
    if (c < 64) {
        ok = 0;
        c = 64;
    }
    if (supported != nullptr) *supported = ok;
    if (chunk != nullptr) *chunk = c;
    return 0;
}

}  // extern "C"
