#include "statebody.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "jsonhandler.h"

void ReadStateBody(const QByteArray& body, const StateReport& report)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isNull()) {
        // A text that does not parse reads as the service's "no state".
        Event none;
        none.event = -1;
        report(QString(), none);
        return;
    }
    ReadStateObject(doc.object(), report);
}

void ReadStateObject(const QJsonObject& obj, const StateReport& report)
{
    JsonHandler json;
    Event event;
    const QString svrid = json.GetObjValueStr(obj, QString(), QStringLiteral("svrid"));
    if (!svrid.isEmpty()) {
        event.event = json.GetObjValueStr(obj, QString(), QStringLiteral("authevent")).toInt();
        event.status = json.GetObjValueInt(obj, QStringLiteral("svr_status"));
        event.info = json.GetObjValueStr(obj, QString(), QStringLiteral("info"));
        event.svrIp = json.GetObjValueStr(obj, QString(), QStringLiteral("svr_ip"));
        report(svrid, event);
        return;
    }
    event.event = json.GetObjValueInt(obj, QStringLiteral("g_authevent"));
    event.status = json.GetObjValueInt(obj, QStringLiteral("g_authstatus"));
    report(QString(), event);
    // Read whatever the summary says: with none authenticated (status 0) a
    // gateway may still be logging in.
    const QJsonValue list = obj.value(QStringLiteral("svrlist"));
    if (!list.isArray()) {
        return;
    }
    // The record is reused from element to element, as the service expects.
    for (const QJsonValue& item : list.toArray()) {
        const QJsonObject one = item.toObject();
        if (one.contains(QStringLiteral("authevent"))) {
            // The service writes each gateway's event as text; a number is
            // taken too.
            const QJsonValue ev = one.value(QStringLiteral("authevent"));
            event.event = ev.isString() ? ev.toString().toInt() : ev.toInt();
        }
        if (one.contains(QStringLiteral("info"))) {
            event.info = one.value(QStringLiteral("info")).toString();
        }
        if (one.contains(QStringLiteral("svr_status"))) {
            event.status = one.value(QStringLiteral("svr_status")).toInt();
        }
        if (one.contains(QStringLiteral("svr_ip"))) {
            event.svrIp = one.value(QStringLiteral("svr_ip")).toString();
        }
        report(one.value(QStringLiteral("svrid")).toString(), event);
    }
}
