/*
 * Makes a random 16-byte key, encrypts it to the server's public key and then encrypts texts under
 * it. Open must succeed before Seal, because Seal uses m_key as it stands. Several Seal calls
 * after one Open share the key that CipherKey carries.
 */
#include "PasswordEnvelope.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

#include "TvnCryptoUtility.h"

CPasswordEnvelope::~CPasswordEnvelope() { OPENSSL_cleanse(m_key, sizeof(m_key)); }

int CPasswordEnvelope::Open(const std::string& publicKeyHex, std::string& err)
{
    if (publicKeyHex.size() > kMaxPublicKey) {
        err = "参数错误：服务端公钥过长";
        return -1;
    }
    if (RAND_bytes(m_key, sizeof(m_key)) != 1) {
        err = "公钥加密失败";
        return -1;
    }
    char out[1024] = {0};
    int outLen = sizeof(out);
    if (CTvnCryptoUtility::Instance()->PubkeyEncrypt(m_key, sizeof(m_key), out, &outLen, publicKeyHex.data(),
                                                     static_cast<int>(publicKeyHex.size())) != 0 ||
        outLen <= 0 || outLen >= static_cast<int>(sizeof(out))) {
        err = "公钥加密失败";
        return -1;
    }
    m_cKey.assign(out, static_cast<size_t>(outLen));
    return 0;
}

int CPasswordEnvelope::Seal(const std::string& text, std::string& hexOut) const
{
    if (text.size() > kMaxText) return -1;
    // Hex doubles the length, and the room allows a full extra block and a terminator: 5 bytes of
    // text get 2 * 21 + 1 = 43 characters. The check below rejects a length that fills the buffer.
    std::vector<char> out(2 * (text.size() + 16) + 1, '\0');
    int outLen = static_cast<int>(out.size());
    int rc = CTvnCryptoUtility::Instance()->SM4EcbEnc(m_key, text.data(), static_cast<int>(text.size()), out.data(),
                                                      &outLen);
    if (rc != 0 || outLen <= 0 || outLen >= static_cast<int>(out.size())) return -1;
    hexOut.assign(out.data(), static_cast<size_t>(outLen));
    return 0;
}
