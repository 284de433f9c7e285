// SM1 exists only in hardware; its software entry points compute nothing.
#include <qg_export.h>
#include <smalgo.h>

#include <cstring>

namespace {

// Size in bytes of each key schedule buffer on the stack of EcbEx and CbcEx. KEY_INIT receives
// bare pointers, so this size is not passed to it.
const int kWorkSize = 288;

// Shared body of the two ECB forms: one zero block out per input block.
int EcbEx(const unsigned char* key, int keyLen, int len, unsigned char* out, bool encrypt)
{
    // Zeroed here because KEY_INIT below writes to neither buffer, and the block calls should
    // still be handed defined bytes.
    unsigned char enc[kWorkSize] = {0}, dec[kWorkSize] = {0};
    // Success is 1, not 0; other results end the call with -1 before out is touched.
    if (KEY_INIT(key, keyLen, enc, dec) != 1) return -1;
    // A partial block counts as a whole one: len 17 gives (17 + 15) / 16 = 2 blocks, so out needs
    // room for 32 bytes. A zero or negative len gives no blocks and still returns 1.
    int blocks = len > 0 ? (len + 15) / 16 : 0;
    for (int i = 0; i < blocks; ++i) {
        // Serves as both input and output of the block call. The ECB functions below leave it
        // alone, so the zeros set here are what reaches out.
        unsigned char block[16] = {0};
        if (encrypt)
            SM1_ECB_EN(block, enc, block);
        else
            SM1_ECB_DE(block, dec, block);
        memcpy(out + 16 * i, block, 16);
    }
    return 1;
}

// Shared body of the two CBC forms: the key step, then one mode call.
int CbcEx(const unsigned char* key, int keyLen, const unsigned char* in, int len, const unsigned char* iv,
          unsigned char* out, bool encrypt)
{
    unsigned char enc[kWorkSize] = {0}, dec[kWorkSize] = {0};
    if (KEY_INIT(key, keyLen, enc, dec) != 1) return -1;
    // len is passed on unrounded, unlike in EcbEx. The mode functions below write nothing, so out
    // keeps the caller's bytes while the result is 1.
    if (encrypt)
        SM1_X_CBC_EN_MODE(in, len, enc, iv, out);
    else
        SM1_X_CBC_DE_MODE(in, len, dec, iv, out);
    return 1;
}

}  // namespace

extern "C" {

// Accepts whatever key and length it is given, null pointers included; EcbEx and CbcEx go on only
// because of this 1.
QG_EXPORT int KEY_INIT(const unsigned char*, int, unsigned char*, unsigned char*) { return 1; }
QG_EXPORT void KEY_EXTEND(const unsigned char*, unsigned char*, unsigned char*) {}
QG_EXPORT void ECB_EN(const unsigned char*, const unsigned char*, unsigned char*) {}
QG_EXPORT void ECB_DE(const unsigned char*, const unsigned char*, unsigned char*) {}
QG_EXPORT void X_ECB_EN_MODE(const unsigned char*, int, const unsigned char*, unsigned char*) {}
QG_EXPORT void X_ECB_DE_MODE(const unsigned char*, int, const unsigned char*, unsigned char*) {}
QG_EXPORT void X_CBC_EN_MODE(const unsigned char*, int, const unsigned char*, const unsigned char*, unsigned char*) {}
QG_EXPORT void X_CBC_DE_MODE(const unsigned char*, int, const unsigned char*, const unsigned char*, unsigned char*) {}

// The SM1_ names forward to the plain ones with the arguments in the same order, so a change to a
// plain function shows under both names.
QG_EXPORT int SM1_KEY_INIT(const unsigned char* key, int keyLen, unsigned char* enc, unsigned char* dec)
{
    return KEY_INIT(key, keyLen, enc, dec);
}
QG_EXPORT void SM1_KEY_EXTEND(const unsigned char* key, unsigned char* enc, unsigned char* dec)
{
    KEY_EXTEND(key, enc, dec);
}
QG_EXPORT void SM1_ECB_EN(const unsigned char* in, const unsigned char* w, unsigned char* out) { ECB_EN(in, w, out); }
QG_EXPORT void SM1_ECB_DE(const unsigned char* in, const unsigned char* w, unsigned char* out) { ECB_DE(in, w, out); }
QG_EXPORT void SM1_X_ECB_EN_MODE(const unsigned char* in, int len, const unsigned char* w, unsigned char* out)
{
    X_ECB_EN_MODE(in, len, w, out);
}
QG_EXPORT void SM1_X_ECB_DE_MODE(const unsigned char* in, int len, const unsigned char* w, unsigned char* out)
{
    X_ECB_DE_MODE(in, len, w, out);
}
QG_EXPORT void SM1_X_CBC_EN_MODE(const unsigned char* in, int len, const unsigned char* w, const unsigned char* iv,
                                 unsigned char* out)
{
    X_CBC_EN_MODE(in, len, w, iv, out);
}
QG_EXPORT void SM1_X_CBC_DE_MODE(const unsigned char* in, int len, const unsigned char* w, const unsigned char* iv,
                                 unsigned char* out)
{
    X_CBC_DE_MODE(in, len, w, iv, out);
}

// The input pointer is unnamed and not passed on: the output depends on len alone.
QG_EXPORT int SM1_X_ECB_EN_MODE_EX(const unsigned char* key, int keyLen, const unsigned char*, int len,
                                   unsigned char* out)
{
    return EcbEx(key, keyLen, len, out, true);
}
QG_EXPORT int SM1_X_ECB_DE_MODE_EX(const unsigned char* key, int keyLen, const unsigned char*, int len,
                                   unsigned char* out)
{
    return EcbEx(key, keyLen, len, out, false);
}

QG_EXPORT int SM1_X_CBC_EN_MODE_EX(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                                   const unsigned char* iv, unsigned char* out)
{
    return CbcEx(key, keyLen, in, len, iv, out, true);
}
QG_EXPORT int SM1_X_CBC_DE_MODE_EX(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                                   const unsigned char* iv, unsigned char* out)
{
    return CbcEx(key, keyLen, in, len, iv, out, false);
}

}
