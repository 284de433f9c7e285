/*
 * Encrypts (211) or decrypts (212) the text of a request's first element. An authenticated session
 * is required; then a logged-in key does the work in chunks, and without one the service's AES
 * cipher does. Each path leaves its result in m_strEncAndDecData, as base64 after encryption and
 * as plain text after decryption, and DealUIRequest sends it. Buffers that held plain text or key
 * bytes are wiped on the way out.
 */
#include "ActiveCipherHandler.h"

#include "ActiveDocument.h"
#include "ActiveKeyData.h"
#include "AuthClientService.h"
#include "Cipher.h"
#include "DataCipherKey.h"
#include "v4_error.h"

#include <TvnLog.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The request text, the key-encrypted block and the decrypted result.
const size_t kInputMax = 10240;
// Also the limit KeyDecrypt decodes to, so KeyEncrypt must not build a larger block.
const size_t kBlockRoom = 20480;
const size_t kChunkPlain = 32;
const int kChunkOutRoom = 1024;
// The block starts with two 32-bit little-endian numbers, the text length and the length of one
// encrypted chunk.
const size_t kHeadLen = 8;
// Encryptions of one chunk until its result has the block's chunk length.
const int kChunkTries = 64;

// The service's data cipher with the key material of its setting.
bool MakeDataCipher(CCipher& cipher, std::vector<unsigned char>& key)
{
    CipherKeyMaterial m;
    if (datacipherkey::Load(m) != 0) return false;
    // AES-128 takes a 16-byte key. Bytes after the prefix keep the fill value, and the caller has
    // to wipe the key after use.
    key.assign(16, m.fill);
    memcpy(key.data(), m.prefix, sizeof(m.prefix));
    OPENSSL_cleanse(&m, sizeof(m));
    // Key and IV share the material.
    cipher.Init(EVP_aes_128_cbc(), key.data(), key.data());
    return true;
}

}  // namespace

// After command 212 this member holds decrypted text.
CActiveGetEncAndDecCMDDeal::~CActiveGetEncAndDecCMDDeal() { WipeText(m_strEncAndDecData); }

// Produces the head followed by encrypted chunks of equal length, all in base64. A text of 40
// bytes is padded with zeros to 64 and gives two chunks.
int CActiveGetEncAndDecCMDDeal::KeyEncrypt(const std::string& text)
{
    // The extra chunk guarantees at least one padding zero, by which KeyDecrypt finds the end: 32
    // bytes give 32 / 32 + 1 = 2 chunks.
    size_t chunks = text.size() / kChunkPlain + 1;
    CKeyEncryptor encryptor;
    if (!encryptor.Init()) return V4_E_INNER_DATA_ERROR;
    std::string plain(text);
    plain.resize(chunks * kChunkPlain, '\0');
    std::string chunkArea;
    std::vector<unsigned char> out(kChunkOutRoom);
    int chunkLen = 0;
    int ret = 0;
    for (size_t i = 0; i < chunks && ret == 0; ++i) {
        // The block holds chunks of one length, and the encoded SM2 result
        // varies by a byte or two with its random point: a chunk of another
        // length is encrypted afresh.
        int outLen = 0;
        for (int tries = 0; ret == 0 && tries < kChunkTries; ++tries) {
            // The call overwrites outLen with the result's size, so the room has to be set again
            // for each try.
            outLen = kChunkOutRoom;
            if (encryptor.Encrypt(&plain[i * kChunkPlain], static_cast<int>(kChunkPlain), out.data(), &outLen) != 0 ||
                outLen <= 0) {
                ret = -1;
            } else if (chunkLen == 0 || outLen == chunkLen) {
                break;
            }
        }
        if (ret != 0) break;
        // The first chunk sets the length that all later ones must match. If the tries run out,
        // the check below refuses the text.
        if (chunkLen == 0) chunkLen = outLen;
        if (outLen != chunkLen || kHeadLen + chunkArea.size() + static_cast<size_t>(outLen) > kBlockRoom) {
            // A text whose chunks do not fit the block is refused.
            ret = -1;
        } else {
            chunkArea.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(outLen));
        }
    }
    WipeText(plain);
    if (ret != 0) return V4_E_INNER_DATA_ERROR;
    std::string block;
    // The length before padding, which KeyDecrypt compares with what it recovers.
    AppendLe32(block, static_cast<uint32_t>(text.size()));
    AppendLe32(block, static_cast<uint32_t>(chunkLen));
    block += chunkArea;
    m_strEncAndDecData = EncodeBase64Text(block.data(), block.size());
    return m_strEncAndDecData.empty() ? V4_E_INNER_DATA_ERROR : 0;
}

// Reverses KeyEncrypt and accepts a block only when its size and its recovered text both agree
// with the head.
int CActiveGetEncAndDecCMDDeal::KeyDecrypt(const std::string& block64)
{
    std::string block;
    if (!DecodeBase64Text(block64, kBlockRoom, block) || block.size() < kHeadLen) return V4_E_INNER_DATA_ERROR;
    uint32_t textLen = ReadLe32(block, 0);
    uint32_t chunkLen = ReadLe32(block, 4);
    size_t area = block.size() - kHeadLen;
    size_t chunks = chunkLen == 0 ? 0 : area / chunkLen;
    // The area must be a whole number of chunks: 280 bytes with a chunk length of 140 give two,
    // 281 bytes are refused. Zero is tested earlier as well, to avoid dividing by it.
    if (chunkLen == 0 || chunks * chunkLen != area) return V4_E_INNER_DATA_ERROR;
    std::string result;
    std::vector<unsigned char> out(kChunkOutRoom);
    int ret = 0;
    for (size_t i = 0; i < chunks && ret == 0; ++i) {
        int outLen = kChunkOutRoom;
        // Within the loop chunkLen is no larger than the area, so the cast to int cannot overflow.
        if (KeyPrivateDecrypt(&block[kHeadLen + i * chunkLen], static_cast<int>(chunkLen), out.data(), &outLen) != 0 ||
            outLen < 0 || result.size() + static_cast<size_t>(outLen) > kBlockRoom) {
            ret = V4_E_INNER_DATA_ERROR;
        } else {
            result.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(outLen));
        }
    }
    OPENSSL_cleanse(out.data(), out.size());
    if (ret == 0) {
        // Cuts the zero padding. For a 40-byte text the 64 decrypted bytes have their first zero
        // at 40, which must equal the stored length.
        size_t text = strnlen(result.c_str(), result.size());
        if (text != textLen) {
            ret = V4_E_INNER_DATA_ERROR;
        } else {
            m_strEncAndDecData.assign(result.data(), text);
        }
    }
    WipeText(result);
    return ret;
}

int CActiveGetEncAndDecCMDDeal::CipherCrypt(const std::string& input)
{
    CCipher cipher;
    std::vector<unsigned char> key;
    if (!MakeDataCipher(cipher, key)) return V4_E_INNER_DATA_ERROR;
    int ret = 0;
    if (GetCMD() == 211) {
        std::vector<unsigned char> out(input.size() + 1024);
        int outLen = 0;
        if (cipher.EncryptPwd(reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()),
                              out.data(), &outLen) != 0) {
            ret = V4_E_INNER_DATA_ERROR;
        } else {
            m_strEncAndDecData = EncodeBase64Text(out.data(), static_cast<size_t>(outLen), kBlockRoom);
            if (m_strEncAndDecData.empty()) ret = V4_E_INNER_DATA_ERROR;
        }
    } else {
        std::string data;
        std::vector<unsigned char> out(kBlockRoom + 1024, 0);
        int outLen = 0;
        if (!DecodeBase64Text(input, kBlockRoom, data) ||
            cipher.DecryptPwd(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()),
                              out.data(), &outLen) != 0) {
            ret = V4_E_INNER_DATA_ERROR;
        } else if (outLen > 0) {
            const char* text = reinterpret_cast<const char*>(out.data());
            m_strEncAndDecData.assign(text, strnlen(text, static_cast<size_t>(outLen)));
        }
        OPENSSL_cleanse(out.data(), out.size());
    }
    OPENSSL_cleanse(key.data(), key.size());
    return ret;
}

// The login state at the time of the call picks the format. A block made with a logged-in key
// therefore needs a logged-in key again for 212, because CipherCrypt does not know the chunk
// layout.
int CActiveGetEncAndDecCMDDeal::GetEncAndDecData(const std::string& input)
{
    if (!CAuthClientService::Instance()->m_bAuthed) return V4_E_NOT_AUTH_SUCCESS;
    if (KeyLoggedIn()) {
        return GetCMD() == 211 ? KeyEncrypt(input) : KeyDecrypt(input);
    }
    return CipherCrypt(input);
}

int CActiveGetEncAndDecCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    std::string input;
    int code = ParseActiveFirstChild(data, len, kInputMax, input) == 0 ? 0 : V4_E_INNER_DATA_ERROR;
    if (code == 0) code = GetEncAndDecData(input);
    // For 211 the input is the plain text, so it is wiped before the result is looked at.
    WipeText(input);
    if (code != 0) return SendActiveError(*this, GetCMD(), code);
    CActiveReplyDoc doc;
    doc.AddLongText(doc.Root(), "EncAndDecDataOut", m_strEncAndDecData);
    return SendActiveDoc(*this, GetCMD(), doc);
}
