// The desktop program's record of the service's configuration.
#ifndef CONFIGDATA_H
#define CONFIGDATA_H

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>

// Holds the configuration as plain values without behaviour. ConfigData inherits the general
// settings and adds servers, proxy, IPsec and engine settings, and each ServerItem carries its own
// list of NetAddr. The initial values stand until a document replaces them; updateConfigStorage
// fills the settings but leaves the change marks alone.
struct LableValue {
    bool changed = false;
    QString value;
};

struct NetAddr {
    QString ip;
    quint16 port = 0;
};

// Single bits that are combined in ServerItem::flags: 0x9, for example, is one-key login (0x1)
// together with HTTPS (0x8).
enum ServerFlag : quint32 {
    SVR_FLAG_ONEKEYLOGIN = 0x1,
    SVR_FLAG_SUBGW = 0x2,
    SVR_FLAG_THIRDAUTH = 0x4,
    SVR_FLAG_HTTPS = 0x8,
};

struct ServerItem {
    QString svr_id;
    QString alias;
    QString selIp;
    quint16 selPort = 0;
    QString protocol;
    quint32 flags = 0;
    QList<NetAddr> addrList;
};
// Lets a ServerItem be carried in a QVariant.
Q_DECLARE_METATYPE(ServerItem)

struct EngineItem {
    QString EngineID;
    QString EngineShowName;
};

struct SkfItem {
    QString ModuleID;
    QString ProductName;
};

struct GeneralConf {
    QMap<QString, LableValue> switchMap;
    bool upgradeChanged = false;
    bool checkNewVersion = false;
    QString upgradeAddr;
    int authType = 10;
    bool keyType = false;
    bool pwdType = false;
    bool debugLogChanged = false;
    bool openDebugLog = false;
    quint16 svrPort = 10318;
    quint16 notifyPort = 10315;
    bool moduleChanged = false;
    bool showSavePwd = true;
    bool showAutoLogin = true;
    bool showIpsecCfg = false;
    bool autoDetectSKFMiddleware = false;
    QString tid;
    QString arch;
    QString os;
    QString osVersion;
};

struct ConfigData : GeneralConf {
    int svrConfChanged = 0;
    int timeOut = 0;
    QString defaultSvrId;
    QList<ServerItem> svrList;

    int localProxyChanged = 0;
    bool socksProxy = true;

    int ipsecChanged = 0;
    // Set to 0 or 1 from a JSON flag; only 0 makes updateConfigStorage read the virtual adapter's
    // values and the remote networks.
    int modeConf = 1;
    int enablePhysicalIP = 1;
    QString vnicIp;
    QString vnicMask = QStringLiteral("255.255.255.255");
    QString vnicDns;
    QString ikeVersion;
    QString ikeEncAlg;
    QStringList remoteNetList;

    bool engineChanged = false;
    QString engineSelect;
    QString skfSelect;
    QList<EngineItem> engineList;
    QList<SkfItem> skfModuleList;
};

#endif
