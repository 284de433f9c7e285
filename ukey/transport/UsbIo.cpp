/*
 * Does the USB reads and writes for both transports and interprets what comes back. BulkOut and
 * BulkIn pick the endpoint from the connected key and go through Transfer; CWaitBudget limits the
 * polling loops, and SplitReply takes the final frame apart.
 */
#include "UsbIo.h"

#include <libusb.h>
#include <string.h>

#include "UsbLimits.h"

namespace ukey {

namespace {

bool Transfer(usb_key_handle* h, unsigned char ep, unsigned char* data, int len, int* got)
{
    int done = 0;
    int rc = libusb_bulk_transfer(h->usb, ep, data, len, &done, kTransferTimeoutMs);
    if (rc == LIBUSB_ERROR_PIPE) libusb_clear_halt(h->usb, ep);
    // A time-out fails even if some bytes had moved, and got is then left unset.
    if (rc != 0) return false;
    if (got != nullptr) *got = done;
    return true;
}

}  // namespace

bool BulkOut(usb_key_handle* h, const unsigned char* data, int len)
{
    int done = 0;
    // libusb takes a non-const buffer for both directions; OUT never writes it.
    if (!Transfer(h, h->key->epOut, const_cast<unsigned char*>(data), len, &done)) return false;
    // A short write counts as failure.
    return done == len;
}

bool BulkIn(usb_key_handle* h, unsigned char* data, int room, int* got)
{
    return Transfer(h, h->key->epIn, data, room, got);
}

CWaitBudget::CWaitBudget()
{
    clock_gettime(CLOCK_MONOTONIC, &m_start);
}

bool CWaitBudget::Another()
{
    // The 10000th wait byte is still accepted, the next one is not.
    if (++m_count > kMaxWaitBytes) return false;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Compares whole seconds, so the limit falls between 180 and 181 seconds.
    return now.tv_sec - m_start.tv_sec <= kMaxWaitSeconds;
}

int SplitReply(const unsigned char* frame, int n, unsigned char* reply, int16_t* replyLen)
{
    if (n < 2 || n > TVN_FRAME_SIZE) return TVN_TRANSPORT_ERROR;
    if (reply != nullptr && n > 2) memcpy(reply, frame, n - 2);
    if (replyLen != nullptr) *replyLen = static_cast<int16_t>(n - 2);
    // High byte first: 0x90, 0x00 gives 0x9000.
    return frame[n - 2] * 256 + frame[n - 1];
}

}  // namespace ukey
