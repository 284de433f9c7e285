// The two PIN transforms: the key compares these values, never the PIN text.
#include <string.h>

#include "TvnAlgo.h"
#include "TvnSupport.h"
#include "UkeySettings.h"

namespace {

// Nibbles above 9 lose 6, so every byte reads as two decimal digits.
unsigned char DigitPair(unsigned char b)
{
    unsigned char hi = b >> 4, lo = b & 0x0F;
    if (hi > 9) hi -= 6;
    if (lo > 9) lo -= 6;
    return static_cast<unsigned char>(hi << 4 | lo);
}

void FoldedCipher(const char* pin, unsigned char cipher[8])
{
    unsigned char digest[16], fold[8];
    MDString(reinterpret_cast<const unsigned char*>(pin), static_cast<int>(strlen(pin)), digest);
    for (int i = 0; i < 8; ++i) fold[i] = digest[i] ^ digest[i + 8];
    KVDR_IFD_Des(fold, cipher, ukey::CUkeySettings::Instance().Secrets().pinTransformKey);
    explicit_bzero(digest, sizeof digest);
    explicit_bzero(fold, sizeof fold);
}

}  // namespace

extern "C" {

QG_EXPORT void translate(const char* pin, unsigned char out[7])
{
    unsigned char cipher[8];
    FoldedCipher(pin, cipher);
    for (int i = 0; i < 6; ++i) out[i] = DigitPair(cipher[i + 1]);
    out[6] = 0;
    explicit_bzero(cipher, sizeof cipher);
}

QG_EXPORT void translate16(const char* pin, unsigned char out[17])
{
    unsigned char result[32] = {0};
    FoldedCipher(pin, result);
    for (int i = 0; i < 16; ++i) out[i] = i < 7 ? DigitPair(result[i + 1]) : 0x00;
    out[16] = 0;
    explicit_bzero(result, sizeof result);
}

}  // extern "C"
