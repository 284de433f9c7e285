#include "RsaEngineFixture.h"

#include <QGConfig.h>
#include <SoftSkfRsaControl.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace rsatest {

CSoftDevice* CRsaEngineTest::s_dev = nullptr;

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
    static EVP_PKEY* ca = GenRsa(2048);
    auto p = std::make_unique<CRsaPair>();
    p->m_key = GenRsa(bits);
    X509* x = X509_new();
    X509_set_version(x, 2);
    static long serial = 100;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("RSA Test CA"), -1, -1, 0);
    X509_set_pubkey(x, p->m_key);
    X509_sign(x, ca, EVP_sha256());
    p->m_cert = x;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    p->m_pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
    return p;
}

void Install(CSoftDevice* dev, int sign, const CRsaPair& p)
{
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(p.m_key, &der);
    using SetKeyDer = decltype(&SoftSkf_SetKeyDer);
    auto setKey = reinterpret_cast<SetKeyDer>(dlsym(dev->m_handle, "SoftSkf_SetKeyDer"));
    ASSERT_NE(nullptr, setKey);
    ASSERT_EQ(0, setKey("dev1", "app", "rsa", sign, der, static_cast<ULONG>(len)));
    OPENSSL_free(der);
    der = nullptr;
    len = i2d_X509(p.m_cert, &der);
    ASSERT_EQ(0, dev->SetCertificate("dev1", "app", "rsa", sign, der, static_cast<ULONG>(len)));
    OPENSSL_free(der);
}

}  // namespace

void CRsaEngineTest::SetUpTestSuite()
{
    std::string lib = skftest::kLibDir, cfg = skftest::kCfgDir;
    ASSERT_EQ(0, system(("mkdir -p " + lib + " " + cfg + " /opt/velmar/data").c_str()));
    skftest::InstallLibrary(QG_SOFTSKF_PATH, "libsoftskf.so");
    skftest::InstallLibrary(QG_SOFTSKF_LACKING_PATH, "libsoftskf_lacking.so");
    SetLibraryDirPath(skftest::kLibDir);
    s_dev = new CSoftDevice(lib + "libsoftskf.so");
    ASSERT_NE(nullptr, s_dev->m_handle);
}

void CRsaEngineTest::TearDownTestSuite()
{
    delete s_dev;
    s_dev = nullptr;
}

void CRsaEngineTest::SetUp()
{
    ASSERT_TRUE(s_dev && s_dev->m_handle);
    s_dev->Reset();
    unlink((std::string(skftest::kCfgDir) + "tvnrootcer.pem").c_str());
}

void CRsaEngineTest::TearDown()
{
    if (m_engine) {
        ENGINE_finish(m_engine);
        ENGINE_free(m_engine);
    }
    m_engine = nullptr;
}

void CRsaEngineTest::AddRsaContainer(int bits, ULONG retries)
{
    s_dev->AddDevice("dev1");
    s_dev->AddApplication("dev1", "app", "admin123", 3, "12345678", retries);
    ASSERT_EQ(0, s_dev->AddContainer("dev1", "app", "rsa"));
    m_sign = MakePair(bits, "rsa sign");
    m_enc = MakePair(bits, "rsa enc");
    Install(s_dev, 1, *m_sign);
    Install(s_dev, 0, *m_enc);
}

void CRsaEngineTest::Start(const std::string& library, int certMode)
{
    skftest::SetSkfSettings(library, "", "", "", "", certMode);
    m_engine = ENGINE_by_id("dynamic");
    ASSERT_NE(nullptr, m_engine);
    ASSERT_TRUE(ENGINE_ctrl_cmd_string(m_engine, "SO_PATH", QG_RSA_ENGINE_PATH, 0) &&
                ENGINE_ctrl_cmd_string(m_engine, "ID", "TvnRsaSKFEngine", 0) &&
                ENGINE_ctrl_cmd_string(m_engine, "LOAD", nullptr, 0));
    ASSERT_EQ(1, ENGINE_init(m_engine));
}

int CRsaEngineTest::Login(const char* pin)
{
    login_st l;
    memset(&l, 0, sizeof(l));
    memcpy(l.pwd, pin, strlen(pin));
    l.nPwdLen = static_cast<int>(strlen(pin));
    return Ctrl(TSE_LOGIN, &l);
}

}  // namespace rsatest
