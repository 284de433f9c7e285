// Which code runs SM4 blocks that do not depend on each other (ECB, the
// counter blocks of CTR and GCM, CBC decryption). The processor's vector
// units are chosen once from its features; the portable tables stay for
// any other machine, and the tests run every mode on each path in turn.
#ifndef SMALGO_SM4PATH_H
#define SMALGO_SM4PATH_H

#include <qg_export.h>

#include <cstddef>
#include <cstdint>

enum {
    SMALGO_SM4_PORTABLE = 0,
    SMALGO_SM4_VAES = 1,   // VAES and AVX2, eight blocks to a register
    SMALGO_SM4_GFNI = 2,   // GFNI and AVX-512, sixteen blocks to a register
    SMALGO_SM4_AESNI = 3,  // AES-NI and AVX2, eight blocks to a register, the S-box a half at a time
};

extern "C" {

// The path in use; the best this processor has unless QG_SM4_PORTABLE is
// set in the environment or a path was chosen below.
QG_EXPORT int SMALGO_Sm4Path(void);

// 1 when this processor can run the path.
QG_EXPORT int SMALGO_Sm4PathSupported(int path);

// Chooses a path for the whole process; 0 (and no change) when the
// processor cannot run it.
QG_EXPORT int SMALGO_Sm4UsePath(int path);
}

namespace smalgo {

// `blocks` whole blocks from in to out through the 32 rounds with the keys
// in the order they are used (reversed for decryption). Each group of
// blocks is read whole before any of it is written, so out may equal in.
void Sm4BlocksVaes(const unsigned char* in, unsigned char* out, size_t blocks, const uint32_t keys[32]);
void Sm4BlocksGfni(const unsigned char* in, unsigned char* out, size_t blocks, const uint32_t keys[32]);
void Sm4BlocksAesni(const unsigned char* in, unsigned char* out, size_t blocks, const uint32_t keys[32]);

bool Sm4CpuHasVaes();
bool Sm4CpuHasGfni();
bool Sm4CpuHasAesni();

}  // namespace smalgo

#endif
