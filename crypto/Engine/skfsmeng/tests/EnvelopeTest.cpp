// Enveloped encryption keys as issuers write them, decoded into the
// device's key-pair blob: coordinates and bit strings of every length an
// encoder may give them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>

#include <cstring>
#include <string>
#include <vector>

#include "TVNVarnoltEnvelope.h"
#include "qg_testing/TestPaths.h"

namespace {

using EnvBytes = std::vector<unsigned char>;

EnvBytes EnvFromHex(const char* hex)
{
    EnvBytes b;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) b.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return b;
}

// An SM2 point whose Y ends in a zero byte, and a key cipher ending in one:
// OpenSSL's default bit-string encoding drops those bytes.
const char* const kPointEndingInZero =
    "04ac147036b26bff01882c50429553f965725f5286ded80c70af6eac215e807c3e"
    "a09b316718de43a19895db235e435100ab4e8ebd01b613deaa124e21e1e0ba00";
const char* const kKeyCipherEndingInZero = "8e3f0a11d2c4b5a6978877665544332211aabbccddeeff00112233445566ff00";
const char* const kKeyCipherWhole = "8e3f0a11d2c4b5a6978877665544332211aabbccddeeff00112233445566ff01";
// Coordinates: with a leading zero byte (a 31-byte INTEGER), with the top
// bit set (a 33-byte INTEGER), and one byte too long for the field.
const char* const kShortCoordinate = "00d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1";
const char* const kLongCoordinate = "f1e2d3c4b5a6978877665544332211aabbccddeeff0011223344556677889900";
const char* const kOversizedCoordinate = "01f1e2d3c4b5a6978877665544332211aabbccddeeff0011223344556677889900";

struct EnvelopeCase {
    const char* name;
    const char* x;
    const char* y;
    const char* point;
    bool pointTrimmed;  // written the way OpenSSL writes a bit string by default
    const char* keyCipher;
    bool keyTrimmed;
    int rc;
};

const EnvelopeCase kEnvelopeCases[] = {
    {"whole fields", kLongCoordinate, kShortCoordinate, kPointEndingInZero, false, kKeyCipherWhole, false, 1},
    {"point's trailing zero dropped", kLongCoordinate, kLongCoordinate, kPointEndingInZero, true, kKeyCipherWhole,
     false, 1},
    {"key cipher's trailing zero dropped", kShortCoordinate, kLongCoordinate, kPointEndingInZero, false,
     kKeyCipherEndingInZero, true, 1},
    {"both dropped, short coordinates", kShortCoordinate, kShortCoordinate, kPointEndingInZero, true,
     kKeyCipherEndingInZero, true, 1},
    {"coordinate too long", kOversizedCoordinate, kLongCoordinate, kPointEndingInZero, false, kKeyCipherWhole, false,
     -3},
    {"point off the curve", kLongCoordinate, kLongCoordinate,
     "04ac147036b26bff01882c50429553f965725f5286ded80c70af6eac215e807c3e"
     "a09b316718de43a19895db235e435100ab4e8ebd01b613deaa124e21e1e0ba01",
     false, kKeyCipherWhole, false, -3},
    {"point longer than a point", kLongCoordinate, kLongCoordinate,
     "04ac147036b26bff01882c50429553f965725f5286ded80c70af6eac215e807c3e"
     "a09b316718de43a19895db235e435100ab4e8ebd01b613deaa124e21e1e0ba0001",
     false, kKeyCipherWhole, false, -3},
};

void SetBits(ASN1_BIT_STRING* s, const EnvBytes& b, bool trimmed)
{
    ASN1_BIT_STRING_set(s, const_cast<unsigned char*>(b.data()), static_cast<int>(b.size()));
    s->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    if (!trimmed) s->flags |= ASN1_STRING_FLAG_BITS_LEFT;
}

void SetInteger(ASN1_INTEGER* i, const EnvBytes& b)
{
    BIGNUM* bn = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, i);
    BN_free(bn);
}

// The engine's envelope type and converter, looked up in the engine as
// issuers' data reach them.
class SkfEnvelopeTest : public ::testing::Test {
protected:
    struct SFields {
        EnvBytes x, y, hash, cipher, point;
        bool pointTrimmed;
        EnvBytes key;
        bool keyTrimmed;
    };

    void SetUp() override
    {
        m_engine = dlopen(QG_SKF_ENGINE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m_engine) << dlerror();
        m_make = reinterpret_cast<SM2EnvelopedKey_VALID* (*)()>(dlsym(m_engine, "SM2EnvelopedKey_VALID_new"));
        m_encode = reinterpret_cast<int (*)(const SM2EnvelopedKey_VALID*, unsigned char**)>(
            dlsym(m_engine, "i2d_SM2EnvelopedKey_VALID"));
        m_release = reinterpret_cast<void (*)(SM2EnvelopedKey_VALID*)>(dlsym(m_engine, "SM2EnvelopedKey_VALID_free"));
        m_convert = reinterpret_cast<int (*)(const unsigned char*, int, ENVELOPEDKEYBLOB*)>(
            dlsym(m_engine, "ASN1Key2ECCEnveloped"));
        ASSERT_TRUE(m_make && m_encode && m_release && m_convert);
    }

    void TearDown() override
    {
        if (m_engine) dlclose(m_engine);
    }

    // Encodes an envelope of these fields and converts it into blob (a room
    // of stale bytes); the converter's result, or 0 when nothing encoded.
    int Convert(const SFields& f, ENVELOPEDKEYBLOB* blob)
    {
        SM2EnvelopedKey_VALID* env = m_make();
        env->AlgorithmIdentifier->algorithm = OBJ_txt2obj("1.2.156.10197.1.104", 1);
        SetInteger(env->SM2Cipher->XCoordinate, f.x);
        SetInteger(env->SM2Cipher->YCoordinate, f.y);
        ASN1_OCTET_STRING_set(env->SM2Cipher->HASHText, f.hash.data(), static_cast<int>(f.hash.size()));
        ASN1_OCTET_STRING_set(env->SM2Cipher->CipherText, f.cipher.data(), static_cast<int>(f.cipher.size()));
        SetBits(env->SM2PublicKey, f.point, f.pointTrimmed);
        SetBits(env->KeyCipher, f.key, f.keyTrimmed);
        unsigned char* der = nullptr;
        int derLen = m_encode(env, &der);
        m_release(env);
        if (derLen <= 0) {
            ADD_FAILURE() << "the envelope did not encode";
            return 0;
        }
        int rc = m_convert(der, derLen, blob);
        OPENSSL_free(der);
        return rc;
    }

    void* m_engine = nullptr;
    SM2EnvelopedKey_VALID* (*m_make)() = nullptr;
    int (*m_encode)(const SM2EnvelopedKey_VALID*, unsigned char**) = nullptr;
    void (*m_release)(SM2EnvelopedKey_VALID*) = nullptr;
    int (*m_convert)(const unsigned char*, int, ENVELOPEDKEYBLOB*) = nullptr;
};

TEST_F(SkfEnvelopeTest, DecodesFieldsOfEveryEncodedLength)
{
    const EnvBytes hash(32, 0x5a), cipher(16, 0xc3);
    for (const EnvelopeCase& c : kEnvelopeCases) {
        SCOPED_TRACE(c.name);
        const EnvBytes x = EnvFromHex(c.x), y = EnvFromHex(c.y), point = EnvFromHex(c.point),
                       key = EnvFromHex(c.keyCipher);
        // Stale bytes in the room must not survive into the blob.
        std::vector<unsigned char> room(TSE_ENVELOPED_BLOB_ROOM, 0xee);
        auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(room.data());
        EXPECT_EQ(c.rc, Convert({x, y, hash, cipher, point, c.pointTrimmed, key, c.keyTrimmed}, blob));
        if (c.rc != 1) continue;
        EnvBytes wantX(64, 0), wantY(64, 0), wantKey(64, 0);
        memcpy(wantX.data() + 64 - x.size(), x.data(), x.size());
        memcpy(wantY.data() + 64 - y.size(), y.data(), y.size());
        memcpy(wantKey.data() + 32, key.data(), 32);
        const ECCCIPHERBLOB& cb = blob->ECCCipherBlob;
        EXPECT_EQ(wantX, EnvBytes(cb.XCoordinate, cb.XCoordinate + 64));
        EXPECT_EQ(wantY, EnvBytes(cb.YCoordinate, cb.YCoordinate + 64));
        EXPECT_EQ(hash, EnvBytes(cb.HASH, cb.HASH + 32));
        EXPECT_EQ(16u, cb.CipherLen);
        EXPECT_EQ(EnvBytes(point.begin() + 1, point.begin() + 33),
                  EnvBytes(blob->PubKey.XCoordinate + 32, blob->PubKey.XCoordinate + 64));
        EXPECT_EQ(EnvBytes(point.begin() + 33, point.end()),
                  EnvBytes(blob->PubKey.YCoordinate + 32, blob->PubKey.YCoordinate + 64));
        EXPECT_EQ(wantKey, EnvBytes(blob->cbEncryptedPriKey, blob->cbEncryptedPriKey + 64));
    }
}

// The hash, the cipher text and the key cipher at their limits: a field
// shorter or longer than its room is refused before anything is copied.
TEST_F(SkfEnvelopeTest, FieldLengthsAtTheirLimits)
{
    struct SCase {
        size_t hash, cipher, key;
        int rc;
    } cases[] = {
        {32, 256, 64, 1}, {31, 16, 32, -3}, {33, 16, 32, -3}, {32, 257, 32, -3}, {32, 16, 65, -3},
    };
    const EnvBytes x = EnvFromHex(kLongCoordinate), point = EnvFromHex(kPointEndingInZero);
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "hash " << c.hash << " cipher " << c.cipher << " key " << c.key);
        EnvBytes hash(c.hash, 0x5a), cipher(c.cipher, 0xc3), key(c.key);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i + 1);
        std::vector<unsigned char> room(TSE_ENVELOPED_BLOB_ROOM, 0xee);
        auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(room.data());
        EXPECT_EQ(c.rc, Convert({x, x, hash, cipher, point, false, key, false}, blob));
        if (c.rc != 1) continue;
        EXPECT_EQ(c.cipher, blob->ECCCipherBlob.CipherLen);
        EXPECT_EQ(cipher, EnvBytes(blob->ECCCipherBlob.Cipher, blob->ECCCipherBlob.Cipher + c.cipher));
        // A key cipher longer than 32 bytes gives its last 32.
        EXPECT_EQ(EnvBytes(key.end() - 32, key.end()),
                  EnvBytes(blob->cbEncryptedPriKey + 32, blob->cbEncryptedPriKey + 64));
    }
}

}  // namespace
