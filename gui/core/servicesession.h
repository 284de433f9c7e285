// The desktop program's one conversation with the root service. Windows
// hold the one instance: they ask through it, each reply goes only to the
// window that asked (never to one that has gone), every request has its
// deadline, and the service's state (there or gone, each gateway's changes)
// comes as signals. No window opens a connection to the service itself.
#ifndef SERVICESESSION_H
#define SERVICESESSION_H

#include <memory>

#include <QObject>
#include <QString>

#include "event.h"
#include "servicecommands.h"
#include "serviceresp.h"

class CReplyRelay;
class ServiceWatch;

// One request in flight: a child of the window that asked, so it goes with
// that window; deletes itself once it has told its outcome.
class ServiceReply : public QObject {
    Q_OBJECT
public:
    ~ServiceReply() override;
    int cmd() const { return m_cmd; }

signals:
    // Once: the answer, or the failure (-2 no link, -3 no answer by the
    // deadline) with the text the user reads.
    void finished(TcpResp resp);

private:
    friend class ServiceSession;
    friend class CReplyRelay;
    ServiceReply(int cmd, QObject* asker);
    void deliver(const TcpResp& resp);

    int m_cmd;
    bool m_done = false;
    std::unique_ptr<CReplyRelay> m_relay;
};

class ServiceSession : public QObject {
    Q_OBJECT
public:
    // The program's own, on the GUI thread.
    static ServiceSession* instance();
    // watchPeriodMs: how often the keep-alive is asked (0: the program's
    // period). Tests make sessions of their own.
    explicit ServiceSession(int watchPeriodMs = 0, QObject* parent = nullptr);
    ~ServiceSession() override;

    // The deadline of an ordinary request: the service answers at once or
    // not at all (tests shorten it).
    static int requestDeadlineMs();
    // The largest reply cap a request may ask for (the whole state list).
    static int wideReplyCap();

    // Sends cmd with body; the outcome reaches asker's slot once. deadlineMs
    // 0 leaves the request open until the service answers or the link
    // breaks: only for requests the service answers after the user's own
    // steps (a login, a password change).
    // replyCap 0: the channel's ordinary cap; else a larger, still bounded
    // one for a reply that may be long (TcpChannel::setReplyCap).
    ServiceReply* ask(QObject* asker, int cmd, const QString& body, int deadlineMs, int replyCap = 0);
    template <class T>
    ServiceReply* ask(T* asker, int cmd, const QString& body, int deadlineMs, void (T::*slot)(TcpResp))
    {
        ServiceReply* reply = ask(static_cast<QObject*>(asker), cmd, body, deadlineMs);
        connect(reply, &ServiceReply::finished, asker, slot);
        return reply;
    }
    // Sent without waiting for an answer (the program's exit): 0 once
    // written, -1 when the service could not be reached.
    int tell(int cmd, const QString& body);
    // Waited for in a local event loop, the windows painting meanwhile.
    TcpResp askAndWait(int cmd, const QString& body, int waitMs, int replyCap = 0);

    // The keep-alive watch: gone() and back() once per absence.
    void watchService();
    bool isServiceGone() const;

public slots:
    // A gateway's or the service's change, from the notification receiver
    // (on any thread; heard here on the GUI thread).
    void reportState(QString uid, Event event);

signals:
    void stateChanged(QString uid, Event event);
    void gone(QString text);
    void back(QString text);

private:
    ServiceWatch* m_watch;
};

#endif
