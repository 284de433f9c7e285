// Plain bulk transport: a 16-byte header in front of the APDU.
#include <string.h>

#include "TvnUsb.h"
#include "UsbIo.h"

using namespace ukey;

extern "C" {

// Carries one APDU, or a serial-number request, over the key's bulk endpoints. An APDU goes out
// behind its header, wait bytes are read away within a CWaitBudget, and SplitReply parts the
// answer into data and status word. The serial request is a bare 16-byte header whose answer has
// no status word.
QG_EXPORT int TVN_APDUT0_bulk_hsic(usb_key_handle* h, const unsigned char* apdu, int16_t len, unsigned char* reply,
                                   int16_t* replyLen)
{
    if (h == nullptr || apdu == nullptr || len < 0 || 16 + len > TVN_FRAME_SIZE) return TVN_TRANSPORT_ERROR;
    unsigned char frame[TVN_FRAME_SIZE];
    memset(frame, 0, 16);
    frame[0] = 0x01;
    // Length, low byte first: 0x0123 is sent as 0x23, 0x01.
    frame[1] = static_cast<unsigned char>(len & 0xFF);
    frame[2] = static_cast<unsigned char>((len >> 8) & 0xFF);
    memcpy(frame + 16, apdu, len);
    if (!BulkOut(h, frame, 16 + len)) return TVN_TRANSPORT_ERROR;
    CWaitBudget waits;
    int n = 0;
    do {
        if (!BulkIn(h, frame, TVN_FRAME_SIZE, &n)) return TVN_TRANSPORT_ERROR;
    } while (IsWaitByte(frame, n) && waits.Another());
    // Still a wait byte here means the budget ran out, not that a reply came.
    if (IsWaitByte(frame, n)) return TVN_TRANSPORT_ERROR;
    return SplitReply(frame, n, reply, replyLen);
}

QG_EXPORT int TVN_Get_SN_bulk_hsic(usb_key_handle* h, unsigned char* sn)
{
    if (h == nullptr || sn == nullptr) return TVN_TRANSPORT_ERROR;
    unsigned char request[16] = {0x00, 0x01};
    if (!BulkOut(h, request, sizeof request)) return TVN_TRANSPORT_ERROR;
    unsigned char answer[15];
    int n = 0;
    // A short serial is refused: its missing bytes would be taken as zeros.
    if (!BulkIn(h, answer, sizeof answer, &n) || n != 15) return TVN_TRANSPORT_ERROR;
    memcpy(sn, answer, 15);
    return 0;
}

}  // extern "C"
