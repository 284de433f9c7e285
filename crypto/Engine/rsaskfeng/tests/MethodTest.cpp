// Keys loaded by the RSA device engine: device signatures that OpenSSL
// verifies, whole-block verification and encryption OpenSSL decrypts.
#include "RsaEngineFixture.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>

namespace rsatest {
namespace {

using RsaMethodTest = CRsaEngineTest;

// Checks a signature with the software key alone, passing no engine, so a pass does not depend on
// the engine's own verification. EVP_DigestVerify hashes the data itself, which is why callers
// hand over the raw text and not a digest.
bool OpensslVerifies(EVP_PKEY* key, const EVP_MD* md, const std::string& data, const unsigned char* sig,
                     size_t siglen)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig, siglen, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The DigestInfo of the data under md.
std::string DigestInfo(const EVP_MD* md, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_Digest(data.data(), data.size(), digest, &dlen, md, nullptr);
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* octets = nullptr;
    // X509_SIG_getm hands out pointers to the parts inside sig, so both are filled in place and
    // X509_SIG_free releases them.
    X509_SIG_getm(sig, &alg, &octets);
    // V_ASN1_NULL writes the explicit NULL parameters that a PKCS#1 v1.5 DigestInfo carries.
    // Without them the encoding would be two bytes shorter and would not match the signed block.
    X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(dlen));
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer, which is freed once it has been copied. SHA-256
    // gives 19 bytes of header and 32 of hash, 51 in all; SHA-1 gives 15 and 20, 35 in all.
    int n = i2d_X509_SIG(sig, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_SIG_free(sig);
    return out;
}

// Signs along two routes, RSA_sign with a bare digest and EVP_PKEY_sign with a ready DigestInfo,
// then feeds the second signature back to the engine's own verification. Each key size gets a
// fresh device and a fresh engine, so nothing loaded for 1024 bits serves the 2048-bit round.
TEST_F(RsaMethodTest, DeviceSignaturesVerifyWithOpenssl)
{
    const std::string data = "client authentication";
    for (int bits : {1024, 2048}) {
        // Both rounds use the same device, application and container names, so the device is reset
        // before the container is added again.
        s_dev->Reset();
        AddRsaContainer(bits);
        Start();
        ASSERT_EQ(1, Login("12345678"));
        EVP_PKEY* key = ENGINE_load_private_key(m_engine, "user verify", nullptr, nullptr);
        ASSERT_NE(nullptr, key);
        // The get1 call takes a reference of its own, so the RSA_free below leaves key usable for
        // the second half of the round.
        RSA* rsa = EVP_PKEY_get1_RSA(key);
        for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int dlen = 0;
            EVP_Digest(data.data(), data.size(), digest, &dlen, md, nullptr);
            std::vector<unsigned char> sig(static_cast<size_t>(RSA_size(rsa)));
            unsigned int siglen = 0;
            ASSERT_EQ(1, RSA_sign(EVP_MD_get_type(md), digest, dlen, sig.data(), &siglen, rsa)) << bits;
            // The signature is as long as the modulus, not a fixed 128.
            EXPECT_EQ(static_cast<unsigned>(bits / 8), siglen);
            // The container was filled from m_sign, so this passes only if the loader picked the
            // sign key and the device signed with it.
            EXPECT_TRUE(OpensslVerifies(m_sign->m_key, md, data, sig.data(), siglen)) << bits;
        }
        RSA_free(rsa);

        // The key method: the caller's DigestInfo goes to the device as is.
        std::string info = DigestInfo(EVP_sha256(), data);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, m_engine);
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(1, EVP_PKEY_sign_init(ctx));
        size_t siglen = 0;
        // A null output buffer asks for the length alone; the second call then signs into a buffer
        // of that size.
        ASSERT_EQ(1, EVP_PKEY_sign(ctx, nullptr, &siglen, reinterpret_cast<const unsigned char*>(info.data()),
                                   info.size()));
        EXPECT_EQ(static_cast<size_t>(bits / 8), siglen);
        std::vector<unsigned char> sig(siglen);
        ASSERT_EQ(1, EVP_PKEY_sign(ctx, sig.data(), &siglen, reinterpret_cast<const unsigned char*>(info.data()),
                                   info.size()));
        EXPECT_TRUE(OpensslVerifies(m_sign->m_key, EVP_sha256(), data, sig.data(), siglen));
        EVP_PKEY_CTX_free(ctx);

        // Verification compares the whole recovered block.
        ctx = EVP_PKEY_CTX_new(key, m_engine);
        ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
        EXPECT_EQ(1, EVP_PKEY_verify(ctx, sig.data(), siglen, reinterpret_cast<const unsigned char*>(info.data()),
                                     info.size()));
        // The hash is the tail of the encoding: 51 - 32 puts bare at byte 19. This context names
        // no digest, so the hash without its header is not the recovered block and has to fail.
        const unsigned char* bare = reinterpret_cast<const unsigned char*>(info.data()) + info.size() - 32;
        EXPECT_NE(1, EVP_PKEY_verify(ctx, sig.data(), siglen, bare, 32));
        EVP_PKEY_CTX_free(ctx);

        // With a digest named, the data is that digest and the block must be
        // its DigestInfo: algorithm and length are checked around the hash.
        const std::string sha1Info = DigestInfo(EVP_sha1(), data);
        const unsigned char* bareSha1 = reinterpret_cast<const unsigned char*>(sha1Info.data()) + sha1Info.size() - 20;
        // Each row is held against the same SHA-256 signature. Only the first has the right
        // algorithm, length and hash together; the others break one or more of these.
        const struct {
            const char* name;
            const EVP_MD* md;
            const unsigned char* tbs;
            size_t len;
            int verified;
        } rows[] = {
            {"the SHA-256 hash", EVP_sha256(), bare, 32, 1},
            {"a whole DigestInfo as the hash", EVP_sha256(), reinterpret_cast<const unsigned char*>(info.data()),
             info.size(), 0},
            {"the hash under another algorithm", EVP_sha1(), bareSha1, 20, 0},
            {"the hash cut short", EVP_sha256(), bare, 31, 0},
            {"32 bytes under SHA-1", EVP_sha1(), bare, 32, 0},
        };
        for (const auto& r : rows) {
            // A new context for each row keeps the digest named for one row out of the next.
            ctx = EVP_PKEY_CTX_new(key, m_engine);
            ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
            ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(ctx, r.md));
            // A failed verification can come back as 0 or as a negative value, so both are folded
            // to 0 before the comparison.
            EXPECT_EQ(r.verified, EVP_PKEY_verify(ctx, sig.data(), siglen, r.tbs, r.len) == 1 ? 1 : 0)
                << bits << " " << r.name;
            EVP_PKEY_CTX_free(ctx);
        }
        EVP_PKEY_free(key);
        // ENGINE_finish gives up the functional reference and ENGINE_free the structural one. The
        // pointer is cleared because TearDown passes it to StopEngine again.
        ENGINE_finish(m_engine);
        ENGINE_free(m_engine);
        m_engine = nullptr;
    }
}

// Single-certificate mode gives the private-key loader the sign key for
// every id; the public-key loader keeps the encryption key for every id but
// "user verify".
TEST_F(RsaMethodTest, KeyChoiceByIdAndMode)
{
    AddRsaContainer();
    // The rows are grouped by mode, so the engine is started twice and not eight times.
    const struct {
        int mode;
        bool priv;
        const char* id;
        bool sign;
    } cases[] = {{0, true, "user verify", true},  {0, true, "any", false},        {0, false, "user verify", true},
                 {0, false, "any", false},        {1, true, "user verify", true}, {1, true, "any", true},
                 {1, false, "user verify", true}, {1, false, "any", false}};
    // No row has mode -1, so the first row starts the engine.
    int mode = -1;
    for (const auto& c : cases) {
        if (c.mode != mode) {
            qgtest::StopEngine(m_engine);
            Start("libsoftskf.so", c.mode);
            ASSERT_EQ(1, Login("12345678"));
            mode = c.mode;
        }
        EVP_PKEY* key = c.priv ? ENGINE_load_private_key(m_engine, c.id, nullptr, nullptr)
                               : ENGINE_load_public_key(m_engine, c.id, nullptr, nullptr);
        ASSERT_NE(nullptr, key) << c.id;
        // The sign and encryption pairs are generated separately, so comparing public parts is
        // enough to tell which key the loader returned.
        EXPECT_EQ(1, EVP_PKEY_eq(key, c.sign ? m_sign->m_key : m_enc->m_key))
            << "mode " << c.mode << " " << c.priv << " " << c.id;
        EVP_PKEY_free(key);
    }
    // An invalid handle reported by the certificate export has to fail the key load and also end
    // the login, which the query then shows as 0.
    s_dev->InjectError("SKF_ExportCertificate", SAR_INVALIDHANDLEERR, 1);
    EXPECT_EQ(nullptr, ENGINE_load_private_key(m_engine, "any", nullptr, nullptr));
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
}

// The engine serves the key method of RSA keys alone, and gives back every
// device handle of its session when it finishes.
TEST_F(RsaMethodTest, KeyMethodForRsaAloneAndHandlesBackAtFinish)
{
    AddRsaContainer();
    Start();
    ASSERT_EQ(1, Login("12345678"));
    EXPECT_NE(nullptr, ENGINE_get_pkey_meth(m_engine, EVP_PKEY_RSA));
    for (int nid : {EVP_PKEY_EC, EVP_PKEY_RSA_PSS, 999}) EXPECT_EQ(nullptr, ENGINE_get_pkey_meth(m_engine, nid)) << nid;
    // The refused lookups leave entries in OpenSSL's error queue, which are dropped before the
    // engine is stopped.
    ERR_clear_error();
    qgtest::StopEngine(m_engine);
    m_engine = nullptr;
    const char* const pairs[][2] = {{"SKF_ConnectDev", "SKF_DisConnectDev"},
                                    {"SKF_OpenApplication", "SKF_CloseApplication"},
                                    {"SKF_OpenContainer", "SKF_CloseContainer"}};
    for (const auto& p : pairs) {
        // Requiring at least one open keeps the next check from passing on 0 equal to 0.
        EXPECT_LT(0, s_dev->CallCount(p[0])) << p[0];
        EXPECT_EQ(s_dev->CallCount(p[0]), s_dev->CallCount(p[1])) << p[0];
    }
}

// Encrypts through the engine with the public key for "any", which in mode 0 is the encryption
// key, and decrypts with the software copy of that pair. The same ciphertext then goes to the
// engine key, where decryption has to fail.
TEST_F(RsaMethodTest, EncryptionRoundTripsAndDecryptionFails)
{
    AddRsaContainer();
    Start();
    ASSERT_EQ(1, Login("12345678"));
    EVP_PKEY* key = ENGINE_load_public_key(m_engine, "any", nullptr, nullptr);
    ASSERT_NE(nullptr, key);
    const std::string data = "work key bytes";
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, m_engine);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size()));
    std::vector<unsigned char> ct(len);
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, ct.data(), &len, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size()));
    EVP_PKEY_CTX_free(ctx);

    EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new(m_enc->m_key, nullptr);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(dec));
    // 256 bytes leave room beyond the 128-byte modulus of the default 1024-bit container.
    std::vector<unsigned char> pt(256);
    size_t ptlen = pt.size();
    ASSERT_EQ(1, EVP_PKEY_decrypt(dec, pt.data(), &ptlen, ct.data(), len));
    EVP_PKEY_CTX_free(dec);
    EXPECT_EQ(data, std::string(reinterpret_cast<char*>(pt.data()), ptlen));

    // The device key does not decrypt: failure, not an empty success.
    ctx = EVP_PKEY_CTX_new(key, m_engine);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    // The decryption above cut ptlen to the 14 bytes of the text. It goes back to the full 256 so
    // that a short buffer cannot be the cause of the failure.
    ptlen = pt.size();
    EXPECT_NE(1, EVP_PKEY_decrypt(ctx, pt.data(), &ptlen, ct.data(), len));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
}

// The device pads PKCS#1 v1.5 only: a PSS signature is refused before the
// device is asked.
TEST_F(RsaMethodTest, PssPaddingIsRefused)
{
    AddRsaContainer();
    Start();
    ASSERT_EQ(1, Login("12345678"));
    EVP_PKEY* key = ENGINE_load_private_key(m_engine, "user verify", nullptr, nullptr);
    ASSERT_NE(nullptr, key);
    const std::string data = "client authentication";
    unsigned char digest[32];
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
    // The count is compared after the attempt: an unchanged value shows that the refusal came
    // without a device signature call.
    int before = s_dev->CallCount("SKF_RSASignData");

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, m_engine);
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING));
    unsigned char sig[256];
    // The buffer is larger than the 128-byte signature, so the refusal cannot come from a lack of
    // room.
    size_t siglen = sizeof(sig);
    EXPECT_NE(1, EVP_PKEY_sign(ctx, sig, &siglen, digest, sizeof(digest)));
    EVP_PKEY_CTX_free(ctx);

    EXPECT_EQ(before, s_dev->CallCount("SKF_RSASignData"));
    EVP_PKEY_free(key);
}

// A device error during signing has to do two things: fail the signature and log the session out,
// so that the login query answers 0 afterwards.
TEST_F(RsaMethodTest, FailedLengthQueryLogsOut)
{
    AddRsaContainer();
    Start();
    ASSERT_EQ(1, Login("12345678"));
    EVP_PKEY* key = ENGINE_load_private_key(m_engine, "user verify", nullptr, nullptr);
    ASSERT_NE(nullptr, key);
    s_dev->InjectError("SKF_RSASignData", SAR_FAIL, 1);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, m_engine);
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx));
    // The content does not matter, as the device call is set to fail: the first byte is 1 and the
    // rest are zero.
    unsigned char tbs[35] = {1}, sig[256];
    size_t siglen = sizeof(sig);
    EXPECT_NE(1, EVP_PKEY_sign(ctx, sig, &siglen, tbs, sizeof(tbs)));
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
}

}  // namespace
}  // namespace rsatest
