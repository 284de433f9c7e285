/*
 * Turns a gateway's XML or JSON application list into App records, keeping no state between calls.
 * Both parsers stamp their records with a server id and run the icon text through a filter that
 * gives back an address or an empty string, so a refused icon costs an entry its picture but not
 * its place. The XML path reads the id from the document and asks the caller's callback for the
 * host, while the JSON path is handed both by its caller.
 */
#include "gatewaylists.h"

#include <QDomDocument>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "quillgatelog.h"

#define GLLOG(level, text) QGLOG(level, "gatewaylists", text)

namespace {

constexpr int kResourcePort = 8090;
// A list longer than this is cut: one gateway never floods the portal.
constexpr int kMaxResourceApps = 1000;

// A missing child gives a null element whose text is empty, so an absent field reads as an empty
// string.
QString childText(const QDomElement& parent, const char* name)
{
    return parent.firstChildElement(QLatin1String(name)).text();
}

// The icon's address on the gateway itself, or empty when the path could
// lead anywhere else.
QString iconOnGateway(const QString& gatewayAddr, const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QStringLiteral("//")) ||
        path.contains(QLatin1Char('\\'))) {
        return QString();
    }
    const QString text = QStringLiteral("http://%1:%2%3").arg(gatewayAddr).arg(kResourcePort).arg(path);
    const QUrl url(text, QUrl::StrictMode);
    // The finished text is parsed back, and host and port must come out as they were put in. This
    // also refuses a gatewayAddr that is not a bare host.
    if (!url.isValid() || url.host() != gatewayAddr || url.port() != kResourcePort) {
        return QString();
    }
    return text;
}

// The icon's address when it is http or https on the gateway's own host
// (no user part that could hide another host), else empty: a gateway's list
// must not make the desktop program fetch files or reach other hosts.
QString iconOnGatewayHost(const QString& text, const QString& gatewayHost)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The port is not compared, so an icon on another port of the same host passes.
    if (gatewayHost.isEmpty() || !url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || !url.userInfo().isEmpty() || url.host().compare(gatewayHost, Qt::CaseInsensitive) != 0) {
        // An item without an icon also ends here, as an empty address is not valid, but it is no
        // event worth a log line.
        if (!text.isEmpty()) {
            // Percent-encoded and cut: the gateway's text cannot shape the log.
            const QString shown = QString::fromLatin1(text.left(200).toUtf8().toPercentEncoding(":/?#@.-_~"));
            GLLOG(QG_LOG_ERROR, QStringLiteral("icon %1 is not on gateway %2, refused").arg(shown, gatewayHost));
        }
        return QString();
    }
    return text;
}

}  // namespace

// Entries are appended to what apps already holds, and neither output is touched when false is
// returned. A document without a DesktopList still returns true, with an empty id and no entries.
bool parseDesktopList(const QString& xml, const std::function<QString(const QString&)>& gatewayHostOf, QString& serverId,
                      QList<App>& apps)
{
    QDomDocument doc;
    if (!doc.setContent(xml)) {
        return false;
    }
    const QDomElement list = doc.documentElement().firstChildElement(QStringLiteral("DesktopList"));
    serverId = list.attribute(QStringLiteral("svrid"));
    // Looked up once, before the loop, because the icon filter needs the host for each item.
    const QString gatewayHost = gatewayHostOf(serverId);
    for (QDomElement item = list.firstChildElement(QStringLiteral("Item")); !item.isNull();
         item = item.nextSiblingElement(QStringLiteral("Item"))) {
        App app;
        app.serverId = serverId;
        app.name = childText(item, "SvcName");
        app.url = childText(item, "SvcUrl");
        app.iconUrl = iconOnGatewayHost(childText(item, "IconUrl"), gatewayHost);
        app.desktopId = childText(item, "DesktopID");
        apps.append(app);
    }
    return true;
}

QString resourceListUrl(const QString& gatewayAddr)
{
    return QStringLiteral("http://%1:%2/desktop/platform.json").arg(gatewayAddr).arg(kResourcePort);
}

QList<App> parseResourceList(const QByteArray& body, const QString& gatewayAddr, const QString& serverId)
{
    QList<App> apps;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isArray()) {
        return apps;
    }
    for (const QJsonValue& resource : doc.array()) {
        const QJsonObject res = resource.toObject();
        // Makes one App per platform element: a resource with two platforms gives two entries that
        // share name and desktopId but have their own url and icon. A resource without a platform
        // array gives none.
        for (const QJsonValue& platform : res.value(QStringLiteral("platform")).toArray()) {
            // Only kept entries count. With 1000 kept, the next element stops the reading and the
            // 1000 are returned.
            if (apps.size() >= kMaxResourceApps) {
                GLLOG(QG_LOG_ERROR, QStringLiteral("ipsec resource list cut at %1 entries").arg(kMaxResourceApps));
                return apps;
            }
            const QJsonObject element = platform.toObject();
            App app;
            app.serverId = serverId;
            app.name = res.value(QStringLiteral("name")).toString();
            app.desktopId = res.value(QStringLiteral("desktopuuid")).toString();
            app.url = element.value(QStringLiteral("url")).toString();
            const QString iconPath = element.value(QStringLiteral("icon")).toString();
            app.iconUrl = iconOnGateway(gatewayAddr, iconPath);
            GLLOG(QG_LOG_INFO, QStringLiteral("ipsec:%1").arg(iconPath));
            GLLOG(QG_LOG_INFO, QStringLiteral("iconUrl:%1").arg(app.iconUrl));
            // Either a name or a desktop id is enough to keep an entry; it is skipped only when
            // both are empty.
            if (app.name.isEmpty() && app.desktopId.isEmpty()) {
                continue;
            }
            apps.append(app);
        }
    }
    return apps;
}
