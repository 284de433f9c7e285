/*
 * Builds what the engine tests run on: SM2 keys with certificates from test CAs, the SKF module
 * settings, and an engine loaded by file. SetUp writes the settings and loads the engine but does
 * not initialise it; a test fills the device and then calls StartEngine. TearDown undoes this in
 * reverse, finishing the engine only if it was initialised. Certificate subjects spell out the
 * device path, so CertName can tell a test which container the engine picked.
 */
#include "SkfEngineFixture.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cstring>
#include "qg_testing/TestPaths.h"

namespace skftest {

CKeyCert::~CKeyCert()
{
    EVP_PKEY_free(m_key);
    X509_free(m_cert);
}

namespace {

// One CA key per issuer name, kept for the test program's life.
struct CCaKeys {
    std::vector<std::pair<std::string, EVP_PKEY*>> m_keys;
    ~CCaKeys()
    {
        for (auto& k : m_keys) EVP_PKEY_free(k.second);
    }
};

EVP_PKEY* CaKey(const std::string& issuerCn)
{
    // The same issuer name gets the same key on later calls, so certificates issued under one name
    // are all signed by one CA key.
    static CCaKeys cas;
    for (auto& k : cas.m_keys)
        if (k.first == issuerCn) return k.second;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    cas.m_keys.emplace_back(issuerCn, key);
    return key;
}

}  // namespace

std::unique_ptr<CKeyCert> MakeKeyCert(const std::string& issuerCn, const std::string& subjectCn)
{
    auto kc = std::make_unique<CKeyCert>();
    kc->m_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    // The serial grows over the whole process, so two certificates of one issuer do not share a
    // number.
    static long serial = 1;
    // OpenSSL's own SM3: the certificates do not depend on the engine's digest.
    EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    kc->m_cert = qgtest::IssueCert(kc->m_key, CaKey(issuerCn), sm3,
                                   {subjectCn.c_str(), issuerCn.c_str(), serial++, 0, 86400, "Test"});
    EVP_MD_free(sm3);
    EXPECT_NE(nullptr, kc->m_cert);
    // The expectation above records a failure but does not stop, so the caller gets an object with
    // a null certificate and empty DER and PEM.
    if (!kc->m_cert) return kc;
    kc->m_der = qgtest::CertDer(kc->m_cert);
    kc->m_pem = qgtest::CertPem(kc->m_cert);
    return kc;
}

std::string CommonNameOfPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!x) return std::string();
    // The zeroed buffer makes a subject without a common name come back as an empty string.
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof(cn));
    X509_free(x);
    return cn;
}

void SetSkfSettings(const std::string& library, const std::string& dev, const std::string& app,
                    const std::string& cont, const std::string& issuer, int certMode)
{
    QG_SKFModuleInfo conf;
    // Each call replaces the whole record: a setting not named below, such as the device switch or
    // the piece length, goes back to zero.
    memset(&conf, 0, sizeof(conf));
    conf.bFlags = 1;
    snprintf(conf.strSKFFileName, sizeof(conf.strSKFFileName), "%s", library.c_str());
    snprintf(conf.strDevName, sizeof(conf.strDevName), "%s", dev.c_str());
    snprintf(conf.strAppName, sizeof(conf.strAppName), "%s", app.c_str());
    snprintf(conf.strContainerName, sizeof(conf.strContainerName), "%s", cont.c_str());
    snprintf(conf.strIssuerName, sizeof(conf.strIssuerName), "%s", issuer.c_str());
    conf.nCertMode = certMode;
    SetSkfEngineConfInfo(&conf);
}

ENGINE* LoadEngine()
{
    return qgtest::LoadEngineByFile(QG_SKF_ENGINE_PATH, "Tvn234SKFEngine");
}

void UnloadEngine(ENGINE* e)
{
    if (e) ENGINE_free(e);
}

void CEngineTest::SetUp()
{
    CSoftSkfTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it has to be
    // checked for here.
    if (HasFatalFailure()) return;
    unlink((std::string(kCfgDir) + "skfengine.conf").c_str());
    SetSkfSettings("libsoftskf.so");
    m_engine = LoadEngine();
    ASSERT_NE(nullptr, m_engine);
}

void CEngineTest::TearDown()
{
    // ENGINE_finish gives back what ENGINE_init took, so it runs only after a successful start. A
    // test that unloads the engine itself must clear both members first.
    if (m_engine && m_inited) ENGINE_finish(m_engine);
    UnloadEngine(m_engine);
    m_engine = nullptr;
    m_inited = false;
}

void CEngineTest::StartEngine()
{
    ASSERT_EQ(1, ENGINE_init(m_engine));
    m_inited = true;
}

void CEngineTest::AddContainer(const std::string& dev, const std::string& app, const std::string& cont,
                               const std::string& issuer, const char* userPin, ULONG retries)
{
    AddBareContainer(dev, app, cont, userPin, retries);
    for (int sign = 0; sign < 2; ++sign) {
        // The subject becomes, for example, KEY-1/APP/CONT/sign.
        auto kc = MakeKeyCert(issuer, dev + "/" + app + "/" + cont + (sign ? "/sign" : "/enc"));
        SetContainerKey(dev, app, cont, sign, *kc);
    }
}

void CEngineTest::SetContainerKey(const std::string& dev, const std::string& app, const std::string& cont, int sign,
                                  const CKeyCert& kc)
{
    PutContainerKey(dev, app, cont, sign, kc.m_key, kc.m_cert);
}

std::string CEngineTest::CertName(int type, int* result)
{
    std::vector<char> buf(10240, 0);
    // The length goes in as the buffer's size and is read back below as the certificate's length.
    get_cert_st g{type, buf.data(), static_cast<int>(buf.size())};
    int rc = Ctrl(TSE_GET_CERT, &g);
    if (result) *result = rc;
    if (rc != 1) return std::string();
    return CommonNameOfPem(std::string(buf.data(), static_cast<size_t>(g.nCertLen)));
}

}  // namespace skftest
