// Local credentials from the configured files or their default names, made
// with the openssl tool; the proposal-set and mode texts.
#include "app_ike/config/global_config.h"
#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/cert/credentials.h"
#include "app_ike/crypto/cert/key.h"
#include "app_ike/crypto/selftest/test_crypto.h"
#include "trace/ike_log.h"

#include "IkeCryptoFixture.h"

#include "IkeSm2CertDir.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Shared storage for the log callback, which is a plain function without a context argument.
// SetUp() empties it before each test.
std::vector<std::string>& CredLog()
{
    static std::vector<std::string> lines;
    return lines;
}

// Stores each message as the code, a space and the text, the form that FailuresNameTheirStep
// compares against.
void CredCollect(int, int code, char* text)
{
    CredLog().push_back(std::to_string(code) + " " + text);
}

// Reads in binary, so DER content survives unchanged. A file that cannot be opened gives an empty
// string and no error, so a misspelt name in Bundle() would simply add nothing.
std::string CredRead(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The certificate folder is made once per suite and shared by its tests, while the configuration,
// the collected log and the loaded credentials are reset around each test.
class IkeCredentials : public IkeCryptoFixture {
protected:
    static void SetUpTestSuite()
    {
        s_dir = IkeMakeSm2CertDir("ike_cred");
        ASSERT_FALSE(s_dir.empty());
    }

    static void TearDownTestSuite() { EXPECT_EQ(0, IkeRemoveCertDir(s_dir)); }

    void SetUp() override
    {
        IkeCryptoFixture::SetUp();
        CredLog().clear();
        ike_log_set_callback(CredCollect);
        global_config_reset();
    }

    void TearDown() override
    {
        // Runs while the base fixture is still up, and also after tests that have already released
        // the set themselves; a repeated call is allowed.
        ike_cred_final();
        ike_log_set_callback(nullptr);
        // The verification switch is global and some tests turn it off, so it is restored here for
        // the next one.
        crypto_cert_enable_verify(VKR_TRUE);
        global_config_reset();
        IkeCryptoFixture::TearDown();
    }

    static std::string Path(const std::string& name) { return s_dir + "/" + name; }

    // Concatenates the named files into one under the suite's folder.
    static std::string Bundle(const std::string& name, const std::vector<std::string>& parts)
    {
        // Opening truncates a file of the same name, so a bundle can be rebuilt for each case.
        // With no parts the result is an existing file of zero length. The stream is closed on
        // return, before the caller uses the path.
        std::ofstream out(Path(name), std::ios::binary);
        for (const std::string& p : parts) {
            out << CredRead(Path(p));
        }
        return Path(name);
    }

    static void Configure(const std::string& root, const std::string& enc_cert, const std::string& enc_key,
                          const std::string& sig_cert, const std::string& sig_key)
    {
        resolve_globalcfg("rootcert", root.c_str());
        resolve_globalcfg("enccert", enc_cert.c_str());
        resolve_globalcfg("enckey", enc_key.c_str());
        resolve_globalcfg("sigcert", sig_cert.c_str());
        resolve_globalcfg("sigkey", sig_key.c_str());
    }

    // EVP_PKEY_eq() compares the public parts and can also return negative values for keys it
    // cannot compare, hence the test for exactly 1.
    static bool KeyPairs(EVP_PKEY* priv, EVP_PKEY* pub) { return priv && pub && EVP_PKEY_eq(priv, pub) == 1; }

    static std::string s_dir;
};

std::string IkeCredentials::s_dir;

TEST_F(IkeCredentials, LoadFromConfiguredFiles)
{
    // The SM2 root comes first in the bundle and the RSA root second; the type of the set must
    // follow the first.
    Configure(Bundle("roots.pem", {"root.pem", "rsa.pem"}), Path("enc.pem"), Path("enc.key"), Path("sign.pem"),
              Path("sign.key"));
    ASSERT_EQ(0, ike_cred_init()) << (CredLog().empty() ? "" : CredLog()[0]);
    EXPECT_EQ(2, crt_cfg.asym_alg) << "the RSA root behind the SM2 root is not the set's type";
    EXPECT_TRUE(KeyPairs(crt_cfg.p_encr_priv_key, crt_cfg.p_encr_pub_key));
    EXPECT_TRUE(KeyPairs(crt_cfg.p_sign_priv_key, crt_cfg.p_sign_pub_key));
    std::string sign_der = CredRead(Path("sign.der"));
    // The configured file is PEM, but the stored certificate must equal the DER file byte for
    // byte. The length is passed explicitly because DER may contain zero bytes.
    EXPECT_EQ(sign_der, std::string(reinterpret_cast<char*>(crt_cfg.sign_cert.p_data), crt_cfg.sign_cert.len));
    EXPECT_NE(0u, crt_cfg.encr_cert.len);
    ASSERT_NE(nullptr, crt_cfg.id_lc);
    ike_cred_final();
    EXPECT_EQ(nullptr, crt_cfg.p_ca_store);
    EXPECT_EQ(0u, crt_cfg.sign_cert.len);
    // A second release on an already emptied set must do no harm.
    ike_cred_final();
}

TEST_F(IkeCredentials, DefaultNamesGiveTheSigningKeyItsOwnFile)
{
    char tmpl[] = "/tmp/ike_cred_cwd_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string cwd = tmpl;
    // Maps the suite's files to the names that ike_cred_init() looks for in the current folder
    // when nothing is configured, as is the case after the reset in SetUp().
    const char* copies[][2] = {{"root.pem", "ca.cer"},
                               {"enc.pem", "enc.cer"},
                               {"enc.key", "enc.key"},
                               {"sign.pem", "sign.cer"},
                               {"sign.key", "sign.key"}};
    for (auto& c : copies) {
        std::ofstream(cwd + "/" + c[1], std::ios::binary) << CredRead(Path(c[0]));
    }
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof(old)));
    ASSERT_EQ(0, chdir(cwd.c_str()));
    // The result is only stored here and asserted after the old folder is restored and the copy
    // removed; an assertion in between would leave the process in the temporary folder for later
    // tests.
    vkr_result_t rc = ike_cred_init();
    EXPECT_EQ(0, chdir(old));
    EXPECT_EQ(0, system(("rm -rf '" + cwd + "'").c_str()));
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(KeyPairs(crt_cfg.p_sign_priv_key, crt_cfg.p_sign_pub_key))
        << "the signing key must pair with the signing certificate";
}

TEST_F(IkeCredentials, FailuresNameTheirStep)
{
    struct {
        const char* what;
        // An empty list selects a root file that does not exist, while a list holding one empty
        // name selects an existing file with no content. The two fail at different steps.
        std::vector<std::string> roots;
        const char* enc_cert;
        const char* enc_key;
        const char* sig_cert;
        // Verification is switched off where a certificate would otherwise fail it before the step
        // under test, such as the comparison of certificate types, is reached.
        bool verify;
        const char* text;
    } cases[] = {
        {"missing root file", {}, "enc.pem", "enc.key", "sign.pem", true, "加载根证书失败"},
        {"empty root, verification on", {""}, "enc.pem", "enc.key", "sign.pem", true, "验证本端加密证书失败"},
        {"empty root, verification off",
         {""},
         "enc.pem",
         "enc.key",
         "sign.pem",
         false,
         "加密证书类型与根证书类型不一致"},
        {"missing encryption certificate", {"root.pem"}, "none.pem", "enc.key", "sign.pem", true, "加载加密证书失败"},
        {"expired signing certificate",
         {"root.pem"},
         "enc.pem",
         "enc.key",
         "expired.pem",
         true,
         "验证本端签名证书失败"},
        {"missing decryption key, no host loader",
         {"root.pem"},
         "enc.pem",
         "none.key",
         "sign.pem",
         true,
         "加载解密密钥失败"},
        {"RSA root only", {"rsa.pem"}, "enc.pem", "enc.key", "sign.pem", false, "加密证书类型与根证书类型不一致"},
        {"RSA signing certificate under an SM2 root",
         {"root.pem"},
         "enc.pem",
         "enc.key",
         "rsa.pem",
         false,
         "签名证书类型与根证书类型不一致"},
        {"a set of a type with no method", {"ed.pem"}, "ed.pem", "enc.key", "ed.pem", false, "不支持的证书类型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, because exactly one error line is expected per failed load.
        CredLog().clear();
        std::string root = Path("none.pem");
        if (!c.roots.empty()) {
            std::vector<std::string> parts;
            for (const std::string& r : c.roots) {
                if (!r.empty()) {
                    parts.push_back(r);
                }
            }
            root = Bundle("case_roots.pem", parts);
        }
        Configure(root, Path(c.enc_cert), Path(c.enc_key), Path(c.sig_cert), Path("sign.key"));
        crypto_cert_enable_verify(c.verify ? VKR_TRUE : VKR_FALSE);
        EXPECT_EQ(-1, ike_cred_init());
        ASSERT_EQ(1u, CredLog().size());
        EXPECT_EQ(std::to_string(IKE_E_COMMON_ERROR) + " " + c.text, CredLog()[0]);
        // The next case loads without calling ike_cred_final() first, so a failed load has to
        // leave the set empty.
        EXPECT_EQ(nullptr, crt_cfg.p_ca_store) << "a failure releases what was loaded";
        EXPECT_EQ(nullptr, crt_cfg.p_encr_cert);
    }
}

// The host's key loader: the key of the file named for the usage asked.
struct CredHostKeys {
    std::string decrypt_key;
    std::string sign_key;
    // Records the usages in the order of the calls, including those for which no key is returned.
    std::vector<int> asked;
};

EVP_PKEY* CredHostLoad(void*, vkr_i32_t usage, void* arg)
{
    auto* host = static_cast<CredHostKeys*>(arg);
    host->asked.push_back(usage);
    // The last branch is a string literal, so the whole conditional yields a temporary string;
    // binding it to the const reference keeps it alive until the function returns. An unknown
    // usage gives an empty path and therefore no key.
    const std::string& path = usage == PKEY_DECRYPT ? host->decrypt_key : usage == PKEY_SIGN ? host->sign_key : "";
    return path.empty() ? nullptr : crypto_load_private_key_from_file(path.c_str());
}

TEST_F(IkeCredentials, MissingKeyFilesAreAskedOfTheHostByUsage)
{
    struct {
        const char* what;
        const char* enc_key;
        const char* sig_key;
        // Lists the usages expected in order. A key whose file exists must not be asked of the
        // host, so the first two rows have one entry each.
        std::vector<int> asked;
    } cases[] = {
        {"decryption key on the host", "none.key", "sign.key", {PKEY_DECRYPT}},
        {"signing key on the host", "enc.key", "none.key", {PKEY_SIGN}},
        {"both keys on the host", "none.key", "none.key", {PKEY_DECRYPT, PKEY_SIGN}},
    };
    int engine = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CredHostKeys host{Path("enc.key"), Path("sign.key"), {}};
        ASSERT_EQ(0, crypto_pubkey_set_callback(&engine, nullptr, CredHostLoad, &host));
        Configure(Path("root.pem"), Path("enc.pem"), Path(c.enc_key), Path("sign.pem"), Path(c.sig_key));
        vkr_result_t rc = ike_cred_init();
        // host lives only for this round of the loop, so the callback holding its address is
        // removed before the assertion below can leave the test.
        crypto_pubkey_set_callback(nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(0, rc) << (CredLog().empty() ? "" : CredLog()[0]);
        EXPECT_EQ(c.asked, host.asked);
        // Pairing each key with its own certificate also shows that the two usages were not
        // swapped.
        EXPECT_TRUE(KeyPairs(crt_cfg.p_encr_priv_key, crt_cfg.p_encr_pub_key));
        EXPECT_TRUE(KeyPairs(crt_cfg.p_sign_priv_key, crt_cfg.p_sign_pub_key));
        ike_cred_final();
    }
}

TEST_F(IkeCredentials, SelfChecksOfTheLoadedSet)
{
    struct {
        const char* what;
        const char* sig_cert;
        const char* sig_key;
        bool verify_at_load;
        // Texts that must appear in the lines of the self-checks; those in absent must not. A key
        // of another pair still loads and signs, and the mismatch shows only when the signature is
        // verified.
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"a sound set", "sign.pem", "sign.key", true,
         {"签名成功", "验签成功", "加密成功", "解密成功", "加密证书验证成功", "签名证书验证成功"}, {"失败", "错误"}},
        {"a signing key of another pair", "sign.pem", "enc.key", true, {"签名成功", "验签失败", "解密成功"},
         {"验签成功"}},
        {"an expired signing certificate loaded without verification", "expired.pem", "expired.key", false,
         {"验签成功", "加密证书验证成功", "签名证书验证失败"}, {"签名证书验证成功"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Configure(Path("root.pem"), Path("enc.pem"), Path("enc.key"), Path(c.sig_cert), Path(c.sig_key));
        crypto_cert_enable_verify(c.verify_at_load ? VKR_TRUE : VKR_FALSE);
        ASSERT_EQ(0, ike_cred_init());
        // Switched back on after loading, so that the self-check verifies the expired certificate
        // which the load let through.
        crypto_cert_enable_verify(VKR_TRUE);
        // The trace also holds lines from setup and from earlier rows, so only the text added
        // after this point is searched.
        std::string before = Trace();
        test_self_asymmetric_key_pair();
        test_self_cert_verify();
        std::string lines = Trace().substr(before.size());
        for (const std::string& p : c.present) {
            EXPECT_NE(std::string::npos, lines.find(p)) << p;
        }
        for (const std::string& a : c.absent) {
            EXPECT_EQ(std::string::npos, lines.find(a)) << a;
        }
        ike_cred_final();
    }
}

TEST_F(IkeCredentials, Sm2TimingsCountWhatTheyDid)
{
    Configure(Path("root.pem"), Path("enc.pem"), Path("enc.key"), Path("sign.pem"), Path("sign.key"));
    ASSERT_EQ(0, ike_cred_init());
    benchmark_crypto(2, 3);
    std::string lines = Trace();
    // The expected texts must match byte for byte, including the full-width colon in the first
    // one, which the other SM2 lines do not have.
    for (const char* want : {"SM2加密, 次数：2,", "SM2解密, 次数: 2,", "SM2签名, 次数: 2 ", "SM2验签, 次数: 2 ",
                             "hash_sm3 speed in 3:"}) {
        EXPECT_NE(std::string::npos, lines.find(want)) << want;
    }
    EXPECT_EQ(std::string::npos, lines.find("失败"));

    unsigned char junk[72] = {0x30, 0x45};
    unsigned char text[] = "12345678901";
    vchar_t in = {text, 11};
    // Five rounds are requested, but the junk signature fails in the first, so the count of
    // completed operations is 0 and not 1.
    EXPECT_EQ(0, bench_sm2_verify(in, vchar_t{junk, sizeof(junk)}, 5)) << "stops at the first failure";
    lines = Trace();
    EXPECT_NE(std::string::npos, lines.find("SM2验签失败"));
    EXPECT_NE(std::string::npos, lines.find("SM2验签, 次数: 0 速率: 0.00/s")) << "the rate counts the operations done";
}

TEST(IkeCredentialTexts, ProposalSetsAndModes)
{
    ike_prop_set_t ph1[] = {{127, 20, 0}, {128, 2, 0}};
    // The first argument of prop_set_to_str_ph2() picks the fields: 1 prints the first two numbers
    // of an entry, 2 prints only the third. The first entry therefore reads 127 and 20 in one text
    // and -1 in the other.
    child_prop_set_t ph2[] = {{127, 20, -1, 0, 0}, {-1, -1, 20, 0, 0}};
    char buf[PROP_SET_STR_SIZE];
    EXPECT_STREQ("<加密算法[127]-HASH算法[20]>,<加密算法[128]-HASH算法[2]>,", prop_set_to_str_ph1(ph1, 2, buf));
    EXPECT_STREQ("<加密算法[127]-HASH算法[20]>,<加密算法[-1]-HASH算法[-1]>,", prop_set_to_str_ph2(1, ph2, 2, buf));
    EXPECT_STREQ("<HASH算法[-1]>,<HASH算法[20]>,", prop_set_to_str_ph2(2, ph2, 2, buf));
    ike_prop_set_t many[5] = {{127, 20, 0}, {127, 20, 0}, {127, 20, 0}, {127, 20, 0}, {127, 20, 0}};
    std::string one = "<加密算法[127]-HASH算法[20]>,";
    std::string text = prop_set_to_str_ph1(many, 5, buf);
    // No remainder means that the text ends with a whole entry. The count below divides by the
    // buffer size less one, which leaves room for the terminating zero.
    EXPECT_EQ(0u, text.size() % one.size());
    EXPECT_LT(text.size(), sizeof(buf)) << "stops before an entry that would not fit";
    EXPECT_EQ((sizeof(buf) - 1) / one.size(), text.size() / one.size());

    // an entry of the widest numbers that ends the text one byte short of the
    // buffer is kept; one more byte and it is left out
    const int widest = -2147483647 - 1;
    // In UTF-8 the entries take 35, 36 and 52 bytes when the second number is 200, which makes
    // 123, or 124 with the terminator. With 2000 the text would be one byte longer, so the last
    // entry is dropped whole.
    struct {
        int second_auth;
        const char* last;
    } fits[] = {{200, "<加密算法[-2147483648]-HASH算法[-2147483648]>,"}, {2000, ""}};
    for (const auto& f : fits) {
        ike_prop_set_t sets[] = {{127, 20, 0}, {127, f.second_auth, 0}, {widest, widest, 0}};
        std::string head = std::string(one) + "<加密算法[127]-HASH算法[" + std::to_string(f.second_auth) + "]>,";
        EXPECT_EQ(head + f.last, prop_set_to_str_ph1(sets, 3, buf)) << f.second_auth;
    }

    // Two ids map to each name; 0 and 5 lie just outside the known range on either side.
    struct {
        vkr_u8_t id;
        const char* name;
    } modes[] = {{1, "tunnel"}, {3, "tunnel"}, {2, "transport"}, {4, "transport"}, {0, "UNKNOWN"}, {5, "UNKNOWN"}};
    char mode[MODE_STR_SIZE];
    for (const auto& m : modes) {
        EXPECT_STREQ(m.name, get_mode_str(m.id, mode)) << int(m.id);
    }
}

} // namespace
