// Signatures, SM2 encryption, public-key conversion, key pairs and requests
// through the utility, checked with OpenSSL where the result is portable.
#include "UtilityFixture.h"

#include <CertUtils.h>
#include <qg_testing/Sandbox.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

namespace skftest {
namespace {

using Bytes = std::vector<unsigned char>;

class UtilityKeyTest : public CUtilityTest {
protected:
    void SetUp() override
    {
        CUtilityTest::SetUp();
        StartWithKey();
        ASSERT_EQ(0, m_util->Login("12345678", 8));
    }
    std::string Cert(int type)
    {
        std::vector<char> buf(10240);
        int len = static_cast<int>(buf.size());
        EXPECT_EQ(0, m_util->GetCert(type, buf.data(), &len));
        return std::string(buf.data(), static_cast<size_t>(len));
    }
};

int OpenSslVerify(EVP_PKEY* key, const Bytes& sig, const std::string& msg)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    int rc = EVP_DigestVerifyInit(md, &pctx, EVP_sm3(), nullptr, key) == 1 &&
                     EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1
                 ? EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                    msg.size())
                 : -100;
    EVP_MD_CTX_free(md);
    return rc;
}

TEST_F(UtilityKeyTest, SignaturesVerifyWithOpenSsl)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    std::string sign = Cert(1);
    EVP_PKEY* pub = GetCertEvpPubKey(sign.data(), static_cast<int>(sign.size()));
    ASSERT_NE(nullptr, pub);
    for (const std::string& msg : {std::string("hello"), std::string(), std::string(5000, 'x')}) {
        Bytes sig(128);
        int len = static_cast<int>(sig.size());
        ASSERT_EQ(0, m_util->Signature(msg.data(), static_cast<int>(msg.size()), sig.data(), &len)) << msg.size();
        sig.resize(static_cast<size_t>(len));
        EXPECT_EQ(1, OpenSslVerify(pub, sig, msg)) << msg.size();
        EXPECT_EQ(0, m_util->Verify(const_cast<char*>(msg.data()), static_cast<int>(msg.size()), sig.data(),
                                    static_cast<int>(sig.size()), pub));
        EXPECT_EQ(0, m_util->Verify(const_cast<char*>(msg.data()), static_cast<int>(msg.size()), sig.data(),
                                    static_cast<int>(sig.size()), nullptr));
        std::string other = msg + "!";
        EXPECT_EQ(-324, m_util->Verify(const_cast<char*>(other.data()), static_cast<int>(other.size()), sig.data(),
                                       static_cast<int>(sig.size()), pub));
    }
    EVP_PKEY_free(pub);
}

TEST_F(UtilityKeyTest, Sm2EncryptionRoundTrips)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const std::string plain = "session secret 0123456789";
    Bytes enc(512), dec(512);
    int encLen = static_cast<int>(enc.size()), decLen = static_cast<int>(dec.size());
    ASSERT_EQ(0, m_util->SM2Enc(plain.data(), static_cast<int>(plain.size()), enc.data(), &encLen, 1));
    ASSERT_EQ(0, m_util->SM2Enc(reinterpret_cast<char*>(enc.data()), encLen, dec.data(), &decLen, 0));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(dec.data()), static_cast<size_t>(decLen)));
    // Encrypted to the encryption certificate, decrypted on the device.
    std::string encCert = Cert(0);
    encLen = static_cast<int>(enc.size());
    decLen = static_cast<int>(dec.size());
    ASSERT_EQ(0, m_util->SM2Enc(encCert.data(), encCert.size(), plain.data(), static_cast<int>(plain.size()),
                                enc.data(), &encLen));
    ASSERT_EQ(0, m_util->SM2Enc(reinterpret_cast<char*>(enc.data()), encLen, dec.data(), &decLen, 0));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(dec.data()), static_cast<size_t>(decLen)));
    EXPECT_EQ(-180, m_util->SM2Enc(nullptr, 0, plain.data(), 3, enc.data(), &encLen));
    m_util->Logout();
    EXPECT_EQ(-318, m_util->SM2Enc(plain.data(), 3, enc.data(), &encLen, 1));
}

TEST_F(UtilityKeyTest, PublicKeyBlobAndDer)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    std::string sign = Cert(1);
    QG_ECCPUBLICKEYBLOB blob;
    ASSERT_EQ(0, m_util->ExtraPubkey(sign.data(), sign.size(), &blob));
    EXPECT_EQ(256u, blob.BitLen);
    EXPECT_EQ(Bytes(32, 0), Bytes(blob.XCoordinate, blob.XCoordinate + 32));
    EXPECT_EQ(-180, m_util->ExtraPubkey(sign.data(), 0, &blob));
    EXPECT_EQ(-317, m_util->ExtraPubkey("junk", 4, &blob));
    char raw[64];
    memcpy(raw, blob.XCoordinate + 32, 32);
    memcpy(raw + 32, blob.YCoordinate + 32, 32);
    char der[128];
    int len = 0;
    ASSERT_EQ(0, m_util->PubKeyToPem(raw, 64, der, &len));
    ASSERT_EQ(91, len);
    EXPECT_EQ(Bytes({0x30, 0x59, 0x30, 0x13}), Bytes(der, der + 4));
    // The same point as the certificate's key.
    EVP_PKEY* fromCert = GetCertEvpPubKey(sign.data(), static_cast<int>(sign.size()));
    const unsigned char* p = reinterpret_cast<unsigned char*>(der);
    EVP_PKEY* fromDer = d2i_PUBKEY(nullptr, &p, len);
    ASSERT_TRUE(fromCert && fromDer);
    EXPECT_EQ(1, EVP_PKEY_eq(fromCert, fromDer));
    EVP_PKEY_free(fromCert);
    EVP_PKEY_free(fromDer);
}

TEST_F(UtilityKeyTest, KeyPairAndRequest)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    char pub[64];
    int pubLen = 0;
    EXPECT_EQ(-180, m_util->GenKeyPair(nullptr, &pubLen));
    ASSERT_EQ(0, m_util->GenKeyPair(pub, &pubLen));
    EXPECT_EQ(64, pubLen);
    PKCS10Req req;
    memset(&req, 0, sizeof(req));
    snprintf(req.szCountryName, sizeof(req.szCountryName), "CN");
    snprintf(req.szCommonName, sizeof(req.szCommonName), "alice");
    std::vector<char> out(8192);
    int outLen = static_cast<int>(out.size());
    ASSERT_EQ(0, m_util->CreatePKCS10(&req, out.data(), &outLen));
    BIO* bio = BIO_new_mem_buf(out.data(), outLen);
    X509_REQ* x = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, x) << std::string(out.data(), static_cast<size_t>(outLen));
    char cn[64] = {0};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(x), NID_commonName, cn, sizeof(cn));
    EXPECT_STREQ("alice", cn);
    X509_REQ_free(x);
    m_util->Logout();
    outLen = static_cast<int>(out.size());
    EXPECT_EQ(-318, m_util->CreatePKCS10(&req, out.data(), &outLen));
}

}  // namespace
}  // namespace skftest
