#include "SoftEngineFixture.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace softtest {

const char* const kDir = "/opt/velmar/authclient/";
const char* const kP12 = "/opt/velmar/authclient/softengine.p12";
const char* const kRoot = "/opt/velmar/authclient/tvnrootcer.pem";
const char* const kKeyPair = "/opt/velmar/authclient/.r1.tvn";
const char* const kSettings = "/opt/velmar/etc/softengine.conf";
const char* const kDefaultPw = "40718253";

CRsaCert::~CRsaCert()
{
    EVP_PKEY_free(m_key);
    X509_free(m_cert);
}

namespace {

std::unique_ptr<CRsaCert> Issue(int bits, const std::string& cn, const CRsaCert* ca)
{
    auto kc = std::make_unique<CRsaCert>();
    kc->m_key = EVP_RSA_gen(static_cast<unsigned>(bits));
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(bits) + static_cast<long>(cn.size()));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, ca ? X509_get_subject_name(ca->m_cert) : name);
    X509_set_pubkey(x, kc->m_key);
    X509_sign(x, ca ? ca->m_key : kc->m_key, EVP_sha256());
    kc->m_cert = x;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    kc->m_pem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    return kc;
}

}  // namespace

const CRsaCert& TestCa()
{
    static std::unique_ptr<CRsaCert> ca = Issue(2048, "Soft Test CA", nullptr);
    return *ca;
}

std::unique_ptr<CRsaCert> MakeRsaCert(int bits, const std::string& cn)
{
    return Issue(bits, cn, &TestCa());
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    fchmod(fd, mode);
    close(fd);
}

std::string MakeP12(const CRsaCert& kc, const char* password)
{
    STACK_OF(X509)* ca = sk_X509_new_null();
    sk_X509_push(ca, TestCa().m_cert);
    PKCS12* p12 = PKCS12_create(password, "user", kc.m_key, kc.m_cert, ca, 0, 0, 0, 0, 0);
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
    ENGINE* e = ENGINE_by_id("dynamic");
    if (!e) return nullptr;
    if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", QG_SOFT_ENGINE_PATH, 0) ||
        !ENGINE_ctrl_cmd_string(e, "ID", "tvn_softengine", 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) ||
        !ENGINE_init(e)) {
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

void CSoftEngineTest::SetUp()
{
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/authclient /opt/velmar/etc && rm -f /opt/velmar/authclient/* "
                        "/opt/velmar/authclient/.r1.tvn* /opt/velmar/etc/softengine.conf"));
    m_user = MakeRsaCert(1024, "Soft User");
    WriteFile(kP12, MakeP12(*m_user, kDefaultPw));
    WriteFile(kRoot, TestCa().m_pem, 0644);
    m_engine = LoadEngine();
    ASSERT_NE(nullptr, m_engine);
    ERR_clear_error();
}

void CSoftEngineTest::TearDown()
{
    if (m_engine) {
        ENGINE_finish(m_engine);
        ENGINE_free(m_engine);
    }
}

int CSoftEngineTest::Login(const char* pw)
{
    login_st rec{};
    memcpy(rec.pwd, pw, strlen(pw));
    rec.nPwdLen = static_cast<int>(strlen(pw));
    return Ctrl(TSE_LOGIN, &rec);
}

}  // namespace softtest
