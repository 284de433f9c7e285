/*
 * Stands in the place of a cipher without changing a byte: both directions end in the same Copy
 * helper. Init picks a cipher and settles who owns the key and IV buffers, and Release, run by the
 * destructor and at the start of Init, frees just those made here. Copying reads no member, so it
 * works the same before Init.
 */
#include "UICommDataCipher.h"

#include <TvnLog.h>
#include <openssl/crypto.h>

#include <cstring>

namespace {

// No key material is built in: the cipher is never applied, so zero-filled
// buffers of the cipher's lengths stand for the key and the IV.
unsigned char* NewZeroed(int len)
{
    if (len <= 0) return nullptr;
    return new unsigned char[static_cast<size_t>(len)]();
}

int Copy(const unsigned char* in, int inLen, unsigned char* out, int* outLen)
{
    // A null pointer or a length of 0 or below copies nothing, reports length 0 and still returns
    // 0; memmove lets in and out overlap.
    int n = (in != nullptr && out != nullptr && inLen > 0) ? inLen : 0;
    if (n > 0) memmove(out, in, static_cast<size_t>(n));
    if (outLen != nullptr) *outLen = n;
    return 0;
}

}  // namespace

CUICommDataCipher::CUICommDataCipher() = default;

CUICommDataCipher::~CUICommDataCipher() { Release(); }

void CUICommDataCipher::Release()
{
    // Buffers passed in by the caller stay the caller's to free.
    if (m_nSelfAllocKey) delete[] m_pKey;
    if (m_nSelfAllocIV) delete[] m_pIV;
    m_pKey = m_pIV = nullptr;
    m_nSelfAllocKey = m_nSelfAllocIV = 0;
}

int CUICommDataCipher::Init(const EVP_CIPHER* cipher, unsigned char* key, unsigned char* iv)
{
    Release();
    m_pCipher = cipher != nullptr ? cipher : EVP_aes_128_cbc();
    if (key == nullptr) {
        m_pKey = NewZeroed(EVP_CIPHER_get_key_length(m_pCipher));
        m_nSelfAllocKey = 1;
    } else {
        m_pKey = key;
    }
    if (iv == nullptr) {
        m_pIV = NewZeroed(EVP_CIPHER_get_iv_length(m_pCipher));
        m_nSelfAllocIV = 1;
    } else {
        m_pIV = iv;
    }
    return 0;
}

int CUICommDataCipher::Encrypt(const unsigned char* in, int inLen, unsigned char* out, int* outLen)
{
    return Copy(in, inLen, out, outLen);
}

int CUICommDataCipher::Decrypt(const unsigned char* in, int inLen, unsigned char* out, int* outLen)
{
    return Copy(in, inLen, out, outLen);
}

int CUICommDataCipher::GetErrorInfo(char* buf, int bufLen) const
{
    if (buf == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "Param is invalid!");
        return -1;
    }
    int len = static_cast<int>(strlen(m_szErrorInfo));
    // The NUL must fit too: a 5-character text needs bufLen 6, and with 5 nothing is copied and 6
    // is returned.
    if (bufLen > len) {
        memcpy(buf, m_szErrorInfo, static_cast<size_t>(len) + 1);
        return 0;
    }
    return len + 1;
}
