#include "SkfEngineFixture.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace skftest {

const char* const kLibDir = "/opt/velmar/lib/";
const char* const kCfgDir = "/opt/velmar/etc/";

CSoftDevice* CEngineTest::s_dev = nullptr;

void WriteFile(const std::string& path, const std::string& data, mode_t mode)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    fchmod(fd, mode);
    close(fd);
}

void InstallLibrary(const char* built, const std::string& name)
{
    std::ifstream in(built, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ASSERT_FALSE(ss.str().empty()) << built;
    WriteFile(std::string(kLibDir) + name, ss.str(), 0755);
}

CSoftDevice::CSoftDevice(const std::string& path)
{
    m_handle = dlopen(path.c_str(), RTLD_NOW);
    if (!m_handle) return;
#define SOFTDEV_BIND(name) name = reinterpret_cast<decltype(name)>(dlsym(m_handle, "SoftSkf_" #name));
    SOFTDEV_BIND(Reset)
    SOFTDEV_BIND(AddDevice)
    SOFTDEV_BIND(RemoveDevice)
    SOFTDEV_BIND(RaiseEvent)
    SOFTDEV_BIND(AddApplication)
    SOFTDEV_BIND(AddContainer)
    SOFTDEV_BIND(SetKey)
    SOFTDEV_BIND(SetCertificate)
    SOFTDEV_BIND(InjectError)
    SOFTDEV_BIND(CallCount)
    SOFTDEV_BIND(ConnectMisses)
    SOFTDEV_BIND(WaiterCount)
    SOFTDEV_BIND(IsLoggedIn)
    SOFTDEV_BIND(PinRetries)
    SOFTDEV_BIND(SetDevAuthKey)
    SOFTDEV_BIND(VendorState)
#undef SOFTDEV_BIND
}

CSoftDevice::~CSoftDevice()
{
    if (m_handle) dlclose(m_handle);
}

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
    static CCaKeys cas;
    for (auto& k : cas.m_keys)
        if (k.first == issuerCn) return k.second;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    cas.m_keys.emplace_back(issuerCn, key);
    return key;
}

X509_NAME* Name(const std::string& cn)
{
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
}

}  // namespace

std::unique_ptr<CKeyCert> MakeKeyCert(const std::string& issuerCn, const std::string& subjectCn)
{
    auto kc = std::make_unique<CKeyCert>();
    kc->m_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509* x = X509_new();
    X509_set_version(x, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* subject = Name(subjectCn);
    X509_NAME* issuer = Name(issuerCn);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_set_pubkey(x, kc->m_key);
    // OpenSSL's own SM3: the certificates do not depend on the engine's digest.
    EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EXPECT_GT(X509_sign(x, CaKey(issuerCn), sm3), 0);
    EVP_MD_free(sm3);
    kc->m_cert = x;
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    kc->m_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    kc->m_pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    return kc;
}

std::string CommonNameOfPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!x) return std::string();
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof(cn));
    X509_free(x);
    return cn;
}

void SetSkfSettings(const std::string& library, const std::string& dev, const std::string& app,
                    const std::string& cont, const std::string& issuer, int certMode)
{
    QG_SKFModuleInfo conf;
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
    ENGINE* e = ENGINE_by_id("dynamic");
    if (!e) return nullptr;
    if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", QG_SKF_ENGINE_PATH, 0) ||
        !ENGINE_ctrl_cmd_string(e, "ID", "Tvn234SKFEngine", 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
        ERR_print_errors_fp(stderr);
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

void UnloadEngine(ENGINE* e)
{
    if (e) ENGINE_free(e);
}

void CEngineTest::SetUpTestSuite()
{
    ASSERT_EQ(0, system((std::string("mkdir -p ") + kLibDir + " " + kCfgDir + " /opt/velmar/data").c_str()));
    InstallLibrary(QG_SOFTSKF_PATH, "libsoftskf.so");
    InstallLibrary(QG_SOFTSKF_LACKING_PATH, "libsoftskf_lacking.so");
    SetLibraryDirPath(kLibDir);
    s_dev = new CSoftDevice(std::string(kLibDir) + "libsoftskf.so");
    ASSERT_NE(nullptr, s_dev->m_handle) << dlerror();
}

void CEngineTest::TearDownTestSuite()
{
    delete s_dev;
    s_dev = nullptr;
}

void CEngineTest::SetUp()
{
    ASSERT_TRUE(s_dev && s_dev->m_handle);
    s_dev->Reset();
    unlink((std::string(kCfgDir) + "skfengine.conf").c_str());
    unlink((std::string(kCfgDir) + "tvnrootcer.pem").c_str());
    SetSkfSettings("libsoftskf.so");
    m_engine = LoadEngine();
    ASSERT_NE(nullptr, m_engine);
}

void CEngineTest::TearDown()
{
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
        auto kc = MakeKeyCert(issuer, dev + "/" + app + "/" + cont + (sign ? "/sign" : "/enc"));
        SetContainerKey(dev, app, cont, sign, *kc);
    }
}

void CEngineTest::AddBareContainer(const std::string& dev, const std::string& app, const std::string& cont,
                                   const char* userPin, ULONG retries)
{
    s_dev->AddDevice(dev.c_str());  // already present is fine
    s_dev->AddApplication(dev.c_str(), app.c_str(), "admin123", 3, userPin, retries);
    ASSERT_EQ(0, s_dev->AddContainer(dev.c_str(), app.c_str(), cont.c_str()));
}

void CEngineTest::SetContainerKey(const std::string& dev, const std::string& app, const std::string& cont, int sign,
                                  const CKeyCert& kc)
{
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(kc.m_key, &der);
    ASSERT_EQ(0, s_dev->SetKey(dev.c_str(), app.c_str(), cont.c_str(), sign, der, static_cast<ULONG>(len)));
    OPENSSL_free(der);
    ASSERT_EQ(0, s_dev->SetCertificate(dev.c_str(), app.c_str(), cont.c_str(), sign,
                                       reinterpret_cast<const BYTE*>(kc.m_der.data()),
                                       static_cast<ULONG>(kc.m_der.size())));
}

int CEngineTest::Login(const char* pin)
{
    login_st l;
    memset(&l, 0, sizeof(l));
    snprintf(reinterpret_cast<char*>(l.pwd), sizeof(l.pwd), "%s", pin);
    l.nPwdLen = static_cast<int>(strlen(pin));
    return Ctrl(TSE_LOGIN, &l);
}

std::string CEngineTest::CertName(int type, int* result)
{
    std::vector<char> buf(10240, 0);
    get_cert_st g{type, buf.data(), static_cast<int>(buf.size())};
    int rc = Ctrl(TSE_GET_CERT, &g);
    if (result) *result = rc;
    if (rc != 1) return std::string();
    return CommonNameOfPem(std::string(buf.data(), static_cast<size_t>(g.nCertLen)));
}

}  // namespace skftest
