// Base64 on arbitrary text and output sizes: never a write past the size
// given, and what encodes decodes back.
#include <Base64.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte is read next, so empty input has to be skipped; the upper limit keeps len
    // well inside int.
    if (size == 0 || size > 1 << 16) return 0;
    const int outSize = data[0];  // often too small on purpose
    const char* text = reinterpret_cast<const char*>(data + 1);
    const int len = static_cast<int>(size - 1);

    // The spare byte gives exact a real pointer even for outSize 0, so a refusal then comes from
    // the size check and not from a null out.
    std::vector<char> exact(static_cast<size_t>(outSize) + 1);
    int n = -1;
    if (DecodeBase64(text, len, exact.data(), outSize, &n) == 1) {
        if (n < 0 || n >= outSize || exact[n] != '\0') abort();
    }

    std::vector<char> bytes(static_cast<size_t>(len) + 1);
    // Four kept characters yield at most three bytes, so len + 1 has room for any result plus its
    // zero.
    if (DecodeBase64(text, len, bytes.data(), len + 1, &n) != 1) abort();
    std::vector<char> enc(static_cast<size_t>(Base64EncodeBufferSize(n)));
    int encLen = -1;
    if (EncodeBase64(bytes.data(), n, enc.data(), static_cast<int>(enc.size()), &encLen) != 1) abort();
    std::vector<char> back(static_cast<size_t>(n) + 1);
    int backLen = -1;
    if (DecodeBase64(enc.data(), encLen, back.data(), n + 1, &backLen) != 1) abort();
    if (backLen != n || memcmp(back.data(), bytes.data(), static_cast<size_t>(n)) != 0) abort();

    int tight = -1;
    // tight leaves out the zero, so a value equal to outSize would already put the zero past the
    // end.
    if (EncodeBase64(text, len, exact.data(), outSize, &tight) == 1 && tight >= outSize) abort();
    return 0;
}
