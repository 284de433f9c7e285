// Certificate reading (sign, encryption, trust anchor), key loading and
// device presence.
#include "SkfEngineFixture.h"

#include <qg_testing/Sandbox.h>

#include <openssl/pem.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace skftest {
namespace {

// Runs the engine's control commands and key loaders against a simulated device and checks the
// certificates, keys and result codes that come back. Each test enters the mount sandbox first,
// then sets up containers and starts the engine, though the presence test starts it with no device
// at all. Certificates are recognised by the name the fixture gives them,
// device/application/container plus "/sign" or "/enc". Faults injected into single device calls
// show which failures end a login session, and call counts show whether handles are reused and
// given back.
class SkfCertTest : public CEngineTest {
protected:
    // Asks for the trust anchor with a buffer of exactly room bytes. nCertLen goes in as the room
    // and comes back as the length of the text, so on success buf is cut to the PEM itself; on
    // failure it keeps its full size and only the result code has meaning.
    int GetRoot(std::vector<char>* buf, int room)
    {
        buf->assign(static_cast<size_t>(room), 0);
        get_cert_st g{UIS_CERT_ROOT_VERIFY, buf->data(), room};
        int rc = Ctrl(TSE_GET_CERT, &g);
        if (rc == 1) buf->resize(static_cast<size_t>(g.nCertLen));
        return rc;
    }
};

TEST_F(SkfCertTest, SignAndEncryptionCertificatesAsPem)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    StartEngine();
    EXPECT_EQ("KEY-1/APP/CONT/sign", CertName(UIS_CERT_USER_VERIFY));
    EXPECT_EQ("KEY-1/APP/CONT/enc", CertName(UIS_CERT_USER_PUBLIC));
    int rc = 0;
    // 7 stands for a certificate type the command does not serve: the name stays empty and the
    // code is -1, distinct from the -11 of a short buffer.
    EXPECT_EQ("", CertName(7, &rc));
    EXPECT_EQ(-1, rc);
    // A buffer too small for the PEM text is refused, not overrun.
    std::vector<char> small(100, 0);
    get_cert_st g{UIS_CERT_USER_VERIFY, small.data(), static_cast<int>(small.size())};
    EXPECT_EQ(-11, Ctrl(TSE_GET_CERT, &g));
    EXPECT_EQ(-1, Ctrl(TSE_GET_CERT, nullptr));
}

TEST_F(SkfCertTest, SingleCertificateModeServesTheSignCertificate)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    SetSkfSettings("libsoftskf.so", "", "", "", "", 1);
    StartEngine();
    // With the last setting at 1, a request for the encryption certificate yields the "/sign" one,
    // and both key names below must therefore load equal keys.
    EXPECT_EQ("KEY-1/APP/CONT/sign", CertName(UIS_CERT_USER_PUBLIC));
    EVP_PKEY* a = ENGINE_load_public_key(m_engine, "edue gtzfeep", nullptr, nullptr);
    EVP_PKEY* b = ENGINE_load_public_key(m_engine, "user verify", nullptr, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(1, EVP_PKEY_eq(a, b));
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
}

TEST_F(SkfCertTest, KeyLoadersHandOutTheCertificatesKeys)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    StartEngine();
    ASSERT_EQ(1, Login("12345678"));
    struct Case {
        const char* id;
        int type;
        // The private loader takes "1" for the encryption key, while "user verify" names the
        // signing key in both loaders.
        bool isPrivateLoader;
    } cases[] = {{"user verify", UIS_CERT_USER_VERIFY, false}, {"edue gtzfeep", UIS_CERT_USER_PUBLIC, false},
                 {"1", UIS_CERT_USER_PUBLIC, true},            {"user verify", UIS_CERT_USER_VERIFY, true}};
    for (const auto& c : cases) {
        EVP_PKEY* key = c.isPrivateLoader ? ENGINE_load_private_key(m_engine, c.id, nullptr, nullptr)
                                          : ENGINE_load_public_key(m_engine, c.id, nullptr, nullptr);
        ASSERT_NE(nullptr, key) << c.id;
        std::vector<char> buf(10240, 0);
        get_cert_st g{c.type, buf.data(), static_cast<int>(buf.size())};
        ASSERT_EQ(1, Ctrl(TSE_GET_CERT, &g));
        // The memory BIO reads buf in place without copying, so buf has to outlive it; the
        // explicit length keeps the zero padding out.
        BIO* bio = BIO_new_mem_buf(buf.data(), g.nCertLen);
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(nullptr, x);
        // EVP_PKEY_eq compares public parts, so a private-loader key can be matched with a
        // certificate. The certificate still owns the key X509_get0_pubkey returns, hence x is
        // freed only afterwards.
        EXPECT_EQ(1, EVP_PKEY_eq(key, X509_get0_pubkey(x))) << c.id;
        X509_free(x);
        EVP_PKEY_free(key);
    }
}

// The working container is opened once for the session's commands, and
// every handle of the session is given back when the engine finishes.
TEST_F(SkfCertTest, SessionHandlesOpenOnceAndCloseAtFinish)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    StartEngine();
    ASSERT_EQ(1, Login("12345678"));
    // Counted after login, so that opens made by discovery and login do not blur the check that
    // two certificate reads add none.
    const int opens = s_dev->CallCount("SKF_OpenContainer");
    EXPECT_EQ("KEY-1/APP/CONT/sign", CertName(UIS_CERT_USER_VERIFY));
    EXPECT_EQ("KEY-1/APP/CONT/enc", CertName(UIS_CERT_USER_PUBLIC));
    EXPECT_EQ(opens, s_dev->CallCount("SKF_OpenContainer"));
    ASSERT_EQ(1, ENGINE_finish(m_engine));
    m_inited = false;
    const char* const pairs[][2] = {{"SKF_ConnectDev", "SKF_DisConnectDev"},
                                    {"SKF_OpenApplication", "SKF_CloseApplication"},
                                    {"SKF_OpenContainer", "SKF_CloseContainer"}};
    // Totals cover the whole run, including handles opened before login, so one leaked at any
    // stage leaves a pair unequal.
    for (const auto& p : pairs) EXPECT_EQ(s_dev->CallCount(p[0]), s_dev->CallCount(p[1])) << p[0];
}

TEST_F(SkfCertTest, StaleHandleEndsTheSession)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    StartEngine();
    ASSERT_EQ(1, Login("12345678"));
    // The last argument limits the fault to one call; later exports work again.
    s_dev->InjectError("SKF_ExportCertificate", SAR_INVALIDHANDLEERR, 1);
    int rc = 0;
    CertName(UIS_CERT_USER_VERIFY, &rc);
    EXPECT_EQ(static_cast<int>(SAR_INVALIDHANDLEERR), rc);
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
    // Another failure code leaves the session as it is.
    ASSERT_EQ(1, Login("12345678"));
    // The session is logged in again first, so a 1 from the query below can only mean that
    // SAR_FAIL left it alone.
    s_dev->InjectError("SKF_ExportCertificate", SAR_FAIL, 1);
    CertName(UIS_CERT_USER_VERIFY, &rc);
    EXPECT_EQ(static_cast<int>(SAR_FAIL), rc);
    EXPECT_EQ(1, Ctrl(TSE_QUERY_IF_LOGINED));
    s_dev->InjectError("SKF_ExportCertificate", SAR_INVALIDHANDLEERR, 1);
    // A loader reports failure only as null, so the login query is what shows that the stale
    // handle was noticed on this path too.
    EXPECT_EQ(nullptr, ENGINE_load_public_key(m_engine, "user verify", nullptr, nullptr));
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
}

TEST_F(SkfCertTest, TrustAnchorFromItsFixedRootOwnedFile)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    StartEngine();
    const std::string path = std::string(kCfgDir) + "tvnrootcer.pem";
    const std::string root = MakeKeyCert("Alpha CA", "Alpha CA")->m_pem;
    std::vector<char> buf;
    EXPECT_EQ(-10, GetRoot(&buf, 10240));  // missing
    WriteFile(path, root, 0644);
    ASSERT_EQ(1, GetRoot(&buf, 10240));
    EXPECT_EQ(root, std::string(buf.data(), buf.size()));
    // One byte short is refused and the exact size is accepted, so the text needs no room for a
    // terminating zero.
    EXPECT_EQ(-11, GetRoot(&buf, static_cast<int>(root.size()) - 1));
    ASSERT_EQ(1, GetRoot(&buf, static_cast<int>(root.size())));
    chmod(path.c_str(), 0666);
    EXPECT_EQ(-10, GetRoot(&buf, 10240));  // anyone could have replaced it
    chmod(path.c_str(), 0644);
    // The mode is back at 0644 by now, leaving the owner as the sole reason for refusal.
    ASSERT_EQ(0, chown(path.c_str(), 1000, 1000));
    EXPECT_EQ(-10, GetRoot(&buf, 10240));
    unlink(path.c_str());
    WriteFile("/opt/velmar/data/elsewhere.pem", root, 0644);
    // The link's target holds the same PEM with mode 0644, so it is the link itself that is
    // refused.
    ASSERT_EQ(0, symlink("/opt/velmar/data/elsewhere.pem", path.c_str()));
    EXPECT_EQ(-10, GetRoot(&buf, 10240));
    // The working folder's file of that name is not read.
    unlink(path.c_str());
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    // The fixed path is empty at this point, so a success could only come from a lookup relative
    // to the working folder. That folder belongs to the whole process and is restored at the end
    // for later tests.
    ASSERT_EQ(0, chdir("/opt/velmar/data"));
    WriteFile("/opt/velmar/data/tvnrootcer.pem", root, 0644);
    EXPECT_EQ(-10, GetRoot(&buf, 10240));
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(SkfCertTest, KeyPresence)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartEngine();
    EXPECT_EQ(-303, Ctrl(TSE_KEY_IS_EXIST));
    AddContainer("KEY-1", "APP", "CONT");
    // The device was added after the engine started, so presence is probed on each call and not
    // remembered from the start.
    EXPECT_EQ(1, Ctrl(TSE_KEY_IS_EXIST));
    ASSERT_EQ(1, Login("12345678"));
    s_dev->InjectError("SKF_ConnectDev", SAR_FAIL, 1);
    EXPECT_EQ(-303, Ctrl(TSE_KEY_IS_EXIST));
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));  // a failed probe ends the session
    // The injected fault is already used up, so this -303 comes from the device's real absence.
    s_dev->RemoveDevice("KEY-1");
    EXPECT_EQ(-303, Ctrl(TSE_KEY_IS_EXIST));
}

}  // namespace
}  // namespace skftest
