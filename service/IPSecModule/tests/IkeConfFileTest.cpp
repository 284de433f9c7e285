// The per-address IKE records a login builds and the file "ike.cfg" the
// library reads at its start, byte for byte against golden files.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "AuthTestKit.h"
#include "BaseConfigStorage.h"
#include "CJsonObject.hpp"
#include "IPSecTestRig.h"
#include "IkeMgr.h"
#include "v4_error.h"

using namespace ipsectest;

namespace {

const char kIkeCfg[] = "/opt/velmar/etc/ike.cfg";

class IkeConfFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("QG_NS_MOUNT") == nullptr || getenv("QG_NS_NET") == nullptr)
            GTEST_SKIP() << "needs the private installation root and network";
        unlink(kIkeCfg);
        ike.natSocket = socket(AF_INET, SOCK_DGRAM, 0);
    }
    void TearDown() override
    {
        IkeMgr::Inst()->Release();
        authtest::ResetGateways();
        if (ike.natSocket >= 0) close(ike.natSocket);
    }

    // A login's configuration step, then the library's start.
    int Configure(IPSecAuthServer* ps)
    {
        int ret = IkeMgr::Inst()->UpdateIkeConfInfo(ps);
        return ret != 0 ? ret : IkeMgr::Inst()->Init(ps);
    }

    ScriptedIke ike;
};

TEST_F(IkeConfFileTest, FileMatchesTheGoldenCopy)
{
    struct Case {
        const char* name;
        bool manual;
        std::vector<std::string> addrs;
        const char* golden;
    } cases[] = {
        {"mode configuration, two addresses", false, {"127.0.0.2:500", "127.0.0.1:500"}, "modeconf_two_addresses.cfg"},
        {"manual, two remote networks", true, {"127.0.0.7:500"}, "manual_two_networks.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.manual)
            UseManualConf({"10.2.0.0/16", "10.1.0.0/16"});
        else
            UseModeConf();
        IPSecAuthServer* ps = AddIPSecGateway("g", c.addrs);
        ASSERT_NE(nullptr, ps);
        ASSERT_EQ(0, Configure(ps));
        EXPECT_EQ(Golden(c.golden), ReadWhole(kIkeCfg));
        EXPECT_EQ("ENC-CERT", ReadWhole("/opt/velmar/etc/enc.cer"));
        EXPECT_EQ("SIGN-CERT", ReadWhole("/opt/velmar/etc/sign.cer"));
        IkeMgr::Inst()->Release();
        authtest::ResetGateways();
    }
}

// Manual configuration writes only the gateway that logs in; another one
// gets a record with the initial values, kept in its map.
TEST_F(IkeConfFileTest, ManualWritesOnlyTheLoggingInGateway)
{
    UseManualConf({"10.1.0.0/16", "10.2.0.0/16"});
    IPSecAuthServer* ps = AddIPSecGateway("g", {"127.0.0.7:500"});
    IPSecAuthServer* other = AddIPSecGateway("h", {"127.0.0.8:500"});
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(0, Configure(ps));
    EXPECT_EQ(Golden("manual_two_networks.cfg"), ReadWhole(kIkeCfg));
    IPSecConfInfoPtr mine = ps->GetIpSecConfByIP("127.0.0.7");
    ASSERT_TRUE(mine);
    EXPECT_EQ((std::vector<std::string>{"[[127.0.0.7|10.1.0.0/16]]", "[[127.0.0.7|10.2.0.0/16]]"}),
              [&] {
                  std::vector<std::string> keys;
                  for (const auto& kv : mine->mapRemoteNet) keys.push_back(kv.first);
                  return keys;
              }());
    IPSecConfInfoPtr theirs = other->GetIpSecConfByIP("127.0.0.8");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(1, theirs->nModeConf);
    EXPECT_TRUE(theirs->szRemoteIp.empty());
    EXPECT_TRUE(theirs->mapRemoteNet.empty());
}

TEST_F(IkeConfFileTest, ConfigurationFailures)
{
    struct Case {
        const char* name;
        bool manual;
        std::vector<std::string> nets;
        const char* addr;
        int result;
        const char* errorText;  // left in the session, or null
        const char* golden;     // what the file holds afterwards, or null when not written
    } cases[] = {
        {"gateway name does not resolve", false, {}, "no-such-gateway.invalid:500", V4_E_IPSEC_PARSER_DOMAIN_FAIL,
         "解析服务器域名no-such-gateway.invalid失败", nullptr},
        {"no route to the gateway", false, {}, "10.99.0.1:500", V4_E_CONNECT_GATEWAY_FAIL, nullptr, nullptr},
        {"manual without remote networks", true, {}, "127.0.0.7:500", V4_E_IPSEC_NO_REMOTENET_ERROR, nullptr,
         "head_only.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kIkeCfg);
        if (c.manual)
            UseManualConf(c.nets);
        else
            UseModeConf();
        IPSecAuthServer* ps = AddIPSecGateway("g", {c.addr});
        ASSERT_NE(nullptr, ps);
        EXPECT_EQ(c.result, Configure(ps));
        if (c.errorText != nullptr) {
            char text[256];
            ps->getErrorInfo(text, sizeof(text));
            EXPECT_STREQ(c.errorText, text);
        }
        EXPECT_EQ(c.golden ? Golden(c.golden) : std::string(), ReadWhole(kIkeCfg));
        EXPECT_EQ(IKE_SV_NONE, IkeMgr::Inst()->GetIkeState());
        authtest::ResetGateways();
    }
    EXPECT_EQ(0, ike.Count("init"));
}

// The file is line based: a value with a line break would add lines of its
// own (here another signing key); it is refused, never written.
TEST_F(IkeConfFileTest, ValuesWithLineBreaksAreRefused)
{
    UseModeConf();
    for (const char* path : {"root.cer\n    sigkey /tmp/evil.key", "root.cer\r    sigkey /tmp/evil.key"}) {
        SCOPED_TRACE(path);
        unlink(kIkeCfg);
        neb::CJsonObject cert;
        cert.Add("rootCertPath", std::string(path));
        CBaseConfigStorage::Instance()->LoadCertConf(cert, false);
        IPSecAuthServer* ps = AddIPSecGateway("g", {"127.0.0.1:500"});
        ASSERT_NE(nullptr, ps);
        EXPECT_EQ(V4_E_IPSEC_LOAD_IKE_CONF_ERROR, Configure(ps));
        EXPECT_EQ(std::string::npos, ReadWhole(kIkeCfg).find("evil"));
        IkeMgr::Inst()->Release();
        authtest::ResetGateways();
    }
    neb::CJsonObject defaults;
    CBaseConfigStorage::Instance()->LoadCertConf(defaults, false);
}

// A full disk cuts the file short: the login stops there rather than start
// the library on half a configuration.
TEST_F(IkeConfFileTest, AFileThatCannotBeWrittenStartsNothing)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    UseModeConf();
    std::ofstream(kIkeCfg).close();  // the mount point
    ASSERT_EQ(0, mount("/dev/full", kIkeCfg, nullptr, MS_BIND, nullptr)) << errno;
    IPSecAuthServer* ps = AddIPSecGateway("g", {"127.0.0.1:500"});
    int result = ps != nullptr ? Configure(ps) : 0;
    umount2(kIkeCfg, MNT_DETACH);
    ASSERT_NE(nullptr, ps);
    EXPECT_EQ(-2, result);
    EXPECT_EQ(IKE_SV_NONE, IkeMgr::Inst()->GetIkeState());
    EXPECT_EQ(0, ike.Count("init"));
}

// The driver reads the certificate paths while a configuration load may
// rewrite them: it reads a copy taken under the settings' lock.
TEST_F(IkeConfFileTest, CertificatePathsAreReadBesideALoad)
{
    UseModeConf();
    IPSecAuthServer* ps = AddIPSecGateway("g", {"127.0.0.1:500"});
    ASSERT_NE(nullptr, ps);
    ASSERT_EQ(0, Configure(ps));
    std::atomic<bool> stop{false};
    std::thread loader([&stop] {
        for (int i = 0; !stop; ++i) {
            neb::CJsonObject cert;
            cert.Add("encCertPath", std::string(i % 2 == 0 ? "enc.cer" : "enc-other.cer"));
            cert.Add("sigCertPath", std::string(i % 2 == 0 ? "sign.cer" : "sign-other.cer"));
            CBaseConfigStorage::Instance()->LoadCertConf(cert, false);
        }
    });
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(0, IkeMgr::Inst()->InitCert());
        EXPECT_EQ(0, IkeMgr::Inst()->SetIkeConf(ps));
    }
    stop = true;
    loader.join();
    neb::CJsonObject defaults;
    CBaseConfigStorage::Instance()->LoadCertConf(defaults, false);
}

}  // namespace

namespace {

// The real library reads the file: it knows the tunnels by the names the
// service starts them with, also those of a manually configured gateway
// that logs in while it runs.
TEST_F(IkeConfFileTest, TheLibraryKnowsTheTunnelsOfTheFile)
{
    IkeModule() = IkeModuleLibrary();
    UseManualConf({"10.1.0.0/16"});
    ASSERT_TRUE(UseRealCertificates());
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunnelSocketShare = false;
    IPSecAuthServer* first = AddIPSecGateway("a", {"127.0.0.7:500"});
    IPSecAuthServer* second = AddIPSecGateway("b", {"127.0.0.8:500"});
    ASSERT_TRUE(first && second);
    first->GetCurServer();
    second->GetCurServer();
    ASSERT_EQ(0, Configure(first));
    EXPECT_EQ(0, IkeMgr::Inst()->StartNegotiation(first, false));
    EXPECT_NE(-1, IkeModule().get_tunnel_status(const_cast<char*>("[[127.0.0.7|10.1.0.0/16]]")));
    ASSERT_EQ(0, Configure(second));
    EXPECT_EQ(0, IkeMgr::Inst()->StartNegotiation(second, false));
    IkeMgr::Inst()->StopNegotiation(first);
    IkeMgr::Inst()->StopNegotiation(second);
    EXPECT_EQ(0, IkeMgr::Inst()->Release());
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunnelSocketShare = true;
}

}  // namespace
