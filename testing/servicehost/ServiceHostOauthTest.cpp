// The host's OAuth2 code from the embedded service: an identity-server
// gateway given by the host, its password login by direct command, and
// the code the fake identity server's authorisation answers, copied out
// whole or not at all.
#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>

#include <cstring>
#include <string>
#include <vector>

#include "IdServer.h"
#include "ServiceHost.h"

namespace servicehosttest {
namespace {

typedef int (*OauthSetServerFn)(int, const char*);
typedef void (*OauthCodeFn)(const char*, char*, int*);

const char* const kOauthGateway = "host-uas-gw";
const char* const kOauthPassword = "host-uas-pw-6610";
const char* const kOauthRedirect = "https://app.host.test/cb";

std::string OauthScenario()
{
    return std::string(R"({"session": {"salt1": "s1", "salt2": "s2", "sid": "sid-1", "publicKey": "@server"},
        "users": {"alice": {"password": ")") +
           kOauthPassword + R"(", "userSalt": "us", "salt1": "a1", "salt2": "a2", "sid": "login-sid"}},
        "token": {"sub": "uuid-alice", "exp": "2027-01-01 08:00:00", "encoding": "base64url", "jwt": "Bearer jwt-1"},
        "oauth": {"clients": {"host-app": ")" +
           kOauthRedirect + R"("}, "form": "code-state"}})";
}

std::string OauthAsk(const char* gateway, const char* client, const std::string& requestUri)
{
    return std::string(R"({"SvrId":")") + gateway + R"(","ClientId":")" + client + R"(","RedirectUri":")" +
           kOauthRedirect + R"(","RequestUri":")" + requestUri + R"(","State":"st-1"})";
}

// The direct command's reply text, its result in *ret.
std::string OauthDirect(const std::string& command, int* ret)
{
    auto direct = Library().Get<DirectFn>("HandleUICommandDirect");
    std::vector<char> out(8192, '\0');
    *ret = direct != nullptr ? direct(command.c_str(), out.data(), out.size()) : -1;
    return out.data();
}

bool OauthAsked(const idtest::CIdServer& server, const std::string& prefix)
{
    for (const auto& r : server.Requests())
        if (r.path.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

std::string OauthPaths(const idtest::CIdServer& server)
{
    std::string out;
    for (const auto& r : server.Requests()) out += r.method + " " + r.path + "\n";
    return out;
}

TEST(ServiceHostOauthTest, CodeForALoggedInIdentityServer)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    QG_REQUIRE_NET_SANDBOX();
    ASSERT_NE(nullptr, Library().Handle()) << dlerror();
    ASSERT_EQ(0, EmbeddedStart().result);
    idtest::CIdServer server;
    ASSERT_EQ(0, server.Start(OauthScenario()));
    auto setServer = Library().Get<OauthSetServerFn>("SetServerInfo");
    auto code = Library().Get<OauthCodeFn>("GetOauth2Code");
    ASSERT_TRUE(setServer && code);
    const std::string record = std::string(R"({"svr_id":")") + kOauthGateway + R"(","alias":")" + kOauthGateway +
                               R"(","protocol":"uas","https":false,"addrList":[{"ip":"127.0.0.1","port":)" +
                               std::to_string(server.Port()) + "}]}";
    ASSERT_EQ(0, setServer(1, record.c_str()));
    // The identity server's address as the service names it (the library
    // sends the token only there).
    const std::string url = "127.0.0.1:" + std::to_string(server.Port());

    // Asked before the login: the library has no session and says so.
    auto ask = [&](const std::string& text, std::vector<char>& out, int* len) { code(text.c_str(), out.data(), len); };
    std::vector<char> early(1024, '\0');
    int earlyLen = static_cast<int>(early.size());
    ask(OauthAsk(kOauthGateway, "host-app", url), early, &earlyLen);
    EXPECT_NE(std::string::npos, std::string(early.data()).find("\"ErrCode\":")) << early.data();
    EXPECT_EQ(std::string::npos, std::string(early.data()).find("\"ErrCode\":0")) << early.data();

    int ret = -1;
    const std::string login = OauthDirect(std::string(R"({"action":"TAC_UI_LOGIN","SvrId":")") + kOauthGateway +
                                              R"(","AuthType":2,"UserName":"alice","PassWord":")" + kOauthPassword +
                                              "\"}",
                                          &ret);
    ASSERT_EQ(0, ret) << login << "\n" << HostServiceLog();
    EXPECT_NE(std::string::npos, login.find("\"UasToken\":\"")) << login;

    // A known client gets a code of the fake's form from its redirect.
    std::vector<char> out(1024, '\0');
    int len = static_cast<int>(out.size());
    ask(OauthAsk(kOauthGateway, "host-app", url), out, &len);
    const std::string granted(out.data());
    EXPECT_EQ(static_cast<int>(granted.size()), len);
    EXPECT_NE(std::string::npos, granted.find("\"ErrCode\":0")) << granted;
    EXPECT_NE(std::string::npos, granted.find("\"Info\":\"code-")) << granted;
    EXPECT_TRUE(OauthAsked(server, "/oauth/authorize?client_id=host%2Dapp&redirect_uri=https%3A%2F%2Fapp%2Ehost%2Etest"))
        << OauthPaths(server);

    // Answers that go nowhere or do not fit leave the buffer as it was.
    const struct {
        const char* what;
        std::string text;
        int size;
    } untouched[] = {
        {"a gateway the service does not know", OauthAsk("no-such-gw", "host-app", url), 1024},
        {"a buffer of the answer's length", OauthAsk(kOauthGateway, "host-app", url),
         static_cast<int>(granted.size())},
        {"no buffer room", OauthAsk(kOauthGateway, "host-app", url), 0},
    };
    for (const auto& row : untouched) {
        std::vector<char> buf(static_cast<size_t>(row.size) + 1, '\x7f');
        int size = row.size;
        ask(row.text, buf, &size);
        EXPECT_EQ(row.size, size) << row.what;
        EXPECT_EQ(std::vector<char>(buf.size(), '\x7f'), buf) << row.what;
    }

    // A client the server does not know gets its error, not a code.
    std::vector<char> refused(1024, '\0');
    int refusedLen = static_cast<int>(refused.size());
    ask(OauthAsk(kOauthGateway, "other-app", url), refused, &refusedLen);
    EXPECT_EQ(std::string::npos, std::string(refused.data()).find("\"ErrCode\":0")) << refused.data();
    EXPECT_EQ(std::string::npos, std::string(refused.data()).find("code-")) << refused.data();

    const std::string logout = OauthDirect(std::string(R"({"action":"TAC_UI_LOGOUT","SvrId":")") + kOauthGateway + "\"}",
                                           &ret);
    EXPECT_EQ(0, ret) << logout;
    EXPECT_TRUE(OauthAsked(server, "/uaslogout")) << OauthPaths(server);
    EXPECT_EQ(std::string::npos, HostServiceLog().find(kOauthPassword));
}

}  // namespace
}  // namespace servicehosttest
