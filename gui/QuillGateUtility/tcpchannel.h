// One request to the root service over a fresh loopback connection and its
// one reply (or link failure, or time-out) handed to a RespHandler.
#ifndef TCPCHANNEL_H
#define TCPCHANNEL_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>

#include "serviceresp.h"

class QTcpSocket;
class TcpChannel;

class RespHandler {
public:
    virtual ~RespHandler() = default;
    virtual void onRecvResponse(TcpChannel* channel, TcpResp& resp) = 0;
    virtual void onSendTimeOut() {}
};

class TcpChannel : public QObject {
    Q_OBJECT
public:
    // Largest reply body the service sends; a longer length is a broken link.
    static constexpr int MAX_REPLY_BODY = 16383;
    // The ceiling of any reply body: the status action's whole list (16 MiB
    // at most) with the reply around it.
    static constexpr int MAX_WIDE_REPLY_BODY = 17 << 20;
    static constexpr int HEAD_LEN = 12;
    static constexpr int SYNC_WAIT_MS = 500;
    // The service's keep-alive: asked every few seconds, failing for as long
    // as the service is away (never logged).
    static constexpr int KEEP_ALIVE_CMD = 19;
    // The deadline of a window's request to the service: an answer comes at
    // once or not at all (tests shorten it).
    static int s_requestDeadlineMs;

    explicit TcpChannel(QObject* parent = nullptr);
    ~TcpChannel() override;

    void onSend(RespHandler* handler, int cmd, const QString& body, int timeout);
    int sendSync(RespHandler* handler, int cmd, const QString& body);
    // A larger cap for this request's reply, set before it is sent; kept
    // between MAX_REPLY_BODY and MAX_WIDE_REPLY_BODY. The body is read as it
    // comes, never allocated at the announced size.
    void setReplyCap(int bytes);

public slots:
    void onRecv();
    void onSocketConnected();
    void onSocketDisConnected();
    void OnSocketError(QAbstractSocket::SocketError error);
    void onParentDestroyed();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void responseCmd(int cmd, int err, QString& text);
    void reportLinkFailure(const QString& text);
    int socketRead(QByteArray* buf, int len);
    QByteArray frame() const;
    qint64 writeFrame();
    void connectToService();
    void stopTimer();

    QTcpSocket* m_socket;
    RespHandler* m_handler = nullptr;
    int m_cmd = 0;
    int m_timerId = 0;
    int m_awaited = 0;
    int m_status = 0;
    int m_replyCap = MAX_REPLY_BODY;
    bool m_headDone = false;
    bool m_reported = false;
    QString m_body;
    QByteArray m_head;
    QByteArray m_recv;
};

#endif
