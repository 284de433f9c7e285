// The configuration model read from the service's command 1, and the
// registry of gateway states built from its server list.
#include <gtest/gtest.h>

#include <QJsonArray>

#include <QJsonDocument>
#include <QJsonObject>

#include "FakeService.h"
#include "GuiTestSupport.h"
#include "configfile.h"
#include "servermgr.h"
#include "serviceports.h"

namespace {

// The document the service's built-in defaults write (no secrets in it).
const char kServiceDefaults[] = R"({
  "AutoRun": true, "OpenMainPage": false, "OpenPanel": true, "OpenDebugLog": false,
  "Upgrade": {"CheckNewVersion": true, "UpgradeAddr": "", "RandomWait": false, "WaitTime": 30},
  "VelMarModule": {"showSavePwd": true, "showAutoLogin": true, "showIpsecCfg": false, "autoDetectSKFMiddleware": true},
  "paltform": {},
  "commport": {"notify_port": 10315, "svr_port": 10318},
  "localproxy": {"socksproxy": false},
  "engineConf": {"defaultSelect": "Tvn234SKFEngine",
    "engineList": [{"EngineID": "TvnRsaSKFEngine", "EngineShowName": "RSA SKF引擎"},
                   {"EngineID": "Tvn234SKFEngine", "EngineShowName": "国密SKF引擎"}],
    "skfModuleConf": {"defaultSelect": "3", "skfModuleList": [
      {"ModuleID": "1", "ProductName": "one"}, {"ModuleID": "2", "ProductName": "two"},
      {"ModuleID": "3", "ProductName": "three"}]}}
})";

const char kServers[] = R"({
  "platform": {"arch": "x86_64"}, "paltform": {"arch": "aarch64"},
  "AutoRun": "true",
  "svrconf": {"timeOut": 20, "defaultSelect": "g2", "svrList": [
    {"svr_id": "g1", "alias": "SSL gw", "protocol": "SSL", "onekeylogin": true, "https": true,
     "addrList": [{"ip": "10.0.0.1", "port": 70000}, {"ip": "10.0.0.9", "port": 443}]},
    {"svr_id": "g2", "alias": "IPsec gw", "protocol": "IPSEC", "addrList": []},
    {"svr_id": "g3", "alias": "UAS", "protocol": "UAS", "subgw": true, "thirdauth": true},
    {"svr_id": "g1", "alias": "shadow", "protocol": "ipsec"}]},
  "engineConf": {"skfModuleConf": {"defaultSelect": "9", "skfModuleList": []}},
  "IPSecConf": {"modeConf": false, "ManualConf": {"Vnic": {"virtualIp": "172.16.0.2"}, "remote-net-list": ["10.9.0.0/16", 5]}}
})";

TEST(ConfigModel, ReadsTheServiceDocumentOverTheChannel)
{
    guitest::CLogSink log;
    ConfigFile* cf = ConfigFile::instance();
    // The model is shared by the whole program: start from the defaults
    // whatever earlier tests read into it.
    *cf->m_conf = ConfigData();
    {
        guitest::CFakeService fake;
        ASSERT_TRUE(fake.Start({{"1", QJsonObject{{"body", QString::fromUtf8(kServiceDefaults)}}}}));
        // Kept because the first reading replaces the channel's port with the document's 10318;
        // without pointing it back, the second reading would not reach the fake.
        const int fakePort = fake.Port();
        cf->loadConfFile();
        ASSERT_EQ(1, fake.Requests().size());
        EXPECT_EQ(1, fake.Requests().first()["cmd"].toInt());
        EXPECT_EQ(0, fake.Requests().first()["length"].toInt());
        EXPECT_EQ(1, log.Count(QStringLiteral("platform is empty,get form paltform")));
        const ConfigData& c = *cf->m_conf;
        EXPECT_TRUE(c.arch.isEmpty());
        EXPECT_TRUE(c.keyType && c.pwdType && c.checkNewVersion && c.autoDetectSKFMiddleware);
        // The document has no svrconf and no IPSecConf, so the timeout, the gateway list, the mode
        // and the mask checked below are defaults, not values read.
        EXPECT_EQ(15, c.timeOut);
        EXPECT_TRUE(c.svrList.isEmpty());
        EXPECT_EQ(QStringLiteral("0"), c.switchMap.value(QStringLiteral("OpenMainPage")).value);
        // The document selects by id and the names are looked up in the lists: Tvn234SKFEngine
        // gives the second engine's EngineShowName, module 3 the ProductName three.
        EXPECT_EQ(QStringLiteral("国密SKF引擎"), cf->getSelectEngineName());
        EXPECT_EQ(QStringLiteral("three"), cf->getSelectSkfName());
        EXPECT_EQ(1, c.modeConf);
        EXPECT_EQ(QStringLiteral("255.255.255.255"), c.vnicMask);
        EXPECT_EQ(10318, commandPort()) << "the document's ports now direct the channels";
        EXPECT_EQ(10315, notifyPort());
        setServicePorts(fakePort, 0);
        cf->loadConfFile();
        EXPECT_EQ(2, c.engineList.size()) << "a second reading does not double the lists";
        EXPECT_EQ(3, c.skfModuleList.size());
    }
    {
        // With many gateways the document is far longer than an ordinary
        // reply: it is read whole.
        QJsonArray servers;
        for (int i = 0; i < 1000; ++i) {
            servers.append(QJsonObject{{"svr_id", QStringLiteral("gw-%1").arg(i)},
                                       {"alias", QStringLiteral("网关%1").arg(i)},
                                       {"protocol", "SSL"},
                                       {"addrList", QJsonArray{QJsonObject{{"ip", "10.0.0.1"}, {"port", 443}}}}});
        }
        const QJsonObject doc{{"svrconf", QJsonObject{{"defaultSelect", "gw-0"}, {"svrList", servers}}}};
        guitest::CFakeService fake;
        // The body is a nested object here, while the first fake sent it as a string holding JSON;
        // the model reads both forms.
        ASSERT_TRUE(fake.Start({{"1", QJsonObject{{"body", doc}}}}));
        cf->loadConfFile();
        ASSERT_EQ(1000, cf->m_conf->svrList.size());
        EXPECT_EQ(QStringLiteral("gw-999"), cf->m_conf->svrList.last().svr_id);
    }
    // No answer counts as a missing file: the record stays as it was.
    cf->m_conf->timeOut = 77;
    setServicePorts(guitest::FreeTcpPort(), 0);
    cf->loadConfFile();
    EXPECT_EQ(77, cf->m_conf->timeOut);
    EXPECT_EQ(1, log.Count(QStringLiteral("json error.")));
    // The ports belong to the program, not to this test; left alone, the dead port would direct
    // the channels of later tests.
    setServicePorts(0, 0);
}

TEST(ConfigModel, DocumentsAndLookups)
{
    guitest::CLogSink log;
    ConfigFile* cf = ConfigFile::instance();
    // Taken once and read after every later loading, so the test relies on loadConfDocument
    // filling this same record in place.
    const ConfigData& c = *cf->m_conf;
    // Set beforehand because kServers selects module 9 but lists no modules; had that selection
    // been taken over, 9 would stand here.
    cf->m_conf->skfSelect = QStringLiteral("kept");
    ASSERT_TRUE(cf->loadConfDocument(kServers));
    EXPECT_EQ(QStringLiteral("x86_64"), c.arch) << "a non-empty platform wins";
    EXPECT_EQ(QStringLiteral("1"), c.switchMap.value(QStringLiteral("AutoRun")).value) << "a string is no bool";
    EXPECT_EQ(QStringLiteral("kept"), c.skfSelect) << "an empty module list keeps the selection";
    EXPECT_EQ(0, c.modeConf);
    EXPECT_EQ(QStringLiteral("172.16.0.2"), c.vnicIp);
    // The number 5 is not dropped: it becomes an empty string and keeps its place in the list.
    EXPECT_EQ(QStringList({QStringLiteral("10.9.0.0/16"), QString()}), c.remoteNetList);
    ASSERT_EQ(4, c.svrList.size());
    // 70000 - 65536 = 4464. The first entry of addrList supplies both port and address; the
    // second, with 443, is not used.
    EXPECT_EQ(4464, c.svrList[0].selPort) << "low 16 bits of 70000";
    EXPECT_EQ(QStringLiteral("10.0.0.1"), c.svrList[0].selIp);
    // Two set fields give two bits each time: onekeylogin and https make 0x9 (8 + 1), subgw and
    // thirdauth make 0x6 (4 + 2).
    EXPECT_EQ(0x9u, c.svrList[0].flags);
    EXPECT_EQ(0x6u, c.svrList[2].flags);
    EXPECT_TRUE(c.svrList[1].selIp.isEmpty());
    EXPECT_EQ(QStringLiteral("IPsec gw"), cf->getSelectSvrName());
    EXPECT_EQ(QStringLiteral("g3"), cf->getUasServer()->svr_id);

    // Type 1 is SSL, 2 is IPsec, 3 is UAS here and 4 an unknown id, whose alias is empty. The
    // second g1 is ipsec, so a search that took the last match would give 2 and shadow.
    const struct {
        QString uid;
        int type;
        QString alias;
    } lookups[] = {
        {QStringLiteral("g1"), 1, QStringLiteral("SSL gw")},  // the first of two with that id
        {QStringLiteral("g2"), 2, QStringLiteral("IPsec gw")},
        {QStringLiteral("g3"), 3, QStringLiteral("UAS")},
        {QStringLiteral("nope"), 4, QString()},
    };
    for (auto l : lookups) {
        SCOPED_TRACE(l.uid.toStdString());
        EXPECT_EQ(l.type, cf->getServerTypeByUid(l.uid));
        EXPECT_EQ(l.alias, cf->getServerAliasByServerUid(l.uid));
    }
    EXPECT_EQ(1, log.Count(QStringLiteral("server type error, uid:nope!")));
    // Like the lookups, the setter stops at the first g1: the later entry with that id, index 3,
    // keeps its empty address.
    cf->setSelectedIpBySvrUid(QStringLiteral("g1"), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(QStringLiteral("10.0.0.9"), c.svrList[0].selIp);
    EXPECT_TRUE(c.svrList[3].selIp.isEmpty());

    // Ports: missing or 0 keep the defaults; real values are taken.
    const struct {
        const char* doc;
        int svr;
        int notify;
    } ports[] = {
        {R"({})", 10318, 10315},
        {R"({"commport": {"svr_port": 0, "notify_port": 0}})", 10318, 10315},
        {R"({"commport": {"svr_port": 7001, "notify_port": 7002}})", 7001, 7002},
    };
    // A loaded document changes the command port as well as the record, so the last row leaves the
    // program on 7001 until the ports are reset below.
    for (const auto& p : ports) {
        SCOPED_TRACE(p.doc);
        ASSERT_TRUE(cf->loadConfDocument(p.doc));
        EXPECT_EQ(p.svr, c.svrPort);
        EXPECT_EQ(p.notify, c.notifyPort);
        EXPECT_EQ(p.svr, commandPort());
    }
    EXPECT_FALSE(cf->loadConfDocument("not json"));
    setServicePorts(0, 0);
}

// The service takes a protocol in any letter case, and so does the model:
// a gateway written "ssl" is an SSL gateway for every window.
TEST(ConfigModel, ProtocolsReadWithoutLetterCase)
{
    guitest::CLogSink log;
    ConfigFile* cf = ConfigFile::instance();
    const char doc[] = R"({"svrconf": {"defaultSelect": "a", "svrList": [
        {"svr_id": "a", "alias": "a", "protocol": "ssl"}, {"svr_id": "b", "alias": "b", "protocol": "Ipsec"},
        {"svr_id": "c", "alias": "c", "protocol": "uas"}, {"svr_id": "d", "alias": "d", "protocol": "sslx"}]}})";
    ASSERT_TRUE(cf->loadConfDocument(doc));
    // The unknown sslx is kept: it is put in upper case like the rest and typed 3, the same as
    // UAS, so type 3 alone does not tell a UAS gateway.
    const struct {
        const char* uid;
        int type;
        const char* shown;
    } cases[] = {{"a", 1, "SSL"}, {"b", 2, "IPSEC"}, {"c", 3, "UAS"}, {"d", 3, "SSLX"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        QString uid = QLatin1String(c.uid);
        EXPECT_EQ(c.type, cf->getServerTypeByUid(uid));
        const ServerItem* item = nullptr;
        for (const ServerItem& s : cf->m_conf->svrList) {
            item = s.svr_id == uid ? &s : item;
        }
        ASSERT_NE(nullptr, item);
        EXPECT_EQ(QLatin1String(c.shown), item->protocol) << "the editors and the panel compare the upper case";
    }
    ASSERT_NE(nullptr, cf->getUasServer());
    EXPECT_EQ(QStringLiteral("c"), cf->getUasServer()->svr_id);
    const struct {
        const char* protocol;
        int type;
    } names[] = {{"ssl", 1}, {"SsL", 1}, {"ipsec", 2}, {"IPSEC", 2}, {"", 3}, {"tls", 3}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.protocol);
        EXPECT_EQ(n.type, cf->getServerTypeByProtocol(QLatin1String(n.protocol)));
    }
}

// Follows the registry from init through single state changes, details and traffic to
// disconnecting everything and clear. Each stage builds on the states the one before it left, so
// the blocks cannot be reordered.
TEST(ServerRegistry, StatesOfTheConfiguredGateways)
{
    guitest::CLogSink log;
    ServerMgr* mgr = ServerMgr::instance();
    QList<ServerItem> list;
    for (const char* id : {"a", "b", "c", "a"}) {
        ServerItem item;
        item.svr_id = QLatin1String(id);
        list << item;
    }
    ConfigFile::instance()->m_conf->svrList = list;
    mgr->init(&list);
    QString a = QStringLiteral("a"), b = QStringLiteral("b"), c = QStringLiteral("c");
    QString absent = QStringLiteral("zz"), all;

    // A repeated state gives -2, and the empty id, which addresses every gateway, is refused with
    // -1 for state 1. An unknown id still returns 0 and so does the odd state 7, so a result of 0
    // does not prove that a known gateway got a meaningful state.
    const struct {
        QString* id;
        int state;
        int result;
    } updates[] = {
        {&a, 1, 0}, {&a, 1, -2}, {&b, 2, 0}, {&absent, 1, 0}, {&all, 1, -1}, {&c, 7, 0},
    };
    for (const auto& u : updates) {
        SCOPED_TRACE(u.id->toStdString() + " -> " + std::to_string(u.state));
        EXPECT_EQ(u.result, mgr->UpdateServerState(*u.id, u.state));
    }
    EXPECT_EQ(1, log.Count(QStringLiteral("update a state from 0 to 1")));
    EXPECT_EQ(0, log.Count(QStringLiteral("update all server state to disconnect")));
    EXPECT_EQ(1, mgr->QueryStateById(a));
    // 255 stands for no such gateway: the update to zz returned 0 but created no entry.
    EXPECT_EQ(255, mgr->QueryStateById(absent));
    EXPECT_TRUE(mgr->isLoginSuccess());
    EXPECT_EQ(1, mgr->GetConnectedCnt());
    // The method adds to what the caller passes in. Starting from 10 shows it: a in state 1 raises
    // the first count to 11, b in state 2 the second, and no gateway is in state 0 for the third.
    int counts[3] = {10, 10, 10};
    mgr->GetSvrConStateCnt(counts[0], counts[1], counts[2]);
    EXPECT_EQ(11, counts[0]);
    EXPECT_EQ(11, counts[1]);
    EXPECT_EQ(10, counts[2]) << "state 7 is counted nowhere";

    ServerInfo in;
    in.svrIp = QStringLiteral("1.1.1.1");
    in.vnicIp = QStringLiteral("172.16.0.5");
    in.loginTime = 1700000000;
    in.state = 2;
    EXPECT_EQ(0, mgr->UpdateServerInfo(a, in));
    // Details and traffic arrive by separate calls and the traffic does not wipe the details: the
    // query below returns both. Unlike UpdateServerState, both calls answer -1 for an unknown id.
    EXPECT_EQ(0, mgr->UpdateServerFlow(a, 100, 200));
    EXPECT_EQ(-1, mgr->UpdateServerInfo(absent, in));
    EXPECT_EQ(-1, mgr->UpdateServerFlow(absent, 1, 1));
    ServerInfo out;
    // The query fills the address, time and traffic fields but not the state; a caller that needs
    // it must ask QueryStateById.
    out.state = 9;
    EXPECT_EQ(-1, mgr->QueryServerInfoById(absent, out));
    EXPECT_EQ(0, mgr->QueryServerInfoById(a, out));
    EXPECT_EQ(9, out.state) << "the caller's state field stays";
    EXPECT_EQ(1, mgr->QueryStateById(a)) << "info updates leave the state";
    EXPECT_EQ(QStringLiteral("1.1.1.1"), out.svrIp);
    EXPECT_EQ(QStringLiteral("172.16.0.5"), out.vnicIp);
    EXPECT_EQ(1700000000u, out.loginTime);
    EXPECT_EQ(100u, out.sendFlow);
    EXPECT_EQ(200u, out.recvFlow);

    // State 0 is accepted for the empty id. It resets more than the state: a also loses its
    // address, login time and traffic, as the next query shows.
    EXPECT_EQ(0, mgr->UpdateServerState(all, 0));
    EXPECT_EQ(1, log.Count(QStringLiteral("update all server state to disconnect")));
    EXPECT_FALSE(mgr->isLoginSuccess());
    ServerInfo fresh;
    EXPECT_EQ(0, mgr->QueryServerInfoById(a, fresh));
    EXPECT_EQ(QStringLiteral("0.0.0.0"), fresh.svrIp);
    EXPECT_EQ(0u, fresh.sendFlow);
    EXPECT_EQ(0u, fresh.loginTime);
    int three[3] = {0, 0, 0};
    mgr->GetSvrConStateCnt(three[0], three[1], three[2]);
    EXPECT_EQ(3, three[2]) << "three ids, the repeated one once";

    mgr->clear();
    int none[3] = {4, 5, 6};
    mgr->GetSvrConStateCnt(none[0], none[1], none[2]);
    // With no gateways left nothing is added, so the sum is still 15.
    EXPECT_EQ(4 + 5 + 6, none[0] + none[1] + none[2]);
    EXPECT_EQ(255, mgr->QueryStateById(a));
    ConfigFile::instance()->m_conf->svrList.clear();
}

}  // namespace
