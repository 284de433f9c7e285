// The settings centre's fixture.
#include "SettingsRig.h"

namespace guitest {

// Builds the JSON configuration document that the settings tests serve and load. It grows from
// small pieces: addresses go into a gateway, gateways into the svrList of the whole, beside an
// IPSec section. Every piece is returned by value and no state is kept here, so a test may change
// its copy freely. The rig in the header passes the fake's port to Document, sends the compact
// text as the body of command 1's reply, and keeps the object to load the model from.
QJsonObject Gateway(const char* id, const char* alias, QJsonArray addrs, bool onekey)
{
    return QJsonObject{{"svr_id", id}, {"alias", alias}, {"protocol", "SSL"}, {"onekeylogin", onekey},
                       {"https", false}, {"thirdauth", false}, {"subgw", false}, {"addrList", addrs}};
}

QJsonObject Addr(const char* ip, int port)
{
    return QJsonObject{{"ip", ip}, {"port", port}};
}

QJsonObject Ipsec(const QString& mask, bool modeConf)
{
    return QJsonObject{
        {"modeConf", modeConf},
        {"enablePhysicalIP", false},
        {"ManualConf", QJsonObject{{"Vnic", QJsonObject{{"virtualIp", "10.9.0.2"}, {"mask", mask}, {"dns", "10.9.0.1"}}},
                                   {"remote-net-list", QJsonArray{"10.8.0.0/16"}}}}};
}

// The service's document: gateway g1 with two addresses, g2 with one.
QJsonObject Document(int port, const QJsonArray& gateways)
{
    // An empty array selects the default pair, so a caller cannot get a document without gateways
    // this way. In that pair g1 has onekeylogin set and g2 falls back to false. The defaultSelect
    // below stays g1 even when the caller's own list holds no such id.
    const QJsonArray list = gateways.isEmpty()
                                ? QJsonArray{Gateway("g1", "gw1", {Addr("10.0.0.1", 443), Addr("10.0.0.2", 443)}, true),
                                             Gateway("g2", "gw2", {Addr("10.0.0.9", 443)})}
                                : gateways;
    return QJsonObject{
        {"commport", QJsonObject{{"svr_port", port}, {"notify_port", 10315}}},
        {"AutoRun", false},
        {"OpenMainPage", false},
        {"OpenPanel", true},
        {"OpenDebugLog", false},
        {"localproxy", QJsonObject{{"socksproxy", false}}},
        {"Upgrade", QJsonObject{{"CheckNewVersion", true}, {"UpgradeAddr", "http://10.0.0.5/"}}},
        {"VelMarModule", QJsonObject{{"showIpsecCfg", true}, {"autoDetectSKFMiddleware", false}}},
        {"engineConf",
         QJsonObject{{"defaultSelect", "e1"},
                     {"engineList", QJsonArray{QJsonObject{{"EngineID", "e1"}, {"EngineShowName", "软件引擎"}},
                                               QJsonObject{{"EngineID", "e2"}, {"EngineShowName", "硬件引擎"}}}},
                     {"skfModuleConf",
                      QJsonObject{{"defaultSelect", "m1"},
                                  {"skfModuleList", QJsonArray{QJsonObject{{"ModuleID", "m1"}, {"ProductName", "Key A"}},
                                                               QJsonObject{{"ModuleID", "m2"}, {"ProductName", "Key B"}}}}}}}},
        {"svrconf", QJsonObject{{"timeOut", 15}, {"defaultSelect", "g1"}, {"svrList", list}}},
        {"IPSecConf", Ipsec(QStringLiteral("255.255.255.0"))}};
}

}  // namespace guitest
