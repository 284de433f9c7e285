// The identity-server session through the real identity library against the
// fake identity server over HTTPS: password and token logins, the token
// refresh and the logout. The CA bundle lies at the installation path: the
// program runs in a private mount namespace.
#include <QGConfig.h>
#include <TvnUasSdk.h>
#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "AuthTestKit.h"
#include "IdServer.h"
#include "ServerLibraries.h"
#include "UasAuthMethod.h"
#include "UasAuthServer.h"

namespace uaslibtest {
namespace {

const char* const kLibScenario = R"({
  "session": {"salt1": "s1", "salt2": "s2", "sid": "sid-1", "publicKey": "04ab"},
  "users": {"alice": {"password": "Secret#1", "userSalt": "us-alice", "salt1": "a1", "salt2": "a2", "sid": "login-sid"}},
  "token": {"sub": "uuid-alice", "exp": "2027-01-01 08:00:00", "encoding": "base64url", "jwt": "Bearer jwt-1"}
})";

// The library's trusted CA bundle in the configuration folder.
const char* const kCaBundleName = "IdentityServerCA.pem";

std::string TokenOf(UasAuthServer* s)
{
    char token[2048] = {0}, expire[64] = {0};
    int len = sizeof(token), expireLen = sizeof(expire);
    EXPECT_EQ(0, s->GetToken(token, len, expire, expireLen));
    return std::string(token) + "|" + expire;
}

int LoginWith(UasAuthServer* s, int authType, const std::string& token)
{
    _st_UserCredential c;
    c.nSvcType = SVC_UAS;
    c.nAuthType = authType;
    snprintf(c.szUserName, sizeof(c.szUserName), "%s", "alice");
    snprintf(c.szPassword, sizeof(c.szPassword), "%s", "Secret#1");
    c.strToken = token;
    IAuthMethodPTR m = std::make_shared<CUasAuthMethod>(&c);
    return s->Login(m);
}

TEST(UasLibraryTest, HttpsLoginsRefreshAndLogout)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    static bool inited = (TvnUasSdkInit(), true);
    (void)inited;
    SetUasLibrary(nullptr);
    authtest::ResetGateways();
    idtest::CIdServer server;
    ASSERT_EQ(0, server.Start(kLibScenario, {"--scheme https"}));
    ASSERT_EQ(0, system((std::string("mkdir -p ") + GetCfgDirPath()).c_str()));
    const std::string bundle = std::string(GetCfgDirPath()) + kCaBundleName;
    {
        std::ifstream in(server.CaFile());
        std::ofstream out(bundle);
        out << in.rdbuf();
    }
    chmod(bundle.c_str(), 0644);

    const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
    AuthServerInfo* info = authtest::AddGateway("uas-https", SVC_UAS, {addr}, AUTHSERVER_FLAG_ENABLE_HTTPS);
    auto* s = new UasAuthServer(info);
    ASSERT_EQ(0, LoginWith(s, 2, "")) << s->m_ErrorBuf;
    const std::string first = TokenOf(s);
    EXPECT_NE('|', first[0]) << first;
    EXPECT_EQ("2027-01-01 08:00:00", first.substr(first.find('|') + 1));

    // A second session logs in with the token the first one holds.
    AuthServerInfo* info2 = authtest::AddGateway("uas-token", SVC_UAS, {addr}, AUTHSERVER_FLAG_ENABLE_HTTPS);
    auto* s2 = new UasAuthServer(info2);
    EXPECT_EQ(0, LoginWith(s2, 22, first.substr(0, first.find('|')))) << s2->m_ErrorBuf;
    EXPECT_NE('|', TokenOf(s2)[0]);

    EXPECT_EQ(0, s->Logout(false));
    EXPECT_EQ("|", TokenOf(s));
    bool sawLogout = false;
    for (const idtest::SRequest& r : server.Requests()) sawLogout = sawLogout || r.path.find("uaslogout") != std::string::npos;
    EXPECT_TRUE(sawLogout);
    s->Release();
    s2->Release();
    unlink(bundle.c_str());
    authtest::ResetGateways();
}

}  // namespace
}  // namespace uaslibtest
