/*
 * Turns the callback of TcpChannel into a blocking call. send registers a stack object as handler
 * and runs a local loop; onRecvResponse copies the reply into that object and schedules the
 * channel's deletion.
 */
#include "servicerequest.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "quillgatelog.h"

TcpResp ServiceRequest::send(int cmd, const QString& body, int waitMs, int replyCap)
{
    ServiceRequest waiter;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    auto* channel = new TcpChannel;
    if (replyCap != 0) {
        channel->setReplyCap(replyCap);
    }
    // The handler does not quit the loop itself: the deletion it schedules emits destroyed, and
    // that wakes the loop.
    connect(channel, &QObject::destroyed, &loop, &QEventLoop::quit);
    channel->onSend(&waiter, cmd, body, waitMs);
    // The channel's own timer reports -3; this one only guards the loop.
    deadline.start(waitMs + 1000);
    while (!waiter.m_done && deadline.isActive()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!waiter.m_done) {
        // The waiter is about to leave the stack, so the channel must drop its pointer to it.
        channel->onParentDestroyed();
        waiter.m_resp.cmd = cmd;
        waiter.m_resp.err = -3;
    }
    return waiter.m_resp;
}

void ServiceRequest::onRecvResponse(TcpChannel* channel, TcpResp& resp)
{
    channel->deleteLater();
    if (resp.err <= -2 && resp.err >= -99) {
        QGLOG(QG_LOG_ERROR, "servicerequest", QStringLiteral("%1 inner error, errno:%2").arg(QCoreApplication::applicationName()).arg(resp.err));
    }
    m_resp = resp;
    m_done = true;
}
