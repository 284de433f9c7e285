// Chunked encryption and decryption of an SKF cipher: padding, the IV
// carried from call to call, and OFB as a key stream.
#include <string.h>

#include "Secret.h"
#include "TvnSym.h"

namespace {

// Stream stands for OFB built from a key stream, which works in both directions.
enum class EMode { Ecb, Cbc, Stream };

struct SCipher {
    EMode mode;
    uint8_t alg;
};

// In the ids listed, the low byte gives the mode (01 ECB, 02 CBC, 08 stream) and the next one the
// cipher (1 SM1, 2 SSF33, 4 SM4). The default makes the rest SM4 streams, 0x408 among them.
SCipher MapAlgorithm(uint32_t id)
{
    switch (id) {
    case 0x101: return {EMode::Ecb, TVN_ALG_SM1};
    case 0x201: return {EMode::Ecb, TVN_ALG_SSF33};
    case 0x401: return {EMode::Ecb, TVN_ALG_SM4};
    case 0x102: return {EMode::Cbc, TVN_ALG_SM1};
    case 0x202: return {EMode::Cbc, TVN_ALG_SSF33};
    case 0x402: return {EMode::Cbc, TVN_ALG_SM4};
    case 0x108: return {EMode::Stream, TVN_ALG_SM1};
    case 0x208: return {EMode::Stream, TVN_ALG_SSF33};
    default: return {EMode::Stream, TVN_ALG_SM4};
    }
}

// Holds what stays the same for all pieces of one call. key and iv point at the caller's buffers,
// and iv is written through as the chain advances.
struct SJob {
    usb_key_handle* h;
    SCipher cipher;
    int longFlag;
    int deviceOfb;
    int chunk;
    const unsigned char* key;
    unsigned char* iv;
};

// Key stream of the OFB mode: the CBC encryption of zero blocks under the
// IV. A partial last block takes only the bytes it needs.
bool StreamPiece(const SJob& j, const unsigned char* in, int n, unsigned char* out)
{
    // Rounds up to whole blocks: n = 20 asks for 32 bytes of key stream. As n is at most chunk, a
    // multiple of 16, the result still fits the frame buffers.
    int blocks = (n + 15) / 16 * 16;
    ukey::CSecret<TVN_FRAME_SIZE> zeros, stream;
    int got = 0;
    if (j.deviceOfb) {
        ukey::CSecret<TVN_FRAME_SIZE> padded, result;
        // The rest of padded stays zero, so a partial block reaches the device filled up with
        // zeros.
        memcpy(padded, in, n);
        if (TVN_SymOpetion_OFB(j.h, j.cipher.alg, j.longFlag, j.chunk, j.key, j.iv, padded, blocks, result, &got) != 0)
            return false;
        // The device returns the text already mixed with the key stream; a second XOR with the
        // same input leaves the bare stream.
        for (int i = 0; i < blocks; ++i) stream[i] = result[i] ^ padded[i];
    } else if (TVN_SymEncrypt_CBC(j.h, j.cipher.alg, j.longFlag, j.chunk, j.key, j.iv, zeros, blocks, stream, &got) !=
               0) {
        return false;
    }
    // The remaining bytes of the last block are dropped, so out needs room for n bytes only.
    for (int i = 0; i < n; ++i) out[i] = stream[i] ^ in[i];
    // The last stream block is the IV for the next piece. It moves a whole block on even when n
    // was partial, so only the last piece of a message should be partial.
    memcpy(j.iv, stream + blocks - 16, 16);
    return true;
}

// Runs one piece in the cipher's mode and moves the IV on for the next. ECB has no chain and
// leaves iv alone; encrypt makes no difference to a stream.
bool Piece(const SJob& j, bool encrypt, const unsigned char* in, int n, unsigned char* out)
{
    int got = 0;
    switch (j.cipher.mode) {
    case EMode::Ecb:
        return (encrypt ? TVN_SymEncrypt_ECB : TVN_SymDecrypt_ECB)(j.h, j.cipher.alg, j.longFlag, j.chunk, j.key, in, n,
                                                                   out, &got) == 0;
    case EMode::Cbc: {
        // Kept from before the call, since the output may overwrite the input. The CBC exports do
        // not change the IV they are given, so it is advanced here: last output when encrypting,
        // last input when decrypting.
        unsigned char lastIn[16];
        memcpy(lastIn, in + n - 16, 16);
        if ((encrypt ? TVN_SymEncrypt_CBC : TVN_SymDecrypt_CBC)(j.h, j.cipher.alg, j.longFlag, j.chunk, j.key, j.iv, in,
                                                                n, out, &got) != 0)
            return false;
        memcpy(j.iv, encrypt ? out + n - 16 : lastIn, 16);
        return true;
    }
    case EMode::Stream: return StreamPiece(j, in, n, out);
    }
    return false;
}

// Fills the job and checks what both directions share. ECB needs no IV, while the other modes need
// one of exactly 16 bytes. The key may be longer than 16, but the commands use its first 16 bytes.
bool Prepare(SJob* j, usb_key_handle* h, uint32_t algId, int longFlag, int deviceOfb, int chunk,
             const unsigned char* key, int keyLen, unsigned char* iv, int ivLen, const unsigned char* in, int len,
             int* outLen)
{
    *j = SJob{h, MapAlgorithm(algId), longFlag, deviceOfb, chunk, key, iv};
    if (in == nullptr || outLen == nullptr || key == nullptr || keyLen < 16 || len < 0) return false;
    if (j->cipher.mode != EMode::Ecb && (iv == nullptr || ivLen != 16)) return false;
    return true;
}

bool ValidChunk(int chunk)
{
    // A piece must fit the frame-sized work buffers, so there is an upper limit as well.
    return chunk >= 16 && chunk % 16 == 0 && chunk <= TVN_FRAME_SIZE;
}

}  // namespace

extern "C" {

QG_EXPORT int TVN_SymEncrypt(usb_key_handle* h, uint32_t algId, int longFlag, int deviceOfb, int chunk, int padding,
                             const unsigned char* key, int keyLen, unsigned char* iv, int ivLen,
                             const unsigned char* in, int len, unsigned char* out, int* outLen)
{
    SJob job;
    if (!Prepare(&job, h, algId, longFlag, deviceOfb, chunk, key, keyLen, iv, ivLen, in, len, outLen)) return -1;
    // Padding adds 1 to 16 bytes, each holding the count: length 20 gets 12 bytes and becomes 32,
    // and length 16 gets a full block and also becomes 32.
    int pad = padding ? 16 - len % 16 : 0;
    int total = len + pad;
    // A null out asks for the length only. It is answered before chunk is checked, and leaves the
    // IV as it was.
    if (out == nullptr) {
        *outLen = total;
        return 0;
    }
    if (!ValidChunk(chunk)) return -1;
    ukey::CSecret<TVN_FRAME_SIZE> work;
    for (int off = 0; off < total; off += chunk) {
        int n = total - off < chunk ? total - off : chunk;
        const unsigned char* src = in + off;
        // Without padding, total equals len and this never happens. With len 20 and chunk 16, the
        // second piece takes 4 data bytes and 12 bytes of value 12. With len 32 and chunk 32, it
        // has no data and is 16 bytes of value 16.
        if (off + n > len) {  // the piece reaches into the padding
            int data = len > off ? len - off : 0;
            memcpy(work, in + off, data);
            memset(work + data, pad, n - data);
            src = work;
        }
        if (!Piece(job, true, src, n, out + off)) return -1;
    }
    *outLen = total;
    return 0;
}

// Decrypts whole blocks, in stream mode too. Unlike TVN_SymEncrypt it has no length query, and out
// must hold all len bytes, as the padding is decrypted into it before being cut off.
QG_EXPORT int TVN_SymDecrypt(usb_key_handle* h, uint32_t algId, int longFlag, int deviceOfb, int chunk, int padding,
                             const unsigned char* key, int keyLen, unsigned char* iv, int ivLen,
                             const unsigned char* in, int len, unsigned char* out, int* outLen)
{
    SJob job;
    if (!Prepare(&job, h, algId, longFlag, deviceOfb, chunk, key, keyLen, iv, ivLen, in, len, outLen)) return -1;
    if (out == nullptr || len % 16 != 0 || !ValidChunk(chunk)) return -1;
    for (int off = 0; off < len; off += chunk) {
        int n = len - off < chunk ? len - off : chunk;
        if (!Piece(job, false, in + off, n, out + off)) return -1;
    }
    int total = len;
    if (padding) {
        // A padding count of 0 or above one block is not padding.
        int p = len > 0 ? out[len - 1] : 0;
        // By now out is filled and the IV has moved on; only *outLen is untouched. An empty input
        // with padding also ends here, as its count is 0.
        if (p < 1 || p > 16) return -1;
        // With len 32 and a last byte of 12, the caller gets 20.
        total -= p;
    }
    *outLen = total;
    return 0;
}

}  // extern "C"
