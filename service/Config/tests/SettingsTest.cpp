// Settings objects: each reads its section with strict types and keeps the
// previous value of a key that is absent or of another type.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <functional>
#include <string>

#include "BaseConfigStorage.h"
#include "CJsonObject.hpp"
#include "ConfigFile.h"
#include "ConfigSandbox.h"
#include "IpsecConfigStorage.h"
#include "LocalProxyConfigStorage.h"
#include "ServerConfigStorage.h"

using namespace cfgtest;

namespace {

// Feeds JSON to the settings objects and checks what their getters, copies and hooks give
// afterwards. LoadBase parses a text and passes it to the base settings, while the proxy, gateway
// and IPsec tests hand their section straight to the object concerned. These objects live as long
// as the process, and between tests only the folders and the hooks are reset. A value loaded in
// one test is therefore still there in the next, so tests set the start values they depend on, and
// some put changed ones back at their end.
class SettingsTest : public ConfigSandbox {
protected:
    void SetUp() override
    {
        // Has to come first: it empties the bin folder, and a script written earlier would be
        // deleted.
        ConfigSandbox::SetUp();
        // The autorun script records its argument.
        RunShell("printf '#!/bin/sh\\necho \"$1\" >> /opt/velmar/etc/autorun.log\\n' > /opt/velmar/bin/autorun.sh");
        RunShell("chmod +x /opt/velmar/bin/autorun.sh");
    }
    CBaseConfigStorage* Base() { return CBaseConfigStorage::Instance(); }
    // A text that does not parse fails the test, but ASSERT leaves only this helper: the caller
    // goes on with the settings as they were.
    void LoadBase(const char* text)
    {
        neb::CJsonObject doc(text);
        ASSERT_FALSE(doc.IsEmpty()) << text;
        Base()->LoadBaseConfig(doc, false);
    }
};

}  // namespace

TEST_F(SettingsTest, BaseSwitchesAreReadStrictly)
{
    struct Case {
        const char* key;
        std::function<bool()> get;
        const char* section;  // null: a top-level key
    };
    // The keys are spelled as the parser reads them, odd ones such as diableWarnHint and
    // enableSM4SoftEncrpty included. A key changed only here would no longer move its setting, and
    // one of the two values would fail.
    const Case cases[] = {
        {"OpenMainPage", [this] { return Base()->IsShowMainPage(); }, nullptr},
        {"OpenPanel", [this] { return Base()->BaseInfoCopy().nIsOpenPanel; }, nullptr},
        {"OpenDebugLog", [this] { return Base()->IsOpenDebugLog(); }, nullptr},
        {"enableServiceKeepAlive", [this] { return Base()->PCInfoCopy().bServicekeepalive; }, "VelMarModule"},
        {"showSavePwd", [this] { return Base()->PCInfoCopy().bShowSavePwdButton; }, "VelMarModule"},
        {"showAutoLogin", [this] { return Base()->PCInfoCopy().bShowAutoLoginButton; }, "VelMarModule"},
        {"showIpsecCfg", [this] { return Base()->PCInfoCopy().bShowIpsecConf; }, "VelMarModule"},
        {"autoDetectSKFMiddleware", [this] { return Base()->BaseInfoCopy().bAutoDetectSKFMiddleware; },
         "VelMarModule"},
        {"enableTerminalId", [this] { return Base()->PCInfoCopy().bEnableTerminalId; }, "VelMarModule"},
        {"enableTunnelSocketShare", [this] { return Base()->PCInfoCopy().bTunnelSocketShare; }, "VelMarModule"},
        {"ipv6", [this] { return Base()->IsIPv6On(); }, "VelMarModule"},
        {"diableWarnHint", [this] { return Base()->IsDisableWarnHint(); }, "VelMarModule"},
        {"enableConsoleOutputLog", [this] { return Base()->IsEnableConsoleOutputLog(); }, "VelMarModule"},
        {"enableDebugLevel2", [this] { return Base()->IsEnableDebugLevel2(); }, "VelMarModule"},
        {"enableNODelay", [this] { return Base()->IsEnableNODelay(); }, "VelMarModule"},
        {"enableSM4SoftEncrpty", [this] { return Base()->IsEnableSM4SoftEncrpty(); }, "VelMarModule"},
        {"enableTunWriteDirect", [this] { return Base()->IsTunWriteDirect(); }, "VelMarModule"},
        {"checkKeyEvent", [this] { return Base()->BaseInfoCopy().nCheckKeyEvent; }, "VelMarModule"},
        {"CheckKeyPassword", [this] { return Base()->PCInfoCopy().bCheckKeyPwd; }, "VelMarModule"},
        {"enableIpsecServerDetect", [this] { return Base()->PCInfoCopy().bEnableServerDetect; }, "VelMarModule"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The key with a value, inside its section when it has one.
        auto text = [&c](const char* value) {
            std::string member = std::string("\"") + c.key + "\": " + value;
            // For ipv6 and true this gives {"VelMarModule": {"ipv6": true}}, for OpenPanel
            // {"OpenPanel": true}.
            return c.section == nullptr ? "{" + member + "}" : std::string("{\"") + c.section + "\": {" + member + "}}";
        };
        // Both values are needed: one of them differs from whatever was stored before, and a wrong
        // type must turn a switch neither off (0, null) nor on (1, "true").
        for (bool value : {true, false}) {
            LoadBase(text(value ? "true" : "false").c_str());
            EXPECT_EQ(value, c.get());
            // Wrong types and a section that is not an object keep it.
            for (const char* wrong : {"1", "0", "\"true\"", "null"}) {
                LoadBase(text(wrong).c_str());
                EXPECT_EQ(value, c.get()) << wrong;
            }
            if (c.section != nullptr) {
                // An array in place of the section, with a true in it that must not be picked up.
                LoadBase((std::string("{\"") + c.section + "\": [true]}").c_str());
                EXPECT_EQ(value, c.get());
            }
        }
    }

    bool eventLoop = true;
    bool uiNotify = true;
    ConfigHooks().setEnableEventLoop = [&](bool on) { eventLoop = on; };
    ConfigHooks().setEnableUINotify = [&](bool on) { uiNotify = on; };
    // The keys say "disable" while the hooks take "enable", so true arrives as false. The number 1
    // is no boolean, so the second hook must not be told false.
    LoadBase(R"({"VelMarModule": {"disableEventLoop": true, "disableUINotify": 1}})");
    EXPECT_FALSE(eventLoop);
    EXPECT_TRUE(uiNotify);
}

TEST_F(SettingsTest, PortsPlatformAndUpgradeAddress)
{
    LoadBase(R"({"commport": {"notify_port": 20315, "svr_port": 20318}})");
    // A string and a fraction are both no port number, so the two values loaded just before must
    // stay.
    LoadBase(R"({"commport": {"notify_port": "1", "svr_port": 1.5}})");
    _st_BaseInfo base = Base()->BaseInfoCopy();
    EXPECT_EQ(20315, base.nUIStateSvcPort);
    EXPECT_EQ(20318, base.nUIMgrPort);
    // A number that is no port is refused with a message, not taken.
    for (int bad : {0, -1, 65536, 70000}) {
        SCOPED_TRACE(bad);
        qg_testing::CLogCapture log;
        const std::string doc = "{\"commport\": {\"svr_port\": " + std::to_string(bad) + "}}";
        LoadBase(doc.c_str());
        EXPECT_EQ(20318, Base()->BaseInfoCopy().nUIMgrPort);
        EXPECT_TRUE(log.Contains(
            "CBaseConfigStorage commport svr_port " + std::to_string(bad) + " is not a port (1-65535), keeping 20318",
            V4LOG_ERROR));
    }
    LoadBase(R"({"commport": {"notify_port": 65535, "svr_port": 1}})");
    EXPECT_EQ(65535, Base()->BaseInfoCopy().nUIStateSvcPort);
    EXPECT_EQ(1, Base()->BaseInfoCopy().nUIMgrPort);
    // The edge values would otherwise stay in the shared object for later tests.
    LoadBase(R"({"commport": {"notify_port": 20315, "svr_port": 20318}})");

    LoadBase(R"({"paltform": {"arch": "p-arch"}, "platform": {"os": "linux"}})");
    base = Base()->BaseInfoCopy();
    EXPECT_EQ("linux", base.mPlatform.strOSName);
    // The misspelled section counts only when the correctly spelled one is absent: here its arch
    // is ignored, and in the next load, where it stands alone, it is read.
    EXPECT_NE("p-arch", base.mPlatform.strArch);
    LoadBase(R"({"paltform": {"arch": "aarch64", "os_version": "12"}})");
    base = Base()->BaseInfoCopy();
    EXPECT_EQ("aarch64", base.mPlatform.strArch);
    EXPECT_EQ("12", base.mPlatform.strOSVersion);

    struct PortCase {
        const char* url;
        uint16_t port;
    };
    // A port in the address wins, with or without a scheme. Without one, https gives 443 and an
    // address with no scheme gives 80; an empty address gives 8090.
    const PortCase ports[] = {
        {"", 8090},
        {"https://up.example:8443/pkg", 8443},
        {"https://up.example/pkg", 443},
        {"192.0.2.7", 80},
        {"http://up.example:81", 81},
        {"up.example:8080/x", 8080},
    };
    for (const PortCase& p : ports) {
        SCOPED_TRACE(p.url);
        std::string doc = std::string("{\"Upgrade\": {\"UpgradeAddr\": \"") + p.url + "\"}}";
        LoadBase(doc.c_str());
        EXPECT_EQ(p.port, AppGetUpgradeServerPort());
    }

    // Pairs of port and expected result. -1 and 65536 lie just outside the range and return -1;
    // 65535 and 0 are taken and return 0, so 0 is allowed here though not for commport.
    const int downloadPorts[][2] = {{-1, -1}, {65536, -1}, {65535, 0}, {0, 0}};
    for (const auto& d : downloadPorts) EXPECT_EQ(d[1], Base()->SetDownLoadPort(d[0])) << d[0];
}

TEST_F(SettingsTest, AutoRunScriptRunsWithItsSwitch)
{
    LoadBase(R"({"OpenPanel": true})");
    // A document without the key does not run the script at all.
    EXPECT_FALSE(Exists(Etc("autorun.log")));
    LoadBase(R"({"AutoRun": false})");
    LoadBase(R"({"AutoRun": true})");
    LoadBase(R"({"AutoRun": "yes"})");
    // false ran the script with 0 and true with 1. The string "yes" is of the wrong type and added
    // no third line.
    EXPECT_EQ("0\n1\n", ReadFile(Etc("autorun.log")));

    // A script that fails or is missing is a failure, not a success.
    EXPECT_EQ(0, Base()->SetAutoRun(true));
    // The redirection rewrites the existing file, so it keeps its execute permission and the
    // failure comes from exit 4.
    RunShell("printf '#!/bin/sh\\nexit 4\\n' > /opt/velmar/bin/autorun.sh");
    EXPECT_NE(0, Base()->SetAutoRun(true));
    RunShell("rm -f /opt/velmar/bin/autorun.sh");
    EXPECT_NE(0, Base()->SetAutoRun(true));
    qg_testing::CLogCapture log;
    // On the loading path there is no result to look at, so the failure shows in the log.
    LoadBase(R"({"AutoRun": true})");
    EXPECT_TRUE(log.Contains("system call /opt/velmar/bin/autorun.sh 1 failed!", V4LOG_ERROR));
}

TEST_F(SettingsTest, DisplayFlagsFromPolicies)
{
    CConfigFile* conf = CConfigFile::Instance();
    // Starts with both flags down, so that the display calls below are the only ones that can
    // raise them.
    conf->SaveConfigFileInfo();
    conf->ResetNotifyUIflag();
    // With false as the second argument the settings change, but the document is not marked as
    // updated.
    Base()->UpdConfForShowKeyAuthTab(true, false);
    Base()->UpdConfForShowKeyAuthTab(false, false);
    _st_PCsetInfo pc = Base()->PCInfoCopy();
    EXPECT_FALSE(pc.bShowKeyAuthTab);
    // Hiding one tab moves the default to the other kind of login: 2 with the key tab hidden, 1
    // further down with the password tab hidden.
    EXPECT_EQ(2, pc.nDefaultAuthType);
    EXPECT_FALSE(conf->IsConfUpdated());

    qg_testing::CLogCapture log;
    Base()->UpdConfForShowPwdAuthTab(false, true);
    EXPECT_EQ(1, Base()->PCInfoCopy().nDefaultAuthType);
    EXPECT_TRUE(conf->IsConfUpdated());
    EXPECT_TRUE(conf->IsNeedNotifyUI());
    EXPECT_TRUE(log.Contains("UpdConfForShowPwdAuthTab update to false", V4LOG_INFO));
    conf->SaveConfigFileInfo();
    conf->ResetNotifyUIflag();
    // The same value a second time is no change, so nothing is marked for saving.
    Base()->UpdConfForShowPwdAuthTab(false, true);
    EXPECT_FALSE(conf->IsConfUpdated());
    // Shows both tabs again for later tests, without marking the document.
    Base()->UpdConfForShowPwdAuthTab(true, false);
    Base()->UpdConfForShowKeyAuthTab(true, false);
}

TEST_F(SettingsTest, CertificatePathsAndVirtualInterface)
{
    const std::string longName(300, 'c');
    LoadBase((R"({"Cert": {"rootCertPath": "/abs/root.cer", "sigCertPath": 5, "encCertPath": ")" + longName +
              R"("}})")
                 .c_str());
    _st_CertInfo cert = Base()->CertInfoCopy();
    // The configured value is appended to the folder even if it starts with a slash, hence the
    // double one.
    EXPECT_STREQ("/opt/velmar/etc//abs/root.cer", cert.szRootCertPath);
    // The number 5 is no path, so the default name is used; the two key files are absent from the
    // section and get theirs as well.
    EXPECT_STREQ("/opt/velmar/etc/certsig.cer", cert.szSignCertPath);
    EXPECT_STREQ("/opt/velmar/etc/keyenc.key", cert.szEncPriKeyPath);
    EXPECT_STREQ("/opt/velmar/etc/keysig.key", cert.szSignPrikeyPath);
    // The folder and the 300 characters together are cut to 259.
    EXPECT_EQ(259u, strlen(cert.szEncCertPath));
    LoadBase("{}");
    // Unlike the switches, certificate paths are not kept: a document without the section brings
    // back the default names.
    EXPECT_STREQ("/opt/velmar/etc/certroot.cer", Base()->CertInfoCopy().szRootCertPath);

    const std::string ip30(30, '1');
    LoadBase((R"({"defaultVNIC": {"vnic_vip": ")" + ip30 + R"(", "vnic_mask": "255.255.255.0", "vnic_dns": 8}})")
                 .c_str());
    VirtualNetInterfaceCardInfo v;
    Base()->ReadCurVnicConf(&v);
    // The first 23 of the 30 characters are kept; the text is cut, not refused.
    EXPECT_EQ(ip30.substr(0, 23), v.Ip);
    EXPECT_STREQ("255.255.255.0", v.Mask);
    // The section gives neither an MTU nor a type, so these are the defaults.
    EXPECT_EQ(1500, v.nMTU);
    EXPECT_EQ(1, v.nType);
}

TEST_F(SettingsTest, LocalProxySettings)
{
    CLocalProxyConfigStorage* proxy = CLocalProxyConfigStorage::Instance();
    neb::CJsonObject section(R"({"socksproxy": false, "socksproxy_port": 70000, "httpproxy": "false",
        "httpproxy": true, "netcap_port": 12.0, "nfeproxy_port": 10801})");
    proxy->LoadProxyConfig(section, false);
    neb::CJsonObject wrong(R"({"httpproxy": "false", "socksproxy_port": "80"})");
    proxy->LoadProxyConfig(wrong, false);
    _st_LocalProxyInfo info = proxy->LocalProxyInfoCopy();
    // The port is held in 16 bits: 70000 - 65536 = 4464. The string "80" of the second load leaves
    // it alone.
    EXPECT_EQ(4464, info.stSocksProxyInfo.nPort);
    EXPECT_FALSE(info.stSocksProxyInfo.bEnable);
    EXPECT_EQ(10801, info.stNfeProxyInfo.nPort);
    // Remembered rather than written as a number: the check below is only that setting the HTTP
    // port does not touch it.
    uint16_t netcap = info.stNetCapProxyInfo.nPort;

    proxy->SetLocalProxyPort(-1, 8888, -1, -1);
    info = proxy->LocalProxyInfoCopy();
    EXPECT_EQ(8888, info.stHttpProxyInfo.nPort);
    EXPECT_EQ(4464, info.stSocksProxyInfo.nPort);
    EXPECT_EQ(netcap, info.stNetCapProxyInfo.nPort);

    // Both local switches off: the gateway's request decides.
    neb::CJsonObject off(R"({"socksproxy": false, "httpproxy": false})");
    proxy->LoadProxyConfig(off, false);
    struct Case {
        unsigned char type;
        bool socks, http, system;
    };
    // The request works like two bits, 1 for SOCKS and 2 for HTTP, so 3 turns on both; 0 and 4
    // turn on neither. The system proxy is open as soon as one of the two is on.
    const Case cases[] = {{0, false, false, false}, {1, true, false, true}, {2, false, true, true},
                          {3, true, true, true},    {4, false, false, false}};
    unsigned char type = 0;
    // Reads the variable by reference, so each case changes the answer by assigning type.
    ConfigHooks().ieProxyType = [&] { return type; };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.type);
        type = c.type;
        EXPECT_EQ(c.socks, proxy->IsEnableSocksProxy());
        EXPECT_EQ(c.http, proxy->IsEnableHttpProxy());
        EXPECT_EQ(c.system, proxy->IsOpenSystemProxy());
    }

    std::string sent;
    int code = 0;
    ConfigHooks().sendUIMessage = [&](int c, const char* data, int len) {
        code = c;
        // Built from pointer and length, so the hook does not depend on a terminating null.
        sent.assign(data, len);
        return 0;
    };
    EXPECT_EQ(1, proxy->NotifyAppSetProxy("127.0.0.1:1080", "<local>"));
    EXPECT_EQ(55, code);
    // The whole text is compared, so the order of the members matters as well.
    EXPECT_EQ(R"({"proxy_addr":"127.0.0.1:1080","proxy_bypass":"<local>","action":"add"})", sent);
    proxy->NotifyAppCleanProxy();
    EXPECT_EQ(R"({"action":"del"})", sent);
}

TEST_F(SettingsTest, GatewayList)
{
    std::vector<std::string> sessions;
    // Notes each session asked for and gives none back; the records must be kept all the same.
    ConfigHooks().getAuthServerByID = [&](const std::string& id) -> IAuthServer* {
        sessions.push_back(id);
        return nullptr;
    };
    int cleared = 0;
    ConfigHooks().clearAllServer = [&] { ++cleared; };
    qg_testing::CLogCapture log;
    // Each record carries its own irregularity: spaces around an address, a repeated id, an
    // unknown protocol, a number where a boolean belongs, and an empty requestCertAddr.
    neb::CJsonObject svrconf(R"({"defaultSelect": "b", "svrList": [
        {"svr_id": "a", "alias": "A", "protocol": "ipsec", "https": true, "addrList": [
            {"ip": "  192.0.2.1  ", "port": 443, "prior": true},
            {"ip": "192.0.2.2", "port": 8443, "requestCertAddr": "yes"}]},
        {"svr_id": "a", "alias": "duplicate"},
        {"svr_id": "b", "protocol": "telnet", "onekeylogin": true, "subgw": 1, "addrList": [
            {"ip": "gw.example", "port": 4433, "prior": true}, {"ip": "192.0.2.9", "port": 1}]},
        {"svr_id": "c", "protocol": "CERT_MANAGER", "addrList": [{"ip": "192.0.2.3", "port": 80,
            "requestCertAddr": ""}]}]})");
    CServerConfigStorage* servers = CServerConfigStorage::Instance();
    servers->ParseSvrConfList(svrconf, false);
    // Once for the whole list, not once for each gateway.
    EXPECT_EQ(1, cleared);
    // In list order, and the repeated "a" asks for no second session.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), sessions);
    EXPECT_EQ(3, servers->GetServerCount());
    EXPECT_TRUE(log.Contains("Add auth Server a failed,server id repeated!"));

    AuthServerInfo* a = servers->FindVPNServerByID("a");
    ASSERT_NE(nullptr, a);
    // The first record with an id wins; the alias "duplicate" is not taken over.
    EXPECT_EQ("A", a->vpn_name);
    EXPECT_EQ(SVC_IPSEC, a->nProtocol);
    // Comes from the address with a non-empty requestCertAddr, and https at the record gives the
    // scheme. Gateway b has no such member and c an empty one, so both stay without a certificate
    // address.
    EXPECT_EQ("https://192.0.2.2:8443", a->requestCertAddr);
    ASSERT_EQ(2u, a->listServerAddr_Intranet.size());
    EXPECT_STREQ("192.0.2.1", a->listServerAddr_Intranet.front()->szHost);
    EXPECT_TRUE(a->listServerAddr_Intranet.front()->bPriorFlag);
    EXPECT_FALSE(a->listServerAddr_Intranet.back()->bPriorFlag);
    AuthServerInfo* b = servers->FindVPNServerByID("b");
    ASSERT_NE(nullptr, b);
    // A protocol that is not known falls back to SSL.
    EXPECT_EQ(SVC_SSL, b->nProtocol);
    // The flags are compared as a whole: subgw is given as 1 instead of true and adds none.
    EXPECT_EQ((uint32_t)AUTHSERVER_FLAG_ENABLE_ONEKEY_LOGIN, b->nSvrFlag);
    EXPECT_TRUE(b->requestCertAddr.empty());
    EXPECT_EQ(SVC_CERT_MANAGER, servers->FindVPNServerByID("c")->nProtocol);
    EXPECT_TRUE(servers->FindVPNServerByID("c")->requestCertAddr.empty());
    std::list<AuthServerInfo*> ipsec;
    servers->GetIPSecServerList(ipsec);
    EXPECT_EQ(1u, ipsec.size());

    // Default gateway's addresses, in order.
    std::vector<std::string> hosts;
    // The two calls walk the addresses of the gateway named by defaultSelect, here b, and share
    // one position; after the end, Next keeps returning null.
    for (auto addr = servers->GetFirstServerBaseInfo(); addr; addr = servers->GetNextServerBaseInfo()) {
        hosts.push_back(addr->szHost);
    }
    EXPECT_EQ((std::vector<std::string>{"gw.example", "192.0.2.9"}), hosts);
    EXPECT_EQ(nullptr, servers->GetNextServerBaseInfo());

    // Single-gateway changes: the last address becomes the certificate address.
    std::vector<std::string> deleted;
    ConfigHooks().deleteAuthServer = [&](const std::string& id) { deleted.push_back(id); };
    neb::CJsonObject d(R"({"svr_id": "d", "addrList": [{"ip": "192.0.2.4", "port": 1}, {"ip": "h", "port": 2}]})");
    // The first argument picks the change: 1 adds the record, 2 alters it and 0 removes it.
    servers->UpdateSrvConf(1, d);
    EXPECT_EQ("http://h:2", servers->FindVPNServerByID("d")->requestCertAddr);
    neb::CJsonObject d2(R"({"svr_id": "d", "alias": "renamed"})");
    servers->UpdateSrvConf(2, d2);
    EXPECT_EQ("renamed", servers->FindVPNServerByID("d")->vpn_name);
    servers->UpdateSrvConf(0, d2);
    EXPECT_EQ(nullptr, servers->FindVPNServerByID("d"));
    // The three changes drop the session twice in all.
    EXPECT_EQ((std::vector<std::string>{"d", "d"}), deleted);

    neb::CJsonObject none(R"({"defaultSelect": "zzz", "svrList": [{"svr_id": "x"}]})");
    servers->ParseSvrConfList(none, false);
    // The default id names no record in the list, so there are no addresses to walk, although a
    // gateway exists.
    EXPECT_EQ(nullptr, servers->GetFirstServerBaseInfo());
}

// A stop during a long list's sessions: those made stay, no more are made,
// and every record is still read (the stop reads them for its permits).
TEST_F(SettingsTest, AStopLeavesTheRestOfTheGatewaySessionsUnmade)
{
    struct Case {
        const char* name;
        size_t stopAfter;  // sessions made when the stop comes
        std::vector<std::string> made;
    };
    // The list has three gateways, so 99 is never reached, while 0 means that the stop is there
    // before the first session.
    const Case cases[] = {
        {"no stop", 99, {"a", "b", "c"}},
        {"stop before the list", 0, {}},
        {"stop after the first session", 1, {"a"}},
        {"stop after the last session", 3, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> made;
        ConfigHooks().getAuthServerByID = [&](const std::string& id) -> IAuthServer* {
            made.push_back(id);
            return nullptr;
        };
        // Turns true by itself once enough sessions are made, which puts the stop at an exact
        // place without a second thread. With 1, "a" is made and "b" is not.
        ConfigHooks().serviceStopping = [&] { return made.size() >= c.stopAfter; };
        neb::CJsonObject svrconf(R"({"svrList": [{"svr_id": "a"}, {"svr_id": "b"}, {"svr_id": "c"}]})");
        CServerConfigStorage* servers = CServerConfigStorage::Instance();
        servers->ParseSvrConfList(svrconf, false);
        EXPECT_EQ(c.made, made);
        EXPECT_EQ(3, servers->GetServerCount());
    }
}

TEST_F(SettingsTest, GatewayCopiesOwnTheirAddressesAndOutliveARebuild)
{
    CServerConfigStorage* servers = CServerConfigStorage::Instance();
    neb::CJsonObject first(R"({"svrList": [{"svr_id": "a", "addrList": [{"ip": "192.0.2.1", "port": 443}]},
                                           {"svr_id": "b", "addrList": [{"ip": "192.0.2.2", "port": 443}]}]})");
    servers->ParseSvrConfList(first, false);
    std::list<std::shared_ptr<AuthServerInfo>> copies;
    servers->CopyAllServerList(copies);
    ASSERT_EQ(2u, copies.size());
    // Points into the stored list, so it must not be used after the rebuild further down.
    AuthServerInfo* stored = servers->FindVPNServerByID("a");
    ASSERT_NE(nullptr, stored);
    // The resolved address is empty until GetIp fills it in, which makes it a marker for whose
    // record was resolved.
    ASSERT_STREQ("", stored->listServerAddr_Intranet.front()->szIp);

    // Resolving the copy's address leaves the stored record's alone.
    EXPECT_STREQ("192.0.2.1", copies.front()->listServerAddr_Intranet.front()->GetIp());
    EXPECT_STREQ("", stored->listServerAddr_Intranet.front()->szIp);
    // Copying a record has to copy its addresses too: if only the pointers were copied, resolving
    // here would fill in the stored record.
    AuthServerInfo session(*stored);
    session.listServerAddr_Intranet.front()->GetIp();
    EXPECT_STREQ("", stored->listServerAddr_Intranet.front()->szIp);

    // The list is rebuilt: the copies still read.
    neb::CJsonObject second(R"({"svrList": [{"svr_id": "z"}]})");
    servers->ParseSvrConfList(second, false);
    std::vector<std::string> ids;
    // Read after the old list was replaced by one without "a" and "b"; the copies have to own all
    // they show.
    for (const auto& c : copies) ids.push_back(c->vpn_id + ":" + c->listServerAddr_Intranet.front()->szHost);
    EXPECT_EQ((std::vector<std::string>{"a:192.0.2.1", "b:192.0.2.2"}), ids);
}

TEST_F(SettingsTest, IpsecSettings)
{
    CIpsecConfigStorage* ipsec = CIpsecConfigStorage::Instance();
    // As a service starts: mode configuration on (a manual section an
    // earlier case gave turned it off).
    neb::CJsonObject modeConf(R"({"modeConf": true})");
    ASSERT_EQ(0, ipsec->UpdateDataJson(modeConf, false));
    neb::CJsonObject dpd(R"({"ike-config": {"dpd-interval": 30, "dpd-timeout": "9"}})");
    EXPECT_EQ(0, ipsec->UpdateDataJson(dpd, false));
    // Three times the interval: 30 gives 90. The dpd-timeout is a string and has no effect.
    EXPECT_EQ(90, ipsec->GetDPDTimeOutInterval());
    ike_com_config com = ipsec->GetIkeComConf();
    // Lifetime and version were not in the section, so the defaults show.
    EXPECT_EQ(86400, com.iIkeLifeTime);
    EXPECT_EQ("GMv1", com.strIkeVersion);
    EXPECT_TRUE(ipsec->IsIpsecEnableModeConf());

    struct Case {
        const char* name;
        const char* section;
        int result;
        const char* log;
    };
    // The rows run in order on the same object, and ikeEncAlg from the first is still checked
    // after the last. In mode configuration the manual part is not needed, so that row succeeds
    // without it. Values of a single character count as missing.
    const Case cases[] = {
        {"mode-config skips the manual part", R"({"modeConf": true, "ikeEncAlg": "aes"})", 0, nullptr},
        {"manual without ManualConf", R"({"modeConf": false})", -1,
         "IPSecConfig UpdateDataJson fail, tag ManualConf is NULL!!!"},
        {"one-character address", R"({"ManualConf": {"Vnic": {"virtualIp": "1", "mask": "255.0.0.0"}}})", -1,
         "CIpsecConfigStorage UpdateDataJson, virtualIp is null"},
        {"no mask", R"({"ManualConf": {"Vnic": {"virtualIp": "10.8.0.5", "mask": "2"}}})", -1,
         "CIpsecConfigStorage UpdateDataJson, virtualmask is null"},
        {"manual address", R"({"ManualConf": {"Vnic": {"virtualIp": "10.8.0.5", "mask": "255.255.255.0",
            "dns": "10.8.0.53"}, "remote-net-list": ["10.1.0.0/16", "10.1.0.0/16", 7]}})", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qg_testing::CLogCapture log;
        neb::CJsonObject section(c.section);
        EXPECT_EQ(c.result, ipsec->UpdateDataJson(section, true));
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Contains(c.log, V4LOG_ERROR));
        }
    }
    EXPECT_EQ("aes", ipsec->getIkeEncAlg());
    EXPECT_FALSE(ipsec->IsIpsecEnableModeConf());
    std::shared_ptr<IPSecConfInfo> manual = ipsec->GetIPSecManualConf();
    EXPECT_TRUE(manual->bUpdate);
    EXPECT_EQ("10.8.0.5/24", manual->szVirtualNet);
    EXPECT_EQ("10.8.0.1", manual->szVirtualGW);
    EXPECT_EQ("10.8.0.53", manual->szDns);
    // Three list entries give two: the repeated network falls on the same key, and the number 7
    // becomes an entry with an empty network, found under "[[|]]".
    ASSERT_EQ(2u, manual->mapRemoteNet.size());
    EXPECT_EQ("10.1.0.0/16", manual->mapRemoteNet.at("[[|10.1.0.0/16]]").net);
    EXPECT_EQ(1u, manual->mapRemoteNet.count("[[|]]"));
}

// The virtual gateway is the first address of the virtual address's subnet
// (its last octet plus one, without carry), for every prefix; a mask whose
// ones are not contiguous is refused.
TEST_F(SettingsTest, IpsecVirtualGatewayFollowsTheMask)
{
    CIpsecConfigStorage* ipsec = CIpsecConfigStorage::Instance();
    const struct {
        const char* ip;
        const char* mask;
        int result;
        const char* net;
        const char* gw;
    } cases[] = {
        {"10.1.2.3", "255.255.255.0", 0, "10.1.2.3/24", "10.1.2.1"},
        {"172.16.9.9", "255.255.0.0", 0, "172.16.9.9/16", "172.16.0.1"},
        {"10.1.2.6", "255.255.255.252", 0, "10.1.2.6/30", "10.1.2.5"},
        {"10.1.2.200", "255.255.255.128", 0, "10.1.2.200/25", "10.1.2.129"},
        {"10.9.9.9", "255.255.255.255", 0, "10.9.9.9/32", "10.9.9.10"},
        {"10.9.9.255", "255.255.255.255", 0, "10.9.9.255/32", "10.9.9.0"},
        {"10.4.4.4", "255.0.255.0", -1, nullptr, nullptr},
        {"10.4.4.4", "255.255.255.1", -1, nullptr, nullptr},
        {"10.4.4.4", "0.255.255.255", -1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.mask);
        qg_testing::CLogCapture log;
        // Turns mode configuration off in each section, since otherwise the manual part would be
        // skipped and no mask checked.
        neb::CJsonObject section(std::string(R"({"modeConf": false, "ManualConf": {"Vnic": {"virtualIp": ")") + c.ip +
                                 R"(", "mask": ")" + c.mask + R"("}}})");
        EXPECT_EQ(c.result, ipsec->UpdateDataJson(section, true));
        if (c.result != 0) {
            EXPECT_TRUE(log.Contains("is not contiguous", V4LOG_ERROR));
            // The refused rows have null for network and gateway, which must not be compared with
            // a string.
            continue;
        }
        std::shared_ptr<IPSecConfInfo> manual = ipsec->GetIPSecManualConf();
        EXPECT_EQ(c.net, manual->szVirtualNet);
        EXPECT_EQ(c.gw, manual->szVirtualGW);
    }
}

// The default gateway changes only to another, non-cascade record, and each
// change is saved at once (the file is written anew).
TEST_F(SettingsTest, DefaultGatewayChangesOnlyToAnotherNonCascadeRecordAndIsSaved)
{
    // Gives the first step a file whose inode it can compare.
    ASSERT_EQ(0, CConfigFile::Instance()->InitDefaultConfigFile());
    neb::CJsonObject svrconf(R"({"defaultSelect": "b", "svrList": [{"svr_id": "a"}, {"svr_id": "b"},
        {"svr_id": "cascade"}]})");
    CServerConfigStorage* servers = CServerConfigStorage::Instance();
    servers->ParseSvrConfList(svrconf, false);
    AuthServerInfo* a = servers->FindVPNServerByID("a");
    AuthServerInfo* b = servers->FindVPNServerByID("b");
    AuthServerInfo* cascade = servers->FindVPNServerByID("cascade");
    ASSERT_TRUE(a != nullptr && b != nullptr && cascade != nullptr);
    // Set on the stored record itself, since the list above has no member for it.
    cascade->bCascade_GW_ = true;
    ASSERT_EQ(b, servers->GetCurLocalVPNServer());

    // The steps build on each other: "the same again" is no change only because the step before
    // chose a.
    const struct {
        const char* what;
        AuthServerInfo* record;
        AuthServerInfo* current;
        bool saved;
    } steps[] = {
        {"null", nullptr, b, false},
        {"cascade gateway", cascade, b, false},
        {"the current one", b, b, false},
        {"another", a, a, true},
        {"the same again", a, a, false},
        {"back", b, b, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        servers->setSvrInfoUpdateFlag(false);
        // A save puts a new file in place of the old one, so the inode tells whether one happened
        // even if the text is the same.
        ino_t before = Inode(kConfFile);
        qg_testing::CLogCapture log;
        servers->SetCurLocalVPNServer(step.record);
        EXPECT_EQ(step.current, servers->GetCurLocalVPNServer());
        // The log and the inode have to agree in each step: a refused or repeated choice must not
        // write the file.
        EXPECT_EQ(step.saved, log.Contains("SaveConfigFileInfo end,nRet = 0"));
        EXPECT_EQ(step.saved, Inode(kConfFile) != before);
    }
}
