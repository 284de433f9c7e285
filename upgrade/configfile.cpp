/*
 * Fills the ConfigFile singleton with the platform key, service port, upgrade address and server
 * addresses the upgrade needs. loadConfFile fetches the JSON text from the service and passes it
 * to loadConfDocument, which parses it and combines it with the server choice kept in the local
 * state file. Results are left in public members, so a load must come before they are read.
 */
#include "configfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "basefunc.h"
#include "jsonhandler.h"
#include "quillgatelog.h"
#include "servicerequest.h"
#include "serviceports.h"

#define CONFLOG(level, text) QGLOG(level, "configfile", text)

namespace {

// An entry without "ip" adds an empty string rather than being skipped.
QStringList AddressesOf(const QJsonObject& server)
{
    QStringList out;
    for (const QJsonValue& a : server.value(QStringLiteral("addrList")).toArray()) {
        out << a.toObject().value(QStringLiteral("ip")).toString();
    }
    return out;
}

}  // namespace

ConfigFile* ConfigFile::instance()
{
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static ConfigFile* s_instance = new ConfigFile;
    return s_instance;
}

QString ConfigFile::statePath()
{
    return QStringLiteral("%1/%2").arg(getAppDataLocation(), QStringLiteral("QuillGateClient.json"));
}

int ConfigFile::loadConfFile()
{
    CONFLOG(QG_LOG_INFO, QStringLiteral("start load conf file, %1").arg(QStringLiteral("service command 1")));
    TcpResp resp = ServiceRequest::send(GET_CONFIG_CMD, QString());
    if (resp.err != 0) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("get config from service failed, err:%1").arg(resp.err));
    }
    // A failed request is passed on as empty text, which does not parse, so the caller gets
    // LOAD_JSON_ERROR.
    return loadConfDocument(resp.err == 0 ? resp.buf.toUtf8() : QByteArray(), statePath());
}

int ConfigFile::loadConfDocument(const QByteArray& text, const QString& statePath)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (doc.isNull() || error.error != QJsonParseError::NoError) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("json error."));
        return LOAD_JSON_ERROR;
    }
    const QJsonObject root = doc.object();
    QJsonObject platform = root.value(QStringLiteral("platform")).toObject();
    if (platform.isEmpty()) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("platform is empty,get form paltform"));
        // Falls back to the misspelt key, so a configuration written with that spelling still
        // loads.
        platform = root.value(QStringLiteral("paltform")).toObject();
    }
    QString key = platform.value(QStringLiteral("arch")).toString();
    // Joins the parts that are present: arch "x86_64", os "Linux" and os_version "5" give
    // "x86_64-linux-5" after lowering; an empty os or version adds no dash.
    for (const char* part : {"os", "os_version"}) {
        const QString v = platform.value(QLatin1String(part)).toString();
        if (!v.isEmpty()) {
            key += QLatin1Char('-') + v;
        }
    }
    m_platform = key.toLower();
    if (m_platform.isEmpty()) {
        CONFLOG(QG_LOG_ERROR, QStringLiteral("platform is empty"));
        // Leaves before the port, upgrade and server members are touched, so they keep their
        // earlier values.
        return LOAD_NO_PLATFORM;
    }
    m_svrPort = root.value(QStringLiteral("commport")).toObject().value(QStringLiteral("svr_port")).toInt(0);
    // A missing or non-positive port leaves the current service ports alone; the notify port is
    // passed back unchanged.
    if (m_svrPort > 0) {
        setServicePorts(m_svrPort, notifyPort());
    }
    const QJsonObject upgrade = root.value(QStringLiteral("Upgrade")).toObject();
    m_upgradeAddr = upgrade.value(QStringLiteral("UpgradeAddr")).toString();
    CONFLOG(QG_LOG_INFO, QStringLiteral("get update url: %1").arg(m_upgradeAddr));
    m_randomWait = false;
    // A missing WaitTime gives 0, not the member's initial 1800.
    m_waitTime = upgrade.value(QStringLiteral("WaitTime")).toInt(0);

    QString path = statePath;
    m_serverId = JsonHandler().readStringFromJson(path, QStringLiteral("ServerId"), QString());
    CONFLOG(QG_LOG_INFO, QStringLiteral("get selected uid: %1").arg(m_serverId));

    const QJsonArray servers = root.value(QStringLiteral("svrconf")).toObject().value(QStringLiteral("svrList")).toArray();
    // Cleared first, because the loop appends and a second load would otherwise keep the old
    // addresses.
    m_serverAddrs.clear();
    if (!m_serverId.isEmpty()) {
        for (const QJsonValue& s : servers) {
            if (s.toObject().value(QStringLiteral("svr_id")).toString() == m_serverId) {
                m_serverAddrs << AddressesOf(s.toObject());
            }
        }
    }
    // The first server stands in when none was chosen, the chosen id is no longer listed, or its
    // entry has no addresses.
    if (m_serverAddrs.isEmpty() && !servers.isEmpty()) {
        m_serverAddrs = AddressesOf(servers.first().toObject());
    }
    return LOAD_OK;
}
