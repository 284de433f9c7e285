// Receives the service's notifications on the loopback notification port in
// a thread of its own and turns them into queued signals; also sends one
// packet to that port (the hand-off of a second program start). A hand-off
// is taken only from a socket of this user, which the sender keeps open,
// connected to the receiver, until the receiver answers it.
#ifndef UDPCHANNEL_H
#define UDPCHANNEL_H

#include <atomic>

#include <QObject>
#include <QString>
#include <QUrl>

#include "event.h"

struct UdpResp {
    int ver = 0;
    int cmd = 0;
    int bufLen = 0;
    QString buf;
};

class UdpChannel : public QObject {
    Q_OBJECT
public:
    static constexpr int HEAD_LEN = 12;
    static constexpr int RECV_BUF = 4096;
    static constexpr int RECV_QUEUE_BYTES = 1 << 20;
    // Datagrams read ahead of decoding, bounded in number and bytes.
    static constexpr int INBOX_DATAGRAMS = 16384;
    static constexpr int INBOX_BYTES = 8 << 20;
    // Datagrams handed to the GUI thread and not yet delivered there, and
    // how many go between two markers.
    static constexpr int HANDOVER_WINDOW = 64;
    static constexpr int HANDOVER_BATCH = 16;
    // Ports below this are bound only by root: the service's sender.
    static constexpr int PRIVILEGED_PORT_LIMIT = 1024;

    explicit UdpChannel(QObject* parent = nullptr);

    // How long a hand-off's sender waits for the receiver's answer.
    static constexpr int HANDOFF_ANSWER_MS = 5000;

    int startListen(int port);
    // Binds the notification port now, before run() starts on its thread,
    // so that a push the service sends at once finds it. 0, or as startListen.
    int listen();
    // The hand-off: 0 once the running program has answered that it took
    // the packet, -1 when nothing listens, it refused, or did not answer.
    int onUdpSend(int cmd, QString body);
    int CheckUdpCmd(int cmd);
    // Ends run() from any thread: the socket is shut down, the loop returns.
    void stop();

    // One datagram as received; trusted: from the service's privileged port;
    // senderPort: its port on 127.0.0.1. The code of a hand-off taken from
    // this user's sender (to be answered), else 0.
    int dealDatagram(const QByteArray& data, bool trusted, int senderPort);

public slots:
    void run();

signals:
    void serviceStateChange(QString uid, Event event);
    void downloadConfig(QString addr, int port);
    void recvServiceWorkMode(int workMode);
    // Opened on the GUI thread, never from the receiver's own. A text: a
    // QUrl's sharing lives inside the Qt library, out of the race checker's view.
    void openUrlRequested(QString url);

private:
    void dealUdpPacket(UdpResp* resp);
    void dealServiceStateChange(UdpResp* resp);
    void dealDownloadConfig(UdpResp* resp);
    void dealRecvServiceWorkMode(UdpResp* resp);
    void dealServiceNotifyMessage(UdpResp* resp);
    void dealNotifyToolTips(UdpResp* resp);
    void dealServiceNotifyProxy(UdpResp* resp);
    void dealServiceOpenHomeUrl(UdpResp* resp);
    void dealServiceNotifyMessageBox(UdpResp* resp);
    void dealGateWayNotifyMessage(UdpResp* resp);
    void emitState(const QString& uid, const Event& event);

    bool isOwnSender(int senderPort) const;
    void answerHandOff(int fd, int senderPort, int cmd);

    std::atomic<int> m_fd{-1};
    int m_port = 0;                // the port listened on
    bool m_lowPortsOpen = false;   // any user may bind below 1024: the sender is looked up
    std::atomic<bool> m_stop{false};
};

#endif
