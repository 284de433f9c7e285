// Keeps saved passwords out of clear text: AES-128-CBC, base64 text. The
// default key and IV come from the administrator's settings or else from the
// user's own key file, never from the binary.
#ifndef CIPHER_H
#define CIPHER_H

#include <openssl/evp.h>

#include <QByteArray>
#include <QString>

class CCipher {
public:
    static CCipher* instance();
    ~CCipher();

    void Init(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv);
    QString Encrypt(const QString& text, int length, int* outLength, const EVP_CIPHER* cipher = nullptr,
                    const unsigned char* key = nullptr, const unsigned char* iv = nullptr);
    QString Decrypt(const QString& text, int length, int* outLength, const EVP_CIPHER* cipher = nullptr,
                    const unsigned char* key = nullptr, const unsigned char* iv = nullptr);
    const char* GetErrorInfo();

private:
    CCipher();
    bool Run(const QByteArray& in, bool encrypt, QByteArray& out);
    bool DefaultKey(QByteArray& key, QByteArray& iv);
    unsigned char* DefaultBytes(const QByteArray& bytes);

    const EVP_CIPHER* m_pCipher = nullptr;
    int m_nSelfAllocKey = 0;
    int m_nSelfAllocIV = 0;
    unsigned char* m_pIV = nullptr;
    unsigned char* m_pKey = nullptr;
    char m_szErrorInfo[1024];
};

#endif
