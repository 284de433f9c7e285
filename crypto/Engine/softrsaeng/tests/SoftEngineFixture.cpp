/*
 * Builds the files and keys that the soft engine tests run on: a self-signed CA made on first use,
 * RSA certificates issued under it, and PKCS#12 bytes holding such a certificate with its key.
 * SetUp clears the fixed paths, writes a fresh container and root certificate, and only then loads
 * the engine. The CA lives for the whole process, so certificates from different tests share one
 * issuer.
 */
#include "SoftEngineFixture.h"

#include <TestCertificates.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include "qg_testing/TestPaths.h"

namespace softtest {

const char* const kDir = "/opt/velmar/authclient/";
const char* const kP12 = "/opt/velmar/authclient/softengine.p12";
const char* const kRoot = "/opt/velmar/authclient/tvnrootcer.pem";
const char* const kKeyPair = "/opt/velmar/authclient/.r1.tvn";
const char* const kSettings = "/opt/velmar/etc/softengine.conf";
const char* const kDefaultPw = "40718253";

// Owns both handles; the free functions accept null, so a half-built object can be destroyed. Pass
// it by unique_ptr or reference, since a member-wise copy would free the same handles twice.
CRsaCert::~CRsaCert()
{
    EVP_PKEY_free(m_key);
    X509_free(m_cert);
}

namespace {

const char kCaName[] = "Soft Test CA";

std::unique_ptr<CRsaCert> Issue(int bits, const std::string& cn, const CRsaCert* ca)
{
    auto kc = std::make_unique<CRsaCert>();
    kc->m_key = EVP_RSA_gen(static_cast<unsigned>(bits));
    // Without a CA: self-signed.
    std::string issuer = ca ? kCaName : cn;
    // The key size and the name length are added into one number: 1024 bits and "Soft User" give
    // 1033.
    kc->m_cert = qgtest::IssueCert(kc->m_key, ca ? ca->m_key : kc->m_key, EVP_sha256(),
                                   {cn.c_str(), issuer.c_str(), static_cast<long>(bits) + static_cast<long>(cn.size()),
                                    -3600, 3600 * 24});
    if (kc->m_cert) kc->m_pem = qgtest::CertPem(kc->m_cert);
    return kc;
}

}  // namespace

const CRsaCert& TestCa()
{
    // The null CA makes this certificate self-signed; going through MakeRsaCert here would call
    // back into TestCa.
    static std::unique_ptr<CRsaCert> ca = Issue(2048, kCaName, nullptr);
    return *ca;
}

std::unique_ptr<CRsaCert> MakeRsaCert(int bits, const std::string& cn)
{
    return Issue(bits, cn, &TestCa());
}

std::string MakeP12(const CRsaCert& kc, const char* password)
{
    STACK_OF(X509)* ca = sk_X509_new_null();
    sk_X509_push(ca, TestCa().m_cert);
    PKCS12* p12 = PKCS12_create(password, "user", kc.m_key, kc.m_cert, ca, 0, 0, 0, 0, 0);
    // Frees the stack alone; the CA certificate on it still belongs to TestCa.
    sk_X509_free(ca);
    if (!p12) ERR_print_errors_fp(stderr);
    unsigned char* der = nullptr;
    int n = p12 ? i2d_PKCS12(p12, &der) : 0;
    std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
}

ENGINE* LoadEngine()
{
    return qgtest::StartEngineByFile(QG_SOFT_ENGINE_PATH, "tvn_softengine");
}

void CSoftEngineTest::SetUp()
{
    PrepareFiles();
    m_engine = LoadEngine();
    ASSERT_NE(nullptr, m_engine);
    ERR_clear_error();
}

void CSoftEngineTest::PrepareFiles()
{
    // The shell's * skips dot files, so the key-pair file needs a pattern of its own.
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/authclient /opt/velmar/etc && rm -f /opt/velmar/authclient/* "
                        "/opt/velmar/authclient/.r1.tvn* /opt/velmar/etc/softengine.conf"));
    m_user = MakeRsaCert(1024, "Soft User");
    WriteFile(kP12, MakeP12(*m_user, kDefaultPw));
    WriteFile(kRoot, TestCa().m_pem, 0644);
}

void CSoftEngineTest::TearDown()
{
    qgtest::StopEngine(m_engine);
}

}  // namespace softtest
