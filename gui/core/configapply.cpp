// Applying a downloaded configuration: the state file's terminal id and login
// method, the engine settings of this machine's processor, the model, and
// the whole text handed to the service as command 3.
#include <QJsonArray>
#include <QJsonDocument>

#include "basefunc.h"
#include "configfile.h"
#include "jsonhandler.h"
#include "quillgatelog.h"
#include "servermgr.h"
#include "servicesession.h"
#include "uiroutes.h"

// Takes a downloaded configuration text into use. updateConfigFileByDownload parses it, saves the
// terminal id and login method to the state file, picks the engine settings for this machine, and
// gives one prepared text first to updateConfigStorage, which fills m_conf, and then to the
// service. The service's answer comes back through onRecvResponse to dealSaveResp, which tells the
// user and refills the login window. The model is thus filled before the service is asked.
#define APLOG(level, text) QGLOG(level, "configfile", text)

namespace {

// A missing key or a value of another type gives an empty object, so nested reads need no checks
// of their own.
QJsonObject Sub(const QJsonObject& obj, const char* key)
{
    return obj.value(QLatin1String(key)).toObject();
}

QString Text(const QJsonObject& obj, const char* key)
{
    return obj.value(QLatin1String(key)).toString();
}

// def covers a missing key as well as a value that is not a boolean; the number 1 does not count
// as true.
bool Flag(const QJsonObject& obj, const char* key, bool def)
{
    return obj.value(QLatin1String(key)).toBool(def);
}

// A value that is not a whole number, such as 2.5 or the string "2", also gives def.
int Number(const QJsonObject& obj, const char* key, int def)
{
    return obj.value(QLatin1String(key)).toInt(def);
}

// Tells an absent key from one with an empty value; updateConfigStorage needs this to leave absent
// sections alone.
bool Has(const QJsonObject& obj, const char* key)
{
    return obj.contains(QLatin1String(key));
}

}  // namespace

// Turns a skfModuleList of {A} into [{A}], since updateConfigStorage reads that value as an array
// and would find no modules in a bare object. Sub returns a copy, so the changed part has to be
// inserted into entry again.
void convertSkfObjToSkfList(QJsonObject& entry)
{
    QJsonObject skfConf = Sub(entry, "skfModuleConf");
    const QJsonValue list = skfConf.value(QStringLiteral("skfModuleList"));
    // Only a single module object is wrapped; a list stays as it is.
    if (!list.isObject()) {
        return;
    }
    skfConf.insert(QStringLiteral("skfModuleList"), QJsonArray{list});
    entry.insert(QStringLiteral("skfModuleConf"), skfConf);
}

void ConfigFile::updateConfigFileByDownload(QString& text)
{
    APLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::updateConfigFileByDownload ======"));
    QJsonObject root;
    // Empty text is not treated as an error: root stays an empty object and the steps below still
    // run.
    if (!text.isEmpty()) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            APLOG(QG_LOG_ERROR, QStringLiteral("json error."));
            trayNotifyInfo(nullptr, QStringLiteral("下载配置信息失败：数据格式错误！"), TIP_ERROR);
            // Leaving before the first save keeps the state file and the model as they were.
            return;
        }
        root = doc.object();
    }
    const QString state = ConfigFile::stateFilePath();
    JsonHandler json;
    json.saveValueToJson(state, QStringLiteral("tid"), Text(root, "tid"));
    // Saved only when the document carries the key, so a document without it keeps the stored
    // login method.
    if (Has(root, "authtype")) {
        json.saveValueToJson(state, QStringLiteral("authtype"), Number(root, "authtype", 0));
    }
    // The first entry whose platform equals m_conf->arch replaces the whole list, because
    // updateConfigStorage reads engineconf as one object. With entries for A and B on a machine of
    // arch B, engineconf becomes B's object. A value that is already an object gives an empty
    // array here and stays as it is.
    for (const QJsonValue& v : root.value(QStringLiteral("engineconf")).toArray()) {
        QJsonObject entry = v.toObject();
        if (Text(entry, "platform") == m_conf->arch) {
            convertSkfObjToSkfList(entry);
            root.insert(QStringLiteral("engineconf"), entry);
            break;
        }
    }
    root.insert(QStringLiteral("editorType"), 1);
    QByteArray prepared = QJsonDocument(root).toJson();
    const int nul = prepared.indexOf('\0');
    if (nul >= 0) {
        prepared.truncate(nul);
    }
    const QString sendText = QString::fromUtf8(prepared);
    // This has to come before ServerMgr::init, which is given the address of the server list
    // filled here.
    updateConfigStorage(sendText);
    ServerMgr::instance()->init(&m_conf->svrList);
    ServiceSession::instance()->ask(this, ServiceCmd::SAVE_CONFIG, sendText, 0, &ConfigFile::onRecvResponse);
}

// Merges a document into m_conf section by section. An absent section leaves its fields alone,
// while a flag missing inside a present section takes the default given here: an empty
// VelMarModule object sets keyType to true, but no VelMarModule at all keeps the current value.
// Text that does not parse changes nothing.
void ConfigFile::updateConfigStorage(const QString& text)
{
    APLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::updateConfigStorage ======"));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (doc.isNull() || error.error != QJsonParseError::NoError) {
        APLOG(QG_LOG_ERROR, QStringLiteral("json error."));
        return;
    }
    const QJsonObject root = doc.object();
    ConfigData& c = *m_conf;
    if (Has(root, "tid")) {
        c.tid = Text(root, "tid");
    }
    if (Has(root, "authtype")) {
        c.authType = Number(root, "authtype", 0);
    }
    if (Has(root, "VelMarModule")) {
        const QJsonObject module = Sub(root, "VelMarModule");
        c.keyType = Flag(module, "KeyType", true);
        c.pwdType = Flag(module, "PwdType", true);
        c.showSavePwd = Flag(module, "showSavePwd", true);
        c.showAutoLogin = Flag(module, "showAutoLogin", true);
        c.showIpsecCfg = Flag(module, "showIpsecCfg", false);
    }
    if (Has(root, "Upgrade")) {
        c.checkNewVersion = Flag(Sub(root, "Upgrade"), "CheckNewVersion", true);
    }
    if (Has(root, "OpenDebugLog")) {
        c.openDebugLog = Flag(root, "OpenDebugLog", false);
    }
    if (Has(root, "commport")) {
        const QJsonObject commport = Sub(root, "commport");
        c.notifyPort = static_cast<quint16>(Number(commport, "notify_port", 0));
        c.svrPort = static_cast<quint16>(Number(commport, "svr_port", 0));
    }
    if (Has(root, "engineconf")) {
        const QJsonObject engine = Sub(root, "engineconf");
        c.engineSelect = Text(engine, "defaultSelectEngine");
        if (Has(engine, "engineList")) {
            c.engineList.clear();
            c.skfModuleList.clear();
            for (const QJsonValue& v : engine.value(QStringLiteral("engineList")).toArray()) {
                c.engineList.append({Text(v.toObject(), "EngineID"), Text(v.toObject(), "EngineShowName")});
            }
        }
        const QJsonObject skf = Sub(engine, "skfModuleConf");
        c.skfSelect = Text(skf, "defaultSelectID");
        if (Has(skf, "skfModuleList")) {
            for (const QJsonValue& v : skf.value(QStringLiteral("skfModuleList")).toArray()) {
                c.skfModuleList.append({Text(v.toObject(), "ModuleID"), Text(v.toObject(), "ProductName")});
            }
        }
    }
    if (Has(root, "svrconf")) {
        const QJsonObject svrconf = Sub(root, "svrconf");
        c.timeOut = Number(svrconf, "timeOut", 15);
        c.defaultSvrId = Text(svrconf, "defaultSelect");
        readServerList(svrconf, c.svrList);
    }
    if (Has(root, "localproxy")) {
        c.socksProxy = Flag(Sub(root, "localproxy"), "socksproxy", false);
    }
    if (Has(root, "IPSecConf")) {
        const QJsonObject ipsec = Sub(root, "IPSecConf");
        c.modeConf = Flag(ipsec, "modeConf", false) ? 1 : 0;
        // Manual values are read only for 0; with 1 the earlier adapter values and remote networks
        // stay in the record.
        if (c.modeConf == 0) {
            const QJsonObject manual = Sub(ipsec, "ManualConf");
            const QJsonObject vnic = Sub(manual, "Vnic");
            c.vnicIp = Text(vnic, "virtualIp");
            c.vnicMask = Text(vnic, "mask");
            c.vnicDns = Text(vnic, "dns");
            // Cleared first so that applying a second document does not add to the networks of the
            // first.
            c.remoteNetList.clear();
            for (const QJsonValue& v : manual.value(QStringLiteral("remote-net-list")).toArray()) {
                c.remoteNetList.append(v.toString());
            }
        }
        c.ikeVersion = Text(ipsec, "ikeVersion");
    }
}

// Handles the answer to SAVE_CONFIG. A nonzero err ends with an error notice and without refilling
// the login window's servers.
void ConfigFile::dealSaveResp(TcpResp& resp)
{
    if (resp.err != 0) {
        APLOG(QG_LOG_ERROR, QStringLiteral("service refused the downloaded config, err:%1").arg(resp.err));
        trayNotifyInfo(nullptr, QStringLiteral("下载配置信息失败：配置信息保存失败！"), TIP_ERROR);
        return;
    }
    trayNotifyInfo(nullptr, QStringLiteral("配置信息已更新！"), TIP_INFO);
    PauseInLoop(m_refillPauseMs);
    loginWindowUpdateServers();
    APLOG(QG_LOG_INFO, QStringLiteral("server selector refilled, %1 gateways").arg(m_conf->svrList.size()));
}
