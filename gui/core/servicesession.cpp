#include "servicesession.h"

#include <QPointer>

#include "servicerequest.h"
#include "servicewatch.h"
#include "tcpchannel.h"

// Hears the channel for its reply; the channel is a child of the reply, so a
// window that goes takes its requests and their connections with it.
class CReplyRelay : public RespHandler {
public:
    explicit CReplyRelay(ServiceReply* reply) : m_reply(reply) {}

    void onRecvResponse(TcpChannel* channel, TcpResp& resp) override
    {
        // Out of the reply's children first: the asker may delete the reply
        // (and itself) while it hears the outcome, and the channel is still
        // on the stack.
        channel->setParent(nullptr);
        channel->deleteLater();
        m_reply->deliver(resp);
    }

private:
    ServiceReply* m_reply;
};

ServiceReply::ServiceReply(int cmd, QObject* asker)
    : QObject(asker), m_cmd(cmd), m_relay(std::make_unique<CReplyRelay>(this))
{
}

ServiceReply::~ServiceReply() = default;

void ServiceReply::deliver(const TcpResp& resp)
{
    if (m_done) {
        return;
    }
    m_done = true;
    QPointer<ServiceReply> self(this);
    emit finished(resp);
    if (self) {
        deleteLater();
    }
}

ServiceSession::ServiceSession(int watchPeriodMs, QObject* parent)
    : QObject(parent), m_watch(new ServiceWatch(watchPeriodMs > 0 ? watchPeriodMs : ServiceWatch::PERIOD_MS, this))
{
    static const int registered = qRegisterMetaType<TcpResp>("TcpResp") + qRegisterMetaType<Event>("Event");
    (void)registered;
    connect(m_watch, &ServiceWatch::gone, this, &ServiceSession::gone);
    connect(m_watch, &ServiceWatch::back, this, &ServiceSession::back);
}

ServiceSession::~ServiceSession() = default;

ServiceSession* ServiceSession::instance()
{
    static ServiceSession* self = new ServiceSession();
    return self;
}

int ServiceSession::requestDeadlineMs() { return TcpChannel::s_requestDeadlineMs; }

int ServiceSession::wideReplyCap() { return TcpChannel::MAX_WIDE_REPLY_BODY; }

ServiceReply* ServiceSession::ask(QObject* asker, int cmd, const QString& body, int deadlineMs, int replyCap)
{
    auto* reply = new ServiceReply(cmd, asker);
    auto* channel = new TcpChannel(reply);
    if (replyCap != 0) {
        channel->setReplyCap(replyCap);
    }
    channel->onSend(reply->m_relay.get(), cmd, body, deadlineMs);
    return reply;
}

int ServiceSession::tell(int cmd, const QString& body)
{
    // The channel deletes itself once written.
    return (new TcpChannel(this))->sendSync(nullptr, cmd, body);
}

TcpResp ServiceSession::askAndWait(int cmd, const QString& body, int waitMs, int replyCap)
{
    return ServiceRequest::send(cmd, body, waitMs, replyCap);
}

void ServiceSession::watchService() { m_watch->start(); }

bool ServiceSession::isServiceGone() const { return m_watch->serviceGone(); }

void ServiceSession::reportState(QString uid, Event event) { emit stateChanged(uid, event); }
