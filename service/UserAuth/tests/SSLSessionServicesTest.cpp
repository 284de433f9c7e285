// Requests an SSL gateway session makes outside the login: the AD server
// list, the identity token, the password change and the PIN-change report,
// the session services built on them, and the actions after a login (work
// mode, portal page, local proxy listeners).
#include <arpa/inet.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Watchdog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CJsonObject.hpp>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "BaseConfigStorage.h"
#include "ChannelBase.h"
#include "GetADServiceAddr.h"
#include "IdentityToken.h"
#include "LocalProxyConfigStorage.h"
#include "AuthTerminalPolicy.h"
#include "SSLSessionFixture.h"
#include "TerminalCMD.h"
#include "VelMarCoreService.h"
#include "TerminalCfgNodes.h"

namespace {

using ssltest::SSLAuthServerTest;

std::string FileText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(SSLAuthServerTest, AdServerListIsKeptAndStored)
{
    const std::string list = "<?xml version=\"1.0\"?><ADServerList><ADServer name=\"" + std::string(240, 'a') +
                             "\" ip=\"10.0.0.1\"/></ADServerList>";
    Start(R"({"34": [{"list": ")" + std::string("<?xml version=\\\"1.0\\\"?><ADServerList><ADServer name=\\\"") +
          std::string(240, 'a') + R"(\" ip=\"10.0.0.1\"/></ADServerList>"},
                     {"status": "0xFFDDEEF8", "text": "no AD here"},
                     {"list": ")" +
          std::string(3000, 'x') + R"("},
                     {"list": ")" +
          std::string(1 << 20, 'y') + R"("},
                     {"list": ")" +
          std::string((1 << 20) + 1, 'z') + R"("},
                     {"list": "z", "length": "0xFFFFFFFF"}]})");
    unlink("/opt/velmar/etc/ADServerList.xml");
    CGetADServiceAddr none;
    EXPECT_EQ(none.ReadADServiceAddrList(), -1);

    CGetADServiceAddr ad;
    ad.SetOwner(m_session);
    ASSERT_EQ(ad.ReadADServiceAddrList(), 0);
    EXPECT_EQ(std::string(ad.GetADList()), list);
    EXPECT_EQ(FileText("/opt/velmar/etc/ADServerList.xml"), list);
    EXPECT_EQ(m_session->GetAuthType(), 3);
    EXPECT_EQ(CSSLSessionMg::Instance()->GetSession(m_gw.Host().c_str()), nullptr);

    // A refusal keeps the gateway's text and writes no file.
    unlink("/opt/velmar/etc/ADServerList.xml");
    CGetADServiceAddr refused;
    refused.SetOwner(m_session);
    TrustCa();
    EXPECT_EQ(refused.ReadADServiceAddrList(), 0);
    EXPECT_STREQ(refused.GetError(), "no AD here");
    EXPECT_STREQ(refused.GetADList(), "");
    EXPECT_TRUE(FileText("/opt/velmar/etc/ADServerList.xml").empty());

    // A list longer than the kept field: the file gets it whole, the field what it holds.
    CGetADServiceAddr longer;
    longer.SetOwner(m_session);
    TrustCa();
    ASSERT_EQ(longer.ReadADServiceAddrList(), 0);
    EXPECT_EQ(std::string(longer.GetADList()), std::string(1023, 'x'));
    EXPECT_EQ(FileText("/opt/velmar/etc/ADServerList.xml"), std::string(3000, 'x'));

    // The longest list the gateway may send is stored whole; a longer one,
    // or a length without the bytes, is refused before anything is allocated.
    CGetADServiceAddr longest;
    longest.SetOwner(m_session);
    TrustCa();
    ASSERT_EQ(longest.ReadADServiceAddrList(), 0);
    const std::string stored = FileText("/opt/velmar/etc/ADServerList.xml");
    EXPECT_EQ(stored.size(), 1u << 20);
    EXPECT_TRUE(stored == std::string(1 << 20, 'y'));
    for (const char* length : {"1 MiB + 1", "0xFFFFFFFF without the bytes"}) {
        SCOPED_TRACE(length);
        unlink("/opt/velmar/etc/ADServerList.xml");
        CGetADServiceAddr over;
        over.SetOwner(m_session);
        TrustCa();
        EXPECT_EQ(over.ReadADServiceAddrList(), -2);
        EXPECT_EQ(strlen(over.GetADList()), 0u);
        EXPECT_EQ(FileText("/opt/velmar/etc/ADServerList.xml").size(), 0u);
    }
}

// A side request to a gateway that goes quiet after the domain reply, over
// TLS and over plain TCP (whose reads had no time-out at all): it ends at the
// exchange's limit instead of waiting on.
TEST_F(SSLAuthServerTest, SideRequestToAQuietGatewayEndsAtTheExchangeLimit)
{
    const int kLimitMs = 1000;
    const int saved = CChannelBase::ExchangeLimitMs();
    CChannelBase::SetExchangeLimitMs(kLimitMs);
    for (const char* transport : {"tls", "plain"}) {
        SCOPED_TRACE(transport);
        if (m_session) m_session->Release();
        m_session = nullptr;
        authtest::ResetGateways();
        if (m_savedCommType >= 0) CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nCommType = m_savedCommType;
        m_savedCommType = -1;
        Start(R"({"34": {"list": "never sent"}})", transport, R"({"stall_at": "reply"})");
        CGetADServiceAddr ad;
        ad.SetOwner(m_session);
        // Far above the limit: a request that is not bounded fails here instead of hanging.
        const int hangMs = 20 * kLimitMs;
        qg_testing::CWatchdog hang(hangMs, qg_testing::FailAndExit(std::string("AD list request over ") + transport, hangMs));
        EXPECT_EQ(ad.ReadADServiceAddrList(), -2);
        hang.Disarm();
        EXPECT_STREQ(ad.GetADList(), "");
    }
    CChannelBase::SetExchangeLimitMs(saved);
}

TEST_F(SSLAuthServerTest, IdentityTokenByLoginType)
{
    Start(R"({"32": [{"user": {"account": "alice"}}, {"token": "tok-2"}, {"errno": "0xFFFF0101", "text": "bad"},
                     {"length": 0, "token": ""}, {"length": 102401, "token": "x"},
                     {"token": ")" +
          std::string(102400, 't') + R"("},
                     {"errno": "0xFFFF0101", "text": ")" +
          std::string(65536, 'e') + R"("},
                     {"errno": "0xFFFF0101", "text": ")" +
          std::string(65537, 'e') + R"("}]})");
    CIdentityToken token(m_session);
    char buf[8192];
    EXPECT_EQ(token.GetToken(buf, sizeof(buf)), -2);
    EXPECT_EQ(token.ClearToken(), -1);

    // A token login asks without a key: 12 bytes, 1, 1, 0.
    m_session->SetAuthType(5);
    ASSERT_EQ(token.GetIdentityToken(), 0);
    int len = token.GetToken(buf, sizeof(buf));
    ASSERT_GT(len, 0);
    EXPECT_EQ(CIdentityToken::ParserTokenXml(buf, len), 0);
    EXPECT_EQ(token.GetToken(buf, (unsigned long)len - 1), -1);
    std::string rec = Records();
    EXPECT_EQ(Count(rec, "\"command\": 1,"), 1) << rec;
    EXPECT_EQ(Count(rec, "\"command\": 2,"), 0);

    // A password login sends the software key's public key.
    m_session->SetAuthType(2);
    TrustCa();
    ASSERT_EQ(token.GetIdentityToken(), 0);
    ASSERT_EQ(token.GetToken(buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "tok-2");
    EXPECT_EQ(Count(Records(), "\"command\": 2,"), 1);

    // Refusal and lengths out of range keep the token before.
    m_session->SetAuthType(5);
    for (int expected : {-7, -5, -5}) {
        TrustCa();
        EXPECT_EQ(token.GetIdentityToken(), expected);
        EXPECT_EQ(token.GetToken(buf, sizeof(buf)), 5);
    }
    // The longest token is taken whole; a refusal's text is read up to 64 KiB
    // and a longer one is not read.
    TrustCa();
    EXPECT_EQ(token.GetIdentityToken(), 0);
    std::vector<char> longest(102400);
    EXPECT_EQ(token.GetToken(longest.data(), longest.size()), 102400);
    EXPECT_TRUE(std::string(longest.data(), longest.size()) == std::string(102400, 't'));
    for (int expected : {-7, -4}) {
        TrustCa();
        EXPECT_EQ(token.GetIdentityToken(), expected);
    }
    EXPECT_EQ(token.ClearToken(), 0);
    EXPECT_EQ(token.GetToken(buf, sizeof(buf)), -2);

    EXPECT_EQ(CIdentityToken::ParserTokenXml("<other/>", 8), -4);
    EXPECT_EQ(CIdentityToken::ParserTokenXml("not xml", 7), -2);
    EXPECT_EQ(CIdentityToken::ParserTicketXml("<identityticket><userinfo/></identityticket>", 44), -6);
}

TEST_F(SSLAuthServerTest, PasswordChangeAndPinReport)
{
    Start(R"({"1": {"password": "s3cret"},
              "12": [{"status": 0}, {"status": "0xFFDDEEF4", "text": "old password wrong"}, {"raw": "FFDDEEF4", "close_after": true}],
              "38": [{"status": 0}, {"status": "0xFFDDEEFC", "text": "refused"}]})");
    CAuthClientService::Instance()->AddAuthServer(m_session);
    m_session->AddRef();
    stChangePwd change;
    snprintf(change.szName, sizeof(change.szName), "%s", "al&ice<x>");
    snprintf(change.szOldPwd, sizeof(change.szOldPwd), "%s", "old]]>pwd");
    snprintf(change.szNewPwd, sizeof(change.szNewPwd), "%s", "new<&>pwd");
    snprintf(change.szServerUid, sizeof(change.szServerUid), "%s", "nosuch");
    change.nLoginType = 2;
    EXPECT_EQ(CTerminalCMD::Instance()->SendTerminalCMD(2, &change), -101);

    // Logged in with a password: the change goes out with the texts escaped, then the session logs out.
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    snprintf(change.szServerUid, sizeof(change.szServerUid), "%s", m_session->server_id().c_str());
    TrustCa();
    EXPECT_EQ(m_session->ChangePwd(change), 0);
    EXPECT_FALSE(m_session->IsAuthed());
    std::string rec = Records();
    EXPECT_NE(rec.find("<UserName>al&amp;ice&lt;x&gt;</UserName>"), std::string::npos) << rec;
    EXPECT_NE(rec.find("<NewPassword>new&lt;&amp;&gt;pwd</NewPassword>"), std::string::npos);
    EXPECT_NE(rec.find("<OldPassword>old]]&gt;pwd</OldPassword>"), std::string::npos);
    EXPECT_EQ(rec.find("CDATA"), std::string::npos);

    // Refused with a text, and a reply cut after the status.
    TrustCa();
    EXPECT_EQ(CTerminalCMD::Instance()->SendTerminalCMD(2, &change), -621);
    EXPECT_EQ(CTerminalCMD::Instance()->GetErrorInfo(), "old password wrong");
    TrustCa();
    EXPECT_EQ(CTerminalCMD::Instance()->SendTerminalCMD(2, &change), V4_E_RECV_DATA_FAILED);
    EXPECT_EQ(CTerminalCMD::Instance()->GetErrorInfo(), "Change pwd failed：server disconnect");

    // The other login types send nothing: a certificate login logs out with
    // the success notice, the others keep the session with their refusal.
    struct LocalCase {
        int loginType;
        int ret;
        bool staysAuthed;
        const char* notice;
    } local[] = {
        {1, 0, false, "修改账号密码成功!"},
        {3, V4_E_NOT_SUPPORT, true, "不支持修改AD用户密码"},
        {9, V4_E_INNER_DATA_ERROR, true, "密码修改失败，无效的认证类型"},
    };
    for (const LocalCase& c : local) {
        SCOPED_TRACE(c.loginType);
        ASSERT_EQ(Login(Password()), 0) << ErrorText();
        authtest::PushReceiver pushes;
        const int changesBefore = Count(Records(), "\"change_pwd\"");
        change.nLoginType = c.loginType;
        EXPECT_EQ(m_session->ChangePwd(change), c.ret);
        EXPECT_EQ(m_session->IsAuthed(), c.staysAuthed);
        EXPECT_TRUE(pushes.WaitFor(TAC_SERV_NOTIFY_MESSAGE, c.notice));
        EXPECT_EQ(Count(Records(), "\"change_pwd\""), changesBefore);
        if (c.staysAuthed) m_session->Logout(false);
    }

    // PIN-change report: 8 bytes without a text, the text after them otherwise.
    sTerminalCMDChangePwd who;
    snprintf(who.szServerUid, sizeof(who.szServerUid), "%s", m_session->server_id().c_str());
    who.nLoginType = 2;
    ST_KeyChangePinResult result;
    result.nResult = -2;
    TrustCa();
    EXPECT_EQ(CKeyPinChangeCMD::Instance()->SendTerminalCMD(3, &who, &result), 0) << CKeyPinChangeCMD::Instance()->GetErrorInfo();
    result.nErrorLen = 5;
    memcpy(result.sError, "wrong", 5);
    TrustCa();
    EXPECT_EQ(CKeyPinChangeCMD::Instance()->SendTerminalCMD(3, &who, &result), -505);
    EXPECT_EQ(CKeyPinChangeCMD::Instance()->GetErrorInfo(), "refused");
    EXPECT_EQ(CKeyPinChangeCMD::Instance()->SendTerminalCMD(4, &who, &result), V4_E_PARAMETER_INVALID);
    rec = Records();
    // The frames as the gateway took them apart: length, result, two zero bytes, the text.
    EXPECT_NE(rec.find("\"hex\": \"00000004fffe0000\""), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"hex\": \"00000009fffe000077726f6e67\""), std::string::npos);
}

// The password-change command with its channel in reach, so that a test
// can speak the request itself after Init.
class MasterCommand : public CTerminalCMD {
public:
    MasterCommand() : CTerminalCMD(12) {}
    CChannelBase* Channel() { return m_pCommClient.get(); }
    void SetMaster(const std::string& intra, int intraPort, const std::string& extra, int extraPort)
    {
        m_stMasterSvrAddr = _st_ServerGatewayAddr();
        snprintf(m_stMasterSvrAddr.szIntraIp, sizeof(m_stMasterSvrAddr.szIntraIp), "%s", intra.c_str());
        snprintf(m_stMasterSvrAddr.szExtraIp, sizeof(m_stMasterSvrAddr.szExtraIp), "%s", extra.c_str());
        m_stMasterSvrAddr.nIntraPort = (uint16_t)intraPort;
        m_stMasterSvrAddr.nExtraPort = (uint16_t)extraPort;
    }
};

TEST_F(SSLAuthServerTest, MasterAddressInitConnectsIntranetFirst)
{
    Start(R"({"12": {"status": 0}})");
    const std::string host = m_gw.Host();
    const int port = m_gw.Port();
    struct Case {
        const char* intra;
        int intraPort;
        const char* extra;
        int extraPort;
        int ret;
        const char* log;  // null: the channel's own failure
    } cases[] = {
        {"", 0, "", 0, -2, "Change pwd:master addr is null"},
        // A text without its port is no address.
        {host.c_str(), 0, "", 0, -2, "Change pwd:master addr is null"},
        {host.c_str(), port, "127.0.0.1", 1, 0, "connect master Intra addr succeed!"},
        {"127.0.0.1", 1, host.c_str(), port, 0, "connect master Extra addr succeed!"},
        {"", 0, host.c_str(), port, 0, "connect master Extra addr succeed!"},
        {"127.0.0.1", 1, "", 0, V4_E_CONNECT_GATEWAY_FAIL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.intra) + ":" + std::to_string(c.intraPort) + " " + c.extra + ":" +
                     std::to_string(c.extraPort));
        MasterCommand cmd;
        cmd.SetMaster(c.intra, c.intraPort, c.extra, c.extraPort);
        qg_testing::CLogCapture logs;
        TrustCa();
        const int connectionsBefore = Count(Records(), "\"domain_name\": \"change_pwd\"");
        EXPECT_EQ(cmd.Init(), c.ret);
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.Contains(c.log));
        }
        if (c.ret == -2) {
            EXPECT_EQ(cmd.GetErrorInfo(), "密码修改：主服务器地址为空，即将从服务器拉取主服务器地址");
        }
        // A connection is the gateway's password-change domain.
        if (c.ret == 0) {
            EXPECT_TRUE(authtest::WaitUntil(
                [&] { return Count(Records(), "\"domain_name\": \"change_pwd\"") == connectionsBefore + 1; }));
        }
    }
}

TEST_F(SSLAuthServerTest, MasterCommandReadsTheGatewaysErrorText)
{
    // One-byte TLS records: every read of the reply gets a piece of it.
    Start(R"({"12": [{"status": "0xFFDDEEF4", "text": "old password wrong", "close_after": true},
                     {"status": "0xFFDDEEF4", "text": {"repeat": 2000, "char": "x"}, "close_after": true},
                     {"status": "0xFFDDEEF4", "text": "cut", "length": 40, "close_after": true},
                     {"status": "0xFFDDEEF4", "raw": "FFDDEEF400", "close_after": true}]})",
          "tls", R"({"split": 1})");
    struct Case {
        int ret;
        std::string text;  // the error text kept after the read
        const char* log;
    } cases[] = {
        {0, "old password wrong", nullptr},
        // A text longer than the buffer leaves the channel whole and is kept cut.
        {0, std::string(1023, 'x'), nullptr},
        {-2, "", "CTerminalCMD::Read szErrBuf Failed!"},
        {-1, "", "CTerminalCMD::Read ErrLenth Failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        MasterCommand cmd;
        cmd.SetMaster(m_gw.Host(), m_gw.Port(), "", 0);
        TrustCa();
        ASSERT_EQ(cmd.Init(), 0);
        static const char request[] = {0, 0, 0, 4, '<', 'x', '/', '>'};
        ASSERT_EQ(cmd.Channel()->WriteNData(request, sizeof(request)), 1);
        unsigned char status[4];
        ASSERT_EQ(cmd.ReadData((char*)status, 4), 0);
        EXPECT_EQ(std::string((char*)status, 4), "\xFF\xDD\xEE\xF4");
        qg_testing::CLogCapture logs;
        EXPECT_EQ(cmd.ReadErrBuffer(), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(cmd.GetErrorInfo(), c.text);
            // Nothing of the text is left behind: the gateway has closed.
            char more;
            EXPECT_NE(cmd.ReadData(&more, 1), 0);
        } else {
            EXPECT_TRUE(logs.Contains(c.log, V4LOG_ERROR));
            EXPECT_TRUE(logs.Contains("CTerminalCMD::Read Data Failed!"));
        }
    }
}

TEST_F(SSLAuthServerTest, SessionServicesOfALoggedInSession)
{
    Start(R"({"1": {"password": "s3cret"}})");
    VirtualNetInterfaceCardInfo vnic{};
    EXPECT_FALSE(m_session->GetVnicInfo(&vnic));
    char tok[16];
    int tokLen = sizeof(tok), expLen = 0;
    EXPECT_EQ(m_session->GetToken(tok, tokLen, nullptr, expLen), -1);
    EXPECT_EQ(m_session->GetSession(), "");
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_EQ(m_session->GetSession().size(), 32u);
    // The policies give no virtual address yet.
    EXPECT_FALSE(m_session->GetVnicInfo(&vnic));
}

// The actions a login starts, on a loop that serves the local listeners.
class AfterLoginTest : public SSLAuthServerTest {
protected:
    void TearDown() override
    {
        CVelMarCoreService::Instance()->StopSocksHttpListen();
        SetLocalProxies(false, false);
        CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nIsOpenMainPage = true;
        CControlCfg::Instance()->nWorkMode = QG_WM_NORMAL;
        CAuthClientService::Instance()->m_bEnableTNFE = true;
        CAuthServiceState::Instance()->SwitchWorkMode(QG_WM_NORMAL, true);
        SSLAuthServerTest::TearDown();
    }
    void SetLocalProxies(bool socks, bool http)
    {
        neb::CJsonObject cfg;
        cfg.Add("socksproxy", socks, socks);
        cfg.Add("socksproxy_port", m_socksPort);
        cfg.Add("httpproxy", http, http);
        cfg.Add("httpproxy_port", m_httpPort);
        CLocalProxyConfigStorage::Instance()->LoadProxyConfig(cfg, false);
    }
    static int FreePort()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd, (sockaddr*)&a, sizeof(a));
        getsockname(fd, (sockaddr*)&a, &len);
        close(fd);
        return ntohs(a.sin_port);
    }
    static bool Accepts(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, (sockaddr*)&a, sizeof(a)) == 0;
        close(fd);
        return ok;
    }

    ssltest::WorkerLoop m_loop;
    int m_socksPort = FreePort();
    int m_httpPort = FreePort();
};

TEST_F(AfterLoginTest, WorkModeOfTheControlConfiguration)
{
    struct Case {
        bool filter;
        int before;
        int after;
    } cases[] = {
        {true, QG_WM_NORMAL, QG_WM_STRENGTHEN},
        // Without the filter, or in isolation, the login leaves the mode alone.
        {false, QG_WM_NORMAL, QG_WM_NORMAL},
        {true, QG_WM_ISOLATION, QG_WM_ISOLATION},
    };
    Start(R"({"1": {"password": "s3cret"}})");
    CControlCfg::Instance()->nWorkMode = QG_WM_STRENGTHEN;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.filter) + " " + std::to_string(c.before));
        CAuthClientService::Instance()->m_bEnableTNFE = c.filter;
        CAuthServiceState::Instance()->SetCurWorkMode(c.before);
        qg_testing::CLogCapture logs;
        ASSERT_EQ(Login(Password()), 0) << ErrorText();
        EXPECT_EQ(CAuthServiceState::Instance()->GetCurWorkMode(), c.after);
        EXPECT_EQ(logs.Contains("begin change mode to 1"), c.after != c.before);
        m_session->Logout(false);
        CAuthServiceState::Instance()->SwitchWorkMode(QG_WM_NORMAL, true);
    }
}

TEST_F(AfterLoginTest, PortalPageIsPushedOnlyWhenShownAndSet)
{
    const std::string page = "https://portal.example/start?a=\"b\"&c=\\d";
    // Each login's system configuration, in the order of the cases: none,
    // an empty portal address, then the page (kept by the next login,
    // whose document is unchanged).
    Start(R"({"1": {"password": "s3cret"}, "2": {"policies": {"7": [{},
        {"syscfg": {"system_cfgs": [{"portal": ""}]}},
        {"syscfg": {"system_cfgs": [{"portal": "https://portal.example/start?a=\"b\"&c=\\d"}]}}, {}]}}})");
    // Before a login there are no policies: nothing to show, not a failure.
    {
        authtest::PushReceiver pushes;
        EXPECT_EQ(m_session->OpenMainPage(), 0);
        EXPECT_TRUE(pushes.Drain(TAC_SERV_UI_DO_ACTIONS).empty());
    }
    struct Case {
        bool show;
        int ret;
        const char* log;
    } cases[] = {
        {true, -1, "mainpage is empty!"},
        {true, -1, "mainpage is empty!"},
        {false, -1, "OpenMainPage: not show main page"},
        {true, 0, "OpenMainPage: https://portal.example/start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nIsOpenMainPage = c.show;
        authtest::PushReceiver pushes;
        qg_testing::CLogCapture logs;
        // The login shows the page, and so does a later call.
        ASSERT_EQ(Login(Password()), 0) << ErrorText();
        EXPECT_EQ(m_session->OpenMainPage(), c.ret);
        EXPECT_TRUE(logs.Contains(c.log));
        std::vector<std::string> shown = pushes.Drain(TAC_SERV_UI_DO_ACTIONS);
        ASSERT_EQ(shown.size(), c.ret == 0 ? 2u : 0u);
        for (const std::string& text : shown) {
            neb::CJsonObject o(text);
            std::string action, url;
            EXPECT_TRUE(o.Get("action", action));
            EXPECT_TRUE(o.Get("url", url));
            EXPECT_EQ(action, "open_url");
            EXPECT_EQ(url, page);
        }
        m_session->Logout(false);
    }
}

TEST_F(AfterLoginTest, LocalListenersOpenWhenASystemProxyIsSet)
{
    struct Case {
        bool socks;
        bool http;
        bool listening;
    } cases[] = {
        {false, false, false},
        // Either proxy opens both listeners.
        {true, false, true},
        {false, true, true},
    };
    Start(R"({"1": {"password": "s3cret"}})");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.socks) + std::to_string(c.http));
        SetLocalProxies(c.socks, c.http);
        ASSERT_EQ(Login(Password()), 0) << ErrorText();
        EXPECT_EQ(Accepts(m_socksPort), c.listening);
        EXPECT_EQ(Accepts(m_httpPort), c.listening);
        m_session->Logout(false);
        CVelMarCoreService::Instance()->StopSocksHttpListen();
        ASSERT_TRUE(authtest::WaitUntil([&] { return !Accepts(m_socksPort) && !Accepts(m_httpPort); }));
    }
}

}  // namespace
