// Bounds of the USB exchanges: a key that stops answering, or keeps asking
// the host to wait, ends in a transport failure instead of a hang.
#ifndef TVN_USB_LIMITS_H
#define TVN_USB_LIMITS_H

namespace ukey {

// Every bulk transfer waits at most this long; key-pair generation is the
// slowest command and answers well inside it.
constexpr unsigned kTransferTimeoutMs = 60000;
// Wait bytes (0x60) accepted for one command before the exchange gives up.
constexpr int kMaxWaitBytes = 10000;
// Wall-clock budget of one command's wait bytes, in seconds.
constexpr int kMaxWaitSeconds = 180;

}  // namespace ukey

#endif
