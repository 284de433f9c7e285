// End to end: the SM2 engine configured with this key library, loaded the
// way OpenSSL loads it, over the fake libusb and a simulated key.
#include <QGConfig.h>
#include <qg_testing/Sm2Cipher.h>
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
#include "qg_testing/TestPaths.h"

namespace ukeytest {
namespace {

// Ends in a slash because the names below are appended directly. The tests write here, so the
// account running them needs the right to do so.
const std::string kRoot = "/opt/velmar/";

// Copies a file through memory and puts it in place by rename, so the target name refers to either
// the old file or the complete new one.
void Install(const std::string& from, const std::string& to, mode_t mode)
{
    std::ifstream in(from, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A new file renamed over the old one: the library may still be mapped
    // from an earlier case, and rewriting it in place corrupts the mapping.
    const std::string tmp = to + ".new";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is set and it is renamed.
    std::ofstream(tmp, std::ios::binary) << ss.str();
    // The mode is set before the rename, so the file does not show up under its final name with
    // other permissions.
    chmod(tmp.c_str(), mode);
    rename(tmp.c_str(), to.c_str());
}

// A certificate for the key's public key from a throw-away CA.
std::string Certificate(const ECCPUBLICKEYBLOB& pub, const char* cn)
{
    // The CA key exists just for this one signature and is freed below. The certificate carries
    // the public key from pub, not this one.
    EVP_PKEY* ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    EVP_PKEY* subject = Sm2Public(pub);
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_subject_name(x, name);
    // Subject and issuer share one name although another key signs. The test here compares
    // certificate bytes and builds no chain.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, subject);
    EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    X509_sign(x, ca, sm3);
    // Null makes i2d_X509 allocate the buffer itself, so it is released with OPENSSL_free once
    // copied.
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
        // Comes first because the steps below need the plugged key, m_app and the login helper.
        CSkfTest::SetUp();
        // A failed ASSERT leaves SetUp early but TearDown still runs, so TearDown has to cope with
        // an engine that was not loaded or not initialised.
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
        // Generating the pair needs a login, and so the order is container, login, signature pair,
        // encryption pair, certificates.
        ASSERT_EQ(Login(), SAR_OK);
        ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &m_signPub), SAR_OK);
        // Follows the signature pair because it takes that pair's public key as input. It fills
        // m_encPub, which the encryption certificate needs.
        ASSERT_EQ(ImportEncPair(c, &m_signPub, &m_encPub), SAR_OK);
        m_cert[0] = Certificate(m_encPub, "e2e encipherer");
        m_cert[1] = Certificate(m_signPub, "e2e signer");
        // The flag doubles as the index into m_cert: TRUE is 1, the signature certificate, and
        // FALSE is 0, the encryption one.
        for (BOOL sign : {TRUE, FALSE})
            ASSERT_EQ(SKF_ImportCertificate(c, sign, reinterpret_cast<BYTE*>(&m_cert[sign][0]),
                                            static_cast<ULONG>(m_cert[sign].size())),
                      SAR_OK);
        // Drops the login made here, so the engine has to log in with its own PIN.
        ASSERT_EQ(SKF_ClearSecureState(m_app), SAR_OK);

        QG_SKFModuleInfo conf;
        // Cleared first, so the fields not filled in below are zero.
        memset(&conf, 0, sizeof conf);
        conf.bFlags = 1;
        snprintf(conf.strSKFFileName, sizeof conf.strSKFFileName, "libskf_tvnapp.so");
        snprintf(conf.strDevName, sizeof conf.strDevName, "%s", KeyName().c_str());
        snprintf(conf.strAppName, sizeof conf.strAppName, "SKF_DEFAULTAPP");
        // Must match the name given to NewContainer above, or the engine looks for a different
        // container.
        snprintf(conf.strContainerName, sizeof conf.strContainerName, "e2e");
        // Handed over before the engine is loaded, so the settings are in place when it starts.
        SetSkfEngineConfInfo(&conf);

        // OpenSSL's loader engine. SO_PATH and ID have to be set before LOAD, and the && keeps
        // that order and stops at the first failure. After LOAD, m_engine stands for the loaded
        // engine.
        m_engine = ENGINE_by_id("dynamic");
        ASSERT_NE(m_engine, nullptr);
        ASSERT_TRUE(ENGINE_ctrl_cmd_string(m_engine, "SO_PATH", QG_SKF_ENGINE_PATH, 0) &&
                    ENGINE_ctrl_cmd_string(m_engine, "ID", "Tvn234SKFEngine", 0) &&
                    ENGINE_ctrl_cmd_string(m_engine, "LOAD", nullptr, 0));
        ASSERT_EQ(ENGINE_init(m_engine), 1);
        // Set only after ENGINE_init succeeded, so TearDown does not finish an engine that was not
        // started.
        m_inited = true;
    }
    void TearDown() override
    {
        // ENGINE_finish gives back the reference from ENGINE_init and ENGINE_free the one from
        // ENGINE_by_id, so a fully set up test needs both.
        if (m_inited) ENGINE_finish(m_engine);
        if (m_engine != nullptr) ENGINE_free(m_engine);
        CSkfTest::TearDown();
    }
    int Ctrl(int cmd, void* arg) { return static_cast<int>(ENGINE_ctrl(m_engine, cmd, 0, arg, nullptr)); }
    // Sends the PIN as a login command. The engine answers 1 on success, and the tests treat other
    // values as a refusal.
    int EngineLogin(const char* pin)
    {
        login_st l;
        memset(&l, 0, sizeof l);
        snprintf(reinterpret_cast<char*>(l.pwd), sizeof l.pwd, "%s", pin);
        l.nPwdLen = static_cast<int>(strlen(pin));
        return Ctrl(TSE_LOGIN, &l);
    }

    // A key of the container through the engine, after a login.
    EVP_PKEY* EngineKey(const char* which)
    {
        // A failed login also gives null, and the OpenSSL error queue is printed to show which
        // step failed. The caller frees the key.
        EVP_PKEY* key = EngineLogin(kUserPin) == 1 ? ENGINE_load_private_key(m_engine, which, nullptr, nullptr) : nullptr;
        if (key == nullptr) ERR_print_errors_fp(stderr);
        return key;
    }

    ENGINE* m_engine = nullptr;
    bool m_inited = false;
    ECCPUBLICKEYBLOB m_signPub;
    ECCPUBLICKEYBLOB m_encPub;
    std::string m_cert[2];  // [1] signature, [0] encryption
};

TEST_F(CSkfEngineE2eTest, LoginAndCertificates)
{
    EXPECT_NE(EngineLogin("00000000"), 1);
    ASSERT_EQ(EngineLogin(kUserPin), 1);
    std::vector<char> buf(10240, 0);
    // nCertLen goes in as the size of the buffer and comes back as the length of the PEM text.
    get_cert_st g{UIS_CERT_USER_VERIFY, buf.data(), static_cast<int>(buf.size())};
    ASSERT_EQ(Ctrl(TSE_GET_CERT, &g), 1);
    // The BIO reads buf in place without copying, so buf has to outlive it. The parsed certificate
    // is independent of both.
    BIO* bio = BIO_new_mem_buf(buf.data(), g.nCertLen);
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(x, nullptr);
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    // The engine returns PEM while DER was imported, so the certificate is encoded again before
    // comparing. A match with [1] shows that the signature certificate was chosen.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der), len), m_cert[1]);
    OPENSSL_free(der);
    X509_free(x);
}

using Bytes = std::vector<unsigned char>;

TEST_F(CSkfEngineE2eTest, Sm2SignatureVerifiesInOpenSsl)
{
    EVP_PKEY* key = EngineKey("user verify");
    ASSERT_NE(key, nullptr);
    // The digest comes from the engine, while the check below uses OpenSSL's own SM3, so the two
    // implementations have to agree.
    const EVP_MD* sm3 = ENGINE_get_digest(m_engine, NID_sm3);
    ASSERT_NE(sm3, nullptr);
    EVP_PKEY* pub = Sm2Public(m_signPub);
    // The signing side is given no ID here, so the signature verifies only if the engine assumed
    // this same one.
    const char kId[] = "1234567812345678";
    for (const std::string& msg : {std::string(), std::string("abc"), std::string(1000, 'm')}) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // A DER SM2 signature takes at most 72 bytes: two integers of up to 33 bytes, 2 header
        // bytes for each, and 2 for the sequence.
        unsigned char sig[80];
        size_t len = sizeof sig;
        ASSERT_EQ(EVP_DigestSignInit(md, nullptr, sm3, m_engine, key), 1);
        ASSERT_EQ(EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1);
        EVP_MD_CTX_free(md);
        // OpenSSL checks it with the signer's identity, and only for this message.
        for (const std::string& checked : {msg, msg + "x"}) {
            EVP_MD_CTX* v = EVP_MD_CTX_new();
            EVP_PKEY_CTX* pctx = nullptr;
            ASSERT_EQ(EVP_DigestVerifyInit(v, &pctx, EVP_sm3(), nullptr, pub), 1);
            // Has to come before the message, because the ID is part of the Z value that is hashed
            // first.
            ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, kId, 16), 1);
            // The unchanged message must verify and the one with an extra "x" must not, so the
            // expected result is whether the two are equal.
            EXPECT_EQ(EVP_DigestVerify(v, sig, len, reinterpret_cast<const unsigned char*>(checked.data()),
                                       checked.size()) == 1,
                      checked == msg)
                << msg.size();
            EVP_MD_CTX_free(v);
        }
    }
    // The deliberate failures leave entries in OpenSSL's error queue, which would confuse later
    // error reports.
    ERR_clear_error();
    EVP_PKEY_free(pub);
    EVP_PKEY_free(key);
}

TEST_F(CSkfEngineE2eTest, Sm2DecryptsAnOpenSslCiphertext)
{
    EVP_PKEY* key = EngineKey("1");
    ASSERT_NE(key, nullptr);
    EVP_PKEY* pub = Sm2Public(m_encPub);
    // 16 bytes need one 32-byte block from the SM3 key derivation and 150 bytes need five, so the
    // block counter is tested too.
    for (const std::string& secret : {std::string("sixteen byte key"), std::string(150, 's')}) {
        EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pub, nullptr);
        unsigned char der[512];
        size_t derLen = sizeof der;
        ASSERT_TRUE(ectx && EVP_PKEY_encrypt_init(ectx) == 1 &&
                    EVP_PKEY_encrypt(ectx, der, &derLen, reinterpret_cast<const unsigned char*>(secret.data()),
                                     secret.size()) == 1);
        EVP_PKEY_CTX_free(ectx);
        // OpenSSL writes the ciphertext as DER, but the engine is given the raw layout.
        Bytes raw = qg_testing::Sm2CipherRaw(der, static_cast<long>(derLen));
        // The raw form adds a fixed 100 bytes, so the two secrets give 116 and 250.
        ASSERT_EQ(raw.size(), 100 + secret.size());
        EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(key, m_engine);
        ASSERT_TRUE(dctx && EVP_PKEY_decrypt_init(dctx) == 1);
        unsigned char plain[256];
        size_t plainLen = sizeof plain;
        ASSERT_EQ(EVP_PKEY_decrypt(dctx, plain, &plainLen, raw.data(), raw.size()), 1) << secret.size();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plainLen), secret);
        // A tampered C2 fails its C3 check on the key.
        raw.back() ^= 1;
        // The decryption above replaced the room with the output length, so it is set again before
        // the second call.
        plainLen = sizeof plain;
        EXPECT_NE(EVP_PKEY_decrypt(dctx, plain, &plainLen, raw.data(), raw.size()), 1);
        ERR_clear_error();
        EVP_PKEY_CTX_free(dctx);
    }
    EVP_PKEY_free(pub);
    EVP_PKEY_free(key);
}

TEST_F(CSkfEngineE2eTest, Sm4MatchesOpenSslInSoftwareAndOnTheKey)
{
    ASSERT_EQ(EngineLogin(kUserPin), 1);
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(0x30 + i);
        iv[i] = static_cast<unsigned char>(0x90 - i);
    }
    // 4000 bytes are 250 whole blocks, so padding can be off and input and output have the same
    // length.
    Bytes data(4000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    int onKey = 1;  // any application data sends the cipher to the key
    struct Case {
        const char* name;
        const EVP_CIPHER* reference;
    } cases[] = {{"SM4", EVP_sm4_cbc()}, {"SM4-ECB", EVP_sm4_ecb()}};
    for (const auto& c : cases) {
        // The engine's CBC cipher is looked up under the short name "SM4", without a mode, which
        // is why the table pairs it with EVP_sm4_cbc.
        const EVP_CIPHER* cipher = ENGINE_get_cipher(m_engine, OBJ_sn2nid(c.name));
        ASSERT_NE(cipher, nullptr) << c.name;
        Bytes want(data.size());
        EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ref, c.reference, nullptr, key, iv), 1);
        EVP_CIPHER_CTX_set_padding(ref, 0);
        // No finish call is needed: with whole blocks and no padding, the update already returns
        // everything.
        ASSERT_EQ(EVP_EncryptUpdate(ref, want.data(), &n, data.data(), static_cast<int>(data.size())), 1);
        EVP_CIPHER_CTX_free(ref);
        for (bool device : {false, true}) {
            for (int enc = 1; enc >= 0; --enc) {
                // Decryption starts from OpenSSL's ciphertext, not the engine's own, so an error
                // made the same way in both directions can't cancel out.
                const Bytes& in = enc ? data : want;
                Bytes out(in.size());
                EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
                // Set before the init call, so the choice is in place when the engine first gets
                // the context.
                if (device) EVP_CIPHER_CTX_set_app_data(ctx, &onKey);
                ASSERT_EQ(EVP_CipherInit_ex(ctx, cipher, m_engine, key, iv, enc), 1) << c.name;
                EVP_CIPHER_CTX_set_padding(ctx, 0);
                // Two updates: the chaining across calls matters as much.
                int n1 = 0, n2 = 0;
                // 64 blocks go in first and the other 186 in the second call, which must continue
                // from the last block of this one in CBC.
                ASSERT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), 1024), 1) << c.name << device << enc;
                ASSERT_EQ(EVP_CipherUpdate(ctx, out.data() + n1, &n2, in.data() + 1024,
                                           static_cast<int>(in.size()) - 1024),
                          1);
                EVP_CIPHER_CTX_free(ctx);
                EXPECT_EQ(n1 + n2, static_cast<int>(in.size()));
                EXPECT_TRUE(out == (enc ? want : data)) << c.name << " device=" << device << " enc=" << enc;
            }
        }
    }
}

}  // namespace
}  // namespace ukeytest
