/*
 * Turns datagrams on a loopback UDP port into Qt signals, and can send one packet to the same port
 * and wait for its answer. The receiving loop drains the socket into an inbox, takes one datagram
 * at a time while the hand-over window is open, splits it into packets and emits a signal by
 * command code. A datagram from a privileged port may carry each known code; other senders are
 * limited to two hand-off forms and must own a matching socket. The socket, its port and the
 * low-port setting are fixed when the port is bound, so binding has to come before decoding.
 * Sender and receiver share a 12-byte header of version, code and body length in host byte order.
 */
#include "udpchannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include "basefunc.h"
#include "datagraminbox.h"
#include "handoverwindow.h"
#include "jsonhandler.h"
#include "quillgatelog.h"
#include "serviceports.h"
#include "statebody.h"
#include "udpsender.h"

namespace {
constexpr int POLL_MS = 200;  // how soon a stop request is seen without a shutdown wake-up
// The g_authevent value a code 15 packet must carry to count as a hand-off.
constexpr int HANDOFF_EVENT = 28;

#define UDPLOG(level, text) QGLOG(level, "udpchannel", text)

// Copies the bytes because a packet can start at an odd offset in the datagram, where reading
// through a cast pointer would be misaligned. There is no byte swap: both ends run on one machine.
quint32 Word(const char* p)
{
    quint32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// What a second start of the desktop program, an unprivileged sender, may say.
bool IsHandOff(const UdpResp& resp)
{
    if (resp.ver != 1) {
        return false;
    }
    // Code 30 passes whatever its body holds; only code 15 is narrowed by content.
    if (resp.cmd == 30) {
        return true;
    }
    if (resp.cmd != 15) {
        return false;
    }
    // A body that is not a JSON object gives an empty object here, so g_authevent reads as 0 and
    // the packet is refused.
    const QJsonObject doc = QJsonDocument::fromJson(resp.buf.toUtf8()).object();
    // The workMode key has to be absent because dealUdpPacket also looks for a work mode in code
    // 15, and an unprivileged sender could otherwise announce one.
    return doc.value(QStringLiteral("svrid")).toString().isEmpty() &&
           doc.value(QStringLiteral("g_authevent")).toInt() == HANDOFF_EVENT &&
           !doc.contains(QStringLiteral("svrlist")) && !doc.contains(QStringLiteral("workMode"));
}

bool IsWebUrl(const QString& text, QUrl* out)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty()) {
        return false;
    }
    *out = url;
    return true;
}
}  // namespace

// Needs the QCoreApplication to exist already, since it is the context object of the connection
// below.
UdpChannel::UdpChannel(QObject* parent) : QObject(parent)
{
    // Event travels in serviceStateChange, and a queued connection can copy only registered types.
    // The static makes the registration run once for all channels.
    static const int registered = qRegisterMetaType<Event>("Event");
    (void)registered;
    // Context object of the GUI thread: the browser starts from there.
    connect(this, &UdpChannel::openUrlRequested, QCoreApplication::instance(),
            [](const QString& url) { QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode)); },
            Qt::QueuedConnection);
}

// Returns a bound descriptor that the caller must close, -1 when no socket could be made, or -2
// when the bind failed. Success also sets m_port and m_lowPortsOpen, which the sender checks read
// later.
int UdpChannel::startListen(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        UDPLOG(QG_LOG_ERROR, QStringLiteral("udp listen create socket fail"));
        return -1;
    }
    // No address reuse: with it another local user's program could bind the
    // same port and take the service's notifications.
    // Room for a burst of state changes while the GUI catches up.
    const int rcvbuf = RECV_QUEUE_BYTES;
    // The result is not checked: the kernel may grant less than asked, and the socket still works
    // with a shorter queue.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved at once, because the logging below may change errno.
        const int err = errno;
        if (err == EADDRINUSE) {
            UDPLOG(QG_LOG_ERROR, QStringLiteral("notification port %1 is taken by another program: no notifications "
                                                "from the service can be received")
                                     .arg(port));
        } else {
            UDPLOG(QG_LOG_ERROR, QStringLiteral("udp bind port failed, port:%1, errno:%2").arg(port).arg(err));
        }
        CloseSocket(fd);
        return -2;
    }
    socklen_t len = sizeof(addr);
    // With port 0 the system chooses, and isOwnSender needs the real number to match the peer in
    // the socket table.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);  // also when the system picked it
    // Read once per bind, so a later change of the system setting is not noticed by a running
    // receiver.
    m_lowPortsOpen = LowPortsAreOpen();
    if (m_lowPortsOpen) {
        UDPLOG(QG_LOG_INFO, QStringLiteral("any program may bind ports below 1024 here: notifications are taken only "
                                           "from a port root holds"));
    }
    return fd;
}

void UdpChannel::stop()
{
    // Set before the shutdown, so that a loop woken by it already finds the flag. Nothing clears
    // the flag: a run() started after stop() leaves without reading a datagram.
    m_stop = true;
    const int fd = m_fd.load();
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
    }
}

int UdpChannel::listen()
{
    // A second call with the socket already bound changes nothing and returns 0.
    if (m_fd.load() < 0) {
        const int fd = startListen(notifyPort());
        if (fd < 0) {
            return fd;
        }
        m_fd = fd;
    }
    return 0;
}

// Takes over the socket bound by listen(), or binds one itself, and closes it on the way out.
// Blocks its thread until stop() is called.
void UdpChannel::run()
{
    UDPLOG(QG_LOG_DEBUG, QStringLiteral("====== UdpChannel::run ======"));
    const int bound = m_fd.load();
    const int fd = bound >= 0 ? bound : startListen(notifyPort());
    if (fd < 0) {
        UDPLOG(QG_LOG_ERROR, QStringLiteral("quillgate listen udp port fail, sockFd:%1").arg(fd));
        return;
    }
    m_fd = fd;
    // The socket is drained before each datagram is decoded, and the GUI
    // thread is never handed more than a window's worth at a time.
    CDatagramInbox inbox(RECV_BUF, INBOX_DATAGRAMS, INBOX_BYTES, PRIVILEGED_PORT_LIMIT);
    CHandOverWindow window(HANDOVER_WINDOW, HANDOVER_BATCH);
    while (!m_stop) {
        // A failed drain is only logged; datagrams already in the inbox are still dealt with
        // below.
        if (inbox.drain(fd) != 0) {
            UDPLOG(QG_LOG_ERROR, QStringLiteral("udp recv packet error, errno:%1").arg(getErrorNo()));
        }
        CDatagramInbox::Item item;
        // The window is tested first, so while it is closed the datagram stays in the inbox
        // instead of being taken out and lost.
        if (window.open() && inbox.take(&item)) {
            const int handOff = dealDatagram(item.data, item.trusted, item.port);
            // Answered only after dealDatagram has emitted the packet's signals, so the answer
            // tells the sender that its request was passed on.
            if (handOff != 0) {
                answerHandOff(fd, item.port, handOff);
            }
            // Counts each datagram taken, including one whose packets were all dropped.
            window.handed();
            continue;
        }
        // Reached only when nothing could be taken: the inbox is empty or the window is closed.
        window.flush();
        // Wait for datagrams while there is room, for the GUI thread to take
        // in a batch, or for a shutdown (reported even with no events asked).
        pollfd pfd[2] = {{fd, static_cast<short>(inbox.full() ? 0 : POLLIN), 0}, {window.wakeFd(), POLLIN, 0}};
        // The result does not matter. Timeout, data, wake-up and interruption all lead back to the
        // loop test and another drain.
        poll(pfd, 2, POLL_MS);
        window.clearWake();
    }
    // Cleared before the close, so that a later stop() does not shut down a descriptor number that
    // has been reused.
    m_fd = -1;
    CloseSocket(fd);
}

// A datagram may hold several packets back to back. A bad header ends the work on the rest, but
// packets before it have already taken effect, and a hand-off among them is still returned for its
// answer. With several hand-offs the last code counts.
int UdpChannel::dealDatagram(const QByteArray& data, bool trusted, int senderPort)
{
    int handOff = 0;
    int ownSender = -1;  // looked up at the first hand-off: 1 this user's, 0 not
    // Where any user can bind low ports, the port number alone proves nothing, so root must be
    // seen holding it. Failing that, the datagram is treated like one from an ordinary port, not
    // discarded.
    if (trusted && m_lowPortsOpen && !IsUdpPortHeldBy(senderPort, 0)) {
        UDPLOG(QG_LOG_ERROR, QStringLiteral("udp packet from port %1 not held by root: not the service's").arg(senderPort));
        trusted = false;
    }
    int pos = 0;
    // Fewer than 12 bytes at the end are ignored. onUdpSend relies on this: for a 10-byte body it
    // sends 23 bytes, the first packet ends at 22, and the closing NUL is left over.
    while (data.size() - pos >= HEAD_LEN) {
        UdpResp resp;
        resp.ver = static_cast<int>(Word(data.constData() + pos));
        resp.cmd = static_cast<int>(Word(data.constData() + pos + 4));
        const quint32 len = Word(data.constData() + pos + 8);
        if (resp.ver != 1 && resp.ver != 2) {
            UDPLOG(QG_LOG_ERROR, QStringLiteral("udp recv packet ver error, ver:%1").arg(resp.ver));
            return handOff;
        }
        if (CheckUdpCmd(resp.cmd) != 0) {
            UDPLOG(QG_LOG_ERROR, QStringLiteral("udp recv packet cmd error, cmd:%1").arg(resp.cmd));
            return handOff;
        }
        // Not negative, as the loop condition guarantees a whole header; this makes the cast below
        // sound.
        const int rest = data.size() - pos - HEAD_LEN;
        // Compared unsigned: a length of 0xFFFFFFFF would become -1 as an int and pass the test.
        if (len > static_cast<quint32>(rest)) {
            UDPLOG(QG_LOG_ERROR,
                   QStringLiteral("udp recv packet length error, bufLen:%1, resp.bufLen:%2").arg(rest).arg(len));
            return handOff;
        }
        resp.bufLen = static_cast<int>(len);
        const QByteArray body = data.mid(pos + HEAD_LEN, resp.bufLen);
        // The text ends at the first NUL, but bufLen keeps the full length, since the step to the
        // next packet depends on it.
        const int nul = body.indexOf('\0');
        resp.buf = QString::fromUtf8(nul < 0 ? body : body.left(nul));
        // Tested here so that the body is not formatted for each packet when debug logging is off.
        if (QuillGateLog::instance()->m_level >= QG_LOG_DEBUG) {
            UDPLOG(QG_LOG_DEBUG, QStringLiteral("[***Udp Recv***]Ver:%1, cmd:%2, Len:%3\n%4")
                                     .arg(resp.ver)
                                     .arg(resp.cmd)
                                     .arg(resp.bufLen)
                                     .arg(resp.buf));
        }
        if (trusted) {
            dealUdpPacket(&resp);
        } else if (!IsHandOff(resp)) {
            UDPLOG(QG_LOG_ERROR, QStringLiteral("udp packet from an unprivileged port dropped, cmd:%1").arg(resp.cmd));
        } else {
            // The lookup scans the kernel's socket table, so its result is kept for the other
            // packets of this datagram.
            if (ownSender < 0) {
                ownSender = isOwnSender(senderPort) ? 1 : 0;
            }
            if (ownSender == 1) {
                dealUdpPacket(&resp);
                // Set only for an accepted packet. A refused sender gets no answer and finds out
                // by its timeout.
                handOff = resp.cmd;
            } else {
                UDPLOG(QG_LOG_ERROR, QStringLiteral("hand-off from port %1 refused: not a program of this user, cmd:%2")
                                         .arg(senderPort)
                                         .arg(resp.cmd));
            }
        }
        // Dropped packets are stepped over too, so one refusal does not hide those behind it.
        pos += HEAD_LEN + resp.bufLen;
    }
    return handOff;
}

bool UdpChannel::isOwnSender(int senderPort) const
{
    // Compares with this process's real user id. m_port must have been set by startListen.
    return IsUdpSenderOfUid(senderPort, m_port, getuid());
}

// The header alone, with the code taken: the sender may close its socket.
void UdpChannel::answerHandOff(int fd, int senderPort, int cmd)
{
    // Version 1, the same code and no body: exactly what onUdpSend compares before it reports
    // success.
    const quint32 head[3] = {1, static_cast<quint32>(cmd), 0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(senderPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Does not wait, so a full send queue cannot hold up the receiving thread. If this fails, the
    // sender runs into its timeout.
    if (sendto(fd, head, sizeof(head), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != sizeof(head)) {
        UDPLOG(QG_LOG_ERROR, QStringLiteral("hand-off answer not sent, errno:%1").arg(getErrorNo()));
    }
}

// Returns 0 for a known code and 1 otherwise. The list must stay in step with the switch in
// dealUdpPacket: a code added only there is rejected before it arrives.
int UdpChannel::CheckUdpCmd(int cmd)
{
    switch (cmd) {
    case 15: case 30: case 31: case 32: case 53: case 54: case 55: case 56: case 57: case 58:
        return 0;
    default:
        UDPLOG(QG_LOG_ERROR, QStringLiteral("udp cmd error, cmd:%1").arg(cmd));
        return 1;
    }
}

void UdpChannel::dealUdpPacket(UdpResp* resp)
{
    switch (resp->cmd) {
    // One body can report both a state and a work mode; the state goes out first.
    case 15:
        dealServiceStateChange(resp);
        dealRecvServiceWorkMode(resp);
        break;
    case 30: dealDownloadConfig(resp); break;
    // Known and accepted, but without effect.
    case 31: break;
    case 32: dealRecvServiceWorkMode(resp); break;
    case 53: dealServiceNotifyMessage(resp); break;
    case 54: dealNotifyToolTips(resp); break;
    case 55: dealServiceNotifyProxy(resp); break;
    case 56: dealServiceOpenHomeUrl(resp); break;
    case 57: dealServiceNotifyMessageBox(resp); break;
    case 58: dealGateWayNotifyMessage(resp); break;
    default:
        UDPLOG(QG_LOG_ERROR, QStringLiteral("udp cmd error, cmd:%1").arg(resp->cmd));
    }
}

// Emits from the receiver's thread when called through run(), so receivers living in another
// thread get a queued copy.
void UdpChannel::emitState(const QString& uid, const Event& event)
{
    emit serviceStateChange(uid, event);
}

void UdpChannel::dealServiceStateChange(UdpResp* resp)
{
    // Each uid and event pair that ReadStateBody passes back becomes one signal.
    ReadStateBody(resp->buf.toUtf8(), [this](const QString& uid, const Event& event) { emitState(uid, event); });
}

void UdpChannel::dealRecvServiceWorkMode(UdpResp* resp)
{
    JsonHandler json;
    const QByteArray body = resp->buf.toUtf8();
    // Code 15 comes through here as well, often with no such key. Without this test a missing mode
    // would be announced as if it were a real one.
    if (!json.isContains(body, QStringLiteral("workMode"))) {
        return;
    }
    const int mode = json.msgRespInfoParseInt(body, QStringLiteral("workMode"));
    UDPLOG(QG_LOG_INFO, QStringLiteral("recv work mode =%1").arg(mode));
    emit recvServiceWorkMode(mode);
}

// Reached by the service and by a hand-off alike, as code 30 is open to this user's own programs.
void UdpChannel::dealDownloadConfig(UdpResp* resp)
{
    JsonHandler json;
    const QByteArray body = resp->buf.toUtf8();
    emit downloadConfig(json.msgRespInfoParse(body, QString(), QStringLiteral("confSvrIp")),
                        json.msgRespInfoParseInt(body, QStringLiteral("confSvrPort")));
}

void UdpChannel::dealServiceNotifyMessage(UdpResp* resp)
{
    JsonHandler json;
    const QByteArray body = resp->buf.toUtf8();
    Event event;
    // Notifications 200, 201 and 202 share the state signal and differ by this number. Their uid
    // is empty because they belong to no particular one.
    event.event = 200;
    event.info = json.msgRespInfoParse(body, QString(), QStringLiteral("message"));
    event.type = json.msgRespInfoParseInt(body, QStringLiteral("type"));
    emitState(QString(), event);
}

void UdpChannel::dealNotifyToolTips(UdpResp* resp)
{
    JsonHandler json;
    Event event;
    event.event = 201;
    event.info = json.msgRespInfoParse(resp->buf.toUtf8(), QString(), QStringLiteral("message"));
    emitState(QString(), event);
}

void UdpChannel::dealServiceNotifyMessageBox(UdpResp* resp)
{
    JsonHandler json;
    Event event;
    event.event = 202;
    event.info = json.msgRespInfoParse(resp->buf.toUtf8(), QString(), QStringLiteral("message"));
    emitState(QString(), event);
}

void UdpChannel::dealGateWayNotifyMessage(UdpResp* resp)
{
    JsonHandler json;
    const QByteArray body = resp->buf.toUtf8();
    Event event;
    // Same number as dealServiceNotifyMessage, but the text comes from "msg", and title, msgId and
    // msgBoxType are filled instead of type.
    event.event = 200;
    event.title = json.msgRespInfoParse(body, QString(), QStringLiteral("title"));
    event.info = json.msgRespInfoParse(body, QString(), QStringLiteral("msg"));
    event.msgId = json.msgRespInfoParse(body, QString(), QStringLiteral("msgId"));
    event.msgBoxType = json.msgRespInfoParseInt(body, QStringLiteral("msgBoxType"));
    emitState(QString(), event);
}

void UdpChannel::dealServiceNotifyProxy(UdpResp* resp)
{
    JsonHandler json;
    json.msgRespInfoParse(resp->buf.toUtf8(), QString(), QStringLiteral("action"));
}

void UdpChannel::dealServiceOpenHomeUrl(UdpResp* resp)
{
    JsonHandler json;
    const QString text = json.msgRespInfoParse(resp->buf.toUtf8(), QString(), QStringLiteral("url"));
    // A missing url is passed over silently; one with a wrong scheme or no host is logged.
    if (text.isEmpty()) {
        return;
    }
    QUrl url;
    if (!IsWebUrl(text, &url)) {
        UDPLOG(QG_LOG_ERROR, QStringLiteral("url refused, not http or https: %1").arg(text));
        return;
    }
    // Sent fully encoded, so that the strict parse in the constructor's handler accepts the text
    // again.
    emit openUrlRequested(url.toString(QUrl::FullyEncoded));
}

// Blocks the caller for up to HANDOFF_ANSWER_MS. Returns 0 only for a matching answer.
int UdpChannel::onUdpSend(int cmd, QString body)
{
    const QByteArray text = body.toUtf8();
    QByteArray block(HEAD_LEN + text.size() + 1, '\0');
    // The length leaves out the closing NUL, which is sent all the same.
    const quint32 head[3] = {1, static_cast<quint32>(cmd), static_cast<quint32>(text.size())};
    memcpy(block.data(), head, sizeof(head));
    memcpy(block.data() + HEAD_LEN, text.constData(), static_cast<size_t>(text.size()));
    // Bound to 127.0.0.1 and connected to the receiver, as the receiver looks
    // for it; open until answered, so that the receiver finds it.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free source port.
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in to = me;
    to.sin_port = htons(static_cast<uint16_t>(notifyPort()));
    // Each step runs only if the one before succeeded. Connecting also limits what is received to
    // the receiver's datagrams and lets a refused port show up as an error in recv.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
        send(fd, block.constData(), static_cast<size_t>(block.size()), 0) != block.size()) {
        UDPLOG(QG_LOG_ERROR, QStringLiteral("udp send packet error, errno:%1").arg(getErrorNo()));
        if (fd >= 0) {
            CloseSocket(fd);
        }
        return -1;
    }
    int rc = -1;
    QElapsedTimer clock;
    clock.start();
    // The remaining time is taken from the clock each round, so interruptions and wrong answers do
    // not prolong the wait: after 1200 ms, 3800 are left.
    for (qint64 left = HANDOFF_ANSWER_MS; left > 0 && rc != 0; left = HANDOFF_ANSWER_MS - clock.elapsed()) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        quint32 answer[3] = {0, 0, 0};
        const ssize_t got = recv(fd, answer, sizeof(answer), MSG_DONTWAIT);
        if (got < 0 && errno == ECONNREFUSED) {
            break;  // nothing listens on the port
        }
        // An answer with another version, code or size is ignored and the wait goes on.
        if (got == static_cast<ssize_t>(sizeof(answer)) && answer[0] == 1 && answer[1] == static_cast<quint32>(cmd)) {
            rc = 0;
        }
    }
    if (rc != 0) {
        UDPLOG(QG_LOG_ERROR, QStringLiteral("the running program did not take the hand-off, cmd:%1").arg(cmd));
    }
    CloseSocket(fd);
    return rc;
}
