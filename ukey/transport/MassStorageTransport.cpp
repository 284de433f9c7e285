// Mass-storage (bulk-only) transport: the APDU is the data phase of a
// vendor SCSI command.
#include <string.h>

#include "TvnUsb.h"
#include "UsbIo.h"

using namespace ukey;

namespace {

// Wraps each exchange in the three phases of USB bulk-only mass storage: a command wrapper (CBW),
// the data, then a status wrapper (CSW). An APDU takes two such rounds, SendCommand to deliver it
// and ReadReply to fetch the answer, and a failed phase ends the exchange. Both exported functions
// share these helpers and differ in how they judge the reply.
constexpr int kCbwSize = 31;
// Sent in each CBW; ReadCsw expects the same four bytes back.
constexpr unsigned char kTag[4] = {0x7C, 0xA5, 0x1E, 0xA4};

void BuildCbw(unsigned char* cbw, uint32_t dataLen, bool toHost)
{
    static const unsigned char kBlock[6] = {0xFF, 'H', 'S', 'I', 'C', 0x02};
    memset(cbw, 0, kCbwSize);
    memcpy(cbw, "USBC", 4);
    memcpy(cbw + 4, kTag, 4);
    // Data length, low byte first: 17 becomes 11 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) cbw[8 + i] = static_cast<unsigned char>(dataLen >> (8 * i));
    // The top bit gives the direction of the data phase: set for device to host.
    cbw[12] = toHost ? 0x80 : 0x00;
    cbw[13] = 0;
    // Length of the command block, which must match the size of kBlock.
    cbw[14] = 6;
    memcpy(cbw + 15, kBlock, sizeof kBlock);
}

bool SendCbw(usb_key_handle* h, uint32_t dataLen, bool toHost)
{
    unsigned char cbw[kCbwSize];
    BuildCbw(cbw, dataLen, toHost);
    return BulkOut(h, cbw, kCbwSize);
}

bool ReadCsw(usb_key_handle* h)
{
    unsigned char csw[kCbwSize];
    int n = 0;
    // A CSW has 13 bytes; a longer answer is accepted and its tail ignored.
    if (!BulkIn(h, csw, kCbwSize, &n) || n < 13) return false;
    // Signature and tag must match, and status byte 12 must be 0, the value for a command that
    // passed.
    return memcmp(csw, "USBS", 4) == 0 && memcmp(csw + 4, kTag, 4) == 0 && csw[12] == 0;
}

// Command phase: command CBW, the data, the CSW.
bool SendCommand(usb_key_handle* h, const unsigned char* data, int len)
{
    return SendCbw(h, static_cast<uint32_t>(len), false) && BulkOut(h, data, len) && ReadCsw(h);
}

// Reply phase: reply CBW, the reply, the CSW.
bool ReadReply(usb_key_handle* h, uint32_t announced, unsigned char* buf, int room, int* n)
{
    return SendCbw(h, announced, true) && BulkIn(h, buf, room, n) && ReadCsw(h);
}

}  // namespace

extern "C" {

QG_EXPORT int TVN_APDUT0_mass_storage(usb_key_handle* h, const unsigned char* apdu, int16_t len,
                                      unsigned char* reply, int16_t* replyLen)
{
    if (h == nullptr || apdu == nullptr || len < 0) return TVN_TRANSPORT_ERROR;
    if (!SendCommand(h, apdu, len)) return TVN_TRANSPORT_ERROR;
    unsigned char frame[TVN_FRAME_SIZE];
    CWaitBudget waits;
    int n = 0;
    // After a wait byte the whole reply phase runs again, CBW and CSW included; the APDU itself is
    // not sent a second time.
    do {
        if (!ReadReply(h, TVN_FRAME_SIZE, frame, TVN_FRAME_SIZE, &n)) return TVN_TRANSPORT_ERROR;
    } while (IsWaitByte(frame, n) && waits.Another());
    if (IsWaitByte(frame, n)) return TVN_TRANSPORT_ERROR;
    return SplitReply(frame, n, reply, replyLen);
}

QG_EXPORT int TVN_Get_SN_mass_storage(usb_key_handle* h, unsigned char* sn)
{
    if (h == nullptr || sn == nullptr) return TVN_TRANSPORT_ERROR;
    static const unsigned char kSerialApdu[5] = {0x80, 0xFC, 0x00, 0x80, 0x0F};
    if (!SendCommand(h, kSerialApdu, sizeof kSerialApdu)) return TVN_TRANSPORT_ERROR;
    unsigned char answer[128];
    int n = 0;
    // Any length but 15 is refused, so the copy below takes only bytes the key sent.
    if (!ReadReply(h, 17, answer, sizeof answer, &n) || n != 15) return TVN_TRANSPORT_ERROR;
    memcpy(sn, answer, 15);
    return 0;
}

}  // extern "C"
