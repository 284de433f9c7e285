/*
 * Polls the service and turns the results into one gone and one back signal per absence. Each
 * timer tick opens a new TcpChannel with this object as handler, and m_asking marks the one still
 * unanswered. Answers and failures both arrive in onRecvResponse, which keeps the count.
 */
#include "servicewatch.h"

#include "quillgatelog.h"

#define SWLOG(level, text) QGLOG(level, "servicewatch", text)

ServiceWatch::ServiceWatch(int periodMs, QObject* parent) : QObject(parent)
{
    m_timer.setInterval(periodMs);
    connect(&m_timer, &QTimer::timeout, this, &ServiceWatch::ask);
}

// An open channel holds a plain pointer to this object, so it must go first; after an answer
// m_asking is null and delete does nothing.
ServiceWatch::~ServiceWatch() { delete m_asking; }

QString ServiceWatch::goneText()
{
    return QStringLiteral("%1 服务已停止，暂时无法登录；服务恢复后将自动重新连接。").arg(QLatin1String(SERVICE_NAME));
}

QString ServiceWatch::backText()
{
    return QStringLiteral("%1 服务已恢复，可以重新登录。").arg(QLatin1String(SERVICE_NAME));
}

void ServiceWatch::start()
{
    if (!m_timer.isActive()) {
        m_timer.start();
        ask();
    }
}

void ServiceWatch::ask()
{
    // One ask at a time: a service that hangs is not asked again and again.
    if (m_asking) {
        return;
    }
    m_asking = new TcpChannel;
    m_asking->onSend(this, TcpChannel::KEEP_ALIVE_CMD, QString(), ANSWER_MS);
}

void ServiceWatch::onRecvResponse(TcpChannel* channel, TcpResp& resp)
{
    if (channel == m_asking) {
        m_asking = nullptr;
    }
    channel->deleteLater();
    const bool answered = resp.err == 0;
    if (!answered) {
        // With MISSES at 2, the first miss is silent, the second emits gone, and later ones return
        // here through m_gone. An answer in between resets the count.
        if (++m_missed < MISSES || m_gone) {
            return;
        }
        m_gone = true;
        SWLOG(QG_LOG_ERROR,
              QStringLiteral("the service does not answer its keep-alive (%1): counted as stopped").arg(resp.err));
        emit gone(goneText());
        return;
    }
    m_missed = 0;
    if (m_gone) {
        m_gone = false;
        SWLOG(QG_LOG_INFO, QStringLiteral("the service answers again"));
        emit back(backText());
    }
}
