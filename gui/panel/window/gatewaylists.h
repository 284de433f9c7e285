// Reading a gateway's application list: the desktop list of an SSL gateway
// (XML from the service) and the resource list an IPsec gateway serves
// itself over plain HTTP, which is untrusted.
#ifndef GATEWAYLISTS_H
#define GATEWAYLISTS_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

#include "app.h"

// The gateway id ("svrid" of "DesktopList") and its items; false when the
// text is no XML document. An item's icon is kept only as an http or https
// address on the gateway's own host (gatewayHostOf(id); empty: unknown
// gateway, no icons); any other icon is dropped.
bool parseDesktopList(const QString& xml, const std::function<QString(const QString&)>& gatewayHostOf, QString& serverId,
                      QList<App>& apps);

// Address of a gateway's resource list.
QString resourceListUrl(const QString& gatewayAddr);

// The applications of a resource list for the gateway at gatewayAddr. An
// icon is kept only as a path ("/...") on that gateway's port 8090; an
// element with any other icon gets no icon. Empty when the body is no JSON
// array or holds no usable element.
QList<App> parseResourceList(const QByteArray& body, const QString& gatewayAddr, const QString& serverId);

#endif
