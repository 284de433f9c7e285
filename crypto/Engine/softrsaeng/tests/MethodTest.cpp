// Signatures and decryptions through the engine's key methods, checked by
// OpenSSL without the engine.
#include "SoftEngineFixture.h"

#include <openssl/rsa.h>

#include <dlfcn.h>

#include <cstring>
#include "qg_testing/TestPaths.h"

namespace softtest {
namespace {

using MethodTest = CSoftEngineTest;

// Checks a signature over the unhashed data, with no engine named, so that a fault in the engine's
// signing cannot hide behind its own verification.
bool OpensslVerifies(EVP_PKEY* key, const EVP_MD* md, const std::string& data, const std::string& sig)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

TEST_F(MethodTest, EngineKeySignsAndDecrypts)
{
    ASSERT_EQ(1, Ctrl(TSE_GEN_KEY_PAIR, nullptr));
    basickey_st basic{1, 0, nullptr};
    ASSERT_EQ(1, Ctrl(TSE_GET_BASICKEY, &basic));
    const std::string data = "the data to be signed";
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
        // Naming the engine here sends the operations on this context through its key method; the
        // contexts created with nullptr name none.
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(basic.evpBasicKey, m_engine);
        ASSERT_NE(nullptr, pctx);
        ASSERT_EQ(1, EVP_PKEY_sign_init(pctx));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(pctx, md));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        // EVP_PKEY_sign takes the finished digest, not the data, so the hashing is done beforehand
        // with the same algorithm that the context was told.
        EVP_Digest(data.data(), data.size(), digest, &dlen, md, nullptr);
        size_t siglen = 0;
        // The call without a buffer only asks for the length; the second call signs and sets the
        // length actually written.
        ASSERT_EQ(1, EVP_PKEY_sign(pctx, nullptr, &siglen, digest, dlen));
        std::string sig(siglen, '\0');
        ASSERT_EQ(1, EVP_PKEY_sign(pctx, reinterpret_cast<unsigned char*>(&sig[0]), &siglen, digest, dlen));
        sig.resize(siglen);
        EVP_PKEY_CTX_free(pctx);
        // A signature is as long as the modulus: 1024 / 8 = 128 bytes.
        EXPECT_EQ(128u, sig.size());
        EXPECT_TRUE(OpensslVerifies(basic.evpBasicKey, md, data, sig)) << EVP_MD_get0_name(md);
    }

    // Encrypted by OpenSSL, decrypted through the engine.
    EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(basic.evpBasicKey, nullptr);
    // Neither context sets a padding, so the engine's default has to agree with OpenSSL's for the
    // text to come back.
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(enc));
    unsigned char ct[256];
    size_t ctlen = sizeof(ct);
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc, ct, &ctlen, reinterpret_cast<const unsigned char*>(data.data()), data.size()));
    EVP_PKEY_CTX_free(enc);
    EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new(basic.evpBasicKey, m_engine);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(dec));
    unsigned char pt[256];
    size_t ptlen = sizeof(pt);
    ASSERT_EQ(1, EVP_PKEY_decrypt(dec, pt, &ptlen, ct, ctlen));
    EVP_PKEY_CTX_free(dec);
    EXPECT_EQ(data, std::string(reinterpret_cast<char*>(pt), ptlen));
    Ctrl(TSE_DESTROY_BASICKEY, &basic);
}

// The exported key method: raw PKCS#1 type-1 signatures whose whole
// recovered block must match.
TEST_F(MethodTest, ExportedMethodComparesTheWholeBlock)
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the test
    // examines the copy the fixture loaded. It still adds a reference, which the dlclose at the
    // end gives back.
    void* lib = dlopen(QG_SOFT_ENGINE_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, lib);
    // dlsym returns the address of the exported pointer variable, hence the double pointer and the
    // separate check of what it holds.
    auto** meth = static_cast<EVP_PKEY_METHOD**>(dlsym(lib, "tvn_rsa_meth"));
    ASSERT_NE(nullptr, meth);
    ASSERT_NE(nullptr, *meth);
    ASSERT_NE(nullptr, dlsym(lib, "tvn_rsa_asn1_method"));
    int (*signInit)(EVP_PKEY_CTX*) = nullptr;
    int (*sign)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
    int (*verifyInit)(EVP_PKEY_CTX*) = nullptr;
    int (*verify)(EVP_PKEY_CTX*, const unsigned char*, size_t, const unsigned char*, size_t) = nullptr;
    // Takes the raw callbacks out of the method, so they can be called below without the checks
    // and dispatch of EVP_PKEY_sign and EVP_PKEY_verify.
    EVP_PKEY_meth_get_sign(*meth, &signInit, &sign);
    EVP_PKEY_meth_get_verify(*meth, &verifyInit, &verify);
    ASSERT_TRUE(sign && verify);

    // DigestInfo of SHA-256 over the data.
    const std::string data = "signed through the raw method";
    unsigned char digest[32];
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // 19 prefix bytes and the 32-byte digest make the 51 bytes to be signed.
    std::string info(reinterpret_cast<const char*>(kPrefix), sizeof(kPrefix));
    info.append(reinterpret_cast<char*>(digest), sizeof(digest));

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_user->m_key, nullptr);
    unsigned char sig[128];
    size_t siglen = sizeof(sig);
    ASSERT_EQ(1, sign(ctx, sig, &siglen, reinterpret_cast<const unsigned char*>(info.data()), info.size()));
    ASSERT_EQ(128u, siglen);
    // OpenSSL hashes the data and builds the encoding itself, so its acceptance shows that the raw
    // signature is an ordinary SHA-256 one.
    EXPECT_TRUE(OpensslVerifies(m_user->m_key, EVP_sha256(), data, std::string(reinterpret_cast<char*>(sig), 128)));

    EXPECT_EQ(1, verify(ctx, sig, siglen, reinterpret_cast<const unsigned char*>(info.data()), info.size()));
    // The bare digest is only the block's tail: not a match.
    EXPECT_EQ(0, verify(ctx, sig, siglen, digest, sizeof(digest)));
    // One byte short of the modulus length, the signature must count as a mismatch, 0.
    EXPECT_EQ(0, verify(ctx, sig, siglen - 1, reinterpret_cast<const unsigned char*>(info.data()), info.size()));
    // A single flipped bit changes the recovered block, so the data that matched before must no
    // longer do so.
    sig[5] ^= 1;
    EXPECT_EQ(0, verify(ctx, sig, siglen, reinterpret_cast<const unsigned char*>(info.data()), info.size()));
    EVP_PKEY_CTX_free(ctx);
    dlclose(lib);
}

}  // namespace
}  // namespace softtest
