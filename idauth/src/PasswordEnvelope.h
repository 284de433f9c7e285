// How a password travels to the server: SM4-ECB under a fresh key, the key
// SM2-encrypted to the server's public key.
#ifndef IDAUTH_PASSWORDENVELOPE_H
#define IDAUTH_PASSWORDENVELOPE_H

#include <string>

class CPasswordEnvelope {
public:
    // The longest text one envelope carries (its cipher fits 1,024 characters).
    static const size_t kMaxText = 495;
    // The longest public key text the server may send.
    static const size_t kMaxPublicKey = 512;

    CPasswordEnvelope() = default;
    CPasswordEnvelope(const CPasswordEnvelope&) = delete;
    CPasswordEnvelope& operator=(const CPasswordEnvelope&) = delete;
    ~CPasswordEnvelope();

    // A new key and its SM2 cipher (upper-case hex); -1 with err on failure.
    int Open(const std::string& publicKeyHex, std::string& err);
    const std::string& CipherKey() const { return m_cKey; }
    // text under the key, upper-case hex; -1 when it cannot be sealed.
    int Seal(const std::string& text, std::string& hexOut) const;

private:
    unsigned char m_key[16] = {0};
    std::string m_cKey;
};

#endif
