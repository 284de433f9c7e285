/*
 * Builds the key material and the engine life cycle that the RSA engine tests share.
 * AddRsaContainer makes a sign and an encryption pair, certifies both under one CA key and puts
 * them into the software device. Start writes the SKF settings and only then loads the engine from
 * its file, and TearDown stops it after each test.
 */
#include "RsaEngineFixture.h"

#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include "qg_testing/TestPaths.h"

namespace rsatest {

// Both calls accept null, so a pair whose key or certificate could not be made is released the
// same way.
CRsaPair::~CRsaPair()
{
    EVP_PKEY_free(m_key);
    X509_free(m_cert);
}

namespace {

// Keys come from the openssl tool: RSA key generation inside the
// uninstrumented libcrypto confuses ThreadSanitizer.
EVP_PKEY* GenRsa(int bits)
{
    std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                      " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return nullptr;
    std::string pem;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) pem.append(buf, n);
    pclose(f);
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return key;
}

std::unique_ptr<CRsaPair> MakePair(int bits, const char* cn)
{
    // The CA key is generated at the first call and shared by the pairs of the whole process. The
    // rising serial keeps certificates of that one issuer apart.
    static EVP_PKEY* ca = GenRsa(2048);
    static long serial = 100;
    auto p = std::make_unique<CRsaPair>();
    p->m_key = GenRsa(bits);
    p->m_cert = qgtest::IssueCert(p->m_key, ca, EVP_sha256(), {cn, "RSA Test CA", serial++, 0, 86400});
    if (p->m_cert) p->m_pem = qgtest::CertPem(p->m_cert);
    return p;
}

}  // namespace

void CRsaEngineTest::TearDown()
{
    qgtest::StopEngine(m_engine);
    m_engine = nullptr;
}

void CRsaEngineTest::AddRsaContainer(int bits, ULONG retries)
{
    AddBareContainer("dev1", "app", "rsa", "12345678", retries);
    m_sign = MakePair(bits, "rsa sign");
    m_enc = MakePair(bits, "rsa enc");
    ASSERT_TRUE(m_sign->m_cert && m_enc->m_cert);
    PutContainerKey("dev1", "app", "rsa", 1, m_sign->m_key, m_sign->m_cert);
    PutContainerKey("dev1", "app", "rsa", 0, m_enc->m_key, m_enc->m_cert);
}

void CRsaEngineTest::Start(const std::string& library, int certMode)
{
    skftest::SetSkfSettings(library, "", "", "", "", certMode);
    m_engine = qgtest::StartEngineByFile(QG_RSA_ENGINE_PATH, "TvnRsaSKFEngine");
    ASSERT_NE(nullptr, m_engine);
}

}  // namespace rsatest
