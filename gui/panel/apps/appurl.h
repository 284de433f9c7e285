// Opening a published application's address: the address comes from the
// gateway, so only web addresses reach the desktop's handler.
#ifndef APPURL_H
#define APPURL_H

#include <QString>

class QWidget;

// Opens url when its scheme is http or https; any other address is logged
// and refused with a notice over `over`. True when it was handed on.
bool openAppUrl(const QString& url, QWidget* over, const char* who);

#endif
