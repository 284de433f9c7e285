/*
 * Wraps an OpenSSL symmetric cipher behind one object. Init chooses the cipher, key and IV and has
 * to come before EncryptPwd or DecryptPwd, which share Crypt; Encrypt and Decrypt copy their input
 * unchanged. A key or IV left out in Init is filled from process-wide default material, guarded by
 * a mutex. A failed Crypt leaves its message in the object for GetErrorInfo.
 */
#include "Cipher.h"

#include <openssl/err.h>

#include <cstring>
#include <mutex>
#include <new>

namespace {

std::mutex g_materialLock;

// Built on first use, so it also works when called during static initialisation. It hands out a
// reference, so callers must hold g_materialLock while they use it.
CipherKeyMaterial& Material()
{
    static CipherKeyMaterial material = CCipher::BuiltinKeyMaterial();
    return material;
}

}  // namespace

CipherKeyMaterial CCipher::BuiltinKeyMaterial()
{
    CipherKeyMaterial m;
    static const unsigned char prefix[12] = {'T', 'z', '9', '#', 'm', 'Q', '4', '!', 'v', 'R', '2', 'x'};
    memcpy(m.prefix, prefix, sizeof(m.prefix));
    m.fill = 'Z';
    return m;
}

void CCipher::SetDefaultKeyMaterial(const CipherKeyMaterial& material)
{
    std::lock_guard<std::mutex> g(g_materialLock);
    Material() = material;
}

CipherKeyMaterial CCipher::GetDefaultKeyMaterial()
{
    // The return value is copied while the lock is held, so the caller's copy is unaffected by a
    // later change.
    std::lock_guard<std::mutex> g(g_materialLock);
    return Material();
}

CCipher::CCipher()
    : m_pCipher(nullptr), m_nSelfAllocKey(0), m_nSelfAllocIV(0), m_pIV(nullptr), m_pKey(nullptr)
{
    m_szErrorInfo[0] = '\0';
}

CCipher::~CCipher()
{
    if (m_nSelfAllocKey) delete[] m_pKey;
    if (m_nSelfAllocIV) delete[] m_pIV;
}

// Writes the prefix first and the fill byte after it: with a 12-byte prefix, a length of 16 gets 4
// fill bytes. A length of zero, as for a cipher without an IV, still yields one byte, so null
// means only that memory ran out. The caller owns the array.
unsigned char* CCipher::MakeDefaultBytes(int length)
{
    if (length <= 0) length = 1;
    unsigned char* bytes = new (std::nothrow) unsigned char[length];
    if (bytes == nullptr) return nullptr;
    CipherKeyMaterial m = GetDefaultKeyMaterial();
    for (int i = 0; i < length; ++i) {
        bytes[i] = i < (int)sizeof(m.prefix) ? m.prefix[i] : m.fill;
    }
    return bytes;
}

// A key or IV passed in is not copied, so it must stay valid for as long as this object uses it.
// Calling Init again first frees the buffers the object allocated itself. Without a cipher it
// takes AES-128-CBC.
int CCipher::Init(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv)
{
    if (m_nSelfAllocKey) delete[] m_pKey;
    if (m_nSelfAllocIV) delete[] m_pIV;
    m_nSelfAllocKey = 0;
    m_nSelfAllocIV = 0;
    m_pCipher = cipher != nullptr ? cipher : EVP_aes_128_cbc();
    if (key == nullptr) {
        m_pKey = MakeDefaultBytes(EVP_CIPHER_get_key_length(m_pCipher));
        // Records ownership: only a buffer allocated here may be deleted later, never the
        // caller's.
        m_nSelfAllocKey = m_pKey != nullptr;
    } else {
        m_pKey = const_cast<unsigned char*>(key);
    }
    if (iv == nullptr) {
        m_pIV = MakeDefaultBytes(EVP_CIPHER_get_iv_length(m_pCipher));
        m_nSelfAllocIV = m_pIV != nullptr;
    } else {
        m_pIV = const_cast<unsigned char*>(iv);
    }
    return 0;
}

int CCipher::Encrypt(const unsigned char* in, int len, unsigned char* out, int* outLen)
{
    if (outLen == nullptr) return -1;
    *outLen = 0;
    // Null buffers are accepted for a length of zero; memmove below allows the input and output to
    // overlap.
    if (len < 0 || (len > 0 && (in == nullptr || out == nullptr))) return -1;
    if (len > 0 && in != out) memmove(out, in, (size_t)len);
    *outLen = len;
    return 0;
}

int CCipher::Decrypt(const unsigned char* in, int len, unsigned char* out, int* outLen)
{
    return Encrypt(in, len, out, outLen);
}

int CCipher::EncryptPwd(const unsigned char* in, int len, unsigned char* out, int* outLen)
{
    return Crypt(in, len, out, outLen, 1);
}

int CCipher::DecryptPwd(const unsigned char* in, int len, unsigned char* out, int* outLen)
{
    return Crypt(in, len, out, outLen, 0);
}

// Returns -1 for bad arguments, -2 when set-up fails, -3 for the update and -4 for the final step.
// The output length stays 0 on failure, though bytes may already be in the buffer. With a padded
// block cipher, encryption needs room for up to one extra block: 16 bytes in under AES-128-CBC
// give 32 out.
int CCipher::Crypt(const unsigned char* in, int len, unsigned char* out, int* outLen, int enc)
{
    if (outLen != nullptr) *outLen = 0;
    if (in == nullptr || out == nullptr || outLen == nullptr || len < 0) {
        snprintf(m_szErrorInfo, sizeof(m_szErrorInfo), "%s",
                 enc ? "CCipher::Encrypt:pDataIn == NULL || pDataOut == NULL"
                     : "CCipher::Decrypt:pDataIn == NULL || pDataOut == NULL");
        return -1;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int ret = 0;
    int first = 0;
    int last = 0;
    if (ctx == nullptr || m_pCipher == nullptr) {
        ret = -2;
    } else if (EVP_CipherInit_ex(ctx, m_pCipher, nullptr, m_pKey, m_pIV, enc) != 1 &&
               EVP_CipherInit(ctx, m_pCipher, m_pKey, m_pIV, enc) != 1) {
        ret = -2;
    } else if (EVP_CipherUpdate(ctx, out, &first, in, len) != 1) {
        ret = -3;
    } else if (EVP_CipherFinal_ex(ctx, out + first, &last) != 1) {
        ret = -4;
    }
    // Each path past the argument check comes through here, and freeing a null context does
    // nothing.
    EVP_CIPHER_CTX_free(ctx);
    if (ret != 0) {
        m_szErrorInfo[0] = '\0';
        ERR_error_string_n(ERR_get_error(), m_szErrorInfo, sizeof(m_szErrorInfo));
        return ret;
    }
    *outLen = first + last;
    return 0;
}

// Returns 0 once the text is copied, otherwise the size needed with the terminator. A 10-character
// message asks for 11, and a buffer of 10 is left untouched.
int CCipher::GetErrorInfo(char* buf, int size) const
{
    int length = (int)strlen(m_szErrorInfo);
    if (buf == nullptr || size <= length) return length + 1;
    memcpy(buf, m_szErrorInfo, (size_t)length + 1);
    return 0;
}

int CCipher::GetBlockLen() const
{
    // Gives 0 before Init; stream ciphers report 1.
    return m_pCipher != nullptr ? EVP_CIPHER_get_block_size(m_pCipher) : 0;
}
