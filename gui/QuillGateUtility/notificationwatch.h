// Pushes the service owes this program: after a state query or a login it
// sends the state on the notification port. When none comes within the wait
// (another program holds the port, the service withholds them), the user is
// told once and it is logged, until pushes arrive again; else the windows
// would show a stale state without a word.
#ifndef NOTIFICATIONWATCH_H
#define NOTIFICATIONWATCH_H

#include <QObject>
#include <QString>
#include <QTimer>

class NotificationWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int WAIT_MS = 5000;

    explicit NotificationWatch(int waitMs = WAIT_MS, QObject* parent = nullptr);
    // The program's own, on the GUI thread.
    static NotificationWatch* instance();

    // Taken when a request that makes the service push is sent.
    quint64 mark() const { return m_arrivals; }
    // Its answer came: a push is due unless one arrived since mark.
    void expectSince(quint64 mark, const QString& why);
    // A push arrived (any code).
    void arrived();
    bool pending() const { return m_timer.isActive(); }

    static QString noticeText();

signals:
    // Once until pushes arrive again.
    void missing(QString text);

private:
    void onTimeout();

    QTimer m_timer;
    QString m_why;
    quint64 m_arrivals = 0;
    bool m_told = false;
};

#endif
