#include "cipher.h"

#include <openssl/err.h>

#include <cstring>

#include "quillgatelog.h"
#include "rootsettings.h"

#define LOGC(level, text) QGLOG(level, "cipher", text)

namespace {

const int kOutBufferSize = 16384;

}  // namespace

CCipher::CCipher()
{
    memset(m_szErrorInfo, 0, sizeof(m_szErrorInfo));
}

CCipher::~CCipher()
{
    if (m_nSelfAllocKey) {
        delete[] m_pKey;
    }
    if (m_nSelfAllocIV) {
        delete[] m_pIV;
    }
}

CCipher* CCipher::instance()
{
    static CCipher* s_cipher = new CCipher();
    return s_cipher;
}

// A buffer of the cipher's key length holding the named setting, or null
// when the setting is missing or has the wrong length.
unsigned char* CCipher::DefaultBytes(const QString& name)
{
    int len = EVP_CIPHER_key_length(m_pCipher);
    QByteArray bytes = RootSettings::hexValue(name);
    if (len <= 0 || bytes.size() != len) {
        LOGC(QG_LOG_ERROR, QStringLiteral("setting %1 missing or not %2 bytes").arg(name).arg(len));
        return nullptr;
    }
    unsigned char* buf = new unsigned char[len];
    memcpy(buf, bytes.constData(), len);
    return buf;
}

void CCipher::Init(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv)
{
    m_pCipher = cipher != nullptr ? cipher : EVP_aes_128_cbc();
    if (m_nSelfAllocKey) {
        delete[] m_pKey;
        m_nSelfAllocKey = 0;
    }
    if (m_nSelfAllocIV) {
        delete[] m_pIV;
        m_nSelfAllocIV = 0;
    }
    m_pKey = const_cast<unsigned char*>(key);
    if (key == nullptr) {
        m_pKey = DefaultBytes(QStringLiteral("credential_key"));
        m_nSelfAllocKey = m_pKey != nullptr;
    }
    m_pIV = const_cast<unsigned char*>(iv);
    if (iv == nullptr) {
        m_pIV = DefaultBytes(QStringLiteral("credential_iv"));
        m_nSelfAllocIV = m_pIV != nullptr;
    }
}

const char* CCipher::GetErrorInfo()
{
    memset(m_szErrorInfo, 0, sizeof(m_szErrorInfo));
    ERR_error_string_n(ERR_get_error(), m_szErrorInfo, sizeof(m_szErrorInfo));
    return m_szErrorInfo;
}

// Input whose cipher text would not fit the 16,384-byte output buffer is
// refused before OpenSSL writes anything.
bool CCipher::Run(const QByteArray& in, bool encrypt, QByteArray& out)
{
    if (m_pKey == nullptr || m_pIV == nullptr) {
        return false;
    }
    int block = EVP_CIPHER_block_size(m_pCipher);
    int needed = encrypt ? (in.size() / block + 1) * block : in.size();
    if (needed > kOutBufferSize) {
        LOGC(QG_LOG_ERROR, QStringLiteral("input of %1 bytes exceeds the %2-byte buffer").arg(in.size()).arg(kOutBufferSize));
        return false;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_CipherInit_ex(ctx, m_pCipher, nullptr, m_pKey, m_pIV, encrypt ? 1 : 0) != 1) {
        LOGC(QG_LOG_ERROR, QStringLiteral("EVP_CipherInit, %1").arg(QString::fromLatin1(GetErrorInfo())));
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    QByteArray buf(kOutBufferSize + block, '\0');
    unsigned char* outPtr = reinterpret_cast<unsigned char*>(buf.data());
    int updateLen = 0;
    if (EVP_CipherUpdate(ctx, outPtr, &updateLen, reinterpret_cast<const unsigned char*>(in.constData()),
                         in.size()) != 1) {
        LOGC(QG_LOG_ERROR, QStringLiteral("EVP_CipherUpdate, %1").arg(QString::fromLatin1(GetErrorInfo())));
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    int finalLen = 0;
    if (EVP_CipherFinal_ex(ctx, outPtr + updateLen, &finalLen) != 1) {
        LOGC(QG_LOG_ERROR, QStringLiteral("EVP_CipherFinal_ex, %1").arg(QString::fromLatin1(GetErrorInfo())));
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    EVP_CIPHER_CTX_free(ctx);
    out = buf.left(updateLen + finalLen);
    return true;
}

QString CCipher::Encrypt(const QString& text, int length, int* outLength, const EVP_CIPHER* cipher,
                         const unsigned char* key, const unsigned char* iv)
{
    Q_UNUSED(length);
    if (outLength == nullptr) {
        LOGC(QG_LOG_ERROR, QStringLiteral("Encrypt Input Null Ptr"));
        return QString();
    }
    Init(cipher, key, iv);
    QByteArray out;
    if (!Run(text.toUtf8(), true, out)) {
        return QString();
    }
    *outLength = out.size();
    return QString::fromLatin1(out.toBase64());
}

QString CCipher::Decrypt(const QString& text, int length, int* outLength, const EVP_CIPHER* cipher,
                         const unsigned char* key, const unsigned char* iv)
{
    Q_UNUSED(length);
    if (outLength == nullptr) {
        LOGC(QG_LOG_ERROR, QStringLiteral("Decrypt Input Null Ptr"));
        return QString();
    }
    Init(cipher, key, iv);
    QByteArray out;
    if (!Run(QByteArray::fromBase64(text.toLatin1()), false, out)) {
        return QString();
    }
    *outLength = out.size();
    return QString::fromUtf8(out.constData());
}
