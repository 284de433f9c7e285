// The flat interface's digests, ciphers and file encryption.
#include <engutil/QGSMInterface.h>

#include "FlatCommon.h"

using engutil::Checked;
using engutil::IntLen;
using engutil::Stored;
using engutil::Util;

namespace {

// SM4 and SM4_Padding compare the flag with 1: that value encrypts, and every other value
// decrypts.
const int kEncrypt = 1;
const int kDecrypt = 0;
// Marks the path meant for device session keys; the engine decides.
const int kSkfKeyFlag = 1;

// A null iv is let through on purpose of the cipher choice: SM4 then runs ECB instead of CBC. A
// failed check returns -1 and leaves the stored error code as it was.
int Sm4Call(const char* function, const char* key, const char* iv, const char* inBuf, size_t inLen, void* outBuf,
            int* outLen, int flag)
{
    if (!Checked(key && inBuf && outBuf && outLen, function)) return -1;
    // IntLen turns a length above INT_MAX into -1, which SM4 refuses together with zero, so the
    // length needs no check of its own here.
    return Stored(Util()->SM4(key, iv, inBuf, IntLen(inLen), outBuf, outLen, flag, 0));
}

int WithSkfKey(const char* function, const char* key, const char* iv, const char* inBuf, size_t inLen, void* outBuf,
               int* outLen, int nPadflag, int flag)
{
    // Without padding the input must be whole 16-byte blocks, or the cipher's final step fails.
    // The result is returned without being stored as the last error.
    if (!nPadflag) return Util()->SM4(key, iv, inBuf, IntLen(inLen), outBuf, outLen, flag, kSkfKeyFlag);
    TvnWriteLog(V4LOG_DEBUG, "%s outLen =%d\n", function, outLen ? *outLen : 0);
    // This path needs an IV. Encryption adds 1 to 16 bytes, so 32 bytes in give 48 out, and outBuf
    // must have room for them.
    return Util()->SM4_Padding(key, iv, inBuf, IntLen(inLen), outBuf, outLen, flag, kSkfKeyFlag);
}

int FileCall(int encflag, const char* key, const char* iv, const char* inFilePath, const char* outFilePath,
             int nThread, int nBlockLen)
{
    QG_FILE_ENC_OPTIONS options = {nThread, nBlockLen};
    return FileEnc(encflag, key, iv, inFilePath, outFilePath, &options);
}

}  // namespace

extern "C" {

QG_EXPORT int QGSM_Hash(const char* inBuf, size_t inLen, void* outBuf, int* outLen)
{
    // SM3 checks the pointers itself. *outLen must hold the room in outBuf on entry, 32 bytes for
    // SM3, and receives the digest length.
    return Stored(Util()->SM3(inBuf, IntLen(inLen), outBuf, outLen));
}

QG_EXPORT int QGSM_Enc(const char* key, const char* iv, const char* inBuf, size_t inLen, void* outBuf, int* outLen)
{
    return Sm4Call("QGSM_Enc", key, iv, inBuf, inLen, outBuf, outLen, kEncrypt);
}

QG_EXPORT int QGSM_Dec(const char* key, const char* iv, const char* inBuf, size_t inLen, void* outBuf, int* outLen)
{
    return Sm4Call("QGSM_Dec", key, iv, inBuf, inLen, outBuf, outLen, kDecrypt);
}

// The unnamed int is ignored. The null IV passed on is what selects ECB; a null outBuf or outLen
// is caught inside SM4 and comes back as V4_E_ENGINE_PARAM.
QG_EXPORT int QGSM_Enc_ECB(const char* key, int, const char* inBuf, size_t inLen, void* outBuf, int* outLen)
{
    if (!Checked(key && inBuf, "QGSM_Enc_ECB")) return -1;
    return Stored(Util()->SM4(key, nullptr, inBuf, IntLen(inLen), outBuf, outLen, kEncrypt, 0));
}

QG_EXPORT int QGSM_Dec_ECB(const char* key, int, const char* inBuf, size_t inLen, void* outBuf, int* outLen)
{
    if (!Checked(key && inBuf, "QGSM_Dec_ECB")) return -1;
    return Stored(Util()->SM4(key, nullptr, inBuf, IntLen(inLen), outBuf, outLen, kDecrypt, 0));
}

// The handle carries the direction and must be given back through QGSM_Close; null means the key
// was missing or the cipher could not be started.
QG_EXPORT void* QGSM_EncInit(const char* pKey, const char* iv)
{
    return Util()->EncInit(true, pKey, iv);
}

QG_EXPORT void* QGSM_DecInit(const char* pKey, const char* iv)
{
    return Util()->EncInit(false, pKey, iv);
}

QG_EXPORT int QGSM_EncUpdate(void* hkey, const char* inBuf, int inLen, void* outBuf, int* outLen)
{
    return Util()->EncUpdate(hkey, inBuf, inLen, outBuf, outLen);
}

QG_EXPORT int QGSM_DecUpdate(void* hkey, const char* inBuf, int inLen, void* outBuf, int* outLen)
{
    // Same call as in QGSM_EncUpdate: the direction comes from the handle, not from the function
    // used.
    return Util()->EncUpdate(hkey, inBuf, inLen, outBuf, outLen);
}

// Frees the handle, which must not be used afterwards. It delivers no more output, so whole blocks
// have to be fed in before.
QG_EXPORT int QGSM_Close(void* hkey)
{
    return Util()->EncFinal(hkey);
}

QG_EXPORT int QGSM_Enc_WithSKFKey(const char* key, const char* iv, const char* inBuf, size_t inLen, void* outBuf,
                                  int* outLen, int nPadflag)
{
    return WithSkfKey("QGSM_Enc_WithSKFKey", key, iv, inBuf, inLen, outBuf, outLen, nPadflag, kEncrypt);
}

QG_EXPORT int QGSM_Dec_WithSKFKey(const char* key, const char* iv, const char* inBuf, size_t inLen, void* outBuf,
                                  int* outLen, int nPadflag)
{
    return WithSkfKey("QGSM_Dec_WithSKFKey", key, iv, inBuf, inLen, outBuf, outLen, nPadflag, kDecrypt);
}

QG_EXPORT int QGSM_Enc_File(const char* key, const char* iv, const char* inFilePath, const char* outFilePath,
                            int nThread, int nBlockLen)
{
    return FileCall(1, key, iv, inFilePath, outFilePath, nThread, nBlockLen);
}

QG_EXPORT int QGSM_Dec_File(const char* key, const char* iv, const char* inFilePath, const char* outFilePath,
                            int nThread, int nBlockLen)
{
    return FileCall(0, key, iv, inFilePath, outFilePath, nThread, nBlockLen);
}

}  // extern "C"
