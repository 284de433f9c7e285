// End to end: the SM2 engine configured with this key library, loaded the
// way OpenSSL loads it, over the fake libusb and a simulated key.
#include <QGConfig.h>
#include <engine/TseCmd.h>
#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dlfcn.h>

#include <fstream>
#include <sstream>

#include "SkfFixture.h"
#include "SkfOssl.h"

namespace ukeytest {
namespace {

const std::string kRoot = "/opt/velmar/";

void Install(const std::string& from, const std::string& to, mode_t mode)
{
    std::ifstream in(from, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::ofstream(to, std::ios::binary) << ss.str();
    chmod(to.c_str(), mode);
}

// A certificate for the key's public key from a throw-away CA.
std::string Certificate(const ECCPUBLICKEYBLOB& pub, const char* cn)
{
    EVP_PKEY* ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    EVP_PKEY* subject = Sm2Public(pub);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, subject);
    EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    X509_sign(x, ca, sm3);
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
    EVP_MD_free(sm3);
    X509_NAME_free(name);
    X509_free(x);
    EVP_PKEY_free(subject);
    EVP_PKEY_free(ca);
    return out;
}

class CSkfEngineE2eTest : public CSkfTest {
protected:
    void SetUp() override
    {
        CSkfTest::SetUp();
        ASSERT_EQ(0, system(("mkdir -p " + kRoot + "lib " + kRoot + "etc " + kRoot + "data").c_str()));
        // The library the engine loads reads the same device secrets.
        Install(TestDir() + "/ukey_secrets.conf", kRoot + "etc/ukey_secrets.conf", 0600);
        Install(QG_SKF_TVNAPP_PATH, kRoot + "lib/libskf_tvnapp.so", 0755);
        SetLibraryDirPath((kRoot + "lib/").c_str());
        // Kept mapped after the engine closes them, so the leak check at exit
        // can still read their symbols.
        static void* pinned[2] = {dlopen((kRoot + "lib/libskf_tvnapp.so").c_str(), RTLD_NOW | RTLD_NODELETE),
                                  dlopen(QG_SKF_ENGINE_PATH, RTLD_NOW | RTLD_NODELETE)};
        ASSERT_NE(pinned[0], nullptr);
        ASSERT_NE(pinned[1], nullptr);

        // A container with a signature pair and its certificate, made
        // through this library as an issuing tool would.
        HCONTAINER c = NewContainer("e2e");
        ASSERT_EQ(Login(), SAR_OK);
        ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &m_signPub), SAR_OK);
        m_cert = Certificate(m_signPub, "e2e signer");
        for (BOOL sign : {TRUE, FALSE})
            ASSERT_EQ(SKF_ImportCertificate(c, sign, reinterpret_cast<BYTE*>(&m_cert[0]),
                                            static_cast<ULONG>(m_cert.size())),
                      SAR_OK);
        ASSERT_EQ(SKF_ClearSecureState(m_app), SAR_OK);

        QG_SKFModuleInfo conf;
        memset(&conf, 0, sizeof conf);
        conf.bFlags = 1;
        snprintf(conf.strSKFFileName, sizeof conf.strSKFFileName, "libskf_tvnapp.so");
        snprintf(conf.strDevName, sizeof conf.strDevName, "%s", KeyName().c_str());
        snprintf(conf.strAppName, sizeof conf.strAppName, "SKF_DEFAULTAPP");
        snprintf(conf.strContainerName, sizeof conf.strContainerName, "e2e");
        SetSkfEngineConfInfo(&conf);

        m_engine = ENGINE_by_id("dynamic");
        ASSERT_NE(m_engine, nullptr);
        ASSERT_TRUE(ENGINE_ctrl_cmd_string(m_engine, "SO_PATH", QG_SKF_ENGINE_PATH, 0) &&
                    ENGINE_ctrl_cmd_string(m_engine, "ID", "Tvn234SKFEngine", 0) &&
                    ENGINE_ctrl_cmd_string(m_engine, "LOAD", nullptr, 0));
        ASSERT_EQ(ENGINE_init(m_engine), 1);
        m_inited = true;
    }
    void TearDown() override
    {
        if (m_inited) ENGINE_finish(m_engine);
        if (m_engine != nullptr) ENGINE_free(m_engine);
        CSkfTest::TearDown();
    }
    int Ctrl(int cmd, void* arg) { return static_cast<int>(ENGINE_ctrl(m_engine, cmd, 0, arg, nullptr)); }
    int EngineLogin(const char* pin)
    {
        login_st l;
        memset(&l, 0, sizeof l);
        snprintf(reinterpret_cast<char*>(l.pwd), sizeof l.pwd, "%s", pin);
        l.nPwdLen = static_cast<int>(strlen(pin));
        return Ctrl(TSE_LOGIN, &l);
    }

    ENGINE* m_engine = nullptr;
    bool m_inited = false;
    ECCPUBLICKEYBLOB m_signPub;
    std::string m_cert;
};

TEST_F(CSkfEngineE2eTest, LoginAndCertificates)
{
    EXPECT_NE(EngineLogin("00000000"), 1);
    ASSERT_EQ(EngineLogin(kUserPin), 1);
    std::vector<char> buf(10240, 0);
    get_cert_st g{UIS_CERT_USER_VERIFY, buf.data(), static_cast<int>(buf.size())};
    ASSERT_EQ(Ctrl(TSE_GET_CERT, &g), 1);
    BIO* bio = BIO_new_mem_buf(buf.data(), g.nCertLen);
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(x, nullptr);
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der), len), m_cert);
    OPENSSL_free(der);
    X509_free(x);
}

}  // namespace
}  // namespace ukeytest
