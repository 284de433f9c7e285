// The notification receiver: packet decoding, who may send, URLs opened on
// the GUI thread only for web schemes, and an orderly stop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "FakeService.h"
#include "datagraminbox.h"
#include "handoverwindow.h"
#include "notificationwatch.h"
#include "GuiTestSupport.h"
#include "qg_testing/TimeFactor.h"
#include "qg_testing/Watchdog.h"
#include "serviceports.h"
#include "udpchannel.h"

namespace {

// Tests the receiver in layers: packets given straight to dealDatagram, the inbox and the
// hand-over window each on their own, and then the whole receiver in its thread with real sockets.
// Packet builds the input and CRecorder turns the emitted signals into lines of text, so an
// expectation is a list of strings in order. Tests of the running receiver wait for its start in
// the log before they send, and place what must be dropped ahead of something that must arrive,
// whose arrival shows that the earlier packets were handled. CNobodyChild supplies the other local
// user for the checks on who sent a packet.
QByteArray Packet(quint32 ver, quint32 code, const QByteArray& body)
{
    QByteArray out(12, '\0');
    // The header is three 32-bit numbers in host byte order: version, code and body length.
    // Packet(2, 54, "{}") is therefore 14 bytes long, with 2 in the last field.
    const quint32 head[3] = {ver, code, static_cast<quint32>(body.size())};
    memcpy(out.data(), head, sizeof(head));
    return out + body;
}

// Every emission of a receiver as one line of text, in order.
class CRecorder : public QObject {
public:
    // The recorder is the context object of each connection, so the lambdas run in the recorder's
    // thread. When the channel lives in another thread the signals arrive as posted events, and
    // the list needs no lock.
    explicit CRecorder(UdpChannel* channel)
    {
        connect(channel, &UdpChannel::serviceStateChange, this, [this](const QString& uid, const Event& e) {
            // The four texts go in with one call of arg, so a percent sign followed by a digit
            // inside one of them is not taken for the place of the next.
            m_lines << QStringLiteral("state %1 ev=%2 st=%3 type=%4 box=%5 id=%6 title=%7 info=%8 ip=%9")
                           .arg(uid)
                           .arg(e.event)
                           .arg(e.status)
                           .arg(e.type)
                           .arg(e.msgBoxType)
                           .arg(e.msgId, e.title, e.info, e.svrIp);
        });
        connect(channel, &UdpChannel::downloadConfig, this,
                [this](const QString& addr, int port) { m_lines << QStringLiteral("download %1:%2").arg(addr).arg(port); });
        connect(channel, &UdpChannel::recvServiceWorkMode, this,
                [this](int mode) { m_lines << QStringLiteral("mode %1").arg(mode); });
    }
    QStringList m_lines;
};

// Joined into one std::string so that a failed comparison prints readable text, one emission per
// line.
std::string Lines(const QStringList& lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

// One datagram may hold several packets. An empty expectation means the datagram must be dropped
// without any signal.
struct DatagramCase {
    const char* name;
    QByteArray datagram;
    QStringList expect;
};

// Covers the decoder alone, with no socket or thread, so each case depends on its bytes only.
TEST(UdpChannel, DecodesDatagramsAsTheServiceSendsThem)
{
    const QByteArray list =
        R"({"svrid":"","g_authevent":3,"g_authstatus":1,"svrlist":[)"
        R"({"svrid":"a","authevent":12,"svr_status":1,"info":"ok","svr_ip":"10.1.1.1"},)"
        R"({"svrid":"b","authevent":2,"svr_status":2}]})";
    // Truncation is tested at both ends of a packet. Cutting a 14-byte packet to 13 leaves one
    // body byte where the header announces two, and 11 bytes are fewer than the 12 of a header;
    // both yield nothing. A body that is not JSON still yields a state, with -1 for event and
    // status. A lone gateway's event is read only as text, so the number 12 gives 0 there, while
    // an entry of svrlist may carry it as number or text.
    const DatagramCase cases[] = {
        {"version 3", Packet(3, 53, R"({"message":"m"})"), {}},
        {"unknown code", Packet(2, 16, "{}"), {}},
        {"two packets in one datagram",
         Packet(2, 54, R"({"message":"tip"})") + Packet(2, 57, R"({"message":"box"})"),
         {"state  ev=201 st=-1 type=1 box=0 id= title= info=tip ip=",
          "state  ev=202 st=-1 type=1 box=0 id= title= info=box ip="}},
        {"gateway event as text",
         Packet(2, 15, R"({"svrid":"g1","authevent":"7","svr_status":2,"info":"i","svr_ip":"1.2.3.4"})"),
         {"state g1 ev=7 st=2 type=1 box=0 id= title= info=i ip=1.2.3.4"}},
        {"gateway event as number is not read",
         Packet(2, 15, R"({"svrid":"g1","authevent":12})"),
         {"state g1 ev=0 st=0 type=1 box=0 id= title= info= ip="}},
        {"hand-off event",
         Packet(2, 15, R"({"svrid":"","g_authevent":28,"g_authstatus":203})"),
         {"state  ev=28 st=203 type=1 box=0 id= title= info= ip="}},
        {"service with two gateways",
         Packet(2, 15, list),
         {"state  ev=3 st=1 type=1 box=0 id= title= info= ip=",
          "state a ev=12 st=1 type=1 box=0 id= title= info=ok ip=10.1.1.1",
          "state b ev=2 st=2 type=1 box=0 id= title= info=ok ip=10.1.1.1"}},
        {"gateways' events as the service writes them, as text",
         Packet(2, 15,
                R"({"svrid":"","g_authevent":-1,"g_authstatus":0,"svrlist":[)"
                R"({"svrid":"a","authevent":"-1","svr_status":0,"info":""},)"
                R"({"svrid":"b","authevent":"7","svr_status":1,"info":"in"}]})"),
         {"state  ev=-1 st=0 type=1 box=0 id= title= info= ip=", "state a ev=-1 st=0 type=1 box=0 id= title= info= ip=",
          "state b ev=7 st=1 type=1 box=0 id= title= info=in ip="}},
        {"work mode after the state",
         Packet(2, 15, R"({"svrid":"","g_authevent":1,"g_authstatus":0,"workMode":2})"),
         {"state  ev=1 st=0 type=1 box=0 id= title= info= ip=", "mode 2"}},
        {"body not JSON", Packet(2, 15, "not json"), {"state  ev=-1 st=-1 type=1 box=0 id= title= info= ip="}},
        {"message without type",
         Packet(2, 53, R"({"message":"m"})"),
         {"state  ev=200 st=-1 type=0 box=0 id= title= info=m ip="}},
        {"message of type 2",
         Packet(2, 53, R"({"message":"m","type":2})"),
         {"state  ev=200 st=-1 type=2 box=0 id= title= info=m ip="}},
        {"gateway message",
         Packet(2, 58, R"({"title":"T","msg":"M","msgId":"9","msgBoxType":3})"),
         {"state  ev=200 st=-1 type=1 box=3 id=9 title=T info=M ip="}},
        {"download request",
         Packet(1, 30, R"({"confSvrIp":"10.0.0.5","confSvrPort":8443})"),
         {"download 10.0.0.5:8443"}},
        {"NUL ends the body",
         Packet(2, 54, QByteArray(R"({"message":"a"})") + '\0' + "junk"),
         {"state  ev=201 st=-1 type=1 box=0 id= title= info=a ip="}},
        {"length beyond the datagram", Packet(2, 54, "{}").left(13), {}},
        {"short datagram", QByteArray(11, '\1'), {}},
        {"proxy and nothing codes", Packet(2, 55, R"({"action":1})") + Packet(2, 31, ""), {}},
    };
    for (const DatagramCase& c : cases) {
        SCOPED_TRACE(c.name);
        UdpChannel channel;
        CRecorder rec(&channel);
        // Passing true treats the sender as the service, so no socket has to exist on port 999.
        // Channel and recorder share this thread, hence the lines are complete when the call
        // returns.
        channel.dealDatagram(c.datagram, true, 999);
        EXPECT_EQ(Lines(c.expect), Lines(rec.m_lines));
    }
}

// A UDP socket of this process on 127.0.0.1 (at port, or one the system
// picks), connected to 127.0.0.1:peer unless peer is 0; its port in *bound.
int OwnSender(int peer, int* bound, bool reuse = false, int port = 0)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Must come before bind: the option decides whether this bind may share a port that is already
    // held.
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    // With port 0 the system chooses at bind, so the real number can be read only afterwards.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
    // Connecting a UDP socket sends nothing. It records the peer in the kernel, which is what the
    // receiver's check of a hand-off's sender looks for.
    if (peer != 0) {
        a.sin_port = htons(static_cast<uint16_t>(peer));
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    }
    // The caller closes it, and not before the receiver has judged the port: a closed socket can
    // no longer be found.
    return fd;
}

// What a sender on an unprivileged port may say, from this user's own
// hand-off socket: only the two hand-off requests, each answered.
TEST(UdpChannel, UnprivilegedSendersOnlyHandOff)
{
    // The same state body is refused in version 2 and taken in version 1, and in version 1 only
    // the event pair 28 and 203 passes. The answered value is what dealDatagram returns: the code
    // of the request taken, or 0.
    const struct {
        const char* name;
        QByteArray datagram;
        int emissions;
        int answered;
    } cases[] = {
        {"message", Packet(2, 53, R"({"message":"m"})"), 0, 0},
        {"URL", Packet(2, 56, R"({"url":"http://x/"})"), 0, 0},
        {"service state of version 2", Packet(2, 15, R"({"svrid":"","g_authevent":28,"g_authstatus":203})"), 0, 0},
        {"other service event", Packet(1, 15, R"({"svrid":"","g_authevent":3,"g_authstatus":1})"), 0, 0},
        {"hand-off raise", Packet(1, 15, R"({"svrid":"","g_authevent":28,"g_authstatus":203})"), 1, 15},
        {"hand-off download", Packet(1, 30, R"({"confSvrIp":"a","confSvrPort":1})"), 1, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpChannel channel;
        // Port 0 lets the system choose, and the descriptor returned is closed by this test at the
        // end of each case.
        const int listenFd = channel.startListen(0);
        ASSERT_GE(listenFd, 0);
        sockaddr_in me{};
        socklen_t len = sizeof(me);
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&me), &len);
        CRecorder rec(&channel);
        int senderPort = 0;
        const int sender = OwnSender(ntohs(me.sin_port), &senderPort);
        // The datagram is handed over directly and does not travel through the socket. The socket
        // exists so that its port leads to an owner and a peer, and so must stay open across this
        // call.
        EXPECT_EQ(c.answered, channel.dealDatagram(c.datagram, false, senderPort));
        EXPECT_EQ(c.emissions, rec.m_lines.size());
        close(sender);
        close(listenFd);
    }
}

// A UDP socket bound to addr on a port the system picks; its port in *port.
int InboxTestSocket(const char* addr, int* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa))) << addr;
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

TEST(UdpChannel, InboxReadsAheadWithinItsBounds)
{
    using Sends = std::vector<std::pair<const char*, QByteArray>>;  // source address, datagram
    Sends many;  // more than one system call takes
    QStringList manyRound;
    for (int i = 0; i < 150; ++i) {
        many.emplace_back("127.0.0.1", QByteArray::number(i));
        manyRound << QString::number(i);
    }
    // Each drain and the takes after it form one round. With a byte bound of 5, "abc" leaves room,
    // so "def" is still read and brings the total to 6; only then does reading stop, and "g" waits
    // for the next round. The bound can thus be passed by the last datagram read. A datagram
    // longer than the item size is cut, "abcdefgh" to "abcd" at size 4.
    const struct {
        const char* name;
        int datagramSize;
        int maxItems;
        int maxBytes;
        Sends sends;
        QString rounds;  // what each drain leaves to take, rounds split by '|'
    } cases[] = {
        {"all in order", 64, 100, 1000, {{"127.0.0.1", "a"}, {"127.0.0.1", "b"}, {"127.0.0.1", "c"}}, "a b c"},
        {"item bound leaves the rest queued", 64, 2, 1000,
         {{"127.0.0.1", "a"}, {"127.0.0.1", "b"}, {"127.0.0.1", "c"}}, "a b|c"},
        {"byte bound leaves the rest queued", 64, 100, 5,
         {{"127.0.0.1", "abc"}, {"127.0.0.1", "def"}, {"127.0.0.1", "g"}}, "abc def|g"},
        {"another loopback address dropped", 64, 100, 1000, {{"127.0.0.2", "far"}, {"127.0.0.1", "near"}}, "near"},
        {"long datagram cut", 4, 100, 1000, {{"127.0.0.1", "abcdefgh"}}, "abcd"},
        {"more than one system call's worth", 64, 1000, 100000, many, manyRound.join(QLatin1Char(' '))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        const int fd = InboxTestSocket("127.0.0.1", &port);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const auto& send : c.sends) {
            int srcPort = 0;
            const int out = InboxTestSocket(send.first, &srcPort);
            // Everything is sent before the first drain, so the bounds alone decide how it is
            // split into rounds. What has been sent stays queued at the receiver after the sending
            // socket is closed.
            ASSERT_EQ(send.second.size(), sendto(out, send.second.constData(), static_cast<size_t>(send.second.size()),
                                                 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
            close(out);
        }
        CDatagramInbox inbox(c.datagramSize, c.maxItems, c.maxBytes, UdpChannel::PRIVILEGED_PORT_LIMIT);
        QStringList rounds;
        // Ends at the first round that yields nothing, and that drain of an empty queue must also
        // return 0. The count of ten only keeps a faulty inbox from looping forever.
        for (int guard = 0; guard < 10; ++guard) {
            ASSERT_EQ(0, inbox.drain(fd));
            QStringList taken;
            CDatagramInbox::Item item;
            while (inbox.take(&item)) {
                taken << QString::fromLatin1(item.data);
                EXPECT_FALSE(item.trusted) << "a sender on a port the system picked is not the service";
            }
            if (taken.isEmpty()) {
                break;
            }
            rounds << taken.join(QLatin1Char(' '));
        }
        close(fd);
        EXPECT_EQ(c.rounds.toStdString(), rounds.join(QLatin1Char('|')).toStdString());
    }
}

bool HandOverWakeReadable(const CHandOverWindow& window)
{
    pollfd p{window.wakeFd(), POLLIN, 0};
    // A timeout of 0 asks without waiting and reads nothing from the descriptor, so checking does
    // not clear the wake-up; clearWake does.
    return poll(&p, 1, 0) == 1;
}

TEST(UdpChannel, HandOverWindowClosesUntilTheGuiThreadCatchesUp)
{
    // The window closes at four events handed over and not yet taken in. The test plays both sides
    // in one thread: open and handed for the receiver, sendPostedEvents for the GUI thread.
    CHandOverWindow window(4, 2);
    // Delivers whatever is already posted to this thread, so that the turns below answer for this
    // window's events alone.
    QCoreApplication::sendPostedEvents();
    window.flush();  // nothing handed: no marker, no wake-up
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(HandOverWakeReadable(window));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(window.open()) << i;
        window.handed();
    }
    EXPECT_TRUE(window.open());
    window.handed();
    EXPECT_FALSE(window.open()) << "four handed over, none taken in";
    EXPECT_FALSE(HandOverWakeReadable(window));
    QCoreApplication::sendPostedEvents();
    // Only the delivery of posted events reopens the window. The wake descriptor turns readable
    // with it, which lets a receiver waiting in poll notice that it may go on.
    EXPECT_TRUE(window.open());
    EXPECT_TRUE(HandOverWakeReadable(window));
    window.clearWake();
    EXPECT_FALSE(HandOverWakeReadable(window));
    // A part batch counts until flushed, then is released like a full one.
    window.handed();
    window.handed();
    window.handed();
    window.handed();
    window.handed();
    // Five were handed over although the window holds four: handed only counts, so it is up to the
    // caller to ask open first.
    EXPECT_FALSE(window.open());
    // Five events leave one outside a full batch. Flushing posts the marker for that rest, without
    // which it would stay counted as not taken in.
    window.flush();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(window.open());
}

// The receiver in its own thread on a port of this test; ended in order.
class CReceiver {
public:
    // The recorder is connected before the thread starts, so no early signal is missed. The
    // channel has no parent, which moveToThread requires, and since it then belongs to the new
    // thread, run is called there.
    CReceiver() : m_channel(new UdpChannel)
    {
        m_port = guitest::FreeTcpPort();  // the same number is free for UDP in a fresh namespace
        // The ports hold for the whole process, so they are set before run starts. An UdpChannel
        // that a test makes for sending finds the receiver through the same setting.
        setServicePorts(0, m_port);
        m_rec = new CRecorder(m_channel);
        QObject::connect(&m_thread, &QThread::started, m_channel, &UdpChannel::run);
        // Once its thread has finished, the channel may not be deleted from this one by hand; Qt
        // still carries out deferred deletes at the end of the thread.
        QObject::connect(&m_thread, &QThread::finished, m_channel, &QObject::deleteLater);
        m_channel->moveToThread(&m_thread);
        m_thread.start();
    }
    // The order matters: stop makes run return, quit then ends the thread's event loop, and only
    // after the wait is the recorder deleted. A quit alone would not end a thread still busy
    // inside run.
    ~CReceiver()
    {
        // The limit is twice that of the wait below, so a thread that is merely slow to end is
        // reported by the expectation first. The watchdog is for a call that hangs, and fails the
        // program instead of blocking it.
        qg_testing::CWatchdog dog(4000, qg_testing::FailAndExit("the notification receiver's thread", 4000));
        m_channel->stop();
        m_thread.quit();
        EXPECT_TRUE(m_thread.wait(2000)) << "receiver thread did not end after stop";
        delete m_rec;
        // Puts the process-wide ports back, so that the next test does not inherit this receiver's
        // port.
        setServicePorts(0, 0);
    }
    // Runs the fake service's notify command as a separate process and checks its exit code, so
    // the sender is finished before the next call starts and consecutive sends keep their order.
    // The arguments given follow the fixed ones that name the port.
    void Send(const QStringList& args)
    {
        int code = -1;
        guitest::Run(QStringLiteral(QG_PYTHON),
                     QStringList{guitest::FakeServicePath(), QStringLiteral("notify"), QStringLiteral("--port"),
                                 QString::number(m_port)} + args,
                     QByteArray(), &code);
        EXPECT_EQ(0, code) << args.join(' ').toStdString();
    }
    UdpChannel* m_channel;
    CRecorder* m_rec;
    QThread m_thread;
    int m_port = 0;
};

// Stands in for the desktop's URL handling. QDesktopServices calls the handler by slot name, so
// open has to be a real slot of a class with Q_OBJECT, and the moc file is included at the end for
// that.
class CUrlSink : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl& url)
    {
        m_urls << url.toString();
        // Keeps the thread of the latest call only; the test that reads it expects exactly one
        // URL.
        m_onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    }

public:
    QStringList m_urls;
    bool m_onGuiThread = false;
};

TEST(NetSandbox, NotificationReceiverOverLoopback)
{
    guitest::CLogSink log;
    CUrlSink sink;
    // The refused schemes get the sink as well: should one slip through, it shows up in the list
    // and no program of the desktop is started.
    for (const char* scheme : {"http", "https", "file", "javascript"}) {
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &sink, "open");
    }
    {
        // The inner scope ends the receiver's thread before the handlers are removed, so no URL
        // can arrive with the sink already unregistered.
        CReceiver r;
        ASSERT_TRUE(guitest::WaitFor([&] { return log.Count(QStringLiteral("UdpChannel::run")) == 1; }, 5000));
        const QStringList service = {QStringLiteral("--src-port"), QStringLiteral("999")};
        // Dropped: another loopback address, an unprivileged port, unsafe URL schemes.
        r.Send(QStringList{QStringLiteral("--src-addr"), QStringLiteral("127.0.0.2"), QStringLiteral("--src-port"),
                           QStringLiteral("998"), QStringLiteral("--code"), QStringLiteral("53"),
                           QStringLiteral("--body"), QStringLiteral("{\"message\":\"far\"}")});
        r.Send({QStringLiteral("--code"), QStringLiteral("53"), QStringLiteral("--body"),
                QStringLiteral("{\"message\":\"high\"}")});
        r.Send(service + QStringList{QStringLiteral("--code"), QStringLiteral("56"), QStringLiteral("--body"),
                                     QStringLiteral("{\"url\":\"file:///etc/passwd\"}")});
        r.Send(service + QStringList{QStringLiteral("--code"), QStringLiteral("56"), QStringLiteral("--body"),
                                     QStringLiteral("{\"url\":\"javascript:alert(1)\"}")});
        // Delivered.
        r.Send(service + QStringList{QStringLiteral("--code"), QStringLiteral("56"), QStringLiteral("--body"),
                                     QStringLiteral("{\"url\":\"https://portal.example/home\"}")});
        r.Send(service + QStringList{QStringLiteral("--code"), QStringLiteral("53"), QStringLiteral("--body"),
                                     QStringLiteral("{\"message\":\"near\"}")});
        // Used only to send: it plays the second start of the program, which hands its request to
        // the receiver already running. A result of 0 means the hand-off succeeded.
        UdpChannel sender;
        EXPECT_EQ(0, sender.onUdpSend(30, QStringLiteral("{\"confSvrIp\":\"10.0.0.5\",\"confSvrPort\":8443}")));
        // The packets to be dropped were sent first, so once these have arrived the earlier ones
        // have been dealt with, and the exact comparisons below also show that they left no trace.
        ASSERT_TRUE(guitest::WaitFor([&] { return r.m_rec->m_lines.size() == 2 && sink.m_urls.size() == 1; }, 5000))
            << r.m_rec->m_lines.join('|').toStdString();
        EXPECT_EQ("state  ev=200 st=-1 type=0 box=0 id= title= info=near ip=\ndownload 10.0.0.5:8443",
                  Lines(r.m_rec->m_lines));
        EXPECT_EQ("https://portal.example/home", Lines(sink.m_urls));
        EXPECT_TRUE(sink.m_onGuiThread);
        EXPECT_EQ(1, log.Count(QStringLiteral("url refused, not http or https: file:///etc/passwd")));
        EXPECT_EQ(1, log.Count(QStringLiteral("url refused, not http or https: javascript:alert(1)")));
    }
    for (const char* scheme : {"http", "https", "file", "javascript"}) {
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
}

// A child process running as nobody, as another local user's program would:
// it runs act() and keeps what act() opened until the object goes. Result()
// is the character act() returned ('y' for success by convention).
class CNobodyChild {
public:
    // Two pipes join parent and child: one brings back the single character of act, the other
    // keeps the child alive. The constructor returns only when act is done or the child has ended,
    // so a caller can rely on the sockets being in place. Needs root, since the child changes its
    // user.
    explicit CNobodyChild(const std::function<char()>& act)
    {
        int result[2];
        // Without pipes no child is started; the result stays '?', which callers comparing with
        // 'y' see as a failure.
        if (pipe(result) != 0 || pipe(m_hold) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            // Only its own pipe ends: another child's hold end kept here would never close.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != result[1] && fd != m_hold[0]) close(fd);
            }
            // The group goes first: after setuid the process no longer has the right to change it.
            // If either fails the child ends without running act, so act does not run as root by
            // mistake.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            const char done = act();
            if (write(result[1], &done, 1) != 1) _exit(3);
            char c;
            // Nothing is written to this pipe. The read blocks until the parent closes its end and
            // then returns 0, and until then the sockets opened by act stay open.
            while (read(m_hold[0], &c, 1) > 0) {
            }
            // _exit skips the exit handlers and static destructors that the fork copied from the
            // test program.
            _exit(0);
        }
        // The parent must give up its copy of the write end, or the read below would wait forever
        // on a child that died before answering.
        close(result[1]);
        close(m_hold[0]);
        if (m_pid > 0 && read(result[0], &m_result, 1) != 1) {
            m_result = '?';
        }
        close(result[0]);
    }
    ~CNobodyChild()
    {
        // Closing the pipe is what lets the child end, so it has to happen before waitpid; the
        // other way round both would wait for each other.
        close(m_hold[1]);
        if (m_pid > 0) {
            waitpid(m_pid, nullptr, 0);
        }
    }
    char Result() const { return m_result; }

private:
    int m_hold[2] = {-1, -1};
    pid_t m_pid = -1;
    char m_result = '?';
};

sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A UDP socket on 127.0.0.1:port bound with address reuse by nobody.
class CNobodyBinder {
public:
    // The bind runs in the child, and its socket lives there as long as this object does. The port
    // is captured by value, as the lambda is used during construction.
    explicit CNobodyBinder(int port)
        : m_child([port] {
              const int fd = socket(AF_INET, SOCK_DGRAM, 0);
              const int on = 1;
              setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
              const sockaddr_in a = Loopback(port);
              return bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0 ? 'y' : 'n';
          })
    {
    }
    // False covers a refused bind as well as a child that gave no answer, so a test that expects
    // true also notices a failed setup.
    bool Bound() const { return m_child.Result() == 'y'; }

private:
    CNobodyChild m_child;
};

// The receiver's port cannot be shared: another user's program neither joins
// it while the receiver runs nor lets the receiver start silently after it.
TEST(NetSandbox, NotificationPortIsNotSharedWithAnotherUser)
{
    guitest::CLogSink log;
    const int port = guitest::FreeTcpPort();
    {
        // The first direction has its own scope, so receiver and intruder are both gone and the
        // port is free before the roles are swapped.
        UdpChannel channel;
        const int fd = channel.startListen(port);
        ASSERT_GE(fd, 0);
        CNobodyBinder second(port);
        // Linux lets UDP sockets of different users share a port when each asks for address reuse.
        // The child asks for it, so the refusal has to come from the way the receiver holds its
        // socket.
        EXPECT_FALSE(second.Bound()) << "another user bound the port the receiver listens on";
        close(fd);
    }
    CNobodyBinder first(port);
    ASSERT_TRUE(first.Bound());
    UdpChannel channel;
    // The other order: the port is already held with address reuse, and startListen must return a
    // negative value and log the reason instead of joining in.
    const int fd = channel.startListen(port);
    EXPECT_LT(fd, 0) << "the receiver shares a port another user holds";
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_EQ(1, log.Count(QStringLiteral("notification port %1 is taken by another program: no notifications "
                                          "from the service can be received")
                               .arg(port)))
        << log.Text().toStdString();
}

// A burst larger than the hand-over window: nothing lost, the last datagram
// last, and no single delivery of posted events on the GUI thread brings more
// than the window (without it one turn would bring most of the burst).
TEST(NetSandbox, NotificationReceiverBurstReachesTheGuiThreadInBoundedTurns)
{
    guitest::CLogSink log;
    CReceiver r;
    ASSERT_TRUE(guitest::WaitFor([&] { return log.Count(QStringLiteral("UdpChannel::run")) == 1; }, 5000));
    const int burst = 500;
    r.Send({QStringLiteral("--src-port"), QStringLiteral("999"), QStringLiteral("--code"), QStringLiteral("54"),
            QStringLiteral("--body"), QStringLiteral("{\"message\":\"b\"}"), QStringLiteral("--count"),
            QString::number(burst)});
    r.Send({QStringLiteral("--src-port"), QStringLiteral("999"), QStringLiteral("--code"), QStringLiteral("54"),
            QStringLiteral("--body"), QStringLiteral("{\"message\":\"last\"}")});
    QElapsedTimer clock;
    clock.start();
    int worstTurn = 0;
    // Each pass makes exactly one delivery of posted events and takes the growth of the list as
    // the size of that turn. A general wait helper could run several turns unseen and hide their
    // sizes. The 20 seconds only bound a run in which something was lost.
    while (r.m_rec->m_lines.size() < burst + 1 && clock.elapsed() < 20000) {
        const int before = r.m_rec->m_lines.size();
        QCoreApplication::sendPostedEvents();
        worstTurn = qMax(worstTurn, r.m_rec->m_lines.size() - before);
        // Lets the receiver's thread run, as this loop would otherwise spin while the window waits
        // to be refilled.
        QThread::yieldCurrentThread();
    }
    // 500 of the burst and the closing one make 501. Checked first, so that the comparisons below
    // work on a complete list.
    ASSERT_EQ(burst + 1, r.m_rec->m_lines.size());
    EXPECT_EQ(burst, r.m_rec->m_lines.count(QStringLiteral("state  ev=201 st=-1 type=1 box=0 id= title= info=b ip=")));
    EXPECT_EQ("state  ev=201 st=-1 type=1 box=0 id= title= info=last ip=", r.m_rec->m_lines.last().toStdString());
    EXPECT_LE(worstTurn, UdpChannel::HANDOVER_WINDOW);
}

// Whose socket a hand-off came from, as the receiver finds it in the
// kernel's tables: only a socket of this user, connected to the receiver,
// with no other user's socket on its port.
TEST(NetSandbox, HandOffSenderIsFoundByItsSocket)
{
    UdpChannel channel;
    const int listenFd = channel.startListen(guitest::FreeTcpPort());
    ASSERT_GE(listenFd, 0);
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&me), &len);
    const int receiver = ntohs(me.sin_port);
    // A request that would be accepted from the right sender, so the verdict in each case depends
    // on the port's sockets alone.
    const QByteArray raise = Packet(1, 15, R"({"svrid":"","g_authevent":28,"g_authstatus":203})");
    // A port nothing holds, for nobody's sockets.
    const auto freePort = [] {
        // Binds once to learn a number and closes at once, so the port is free when this returns.
        // It also serves as the case of a sender that has already gone.
        int port = 0;
        close(OwnSender(0, &port));
        return port;
    };
    // nobody's socket on 127.0.0.1:port, with address reuse, connected to peer unless 0.
    const auto nobodySocket = [](int port, int peer) {
        return std::unique_ptr<CNobodyChild>(new CNobodyChild([port, peer] {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            sockaddr_in a = Loopback(port);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 'n';
            // The address is reused for the peer after the bind. With peer 0 the connect is
            // skipped and a successful bind is enough for 'y'.
            a = Loopback(peer);
            return peer == 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 'y' : 'n';
        }));
    };
    const struct {
        const char* name;
        // Opens the sockets of its case and returns the port to be judged. Descriptors go into the
        // vector and the child into the pointer, because both must outlive the call: the check
        // looks at sockets that are open at that moment.
        std::function<int(std::vector<int>*, std::unique_ptr<CNobodyChild>*)> sender;  // its port
        bool taken;
    } cases[] = {
        {"this user's socket connected to the receiver", [&](std::vector<int>* fds, std::unique_ptr<CNobodyChild>*) {
             int port = 0;
             fds->push_back(OwnSender(receiver, &port));
             return port;
         }, true},
        {"this user's socket, not connected", [&](std::vector<int>* fds, std::unique_ptr<CNobodyChild>*) {
             int port = 0;
             fds->push_back(OwnSender(0, &port));
             return port;
         }, false},
        {"this user's socket connected elsewhere", [&](std::vector<int>* fds, std::unique_ptr<CNobodyChild>*) {
             int port = 0;
             // A UDP connect needs no listener, so the next port serves as another peer. It shows
             // that being connected is not enough; the peer must be the receiver.
             fds->push_back(OwnSender(receiver + 1, &port));
             return port;
         }, false},
        {"a socket already closed", [&](std::vector<int>*, std::unique_ptr<CNobodyChild>*) { return freePort(); },
         false},
        {"nobody's socket connected to the receiver", [&](std::vector<int>*, std::unique_ptr<CNobodyChild>* child) {
             const int port = freePort();
             *child = nobodySocket(port, receiver);
             EXPECT_EQ('y', (*child)->Result());
             return port;
         }, false},
        {"this user's connected socket sharing its port with nobody",
         [&](std::vector<int>* fds, std::unique_ptr<CNobodyChild>* child) {
             int port = 0;
             // Reuse is set on this socket too, since sharing the port takes the option on both
             // sides. This socket alone would be accepted, so a refusal is due to nobody's socket
             // beside it.
             fds->push_back(OwnSender(receiver, &port, true));
             *child = nobodySocket(port, 0);
             EXPECT_EQ('y', (*child)->Result()) << "address reuse lets nobody share the port";
             return port;
         }, false},
        // The kernel lists the later socket first: either may be met first.
        {"nobody's socket bound first, then this user's connected one on its port",
         [&](std::vector<int>* fds, std::unique_ptr<CNobodyChild>* child) {
             const int port = freePort();
             *child = nobodySocket(port, 0);
             EXPECT_EQ('y', (*child)->Result());
             int bound = 0;
             // Asks for the very port nobody holds and does not let the system choose; the check
             // below confirms that both really ended up on it.
             fds->push_back(OwnSender(receiver, &bound, true, port));
             EXPECT_EQ(port, bound) << "address reuse lets this user share nobody's port";
             return port;
         }, false},
        {"nobody's socket connected to the receiver, then this user's connected one on its port",
         [&](std::vector<int>* fds, std::unique_ptr<CNobodyChild>* child) {
             const int port = freePort();
             *child = nobodySocket(port, receiver);
             EXPECT_EQ('y', (*child)->Result());
             int bound = 0;
             fds->push_back(OwnSender(receiver, &bound, true, port));
             EXPECT_EQ(port, bound) << "address reuse lets this user share nobody's port";
             return port;
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The channel is shared by the cases but the recorder is new in each one, and its
        // connections end with it, so the count starts at 0.
        CRecorder rec(&channel);
        std::vector<int> fds;
        std::unique_ptr<CNobodyChild> child;
        const int port = c.sender(&fds, &child);
        // 15 is the code of the request and is returned when it is taken; a refusal gives 0 and
        // emits nothing.
        EXPECT_EQ(c.taken ? 15 : 0, channel.dealDatagram(raise, false, port));
        EXPECT_EQ(c.taken ? 1 : 0, rec.m_lines.size());
        for (int fd : fds) close(fd);
    }
    close(listenFd);
    // With nothing on the port, the hand-off's sender gives up.
    setServicePorts(0, receiver);
    UdpChannel sender;
    EXPECT_EQ(-1, sender.onUdpSend(15, QStringLiteral("{}")));
    setServicePorts(0, 0);
}

// Where the system lets any program bind ports below 1024 (a sysctl of this
// test's network namespace), a low port proves nothing: a notification is
// taken only from a socket of root's there. The service keeps its socket.
// Pushes the program is owed after a state query or a login: when none comes
// the user is told once (and it is logged) until pushes come again; a push
// that came since the request, or comes while it waits, settles it.
TEST(NetSandbox, NotificationReceiverTellsWhenDueNotificationsDoNotCome)
{
    guitest::CLogSink log;
    const QString logged = QStringLiteral("no notification from the service within");
    CReceiver r;
    ASSERT_TRUE(guitest::WaitFor([&] { return log.Count(QStringLiteral("UdpChannel::run")) == 1; }, 5000));
    // quick gives up soon (silences); patient waits long (pushes that come).
    NotificationWatch quick(qg_testing::Scaled(200));
    // Must be far longer than the waits of 5000 below: this watch is to be settled by a push and
    // not by running out.
    NotificationWatch patient(qg_testing::Scaled(60000));
    QStringList quickTold, patientTold;
    // Both watches hear the same signal, each in its own connection with itself as context, so
    // arrived runs in this thread although the signal comes from the receiver's.
    for (NotificationWatch* w : {&quick, &patient}) {
        QObject::connect(r.m_channel, &UdpChannel::serviceStateChange, w, [w] { w->arrived(); });
    }
    QObject::connect(&quick, &NotificationWatch::missing, [&](const QString& t) { quickTold << t; });
    QObject::connect(&patient, &NotificationWatch::missing, [&](const QString& t) { patientTold << t; });
    const QStringList push = {QStringLiteral("--src-port"), QStringLiteral("999"), QStringLiteral("--code"),
                              QStringLiteral("15"), QStringLiteral("--body"),
                              QStringLiteral("{\"svrid\":\"\",\"g_authevent\":0,\"g_authstatus\":1}")};

    // The mark notes how far the pushes had come when the request was made. Taken at this moment,
    // it means that only a push still to come can settle the wait.
    quick.expectSince(quick.mark(), QStringLiteral("state query"));
    ASSERT_TRUE(guitest::WaitFor([&] { return quickTold.size() == 1; }, 5000));
    EXPECT_EQ(NotificationWatch::noticeText(), quickTold.first());
    EXPECT_EQ(1, log.Count(logged));
    EXPECT_EQ(1, log.Count(QStringLiteral("after the state query")));
    // Still silent: not told again.
    quick.expectSince(quick.mark(), QStringLiteral("login"));
    // The end of the wait is awaited first. Checking the counts straight away would pass simply
    // because the time had not run out yet.
    ASSERT_TRUE(guitest::WaitFor([&] { return !quick.pending(); }, 5000));
    EXPECT_EQ(1, quickTold.size());
    EXPECT_EQ(1, log.Count(logged));

    // Kept from before the push and used after it, as with a request whose answer arrives later
    // than the push it was meant to bring.
    const quint64 beforePush = quick.mark();
    patient.expectSince(patient.mark(), QStringLiteral("login"));
    EXPECT_TRUE(patient.pending());
    r.Send(push);
    ASSERT_TRUE(guitest::WaitFor([&] { return !patient.pending(); }, 5000)) << "the push did not settle it";
    EXPECT_TRUE(patientTold.isEmpty());
    // The patient watch being settled does not show that the quick one has heard the push, as each
    // gets its own delivery; so its mark is awaited separately.
    ASSERT_TRUE(guitest::WaitFor([&] { return quick.mark() != beforePush; }, 5000));
    // Its answer after the push: nothing is due.
    quick.expectSince(beforePush, QStringLiteral("state query"));
    // The push came after the old mark, so the expectation counts as met at once and no wait is
    // started.
    EXPECT_FALSE(quick.pending());
    // Pushes came again: the next silence is told again.
    quick.expectSince(quick.mark(), QStringLiteral("state query"));
    // The push in between ended the silence, so the count rises from 1 to 2 here, where the second
    // silence above had left it at 1.
    ASSERT_TRUE(guitest::WaitFor([&] { return quickTold.size() == 2; }, 5000));
    EXPECT_EQ(2, log.Count(logged));
}

TEST(NetSandbox, NotificationReceiverWhereAnyProgramBindsLowPorts)
{
    // Set for this test alone, put back however it ends.
    struct CLowPortStart {
        static bool Set(const char* value)
        {
            FILE* f = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w");
            const bool ok = f != nullptr && fputs(value, f) >= 0;
            // The file is closed first whatever fputs returned, and the result of closing counts:
            // output is buffered, so a value the kernel rejects may show only then.
            return (f != nullptr && fclose(f) == 0) && ok;
        }
        // Runs also when an assertion leaves the test early. 1024 is the usual Linux start of the
        // unprivileged ports, which later tests rely on.
        ~CLowPortStart() { EXPECT_TRUE(Set("1024")); }
    } lowPortStart;
    ASSERT_TRUE(CLowPortStart::Set("0"));
    guitest::CLogSink log;
    {
        CReceiver r;
        ASSERT_TRUE(guitest::WaitFor([&] { return log.Count(QStringLiteral("UdpChannel::run")) == 1; }, 5000));
        const int port = r.m_port;
        const QByteArray stranger = Packet(2, 53, R"({"message":"stranger"})");
        // Started only after the sysctl is lowered, as binding port 998 would be refused to this
        // user otherwise. The port number and the packet are copied into the lambda.
        CNobodyChild nobody([port, stranger] {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = Loopback(998);
            // A letter of its own tells a refused bind from a failed send, which gives 'n'.
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 'b';
            a = Loopback(port);
            return sendto(fd, stranger.constData(), static_cast<size_t>(stranger.size()), 0,
                          reinterpret_cast<sockaddr*>(&a), sizeof(a)) == stranger.size() ? 'y' : 'n';
        });
        // The result comes after the sendto, so the stranger's packet is queued ahead of the
        // service's. When the service's message shows up, the other has already been judged.
        ASSERT_EQ('y', nobody.Result()) << "nobody could not send from port 998";
        const int service = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(999);
        ASSERT_EQ(0, bind(service, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        const QByteArray own = Packet(2, 53, R"({"message":"service"})");
        a = Loopback(port);
        ASSERT_EQ(own.size(), sendto(service, own.constData(), static_cast<size_t>(own.size()), 0,
                                     reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        EXPECT_TRUE(guitest::WaitFor(
            [&] { return r.m_rec->m_lines.join('|').contains(QStringLiteral("info=service")); }, 5000));
        // Closed only now: the receiver looks up who owns the socket on the port, and one closed
        // straight after sending might be gone by then.
        close(service);
        EXPECT_EQ("state  ev=200 st=-1 type=0 box=0 id= title= info=service ip=", Lines(r.m_rec->m_lines));
    }
}

// The hand-off of a second program start is taken only from this user: a
// request sent by nobody (from a socket it keeps open, connected to the
// receiver as the program's own sender is) neither downloads nor raises.
TEST(NetSandbox, NotificationReceiverTakesHandOffOnlyFromItsUser)
{
    guitest::CLogSink log;
    CReceiver r;
    ASSERT_TRUE(guitest::WaitFor([&] { return log.Count(QStringLiteral("UdpChannel::run")) == 1; }, 5000));
    const int port = r.m_port;
    // The two kinds of hand-off that are accepted from this user, so a refusal can only come from
    // who sent them.
    const QByteArray requests[] = {
        Packet(1, 30, R"({"confSvrIp":"203.0.113.9","confSvrPort":443})"),
        Packet(1, 15, R"({"svrid":"","g_authevent":28,"g_authstatus":203})"),
    };
    std::vector<std::unique_ptr<CNobodyChild>> strangers;  // their sockets stay open throughout
    for (const QByteArray& request : requests) {
        // Connecting without a bind lets the system pick an unprivileged port. The process then
        // keeps the socket, so the receiver finds an owner and refuses it for being another user,
        // not for having vanished.
        strangers.emplace_back(new CNobodyChild([port, request] {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            const sockaddr_in to = Loopback(port);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return 'n';
            return send(fd, request.constData(), static_cast<size_t>(request.size()), 0) == request.size() ? 'y' : 'n';
        }));
        ASSERT_EQ('y', strangers.back()->Result());
    }
    // This user's own hand-off, sent after the strangers', marks when they
    // have been decoded.
    UdpChannel sender;
    EXPECT_EQ(0, sender.onUdpSend(30, QStringLiteral("{\"confSvrIp\":\"10.0.0.5\",\"confSvrPort\":8443}")));
    ASSERT_TRUE(guitest::WaitFor([&] { return r.m_rec->m_lines.contains(QStringLiteral("download 10.0.0.5:8443")); },
                                 5000))
        << r.m_rec->m_lines.join('|').toStdString();
    // The whole list is compared: one line from this user's request, with no download from the
    // strangers and no raise.
    EXPECT_EQ("download 10.0.0.5:8443", Lines(r.m_rec->m_lines));
    // One log line for each of the two requests, which also shows that both reached the receiver
    // and were not simply lost.
    EXPECT_EQ(2, log.Count(QStringLiteral("refused: not a program of this user")));
}

}  // namespace

#include "UdpChannelTest.moc"
