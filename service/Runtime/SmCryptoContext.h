// Cipher and HMAC contexts kept from one packet to the next: keyed once,
// then only the IV (cipher) or the running digest state (HMAC) is reset per
// use, so that a packet costs no heap allocation. One context serves one
// thread at a time; the owner locks.
#ifndef RUNTIME_SMCRYPTOCONTEXT_H
#define RUNTIME_SMCRYPTOCONTEXT_H

#include <openssl/types.h>

// Marks a cipher context before its initialisation: the key argument is
// the device's session-key handle and the data are multi-packet records
// (soft SM4 off).
void SmMarkSessionHandle(EVP_CIPHER_CTX* ctx);

class CSmCipherContext {
public:
    CSmCipherContext() = default;
    ~CSmCipherContext();
    CSmCipherContext(const CSmCipherContext&) = delete;
    CSmCipherContext& operator=(const CSmCipherContext&) = delete;

    // Keys the context for one direction, padding off. With sessionHandle
    // the key bytes hold the device's session-key handle and every pass
    // goes to the device as one multi-packet record. 0, -1 without context
    // or cipher, -2 when the cipher refuses the key.
    int Init(const EVP_CIPHER* cipher, const unsigned char* key, bool sessionHandle, bool encrypt);
    // Whether Init succeeded for this mode and direction.
    bool KeyedFor(bool sessionHandle, bool encrypt) const
    {
        return m_keyed && m_sessionHandle == sessionHandle && m_encrypt == encrypt;
    }
    // One pass over whole blocks with a fresh IV (the cipher's IV length);
    // outLen the bytes written. 0; -1 not keyed or bad buffers, -2 IV not
    // taken, 3 update and 4 final failures.
    int Run(const unsigned char* iv, const unsigned char* in, int len, unsigned char* out, int& outLen);

private:
    int RunRecord(const unsigned char* iv, const unsigned char* in, int len, unsigned char* out, int& outLen);

    EVP_CIPHER_CTX* m_ctx = nullptr;
    bool m_keyed = false;
    bool m_sessionHandle = false;
    bool m_encrypt = false;
};

class CSmHmacContext {
public:
    CSmHmacContext() = default;
    ~CSmHmacContext();
    CSmHmacContext(const CSmHmacContext&) = delete;
    CSmHmacContext& operator=(const CSmHmacContext&) = delete;

    // 0, or 1 when the context cannot be made or keyed.
    int Init(const EVP_MD* md, const unsigned char* key, unsigned long keyLen);
    bool Keyed() const { return m_keyed; }
    // The MAC of data under the key given to Init; the codes of
    // SmCryptoProvider::Hmac.
    int Mac(const unsigned char* data, unsigned long len, unsigned char* mac, unsigned* macLen);

private:
    HMAC_CTX* m_ctx = nullptr;
    bool m_keyed = false;
};

#endif
