#include "SmCryptoContext.h"

#include <TvnLog.h>
#include <skf/skfapi.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Tells the engine's SM4 that the key argument is a device session-key
// handle and that the data are multi-packet records.
const uintptr_t kSessionHandleMarker = 0x0800FFFF;
const int kRecordLen = 16;  // the length the engine counts per record

}  // namespace

void SmMarkSessionHandle(EVP_CIPHER_CTX* ctx)
{
    EVP_CIPHER_CTX_set_app_data(ctx, reinterpret_cast<void*>(kSessionHandleMarker));
}

CSmCipherContext::~CSmCipherContext() { EVP_CIPHER_CTX_free(m_ctx); }

int CSmCipherContext::Init(const EVP_CIPHER* cipher, const unsigned char* key, bool sessionHandle, bool encrypt)
{
    m_keyed = false;
    if (!cipher || !key) return -1;
    // A context keyed before starts afresh: the marker must be in place
    // before the cipher's own initialisation sees the key.
    if (m_ctx) {
        EVP_CIPHER_CTX_reset(m_ctx);
    } else if (!(m_ctx = EVP_CIPHER_CTX_new())) {
        return -1;
    }
    if (sessionHandle) SmMarkSessionHandle(m_ctx);
    if (EVP_CipherInit_ex(m_ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
        TvnWriteLog(V4LOG_ERROR, encrypt ? "EVP_EncryptInit_ex failed!" : "EVP_DecryptInit_ex failed!");
        return -2;
    }
    EVP_CIPHER_CTX_set_padding(m_ctx, 0);
    m_keyed = true;
    m_sessionHandle = sessionHandle;
    m_encrypt = encrypt;
    return 0;
}

int CSmCipherContext::Run(const unsigned char* iv, const unsigned char* in, int len, unsigned char* out, int& outLen)
{
    outLen = 0;
    if (!m_keyed || !iv || (!in && len > 0) || !out || len < 0) return -1;
    if (m_sessionHandle) return RunRecord(iv, in, len, out, outLen);
    // Only the IV changes: the key schedule stays from Init.
    if (EVP_CipherInit_ex(m_ctx, nullptr, nullptr, nullptr, iv, -1) != 1) {
        TvnWriteLog(V4LOG_ERROR, m_encrypt ? "EVP_EncryptInit_ex failed!" : "EVP_DecryptInit_ex failed!");
        return -2;
    }
    if (EVP_CipherUpdate(m_ctx, out, &outLen, in, len) != 1) {
        TvnWriteLog(V4LOG_ERROR, m_encrypt ? "EVP_EncryptUpdate failed!" : "EVP_DecryptUpdate failed!");
        return 3;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(m_ctx, out + outLen, &tail) != 1) {
        TvnWriteLog(V4LOG_ERROR, m_encrypt ? "EVP_EncryptFinal_ex failed!" : "EVP_DecryptFinal_ex failed!");
        return 4;
    }
    outLen += tail;
    return 0;
}

// The device under a session key takes the data as one record naming its
// own IV, input and output; the cipher's output argument is not written.
int CSmCipherContext::RunRecord(const unsigned char* iv, const unsigned char* in, int len, unsigned char* out,
                                int& outLen)
{
    int ivLen = EVP_CIPHER_CTX_get_iv_length(m_ctx);
    if (len % kRecordLen != 0 || ivLen <= 0 || ivLen > static_cast<int>(sizeof(CIPHERDATABLOB_EX::iv))) {
        TvnWriteLog(V4LOG_ERROR, m_encrypt ? "EVP_EncryptUpdate failed!" : "EVP_DecryptUpdate failed!");
        return 3;
    }
    CIPHERDATABLOB_EX record;
    memset(&record, 0, sizeof(record));
    memcpy(record.iv, iv, static_cast<size_t>(ivLen));
    record.ivLen = static_cast<ULONG>(ivLen);
    record.inDataLen = static_cast<ULONG>(len);
    record.pInData = const_cast<BYTE*>(in);
    record.outDataLen = static_cast<ULONG>(len);
    record.pOutData = out;
    int unused = 0;
    if (EVP_CipherUpdate(m_ctx, out, &unused, reinterpret_cast<const unsigned char*>(&record), kRecordLen) != 1) {
        TvnWriteLog(V4LOG_ERROR, m_encrypt ? "EVP_EncryptUpdate failed!" : "EVP_DecryptUpdate failed!");
        return 3;
    }
    // A device that wrote less than it was given leaves a part unsealed.
    if (record.outDataLen != static_cast<ULONG>(len)) {
        TvnWriteLog(V4LOG_ERROR, m_encrypt ? "EVP_EncryptFinal_ex failed!" : "EVP_DecryptFinal_ex failed!");
        return 4;
    }
    outLen = len;
    return 0;
}

CSmHmacContext::~CSmHmacContext() { HMAC_CTX_free(m_ctx); }

int CSmHmacContext::Init(const EVP_MD* md, const unsigned char* key, unsigned long keyLen)
{
    m_keyed = false;
    if (!m_ctx) m_ctx = HMAC_CTX_new();
    if (!m_ctx || !md || (!key && keyLen > 0) || keyLen > INT_MAX ||
        HMAC_Init_ex(m_ctx, key, static_cast<int>(keyLen), md, nullptr) != 1) {
        TvnWriteLog(V4LOG_ERROR, "HMAC_Init_ex failed!");
        return 1;
    }
    m_keyed = true;
    return 0;
}

int CSmHmacContext::Mac(const unsigned char* data, unsigned long len, unsigned char* mac, unsigned* macLen)
{
    // No key and no digest: HMAC starts again from the padded key it holds.
    if (!m_keyed || HMAC_Init_ex(m_ctx, nullptr, 0, nullptr, nullptr) != 1) {
        TvnWriteLog(V4LOG_ERROR, "HMAC_Init_ex failed!");
        return 1;
    }
    if ((!data && len > 0) || HMAC_Update(m_ctx, data, len) != 1) {
        TvnWriteLog(V4LOG_ERROR, "HMAC_Update failed!");
        return 2;
    }
    if (!mac || HMAC_Final(m_ctx, mac, macLen) != 1) {
        TvnWriteLog(V4LOG_ERROR, "HMAC_Final failed!");
        return 3;
    }
    return 0;
}
