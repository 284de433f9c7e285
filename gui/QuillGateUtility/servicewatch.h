// Whether the service is there: its keep-alive asked on the command port
// every few seconds. A stopped or killed service sends no word of its end,
// so its absence is learnt here; the program says it once and says when it
// is back.
#ifndef SERVICEWATCH_H
#define SERVICEWATCH_H

#include <QObject>
#include <QString>
#include <QTimer>

#include "tcpchannel.h"

class ServiceWatch : public QObject, public RespHandler {
    Q_OBJECT
public:
    static constexpr int PERIOD_MS = 2000;
    // Each ask's one deadline: the service answers its keep-alive at once.
    static constexpr int ANSWER_MS = 1500;
    // Asks missed in a row before the service counts as gone (one may be
    // lost to a busy moment).
    static constexpr int MISSES = 2;

    explicit ServiceWatch(int periodMs = PERIOD_MS, QObject* parent = nullptr);
    ~ServiceWatch() override;

    void start();
    bool serviceGone() const { return m_gone; }
    void onRecvResponse(TcpChannel* channel, TcpResp& resp) override;

    static QString goneText();
    static QString backText();

signals:
    // Once per absence.
    void gone(QString text);
    void back(QString text);

private:
    void ask();

    QTimer m_timer;
    TcpChannel* m_asking = nullptr;
    int m_missed = 0;
    bool m_gone = false;
};

#endif
