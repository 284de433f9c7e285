// Pieces shared by the two transports: one bounded bulk transfer, the
// budget of wait bytes, and the split of a reply into data and status word.
#ifndef TVN_USB_IO_H
#define TVN_USB_IO_H

#include <stdint.h>
#include <time.h>

#include "TvnUsb.h"

namespace ukey {

// One synchronous bulk transfer with the time-out; false on any error.
// A stalled endpoint is cleared so the next command can use it.
bool BulkOut(usb_key_handle* h, const unsigned char* data, int len);
bool BulkIn(usb_key_handle* h, unsigned char* data, int room, int* got);

// Counts the wait bytes (0x60) of one command by number and by time.
class CWaitBudget {
public:
    CWaitBudget();
    // False once the key has asked to wait too often or too long.
    bool Another();

private:
    int m_count = 0;
    struct timespec m_start;
};

inline bool IsWaitByte(const unsigned char* frame, int n)
{
    return n == 1 && frame[0] == 0x60;
}

// Copies the data part of an n-byte reply; the status word, or
// TVN_TRANSPORT_ERROR when the reply has no status word.
int SplitReply(const unsigned char* frame, int n, unsigned char* reply, int16_t* replyLen);

}  // namespace ukey

#endif
