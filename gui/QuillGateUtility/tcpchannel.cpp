/*
 * Carries one request and its reply over a new local TCP connection, each as a 12-byte header of
 * three big-endian 32-bit numbers and a body. onSend connects, onSocketConnected writes the frame,
 * and onRecv collects the reply over as many signals as it takes. Reply, link failure and time-out
 * all end in responseCmd, and m_reported lets only the first through. sendSync is a separate path
 * that reads no reply. The parse state is never reset, so a channel serves a single request.
 */
#include "tcpchannel.h"

#include <functional>

#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include "jsonhandler.h"
#include "quillgatelog.h"
#include "serviceports.h"

const char* const SERVICE_NAME = "TvnAuthService";
int TcpChannel::s_requestDeadlineMs = 5000;

namespace {
constexpr int STATS_CMD = 18;  // sent every second: never logged

bool Quiet(int cmd) { return cmd == STATS_CMD || cmd == TcpChannel::KEEP_ALIVE_CMD; }

QString LinkErrorText()
{
    return QStringLiteral("与 %1 服务通信异常").arg(QLatin1String(SERVICE_NAME));
}

// Runs a local event loop until done() holds, the socket signals, or ms pass.
template <typename Signal>
bool WaitLocally(QTcpSocket* socket, Signal signal, int ms, const std::function<bool()>& done)
{
    // A state already reached may send no further signal, and the loop would then run until the
    // timer ends.
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(socket, signal, &loop, &QEventLoop::quit);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
    timer.start(ms);
    // A wake-up does not prove success: bytesWritten also comes after a partial write, so done()
    // is asked again.
    while (!done() && timer.isActive()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            break;
        }
    }
    return done();
}
}  // namespace

QString RequestFailureText(const QString& what, const TcpResp& resp)
{
    QString why;
    // Status -3 shows the channel's own text, while 5 looks for errInfo in the reply; if either is
    // empty, the number is shown.
    if (resp.err <= -2 && resp.err >= -99) {
        why = resp.buf;  // the channel's own text: no link, or no answer in time
    } else {
        why = JsonHandler().msgRespInfoParse(resp.buf.toUtf8(), QString(), QStringLiteral("errInfo"));
    }
    if (why.isEmpty()) {
        why = QStringLiteral("错误码 %1").arg(resp.err);
    }
    return QStringLiteral("%1失败：%2").arg(what, why);
}

TcpChannel::TcpChannel(QObject* parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    static const int registered = qRegisterMetaType<TcpResp>("TcpResp");
    (void)registered;
    connect(m_socket, &QTcpSocket::readyRead, this, &TcpChannel::onRecv);
    connect(m_socket, &QTcpSocket::disconnected, this, &TcpChannel::onSocketDisConnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &TcpChannel::OnSocketError);
}

TcpChannel::~TcpChannel()
{
    stopTimer();
    // close() can emit disconnected, which would report a failure to the handler from a channel
    // being destroyed; the slots are therefore cut off first.
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->close();
    m_handler = nullptr;
}

void TcpChannel::connectToService()
{
    m_socket->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(commandPort()),
                            QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void TcpChannel::setReplyCap(int bytes)
{
    // A request for 100 becomes 16383, and 20000000 becomes 17825792. qBound takes references; the
    // casts pass temporaries, so the constants need no definition outside the class.
    m_replyCap = qBound(static_cast<int>(MAX_REPLY_BODY), bytes, static_cast<int>(MAX_WIDE_REPLY_BODY));
}

void TcpChannel::onSend(RespHandler* handler, int cmd, const QString& body, int timeout)
{
    m_handler = handler;
    m_cmd = cmd;
    m_body = body;
    // Connected here and not in the constructor, because sendSync writes its frame itself and
    // would otherwise send it twice.
    connect(m_socket, &QTcpSocket::connected, this, &TcpChannel::onSocketConnected);
    connectToService();
    // A timeout of 0 starts no timer; then only a reply or a link failure ends the request.
    if (timeout != 0) {
        m_timerId = startTimer(timeout, Qt::CoarseTimer);
    }
}

QByteArray TcpChannel::frame() const
{
    // The length field counts UTF-8 bytes, not characters, so the text is converted first. Command
    // 19 with an empty body gives just the header 1, 19, 0.
    const QByteArray body = m_body.toUtf8();
    QByteArray out(HEAD_LEN, '\0');
    qToBigEndian<quint32>(1, out.data());
    qToBigEndian<quint32>(static_cast<quint32>(m_cmd), out.data() + 4);
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), out.data() + 8);
    if (!Quiet(m_cmd)) {
        // Headers only: request bodies carry passwords and PINs.
        QGLOG(QG_LOG_DEBUG, "tcpchannel",
              QStringLiteral("[***Tcp Send***]Ver:%1, Cmd:%2, Len:%3").arg(1).arg(m_cmd).arg(body.size()));
    }
    return out + body;
}

qint64 TcpChannel::writeFrame()
{
    const qint64 written = m_socket->write(frame());
    QGLOG(QG_LOG_DEBUG, "tcpchannel", QStringLiteral("QTcpSocket write data len %1").arg(written));
    return written;
}

void TcpChannel::onSocketConnected()
{
    writeFrame();
}

int TcpChannel::socketRead(QByteArray* buf, int len)
{
    buf->resize(len);
    qint64 got = m_socket->read(buf->data(), len);
    if (got < 0) {
        got = 0;
    }
    if (got != len) {
        QGLOG(QG_LOG_ERROR, "tcpchannel", QStringLiteral("tcp socket read, readlen:%1, len:%2").arg(got).arg(len));
    }
    // Shrunk to what was really read, so that onRecv can append the whole buffer and count by its
    // size.
    buf->resize(static_cast<int>(got));
    return static_cast<int>(got);
}

void TcpChannel::onRecv()
{
    // Bytes after the report are drained and dropped. sendSync sets m_reported beforehand, so an
    // answer to it ends here too.
    if (m_reported) {
        m_socket->readAll();
        return;
    }
    if (!m_headDone) {
        // The header may come in pieces: keep what came and wait for the rest.
        QByteArray part;
        // Never asks for more than the header still lacks: after 5 bytes it wants 7, and the
        // body's bytes stay in the socket.
        socketRead(&part, qMin<int>(HEAD_LEN - m_head.size(), static_cast<int>(m_socket->bytesAvailable())));
        m_head += part;
        if (m_head.size() < HEAD_LEN) {
            return;
        }
        m_headDone = true;
        // A reply's header holds command, status and length, whereas a request's holds 1, command
        // and length; the offsets mean different things in each direction.
        const int cmd = qFromBigEndian<qint32>(m_head.constData());
        m_status = qFromBigEndian<qint32>(m_head.constData() + 4);
        const qint32 length = qFromBigEndian<qint32>(m_head.constData() + 8);
        if (cmd != m_cmd) {
            QGLOG(QG_LOG_ERROR, "tcpchannel",
                  QStringLiteral("tcp recv cmd error, recv cmd:%1, send cmd:%2!").arg(cmd).arg(m_cmd));
        }
        // Tested before anything is awaited; a length equal to the cap passes. After the failure
        // report, the rest of the data falls into the discard branch above.
        if (length < 0 || length > m_replyCap) {
            QGLOG(QG_LOG_ERROR, "tcpchannel", QStringLiteral("tcp recv resp length error, len:%1").arg(length));
            reportLinkFailure(LinkErrorText());
            return;
        }
        m_awaited = length;
    }
    // An empty body goes straight to the report. Otherwise each call takes what has arrived: of 10
    // bytes, 4 leave 6 awaited, and the next signal goes on from there.
    if (m_awaited > 0) {
        QByteArray part;
        const int want = qMin<int>(m_awaited, static_cast<int>(m_socket->bytesAvailable()));
        if (want > 0) {
            socketRead(&part, want);
            m_recv += part;
            m_awaited -= part.size();
        }
        if (m_awaited > 0) {
            return;
        }
    }
    // The text ends at the first zero byte, if there is one. Decoding waits for the whole body,
    // since a piece may end in the middle of a UTF-8 character.
    const int nul = m_recv.indexOf('\0');
    QString text = QString::fromUtf8(nul < 0 ? m_recv : m_recv.left(nul));
    if (!Quiet(m_cmd)) {
        QGLOG(QG_LOG_DEBUG, "tcpchannel",
              QStringLiteral("[***Tcp Recv***]Cmd:%1, Err:%2, Len:%3\n%4")
                  .arg(m_cmd)
                  .arg(m_status)
                  .arg(m_recv.size())
                  .arg(text.left(MAX_REPLY_BODY + 1)));  // a wide reply's head only
    }
    // Set before the handler is called: if the handler runs an event loop, a time-out or
    // disconnect arriving there must not report a second time.
    m_reported = true;
    stopTimer();
    responseCmd(m_cmd, m_status, text);
}

void TcpChannel::responseCmd(int cmd, int err, QString& text)
{
    TcpResp resp;
    resp.cmd = cmd;
    resp.err = err;
    // Counts the UTF-8 bytes of the text handed over, which can differ from the number of
    // characters in buf.
    resp.bufLen = text.toUtf8().size();
    resp.buf = text;
    // The reply is a local object passed by reference, so a handler must copy what it wants to
    // keep. Without a handler the result is dropped.
    if (m_handler) {
        m_handler->onRecvResponse(this, resp);
    }
}

void TcpChannel::reportLinkFailure(const QString& text)
{
    if (m_reported) {
        return;
    }
    m_reported = true;
    stopTimer();
    QString copy = text;
    responseCmd(m_cmd, -2, copy);
}

void TcpChannel::onSocketDisConnected()
{
    // Closed before the whole reply: report once, so no window waits forever.
    if (!m_reported && m_handler) {
        QGLOG(QG_LOG_ERROR, "tcpchannel", QStringLiteral("tcp connection closed before reply, cmd:%1").arg(m_cmd));
        reportLinkFailure(LinkErrorText());
    }
}

void TcpChannel::OnSocketError(QAbstractSocket::SocketError error)
{
    // A close by the other side is left to onSocketDisConnected, which follows this signal and
    // reports it.
    if (error == QAbstractSocket::RemoteHostClosedError || m_reported) {
        return;
    }
    if (!Quiet(m_cmd)) {
        QGLOG(QG_LOG_ERROR, "tcpchannel",
              QStringLiteral("socket connect error,%1, state:%2, cmd:%3")
                  .arg(m_socket->errorString())
                  .arg(static_cast<int>(error))
                  .arg(m_cmd));
    }
    if (!m_handler) {
        return;
    }
    reportLinkFailure(QStringLiteral("与 %1 服务通信异常, 请检查该服务的运行状态是否正常").arg(QLatin1String(SERVICE_NAME)));
}

void TcpChannel::stopTimer()
{
    // Id 0 stands for no running timer, so repeated calls do no harm.
    if (m_timerId != 0) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
}

void TcpChannel::timerEvent(QTimerEvent* /*event*/)
{
    // A QObject timer repeats until killed, so the first expiry has to stop it.
    stopTimer();
    QGLOG(QG_LOG_ERROR, "tcpchannel", QStringLiteral("cmd %1 send timeout").arg(m_cmd));
    if (m_handler && !m_reported) {
        m_reported = true;
        QString text = QStringLiteral("发送超时，未收到响应报文");
        responseCmd(m_cmd, -3, text);
    }
}

// Returns 0 once the frame is handed to the socket, -1 on failure. The channel deletes itself
// either way, so it must be created with new and not used afterwards.
int TcpChannel::sendSync(RespHandler* handler, int cmd, const QString& body)
{
    m_handler = handler;
    m_cmd = cmd;
    m_body = body;
    m_reported = true;  // no reply is read, nothing reported
    connectToService();
    int result = 0;
    // A local loop instead of waitForConnected: the windows keep painting.
    if (!WaitLocally(m_socket, &QAbstractSocket::connected, SYNC_WAIT_MS,
                     [this] { return m_socket->state() == QAbstractSocket::ConnectedState; })) {
        QGLOG(QG_LOG_ERROR, "tcpchannel",
              QStringLiteral("socket connect error:%1, cmd:%2").arg(m_socket->errorString()).arg(cmd));
        result = -1;
    } else {
        writeFrame();
        // Only a call without a handler also waits until the socket's buffer is empty. Connecting
        // and writing have separate limits of 500 ms, about one second together.
        if (!handler &&
            !WaitLocally(m_socket, &QAbstractSocket::bytesWritten, SYNC_WAIT_MS,
                         [this] { return m_socket->bytesToWrite() == 0; })) {
            QGLOG(QG_LOG_ERROR, "tcpchannel", QStringLiteral("QTcpSocket write data timeout"));
            result = -1;
        }
    }
    deleteLater();
    return result;
}

void TcpChannel::onParentDestroyed()
{
    // With the handler cleared, responseCmd drops whatever still arrives before the deferred
    // deletion runs.
    m_handler = nullptr;
    deleteLater();
}
