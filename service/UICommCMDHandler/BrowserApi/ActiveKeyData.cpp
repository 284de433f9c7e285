/*
 * Puts free functions in front of the engine utility singleton, so that command handlers can read
 * certificates, sign, decrypt and change the PIN without its header, and adds the base64 and
 * integer helpers that pack their results. Key operations go to the one shared instance and hand
 * back its codes unchanged. CKeyEncryptor is the stateful part: Init must succeed before Encrypt,
 * and the public key it takes from the certificate is held until the destructor.
 */
#include "ActiveKeyData.h"

#include <Base64.h>
#include <CertUtils.h>
#include <engutil/EngineTcUtility.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

namespace {

const int kKeyCertRoom = 16000;

}  // namespace

int ReadKeyCert(int type, int room, std::string& cert)
{
    cert.clear();
    std::vector<char> buf(static_cast<size_t>(room), 0);
    int len = room;
    int rc = CEngineTcUtility::Instance()->GetCert(type, buf.data(), &len);
    if (rc != 0) return rc;
    // The engine has replaced the room in len with the certificate's length, so it is checked
    // before it sizes the copy. On failure cert stays empty.
    if (len <= 0 || len > room) return -1;
    cert.assign(buf.data(), static_cast<size_t>(len));
    return 0;
}

std::string EncodeBase64Text(const void* data, size_t len, size_t maxText)
{
    // Base64EncodeBufferSize works on int.
    if (len == 0 || len > (1u << 28)) return std::string();
    // At the limit of 2^28 bytes the text is about 358 million characters plus line ends, which
    // still fits an int.
    int room = Base64EncodeBufferSize(static_cast<int>(len));
    std::vector<char> text(static_cast<size_t>(room), 0);
    int textLen = 0;
    if (EncodeBase64(static_cast<const char*>(data), static_cast<int>(len), text.data(), room, &textLen) != 1) {
        return std::string();
    }
    // A text over the limit is dropped whole, because a cut one would decode to a damaged block.
    // Callers take the empty string as failure.
    if (maxText != 0 && static_cast<size_t>(textLen) > maxText) return std::string();
    return std::string(text.data(), static_cast<size_t>(textLen));
}

bool DecodeBase64Text(const std::string& text, size_t room, std::string& out)
{
    out.clear();
    if (text.empty()) return true;
    if (text.size() > (1u << 28)) return false;
    // Decoding writes a zero after the bytes.
    std::vector<char> buf(room + 1, 0);
    int len = 0;
    if (DecodeBase64(text.data(), static_cast<int>(text.size()), buf.data(), static_cast<int>(buf.size()), &len) != 1) {
        return false;
    }
    out.assign(buf.data(), static_cast<size_t>(len));
    return true;
}

bool KeyEngineLoaded() { return CEngineTcUtility::Instance()->IsLoadEngine(); }

// The load check comes first, so an engine that is not loaded is not asked for a key.
bool KeyPresent() { return KeyEngineLoaded() && CEngineTcUtility::Instance()->CheckKeyExist() == 1; }

bool KeyLoggedIn() { return CEngineTcUtility::Instance()->IsLogined(); }

void KeyLogout() { CEngineTcUtility::Instance()->Logout(); }

int KeySign(const void* data, int len, void* sig, int* sigLen)
{
    return CEngineTcUtility::Instance()->Signature(data, len, sig, sigLen);
}

CKeyEncryptor::~CKeyEncryptor() { EVP_PKEY_free(m_key); }

bool CKeyEncryptor::Init()
{
    std::string cert;
    // A key already held is kept and reported as success; the certificate is read only when there
    // is none.
    if (m_key != nullptr || ReadKeyCert(kEncCertType, kKeyCertRoom, cert) != 0) return m_key != nullptr;
    m_key = GetCertEvpPubKey(cert.data(), static_cast<int>(cert.size()));
    return m_key != nullptr;
}

int CKeyEncryptor::Encrypt(const void* in, int len, void* out, int* outLen)
{
    if (m_key == nullptr) return -1;
    return CEngineTcUtility::Instance()->PublicKeyCalc(const_cast<void*>(in), len, out, outLen, m_key);
}

int KeyPrivateDecrypt(const void* in, int len, void* out, int* outLen)
{
    return CEngineTcUtility::Instance()->PrivateKeyCalc(const_cast<void*>(in), len, out, outLen);
}

int KeyChangePin(const char* oldPin, const char* newPin, char* errText)
{
    return CEngineTcUtility::Instance()->ChangePin(oldPin, newPin, errText);
}

void WipeText(std::string& text)
{
    // A plain memset before clear() could be optimised away as a dead store; OPENSSL_cleanse is
    // not.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

void AppendLe32(std::string& out, uint32_t v)
{
    // Low byte first: 260 is appended as 04 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void AppendBe32(std::string& out, uint32_t v)
{
    // High byte first: 260 is appended as 00 00 01 04.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t ReadLe32(const std::string& in, size_t at)
{
    uint32_t v = 0;
    // Goes from the highest byte, at + 3, down to at, so the caller must make sure that four bytes
    // are there. The cast keeps bytes of 0x80 and above from being sign-extended over the upper
    // bits.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
    return v;
}
