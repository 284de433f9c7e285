// SM3 on the key: the short command in 64-byte blocks, or the long hash
// in chunks of the key's buffer.
#include <string.h>

#include "Apdu.h"
#include "TvnSym.h"

using namespace ukey;

namespace {

constexpr int kBlock = 64;
constexpr int kDigest = 32;

bool Step(int rc, const unsigned char* sw)
{
    return Ok(rc, sw);
}

// Sends one block of the short form. P2 tells its place in the message: 0 is the only block, 1 the
// first, 2 a middle one, 3 the last. Just 0 and 3 end the hash, so only they must return 32 bytes
// and only they fill digest, which may be null.
bool ShortCommand(usb_key_handle* h, uint8_t p1, uint8_t p2, const unsigned char* data, int n, unsigned char* digest)
{
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    int rc = TVN_SM3_HASH(h, p1, p2, static_cast<uint8_t>(n), data, reply, sw);
    if (!Step(rc, sw)) return false;
    if (p2 == 0 || p2 == 3) {
        if (rc != kDigest) return false;
        if (digest != nullptr) memcpy(digest, reply, kDigest);
    }
    return true;
}

// Turns the outcome into the exported return code; *outLen stays untouched on failure.
int Finish(bool ok, int* outLen)
{
    if (!ok) return -1;
    if (outLen != nullptr) *outLen = kDigest;
    return 0;
}

}  // namespace

extern "C" {

// Starts a long hash. The identity comes before the public key here, while
// TVN_HardSM3_ShortInitial takes them the other way round.
QG_EXPORT int TVN_HardSM3_LongInitial(usb_key_handle* h, const unsigned char* id, int idLen,
                                      const unsigned char* pub, int pubLen)
{
    unsigned char sw[2] = {0, 0};
    return Step(TVN_LongHashInitial(h, id, idLen, pub, pubLen, sw), sw) ? 0 : -1;
}

QG_EXPORT int TVN_HardSM3_LongUpdate(usb_key_handle* h, int chunk, const unsigned char* data, int len)
{
    // A chunk below one byte would never end the loop.
    if (chunk <= 0 || len < 0 || (len > 0 && data == nullptr)) return -1;
    // Chunks follow each other in message order, and the last may be shorter: 250 bytes in chunks
    // of 100 go as 100, 100 and 50. Length 0 sends nothing and succeeds.
    for (int off = 0; off < len; off += chunk) {
        int n = len - off < chunk ? len - off : chunk;
        unsigned char sw[2] = {0, 0};
        if (!Step(TVN_LongHashUpdate(h, data + off, n, sw), sw)) return -1;
    }
    return 0;
}

QG_EXPORT int TVN_HardSM3_LongFinial(usb_key_handle* h, unsigned char* digest, int* outLen)
{
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    int rc = TVN_LongHashFinial(h, reply, sw);
    // The digest is copied only from a reply of exactly 32 bytes.
    if (!Step(rc, sw) || rc != kDigest) return -1;
    if (digest != nullptr) memcpy(digest, reply, kDigest);
    return Finish(true, outLen);
}

// Hashes a whole message in one call. The long form sends the updates and the final command but
// not the initial one, which is left to TVN_HardSM3_LongInitial. The short form ignores chunk and
// always cuts at 64 bytes.
QG_EXPORT int TVN_HardSM3(usb_key_handle* h, int longFlag, int chunk, int identityFlag, const unsigned char* data,
                          int len, unsigned char* digest, int* outLen)
{
    if (len < 0 || (len > 0 && data == nullptr)) return -1;
    if (longFlag) {
        if (TVN_HardSM3_LongUpdate(h, chunk, data, len) != 0) return -1;
        return TVN_HardSM3_LongFinial(h, digest, outLen);
    }
    // P1 stays the same for all blocks of one hash.
    uint8_t p1 = identityFlag > 0 ? 4 : 2;
    if (len <= kBlock) return Finish(ShortCommand(h, p1, 0, data, len, digest), outLen);
    if (!ShortCommand(h, p1, 1, data, kBlock, nullptr)) return -1;
    int off = kBlock;
    // The strict comparison keeps 1 to 64 bytes back for the closing command. 200 bytes go as a
    // first block, two middle ones and a last of 8; 128 bytes go as a first and a full last block,
    // with no middle one.
    for (; len - off > kBlock; off += kBlock)
        if (!ShortCommand(h, p1, 2, data + off, kBlock, nullptr)) return -1;
    return Finish(ShortCommand(h, p1, 3, data + off, len - off, digest), outLen);
}

// Without an identity there is nothing to send, and the call succeeds. Both lengths travel in one
// byte each, hence the limit of 255.
QG_EXPORT int TVN_HardSM3_ShortInitial(usb_key_handle* h, const unsigned char* pub, int pubLen,
                                       const unsigned char* id, int idLen)
{
    if (idLen <= 0) return 0;
    if (idLen > 255 || pubLen < 0 || pubLen > 255) return -1;
    unsigned char sw[2] = {0, 0};
    return Step(TVN_SM3_HASH_INITIAL(h, static_cast<uint8_t>(idLen), id, static_cast<uint8_t>(pubLen), pub, sw), sw)
               ? 0
               : -1;
}

// Takes whole blocks only. The caller must hold back the last 1 to 64 bytes of the message,
// because TVN_HardSM3_ShortFinial refuses an empty one.
QG_EXPORT int TVN_HardSM3_ShortUpdate(usb_key_handle* h, int started, int identityFlag, const unsigned char* data,
                                      int len)
{
    if (len < 0 || len % kBlock != 0 || (len > 0 && data == nullptr)) return -1;
    uint8_t p1 = identityFlag > 0 ? 4 : 2;
    for (int off = 0; off < len; off += kBlock) {
        // Only the first block of the first call opens the hash. A caller that leaves started at 0
        // on a later call would send the opening block again.
        uint8_t p2 = (!started && off == 0) ? 1 : 2;
        if (!ShortCommand(h, p1, p2, data + off, kBlock, nullptr)) return -1;
    }
    return 0;
}

// single must be set when no update came before; the block is then both first and last.
QG_EXPORT int TVN_HardSM3_ShortFinial(usb_key_handle* h, int single, int identityFlag, const unsigned char* data,
                                      int len, unsigned char* digest, int* outLen)
{
    if (len < 1 || len > kBlock || data == nullptr) return -1;
    uint8_t p1 = identityFlag > 0 ? 4 : 2;
    return Finish(ShortCommand(h, p1, single ? 0 : 3, data, len, digest), outLen);
}

}  // extern "C"
