// SM3 routines shared by the hash interface, the Z value and the SM2 KDF.
#ifndef SMALGO_SM3CORE_H
#define SMALGO_SM3CORE_H

#include <smalgo.h>

#include <cstddef>
#include <cstdint>

namespace smalgo {

void Sm3Compress(uint32_t v[8], const unsigned char* data, size_t blocks);
void Sm3Init(SM3_CTX* ctx);
void Sm3Update(SM3_CTX* ctx, const unsigned char* data, size_t n);
// Takes v as the chaining value after blocks whole 64-byte blocks were
// compressed outside; the context must hold no partial block.
void Sm3Absorbed(SM3_CTX* ctx, const uint32_t v[8], size_t blocks);
// Writes the digest; the context is not changed.
void Sm3Final(const SM3_CTX* ctx, unsigned char* digest);

}  // namespace smalgo

#endif
