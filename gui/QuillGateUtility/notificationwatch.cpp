/*
 * Detects silence by comparing counts: the caller takes mark() when it sends a request and passes
 * it to expectSince() on the answer, and the single-shot timer reports unless arrived() stops it
 * first.
 */
#include "notificationwatch.h"

#include "quillgatelog.h"

#define NWLOG(level, text) QGLOG(level, "notificationwatch", text)

NotificationWatch::NotificationWatch(int waitMs, QObject* parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(waitMs);
    connect(&m_timer, &QTimer::timeout, this, &NotificationWatch::onTimeout);
}

NotificationWatch* NotificationWatch::instance()
{
    static NotificationWatch* self = new NotificationWatch();
    return self;
}

QString NotificationWatch::noticeText()
{
    return QStringLiteral("未收到服务的状态通知，界面显示的状态可能不是最新的。请检查是否有其他程序占用了通知端口，或重新启动客户端。");
}

void NotificationWatch::expectSince(quint64 mark, const QString& why)
{
    // A push can overtake the answer: with mark 7 and m_arrivals already 8, nothing is owed.
    if (m_arrivals != mark) {
        return;
    }
    m_why = why;
    // A running wait is not restarted, so frequent requests cannot postpone the notice.
    if (!m_timer.isActive()) {
        m_timer.start();
    }
}

void NotificationWatch::arrived()
{
    ++m_arrivals;
    m_timer.stop();
    m_told = false;
}

void NotificationWatch::onTimeout()
{
    if (m_told) {
        return;
    }
    m_told = true;
    NWLOG(QG_LOG_ERROR, QStringLiteral("no notification from the service within %1 ms after the %2; the state shown "
                                       "may be stale")
                            .arg(m_timer.interval())
                            .arg(m_why));
    emit missing(noticeText());
}
