// HTTPS to the fake identity server: the server is always verified (system
// store plus the root-owned CA bundle of the configuration folder, or a
// certificate the host pins), whatever the URL says.
#include <QGConfig.h>
#include <TvnUasSdk.h>
#include <qg_testing/Sandbox.h>

#include <sys/stat.h>

#include <fstream>

#include "CUrlUtil.h"
#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace {
std::string g_pinnedDer;
}

// The host's trusted-certificate list, as this program plays it.
extern "C" int IdAuthHostIsPinnedCert(const unsigned char* der, int len)
{
    return !g_pinnedDer.empty() && g_pinnedDer == std::string(reinterpret_cast<const char*>(der), len) ? 1 : 0;
}

namespace idtest {
namespace {

const char* const kTlsAlice = R"({"account":"alice","password":"Secret#1","userType":1})";

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        static bool inited = (TvnUasSdkInit(), true);
        (void)inited;
        IdentityAuthentFactory::Instance()->Reset();
        CurlLimits() = SCurlLimits();
        CurlLimits().totalSeconds = 10;
        g_pinnedDer.clear();
        ASSERT_EQ(0, system((std::string("mkdir -p ") + GetCfgDirPath()).c_str()));
        m_bundle = std::string(GetCfgDirPath()) + kIdAuthCaBundleName;
    }
    void TearDown() override
    {
        unlink(m_bundle.c_str());
        g_pinnedDer.clear();
    }
    void InstallBundle(const std::string& caFile, mode_t mode = 0644)
    {
        std::ofstream(m_bundle) << ReadFile(caFile);
        chmod(m_bundle.c_str(), mode);
    }
    SAnswer Login(CIdServer& server, const std::string& url = "")
    {
        IdentityAuthentFactory::Instance()->Reset();
        return Call(Request("pwdauth", url.empty() ? server.Url() : url, kTlsAlice));
    }
    std::string m_bundle;
};

TEST_F(TlsTest, VerifiedServerOnlyWithTheBundleSetting)
{
    CIdServer server;
    ASSERT_EQ(0, server.Start(kScenario, {"--scheme https"}));
    SAnswer a = Login(server);
    EXPECT_EQ(-10, a.rc) << "a server no configured CA vouches for: " << a.text;
    EXPECT_EQ("服务器错误：连接服务器失败", a.Member("errMsg"));

    InstallBundle(server.CaFile());
    a = Login(server);
    EXPECT_EQ(0, a.rc) << a.text;
    EXPECT_TRUE(IdentityAuthentFactory::Instance()->getHttps());
    EXPECT_EQ(3u, server.Requests().size());

    // A bundle others may change adds no trust.
    InstallBundle(server.CaFile(), 0664);
    EXPECT_EQ(-10, Login(server).rc);
    // Capitals in the scheme leave the https flag clear; checks stay on.
    unlink(m_bundle.c_str());
    a = Login(server, "HTTPS://127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_FALSE(IdentityAuthentFactory::Instance()->getHttps());
    EXPECT_EQ(-10, a.rc);
}

TEST_F(TlsTest, AnotherCaOrNameFailsUnlessTheHostPinsTheCertificate)
{
    struct {
        const char* identity;
        bool pin;
        int rc;
    } cases[] = {
        {"other-ca", false, -10},
        {"wrong-name", false, -10},
        {"other-ca", true, 0},
        {"wrong-name", true, -10},  // pinning vouches for the chain, not for the name
    };
    for (const auto& c : cases) {
        CIdServer server;
        ASSERT_EQ(0, server.Start(kScenario, {"--scheme https --tls-identity", c.identity}));
        InstallBundle(server.CaFile());
        if (c.pin) {
            std::string der;
            ASSERT_EQ(0, RunCommand("openssl x509 -in " + server.ServerCertFile() + " -outform DER", &der));
            g_pinnedDer = der;
        } else {
            g_pinnedDer.clear();
        }
        SAnswer a = Login(server);
        EXPECT_EQ(c.rc, a.rc) << c.identity << (c.pin ? " pinned" : "") << ": " << a.text;
    }
}

TEST_F(TlsTest, PlainHttpStillWorks)
{
    CIdServer server;
    ASSERT_EQ(0, server.Start(kScenario));
    EXPECT_EQ(0, Login(server).rc);
    EXPECT_FALSE(IdentityAuthentFactory::Instance()->getHttps());
}

}  // namespace
}  // namespace idtest
