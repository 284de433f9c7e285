/*
 * Makes two blocking requests in turn, one to learn where a URL redirects and one to fetch the
 * text of that target, and reports both results in one signal. The work runs on whichever thread
 * the object was moved to.
 */
#include "redirecturltask.h"

#include "EasyLibcurl.h"
#include "quillgatelog.h"

#define RUTLOG(level, text) QGLOG(level, "redirecturltask", text)

RedirectUrlTask::RedirectUrlTask(const QString& url, QObject* parent) : QObject(parent), m_url(url) {}

void RedirectUrlTask::startTask()
{
    CEasyLibcurl curl;
    curl.SetConnectTimeout(CONNECT_SECONDS);
    curl.SetTimeout(REQUEST_SECONDS);
    curl.SetBodyLimit(PAGE_MAX_BYTES);
    const QString target = QString::fromStdString(curl.GetRedirectUrl(m_url.toUtf8().constData()));
    QString page;
    if (target.isEmpty()) {
        RUTLOG(QG_LOG_ERROR, QStringLiteral("[RedirectUrlTask::startTask] get redirect url error!"));
    } else if (curl.Get(target.toUtf8().constData())) {
        page = QString::fromUtf8(curl.GetResponse().c_str(), static_cast<int>(curl.GetResponse().size()));
    } else {
        RUTLOG(QG_LOG_ERROR,
               QStringLiteral("[RedirectUrlTask::startTask] get by url error, %1!").arg(QString::fromUtf8(curl.GetError())));
    }
    // Reached on every path, so the receiver learns that the probe ended even when it failed. Both
    // strings are empty without a redirect; only the page is empty when the second request fails.
    emit redirectUrlFinished(target, page);
}
