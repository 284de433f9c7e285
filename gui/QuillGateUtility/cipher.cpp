/*
 * Encrypts and decrypts short texts with an OpenSSL block cipher and carries the cipher text as
 * base64. Encrypt and Decrypt both call Init, which picks the cipher, key and IV and leaves them
 * in the object, and then Run, which passes the bytes through one EVP context. Callers who give no
 * key or IV get defaults from the root settings or from a key file made on first use. The single
 * shared instance keeps the choice of the latest call and holds no lock, so calls must not
 * overlap.
 */
#include "cipher.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <QByteArray>
#include <QMap>

#include "basefunc.h"
#include "quillgatelog.h"
#include "rootsettings.h"

#define LOGC(level, text) QGLOG(level, "cipher", text)

namespace {

// Largest cipher text accepted, in either direction.
const int kOutBufferSize = 16384;
const int kKeyBytes = 16;
const off_t kMaxKeyFileSize = 4096;

// Yields 16 bytes from exactly 32 hex digits and an empty array for a missing, shorter, longer or
// malformed value, so callers need only test isEmpty().
QByteArray HexSetting(const QMap<QString, QString>& values, const QString& name)
{
    const QByteArray text = values.value(name).toLatin1();
    for (char c : text) {
        // QByteArray::fromHex skips characters that are not hex digits, so they are refused first;
        // the cast keeps bytes above 127 from reaching isxdigit as negative numbers.
        if (!isxdigit(static_cast<unsigned char>(c))) {
            return QByteArray();
        }
    }
    return text.size() == 2 * kKeyBytes ? QByteArray::fromHex(text) : QByteArray();
}

// The key and IV in a key file: only a regular file of this user's that no
// one else may read or write, not a link.
bool ReadKeyFile(const QString& path, QByteArray& key, QByteArray& iv)
{
    // O_NOFOLLOW makes the open itself fail on a link, and O_CLOEXEC keeps the descriptor out of
    // programs started later.
    int fd = open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    // The checks use the open descriptor, so they concern the very file that is read below even if
    // the path changes meanwhile. Mode 0600 & 077 gives 0 and passes; 0640 & 077 gives 040 and is
    // refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0
        || st.st_size > kMaxKeyFileSize) {
        close(fd);
        LOGC(QG_LOG_ERROR, QStringLiteral("key file %1 refused: not the user's own private file").arg(path));
        return false;
    }
    QByteArray data(static_cast<int>(st.st_size), '\0');
    const ssize_t got = read(fd, data.data(), data.size());
    close(fd);
    if (got != st.st_size) {
        return false;
    }
    QMap<QString, QString> values;
    for (const QByteArray& raw : data.split('\n')) {
        const int eq = raw.indexOf('=');
        // Lines without "=" or with nothing before it are skipped; of two lines with the same name
        // the later one counts.
        if (eq > 0) {
            values.insert(QString::fromLatin1(raw.left(eq).trimmed()), QString::fromLatin1(raw.mid(eq + 1).trimmed()));
        }
    }
    key = HexSetting(values, QStringLiteral("credential_key"));
    iv = HexSetting(values, QStringLiteral("credential_iv"));
    return !key.isEmpty() && !iv.isEmpty();
}

// A fresh random key and IV written to a private temporary file and linked
// into place: a concurrent start of the program sees either no file or a
// whole one, and a file already there is never replaced.
bool MakeKeyFile(const QString& path)
{
    // The first 16 bytes become the key, the last 16 the IV.
    unsigned char bytes[2 * kKeyBytes];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return false;
    }
    const QByteArray raw(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    const QByteArray text = "credential_key=" + raw.left(kKeyBytes).toHex() + "\ncredential_iv=" + raw.mid(kKeyBytes).toHex()
                            + "\n";
    OPENSSL_cleanse(bytes, sizeof(bytes));
    // The temporary file sits in the same folder because a hard link cannot cross file systems;
    // mkstemp fills in the XXXXXX in place.
    QByteArray tmp = (path + QStringLiteral(".XXXXXX")).toLocal8Bit();
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        return false;
    }
    // The text is complete and synced to disk before the link below gives it its final name.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.constData(), text.size()) == text.size() && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    // link fails when the path exists, where rename would replace the file.
    ok = ok && link(tmp.constData(), path.toLocal8Bit().constData()) == 0;
    unlink(tmp.constData());
    return ok;
}

}  // namespace

CCipher::CCipher()
{
    memset(m_szErrorInfo, 0, sizeof(m_szErrorInfo));
}

// Only buffers that Init allocated are freed; a caller's key or IV is merely borrowed.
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

// The default key and IV: the administrator's root-owned setting when it
// holds both, else the user's own key file in the user's data folder, made on
// first use. False when neither can be had.
bool CCipher::DefaultKey(QByteArray& key, QByteArray& iv)
{
    QMap<QString, QString> values;
    if (RootSettings::load(values)) {
        key = HexSetting(values, QStringLiteral("credential_key"));
        iv = HexSetting(values, QStringLiteral("credential_iv"));
        if (!key.isEmpty() && !iv.isEmpty()) {
            return true;
        }
    }
    const QString path = getAppDataLocation() + QStringLiteral("/credential.key");
    if (ReadKeyFile(path, key, iv)) {
        return true;
    }
    struct stat st;
    // lstat also sees a dangling link, which counts as a file already there.
    if (lstat(path.toLocal8Bit().constData(), &st) == 0) {
        return false;  // there but refused: never replaced behind the user's back
    }
    // EEXIST means another start of the program linked its file first; that file is then read like
    // one made here.
    if (!MakeKeyFile(path) && errno != EEXIST) {
        LOGC(QG_LOG_ERROR, QStringLiteral("cannot make the key file %1, errno:%2").arg(path).arg(errno));
        return false;
    }
    return ReadKeyFile(path, key, iv);
}

// A buffer of the cipher's key length holding the given bytes, or null when
// they have another length.
unsigned char* CCipher::DefaultBytes(const QByteArray& bytes)
{
    // The key length measures the IV too; for the default AES-128-CBC both are 16 bytes. A cipher
    // with a 32-byte key gets no default, since the stored values have 16.
    int len = EVP_CIPHER_key_length(m_pCipher);
    if (len <= 0 || bytes.size() != len) {
        LOGC(QG_LOG_ERROR, QStringLiteral("no default key of %1 bytes").arg(len));
        return nullptr;
    }
    unsigned char* buf = new unsigned char[len];
    memcpy(buf, bytes.constData(), len);
    return buf;
}

// Pointers passed in are kept, not copied, so they must stay valid until the operation ends. When
// no default can be had, the pointer stays null and Run refuses to work.
void CCipher::Init(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv)
{
    m_pCipher = cipher != nullptr ? cipher : EVP_aes_128_cbc();
    if (m_nSelfAllocKey) {
        delete[] m_pKey;
        m_nSelfAllocKey = 0;
    }
    // The old buffers go before the pointers are overwritten, and the flags are cleared so that
    // nothing is freed twice.
    if (m_nSelfAllocIV) {
        delete[] m_pIV;
        m_nSelfAllocIV = 0;
    }
    QByteArray defaultKey;
    QByteArray defaultIv;
    // One missing half is enough to load both defaults; after a failure both are cleared, so a
    // half-filled result is never used.
    if ((key == nullptr || iv == nullptr) && !DefaultKey(defaultKey, defaultIv)) {
        defaultKey.clear();
        defaultIv.clear();
    }
    m_pKey = const_cast<unsigned char*>(key);
    if (key == nullptr) {
        m_pKey = DefaultBytes(defaultKey);
        m_nSelfAllocKey = m_pKey != nullptr;
    }
    m_pIV = const_cast<unsigned char*>(iv);
    if (iv == nullptr) {
        m_pIV = DefaultBytes(defaultIv);
        m_nSelfAllocIV = m_pIV != nullptr;
    }
    OPENSSL_cleanse(defaultKey.data(), defaultKey.size());
}

// Takes the oldest entry off OpenSSL's error queue, so a second call reports the next one. The
// text lives in the object until the next call.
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
    // Padding adds 1 to 16 bytes for AES: 16 bytes of input need (16 / 16 + 1) * 16 = 32. An input
    // of 16,383 bytes needs 16,384 and fits; 16,384 would need 16,400 and is refused.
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
    // The extra block leaves room for what the update step may write beyond the input length.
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
    // Writes the last padded block when encrypting, and checks the padding when decrypting, where
    // a wrong key or cut text usually fails.
    if (EVP_CipherFinal_ex(ctx, outPtr + updateLen, &finalLen) != 1) {
        LOGC(QG_LOG_ERROR, QStringLiteral("EVP_CipherFinal_ex, %1").arg(QString::fromLatin1(GetErrorInfo())));
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    EVP_CIPHER_CTX_free(ctx);
    out = buf.left(updateLen + finalLen);
    return true;
}

// outLength receives the count of cipher bytes before base64: 5 bytes of text give 16, returned as
// 24 characters. On failure the result is empty and outLength is left untouched.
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

// An empty result can mean failure or an encrypted empty text; outLength is set to 0 only for the
// latter, so preset it to tell them apart.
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
