/*
 * Fills one shared configuration record from the JSON document the service sends, and answers
 * look-ups on it. A full load goes from loadConfFile to loadConfDocument, which rewrites the
 * record, passes the two ports to setServicePorts and has ServerMgr start afresh from the gateway
 * list. A refresh goes from refreshGateways to takeGateways, which looks at the gateways alone
 * and, when they differ, replaces the list and lets ServerMgr carry known states over. The
 * look-ups search the same record, so they answer from whichever document was taken last.
 */
#include "configfile.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "basefunc.h"
#include "quillgatelog.h"
#include "servermgr.h"
#include "serviceports.h"
#include "servicesession.h"

#define CONFLOG(level, text) QGLOG(level, "configfile", text)

namespace {

QString Str(const QJsonObject& obj, const char* key)
{
    return obj.value(QLatin1String(key)).toString();
}

bool Bool(const QJsonObject& obj, const char* key, bool def)
{
    return obj.value(QLatin1String(key)).toBool(def);
}

// Qt's toInt gives def for a missing key, for a value that is no number and for a number with a
// fraction, so a port written as a string reads as def.
int Int(const QJsonObject& obj, const char* key, int def)
{
    return obj.value(QLatin1String(key)).toInt(def);
}

QJsonObject Obj(const QJsonObject& obj, const char* key)
{
    return obj.value(QLatin1String(key)).toObject();
}

QJsonArray Arr(const QJsonObject& obj, const char* key)
{
    return obj.value(QLatin1String(key)).toArray();
}

ServerItem ReadServer(const QJsonObject& obj)
{
    ServerItem item;
    item.svr_id = Str(obj, "svr_id");
    item.alias = Str(obj, "alias");
    // The service takes any letter case; the windows compare the upper case.
    item.protocol = Str(obj, "protocol").toUpper();
    const struct {
        const char* key;
        quint32 bit;
    } flags[] = {{"onekeylogin", SVR_FLAG_ONEKEYLOGIN}, {"subgw", SVR_FLAG_SUBGW}, {"thirdauth", SVR_FLAG_THIRDAUTH},
                 {"https", SVR_FLAG_HTTPS}};
    // The bits add up: a gateway with both "https" and "subgw" true carries both flags, and a
    // switch that is absent sets nothing.
    for (const auto& f : flags) {
        if (Bool(obj, f.key, false)) {
            item.flags |= f.bit;
        }
    }
    for (const QJsonValue& v : Arr(obj, "addrList")) {
        const QJsonObject a = v.toObject();
        NetAddr addr;
        addr.ip = Str(a, "ip");
        addr.port = static_cast<quint16>(Int(a, "port", 0));
        // The first address becomes the selected one. The test must come before the append, since
        // afterwards the list is no longer empty; a gateway without addresses gets no selection
        // here.
        if (item.addrList.isEmpty()) {
            item.selIp = addr.ip;
            item.selPort = addr.port;
        }
        item.addrList.append(addr);
    }
    return item;
}

// Tells whether a refresh brought anything new. Order counts: the same gateways in another order
// are a change. selIp and selPort are left out on purpose of the comparison, because
// setSelectedIpBySvrUid changes selIp locally and that must not look like a change in the service.
bool sameServers(const QList<ServerItem>& a, const QList<ServerItem>& b)
{
    auto same = [](const ServerItem& x, const ServerItem& y) {
        if (x.svr_id != y.svr_id || x.alias != y.alias || x.protocol != y.protocol || x.flags != y.flags ||
            x.addrList.size() != y.addrList.size()) {
            return false;
        }
        for (int i = 0; i < x.addrList.size(); ++i) {
            if (x.addrList[i].ip != y.addrList[i].ip || x.addrList[i].port != y.addrList[i].port) {
                return false;
            }
        }
        return true;
    };
    // The sizes are compared first because this form of std::equal reads as many items from b as a
    // has, and would run past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
}

// A port of 0 or a missing one would point the channels nowhere.
quint16 Port(const QJsonObject& commport, const char* key, quint16 def)
{
    const quint16 port = static_cast<quint16>(Int(commport, key, 0));
    return port != 0 ? port : def;
}

}  // namespace

ConfigFile* ConfigFile::instance()
{
    static ConfigFile* one = new ConfigFile;
    return one;
}

QString ConfigFile::stateFilePath()
{
    return QStringLiteral("%1/%2").arg(getAppDataLocation(), QStringLiteral("./QuillGateClient.json"));
}

// The record exists from construction on, so the look-ups can use m_conf before any document has
// been read; they then search empty lists.
ConfigFile::ConfigFile() : m_conf(new ConfigData) {}

void ConfigFile::loadConfFile()
{
    CONFLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::loadConfFile ======"));
    // Every gateway is in it: with many, far longer than an ordinary reply.
    const TcpResp resp = ServiceSession::instance()->askAndWait(ServiceCmd::GET_CONFIG, QString(), FETCH_WAIT_MS,
                                                                ServiceSession::wideReplyCap());
    if (resp.err != 0) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("get config from service failed, err:%1").arg(resp.err));
    }
    // A failed request is passed on as empty text, which does not parse. That path leaves the
    // record's fields alone but still sets the ports.
    loadConfDocument(resp.err == 0 ? resp.buf.toUtf8() : QByteArray());
}

// Parsing is checked before any field is written, so a bad text leaves the record whole. After
// that a missing key means its default, not the earlier value, except for skfSelect and the
// IPSecConf fields, which can keep what they held.
bool ConfigFile::loadConfDocument(const QByteArray& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (doc.isNull() || error.error != QJsonParseError::NoError) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("json error."));
        // The channels need ports even without a document, so those the record already holds are
        // handed over.
        setServicePorts(m_conf->svrPort, m_conf->notifyPort);
        return false;
    }
    const QJsonObject root = doc.object();
    ConfigData& c = *m_conf;
    for (const char* name : {"AutoRun", "OpenMainPage", "OpenPanel"}) {
        LableValue lv;
        lv.value = Bool(root, name, true) ? QStringLiteral("1") : QStringLiteral("0");
        c.switchMap.insert(QLatin1String(name), lv);
    }
    QJsonObject platform = Obj(root, "platform");
    // The second look-up really uses the key "paltform"; correcting its spelling would lose the
    // fallback. With neither section present the three platform fields become empty.
    if (platform.isEmpty()) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("platform is empty,get form paltform"));
        platform = Obj(root, "paltform");
    }
    c.arch = Str(platform, "arch");
    c.os = Str(platform, "os");
    c.osVersion = Str(platform, "os_version");
    c.tid = Str(root, "tid");
    const QJsonObject module = Obj(root, "VelMarModule");
    c.keyType = Bool(module, "KeyType", true);
    c.pwdType = Bool(module, "PwdType", true);
    const QJsonObject upgrade = Obj(root, "Upgrade");
    c.checkNewVersion = Bool(upgrade, "CheckNewVersion", true);
    c.upgradeAddr = Str(upgrade, "UpgradeAddr");
    c.openDebugLog = Bool(root, "OpenDebugLog", false);
    const QJsonObject commport = Obj(root, "commport");
    c.notifyPort = Port(commport, "notify_port", QG_DEFAULT_NOTIFY_PORT);
    c.svrPort = Port(commport, "svr_port", QG_DEFAULT_SVR_PORT);
    setServicePorts(c.svrPort, c.notifyPort);

    const QJsonObject engine = Obj(root, "engineConf");
    c.engineSelect = Str(engine, "defaultSelect");
    // Both lists are emptied first because a later load appends to the same record and would
    // otherwise double the entries.
    c.engineList.clear();
    c.skfModuleList.clear();
    for (const QJsonValue& v : Arr(engine, "engineList")) {
        c.engineList.append({Str(v.toObject(), "EngineID"), Str(v.toObject(), "EngineShowName")});
    }
    const QJsonObject skf = Obj(engine, "skfModuleConf");
    for (const QJsonValue& v : Arr(skf, "skfModuleList")) {
        c.skfModuleList.append({Str(v.toObject(), "ModuleID"), Str(v.toObject(), "ProductName")});
    }
    // With no modules listed, skfSelect keeps its earlier value; getSelectSkfName still returns an
    // empty name then, as it has no list to search.
    if (!c.skfModuleList.isEmpty()) {
        c.skfSelect = Str(skf, "defaultSelect");
    }
    c.showSavePwd = Bool(module, "showSavePwd", true);
    c.showAutoLogin = Bool(module, "showAutoLogin", true);
    c.showIpsecCfg = Bool(module, "showIpsecCfg", false);
    c.autoDetectSKFMiddleware = Bool(module, "autoDetectSKFMiddleware", false);

    const QJsonObject svrconf = Obj(root, "svrconf");
    c.timeOut = Int(svrconf, "timeOut", 15);
    c.defaultSvrId = Str(svrconf, "defaultSelect");
    readServerList(svrconf, c.svrList);
    // Must follow readServerList, since init takes the gateway ids from the list at this moment.
    // It also resets each state to idle, which is why a refresh uses follow instead.
    ServerMgr::instance()->init(&c.svrList);
    c.socksProxy = Bool(Obj(root, "localproxy"), "socksproxy", false);

    if (root.contains(QLatin1String("IPSecConf"))) {
        const QJsonObject ipsec = Obj(root, "IPSecConf");
        const QJsonValue mode = ipsec.value(QLatin1String("modeConf"));
        // Only an absent key defaults to 1. A key that is present must be the boolean true to give
        // 1; false, or a value of another type, gives 0.
        c.modeConf = mode.isUndefined() ? 1 : (mode.toBool(false) ? 1 : 0);
        c.enablePhysicalIP = Bool(ipsec, "enablePhysicalIP", false) ? 1 : 0;
        c.ikeEncAlg = Str(ipsec, "ikeEncAlg");
        c.ikeVersion = Str(ipsec, "ikeVersion");
        const QJsonObject manual = Obj(ipsec, "ManualConf");
        const QJsonObject vnic = Obj(manual, "Vnic");
        c.vnicIp = Str(vnic, "virtualIp");
        c.vnicMask = Str(vnic, "mask");
        c.vnicDns = Str(vnic, "dns");
        c.remoteNetList.clear();
        for (const QJsonValue& v : Arr(manual, "remote-net-list")) {
            c.remoteNetList.append(v.toString());
        }
    }
    return true;
}

void ConfigFile::refreshGateways()
{
    // One request at a time: calls made while an answer is due are dropped, and the answer already
    // on its way serves them.
    if (m_gatewaysAsked) {
        return;
    }
    m_gatewaysAsked = true;
    ServiceSession::instance()->ask(this, ServiceCmd::GET_CONFIG, QString(), ServiceSession::requestDeadlineMs(),
                                    &ConfigFile::takeGateways);
}

void ConfigFile::takeGateways(TcpResp resp)
{
    // Cleared before any early return; otherwise one failed answer would block every later
    // refresh.
    m_gatewaysAsked = false;
    if (resp.err != 0) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("gateway list not refreshed, err:%1").arg(resp.err));
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(resp.buf.toUtf8());
    if (!doc.isObject()) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("gateway list not refreshed: no document"));
        return;
    }
    // Read into a local list so that the held one stays untouched until the comparison shows a
    // difference.
    QList<ServerItem> list;
    readServerList(Obj(doc.object(), "svrconf"), list);
    if (sameServers(list, m_conf->svrList)) {
        return;
    }
    CONFLOG(QG_LOG_INFO, QStringLiteral("gateway list changed in the service, %1 gateways").arg(list.size()));
    m_conf->svrList = list;
    // The list and the registry are both brought up to date before the signal, so a listener that
    // reads either sees the new gateways.
    ServerMgr::instance()->follow(&m_conf->svrList);
    emit gatewaysChanged();
}

void ConfigFile::readServerList(const QJsonObject& svrconf, QList<ServerItem>& list)
{
    list.clear();
    for (const QJsonValue& v : Arr(svrconf, "svrList")) {
        list.append(ReadServer(v.toObject()));
    }
}

// Searches by whichever string member the caller names, and the first match in list order wins.
// The pointer leads into m_conf->svrList, so it must not be kept across a load or a refresh, which
// replace the items.
const ServerItem* ConfigFile::findBy(QString ServerItem::*field, const QString& value) const
{
    for (const ServerItem& item : m_conf->svrList) {
        if (item.*field == value) {
            return &item;
        }
    }
    return nullptr;
}

// Matches the selected address only; a gateway's other entries in addrList are not searched.
QString ConfigFile::getServerUidByIp(QString& ip)
{
    const ServerItem* item = findBy(&ServerItem::selIp, ip);
    return item ? item->svr_id : QString();
}

QString ConfigFile::getIpAddrByServerUid(QString& uid)
{
    const ServerItem* item = findBy(&ServerItem::svr_id, uid);
    return item ? item->selIp : QString();
}

QString ConfigFile::getIpAddrByServerAlias(QString& alias)
{
    const ServerItem* item = findBy(&ServerItem::alias, alias);
    return item ? item->selIp : QString();
}

QString ConfigFile::getServerAliasByServerUid(QString& uid)
{
    CONFLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::getServerAliasByServerUid ======"));
    const ServerItem* item = findBy(&ServerItem::svr_id, uid);
    if (!item) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("get server alias error, uid:%1!").arg(uid));
        return QString();
    }
    return item->alias;
}

QString ConfigFile::getServerUidByServerAlias(QString& alias)
{
    CONFLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::getServerUidByServerAlias ======"));
    const ServerItem* item = findBy(&ServerItem::alias, alias);
    if (!item) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("get server uid error, alias:%1!").arg(alias));
        return QString();
    }
    return item->svr_id;
}

ServerItem* ConfigFile::getUasServer()
{
    // The exact comparison works because ReadServer has already turned the protocol to upper case.
    // The cast lets the caller change the record's own item.
    return const_cast<ServerItem*>(findBy(&ServerItem::protocol, QStringLiteral("UAS")));
}

int ConfigFile::getServerTypeByProtocol(const QString& protocol)
{
    if (protocol.compare(QLatin1String("SSL"), Qt::CaseInsensitive) == 0) {
        return SERVER_TYPE_SSL;
    }
    if (protocol.compare(QLatin1String("IPSEC"), Qt::CaseInsensitive) == 0) {
        return SERVER_TYPE_IPSEC;
    }
    return SERVER_TYPE_OTHER;
}

// Two different misses: an id not in the list gives SERVER_TYPE_UNKNOWN, while a listed gateway
// with a protocol such as "UAS" gives SERVER_TYPE_OTHER.
int ConfigFile::getServerTypeByUid(QString& uid)
{
    CONFLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::getServerTypeByUid ======"));
    const ServerItem* item = findBy(&ServerItem::svr_id, uid);
    if (!item) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("server type error, uid:%1!").arg(uid));
        return SERVER_TYPE_UNKNOWN;
    }
    return getServerTypeByProtocol(item->protocol);
}

QString ConfigFile::getSelectSvrName()
{
    const ServerItem* item = findBy(&ServerItem::svr_id, m_conf->defaultSvrId);
    return item ? item->alias : QString();
}

// Writes into the record's own item, so getIpAddrByServerUid and getServerUidByIp go by the new
// address at once. An unknown uid is ignored.
void ConfigFile::setSelectedIpBySvrUid(const QString& uid, const QString& ip)
{
    ServerItem* item = const_cast<ServerItem*>(findBy(&ServerItem::svr_id, uid));
    if (item) {
        item->selIp = ip;
    }
}

// engineSelect holds an id, which is turned into the shown name here; an id that is not in the
// list gives an empty string.
QString ConfigFile::getSelectEngineName()
{
    for (const EngineItem& e : m_conf->engineList) {
        if (e.EngineID == m_conf->engineSelect) {
            return e.EngineShowName;
        }
    }
    return QString();
}

QString ConfigFile::getSelectSkfName()
{
    for (const SkfItem& s : m_conf->skfModuleList) {
        if (s.ModuleID == m_conf->skfSelect) {
            return s.ProductName;
        }
    }
    return QString();
}
