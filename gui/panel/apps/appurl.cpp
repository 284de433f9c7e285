/*
 * Parses the address tolerantly and judges it by validity and lower-cased scheme, so "HTTP" passes
 * while an address with no scheme is refused.
 */
#include "appurl.h"

#include <QDesktopServices>
#include <QUrl>

#include "quillgatelog.h"
#include "toast.h"

bool openAppUrl(const QString& url, QWidget* over, const char* who)
{
    const QUrl address(url, QUrl::TolerantMode);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        QuillGateLog::instance()->log(QG_LOG_WARNING, QStringLiteral("refuse to open %1, not a web address").arg(url),
                                      QLatin1String(who), __LINE__);
        Toast::showTipAnimation(QStringLiteral("\"%1\"不是网页地址，已拒绝打开").arg(url), over);
        return false;
    }
    // The handler's result is not passed on, so true does not prove that a page opened.
    QDesktopServices::openUrl(address);
    return true;
}
