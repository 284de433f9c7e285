// ECB, CBC and OFB on the key, one command per chunk.
#include <string.h>

#include "Apdu.h"
#include "Secret.h"
#include "TvnAlgo.h"
#include "TvnSym.h"

using namespace ukey;

namespace {

// These values also travel as P1 of the device commands, so their numbers are part of the command
// format.
enum { kEncrypt = 0, kDecrypt = 1, kOfb = 2 };

bool ValidLength(int len)
{
    return len >= 1 && len % 16 == 0;
}

// A chunk that is not a positive number of blocks would never end the loops.
bool ValidChunk(int chunk)
{
    return chunk >= 16 && chunk % 16 == 0;
}

// One command; the reply must hold exactly the n result bytes.
bool Reply(int rc, const unsigned char* sw, const unsigned char* reply, int n, unsigned char* out)
{
    if (!Ok(rc, sw) || rc != n) return false;
    memcpy(out, reply, n);
    return true;
}

// Runs one ECB command over n bytes, in the extended or the short form. The key travels with each
// command, so nothing has to be loaded on the device beforehand.
bool EcbPiece(usb_key_handle* h, uint8_t alg, bool longForm, int p1, const unsigned char* key,
              const unsigned char* in, int n, unsigned char* out)
{
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    int rc;
    if (longForm) {
        // The 17 extra bytes are the zero byte and the 16 key bytes: n = 256 gives a length of
        // 273. The closing word asks for n bytes back.
        rc = CApdu(0x80, 0xE3, p1, alg).ExtLc(n + 17).Byte(0x00).Bytes(key, 16).Bytes(in, n).Word(n).Send(h, reply, sw);
    } else {
        // The length is a single byte here and includes the key. With whole blocks the most that
        // fits is n = 224, for a length of 240; n = 240 would need 256.
        if (n + 16 > 255) return false;
        rc = CApdu(0x80, 0xF3, p1, alg).Byte(n + 16).Bytes(key, 16).Bytes(in, n).Byte(n).Send(h, reply, sw);
    }
    bool ok = Reply(rc, sw, reply, n, out);
    // After a decryption the reply holds plaintext. It is wiped on failure as well, and
    // explicit_bzero is a call the compiler may not drop as a dead store.
    explicit_bzero(reply, sizeof reply);
    return ok;
}

// Runs one CBC or OFB command, chosen by p1. The IV is sent along each time, so the device need
// not remember the chain between commands; the caller works out the next one.
bool ChainPiece(usb_key_handle* h, uint8_t alg, int p1, const unsigned char* key, const unsigned char* iv,
                const unsigned char* in, int n, unsigned char* out)
{
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    // The 33 extra bytes are the zero byte, the key and the IV: n = 256 gives a length of 289.
    int rc = CApdu(0x80, 0xE1, p1, 0x80 + alg)
                 .ExtLc(n + 33)
                 .Byte(0x00)
                 .Bytes(key, 16)
                 .Bytes(iv, 16)
                 .Bytes(in, n)
                 .Word(n)
                 .Send(h, reply, sw);
    bool ok = Reply(rc, sw, reply, n, out);
    explicit_bzero(reply, sizeof reply);
    return ok;
}

// Shared body of the two ECB exports. *outLen is set only when all chunks went through, though a
// failure midway can leave earlier results in out.
int Ecb(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key, const unsigned char* in,
        int len, unsigned char* out, int* outLen, int p1)
{
    if (key == nullptr || in == nullptr || out == nullptr || outLen == nullptr || !ValidLength(len)) return -1;
    // SM4 is computed on the host, so h, longFlag and chunk play no part, not even in the checks.
    // The closing 0 turns padding off.
    if (alg == TVN_ALG_SM4)
        return p1 == kEncrypt ? SM4Encrypt_ECB(in, len, key, out, outLen, 0) : SM4Decrypt_ECB(in, len, key, out, outLen, 0);
    if (!ValidChunk(chunk)) return -1;
    for (int off = 0; off < len; off += chunk) {
        // len and chunk are both multiples of 16, so the shorter last piece is too: 80 bytes in
        // chunks of 32 go as 32, 32 and 16.
        int n = len - off < chunk ? len - off : chunk;
        if (!EcbPiece(h, alg, longFlag != 0, p1, key, in + off, n, out + off)) return -1;
    }
    *outLen = len;
    return 0;
}

// Short form: the key's ECB does the block cipher and the host chains,
// one block per command, so no remainder is ever left out.
int ShortCbc(usb_key_handle* h, uint8_t alg, const unsigned char* key, unsigned char* chain, const unsigned char* in,
             int len, unsigned char* out, int p1)
{
    for (int off = 0; off < len; off += 16) {
        unsigned char block[16], result[16];
        if (p1 == kEncrypt) {
            // CBC encryption mixes the previous cipher block into the plaintext before the block
            // cipher, and the new cipher block then becomes the chain.
            for (int i = 0; i < 16; ++i) block[i] = in[off + i] ^ chain[i];
            if (!EcbPiece(h, alg, false, kEncrypt, key, block, 16, out + off)) return -1;
            memcpy(chain, out + off, 16);
        } else {
            // The cipher block is copied first because it is the next chain value. If out and in
            // are the same buffer, writing the result would otherwise destroy it.
            memcpy(block, in + off, 16);
            if (!EcbPiece(h, alg, false, kDecrypt, key, block, 16, result)) return -1;
            for (int i = 0; i < 16; ++i) out[off + i] = result[i] ^ chain[i];
            memcpy(chain, block, 16);
        }
    }
    return 0;
}

// Shared body of CBC and OFB. It takes the host for SM4 in CBC, single blocks for the short form,
// and chained commands for the long form.
int Chained(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
            const unsigned char* iv, const unsigned char* in, int len, unsigned char* out, int* outLen, int p1)
{
    if (key == nullptr || iv == nullptr || in == nullptr || out == nullptr || outLen == nullptr || !ValidLength(len))
        return -1;
    unsigned char chain[16];
    // The chain advances in this copy, so the caller's IV is never changed; a caller who continues
    // a message has to carry the IV on.
    memcpy(chain, iv, 16);
    // OFB is left out of the host path, so SM4 in OFB goes to the key like the other ciphers.
    if (alg == TVN_ALG_SM4 && p1 != kOfb)
        return p1 == kEncrypt ? SM4Encrypt_CBC(in, len, chain, key, out, outLen, 0)
                              : SM4Decrypt_CBC(in, len, chain, key, out, outLen, 0);
    if (!longFlag) {
        // The short form has no OFB. It also ignores chunk, since ShortCbc sends one block at a
        // time.
        if (p1 == kOfb || ShortCbc(h, alg, key, chain, in, len, out, p1) != 0) return -1;
        *outLen = len;
        return 0;
    }
    if (!ValidChunk(chunk)) return -1;
    for (int off = 0; off < len; off += chunk) {
        int n = len - off < chunk ? len - off : chunk;
        unsigned char lastIn[16];
        // Saved before the command because out may be the same buffer as in, and decryption and
        // OFB need the last input block for the next IV.
        memcpy(lastIn, in + off + n - 16, 16);
        if (!ChainPiece(h, alg, p1, key, chain, in + off, n, out + off)) return -1;
        const unsigned char* last = out + off + n - 16;
        // Each command starts a new chain from the IV it is given, so the value for the next chunk
        // is derived here: the last cipher block, which is output when encrypting and input when
        // decrypting.
        if (p1 == kEncrypt) memcpy(chain, last, 16);
        else if (p1 == kDecrypt) memcpy(chain, lastIn, 16);
        else
            for (int i = 0; i < 16; ++i) chain[i] = last[i] ^ lastIn[i];  // last key-stream block
    }
    *outLen = len;
    return 0;
}

}  // namespace

extern "C" {

QG_EXPORT int TVN_SymEncrypt_ECB(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
                                 const unsigned char* in, int len, unsigned char* out, int* outLen)
{
    return Ecb(h, alg, longFlag, chunk, key, in, len, out, outLen, kEncrypt);
}

QG_EXPORT int TVN_SymDecrypt_ECB(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
                                 const unsigned char* in, int len, unsigned char* out, int* outLen)
{
    return Ecb(h, alg, longFlag, chunk, key, in, len, out, outLen, kDecrypt);
}

QG_EXPORT int TVN_SymEncrypt_CBC(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
                                 const unsigned char* iv, const unsigned char* in, int len, unsigned char* out,
                                 int* outLen)
{
    return Chained(h, alg, longFlag, chunk, key, iv, in, len, out, outLen, kEncrypt);
}

QG_EXPORT int TVN_SymDecrypt_CBC(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
                                 const unsigned char* iv, const unsigned char* in, int len, unsigned char* out,
                                 int* outLen)
{
    return Chained(h, alg, longFlag, chunk, key, iv, in, len, out, outLen, kDecrypt);
}

// Encrypts and decrypts alike, since OFB only XORs a key stream. The length must still be whole
// blocks; StreamPiece in the chunked layer deals with a partial one.
QG_EXPORT int TVN_SymOpetion_OFB(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
                                 const unsigned char* iv, const unsigned char* in, int len, unsigned char* out,
                                 int* outLen)
{
    if (!longFlag) return -1;
    return Chained(h, alg, longFlag, chunk, key, iv, in, len, out, outLen, kOfb);
}

}  // extern "C"
