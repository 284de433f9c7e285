// The command channel against the fake service: framing both ways, replies
// in pieces, broken replies, time-outs and the blocking send.
#include <gtest/gtest.h>

#include <climits>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include "FakeService.h"
#include "GuiTestSupport.h"
#include "qg_testing/Watchdog.h"
#include "serviceports.h"
#include "tcpchannel.h"

namespace {

// Drives the command channel against a scripted fake and checks what the sender is told. A
// scenario maps a command number to the rule for its reply; a test starts the fake with it, sends
// on a channel made with new, and runs the event loop until this collector holds a report. The
// collector keeps a copy of the reply and frees the channel with deleteLater, so the channel is
// still valid when the callback returns. Most checks wait a little longer after the first report,
// or past the reply's time, to show that nothing more comes.
class CCollector : public RespHandler {
public:
    void onRecvResponse(TcpChannel* channel, TcpResp& resp) override
    {
        channel->deleteLater();
        m_replies.append(resp);
    }
    QList<TcpResp> m_replies;
};

// Expected alone when an established link breaks or announces a length the channel refuses. When
// no connection is made at all, a hint is appended to it, as the dead-port block below checks.
const QString kLinkText = QStringLiteral("与 TvnAuthService 服务通信异常");

// The rule says how the fake behaves; expectErr is the status from the reply's header, 0 if the
// rule sets none, or -2 when the channel itself reports a broken link.
struct ReplyCase {
    const char* name;
    QJsonObject rule;
    int expectErr;
    QString expectBuf;
};

TEST(TcpChannel, RepliesAsTheServiceSendsThem)
{
    const QString body = QStringLiteral("{\"errCode\":-505,\"errInfo\":\"口令错误\"}");
    const ReplyCase cases[] = {
        {"empty body keeps the status", {{"status", 7}}, 7, QString()},
        {"body in segments", {{"status", -505}, {"body", body}, {"split", QJsonArray{12, 5, 3}}}, -505, body},
        {"header in pieces", {{"body", QStringLiteral("ok")}, {"split", QJsonArray{5, 4, 2}}}, 0, QStringLiteral("ok")},
        {"NUL ends the text", {{"body", QStringLiteral("abc")}, {"nul", true}, {"tail", QStringLiteral("zz")}}, 0,
         QStringLiteral("abc")},
        {"other command in header", {{"reply_cmd", 21}, {"body", QStringLiteral("x")}}, 0, QStringLiteral("x")},
        {"closed without reply", {{"close", true}}, -2, kLinkText},
        {"closed inside the body", {{"body", QStringLiteral("short")}, {"length", 40}}, -2, kLinkText},
        {"length above the limit", {{"body", QStringLiteral("x")}, {"length", 70000}, {"linger_ms", 8000}}, -2, kLinkText},
        {"negative length", {{"body", QStringLiteral("x")}, {"length", -1}}, -2, kLinkText},
    };
    // One fake for the whole table: each case answers on a command of its own.
    QJsonObject scenario;
    // Commands count up from 100 in table order. The sending loop restarts from the same number,
    // otherwise a case would meet another case's rule.
    int cmd = 100;
    for (const ReplyCase& c : cases) {
        scenario.insert(QString::number(cmd++), c.rule);
    }
    guitest::CFakeService fake;
    ASSERT_TRUE(fake.Start(scenario));
    cmd = 100;
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int sent = cmd++;
        guitest::CLogSink log;
        CCollector handler;
        // Covers a call that does not return, which the bounded wait below could not end.
        qg_testing::CWatchdog dog(20000, qg_testing::FailAndExit(c.name, 20000));
        (new TcpChannel)->onSend(&handler, sent, QStringLiteral("{\"口令\":\"s3cret\"}"), 0);
        ASSERT_TRUE(guitest::WaitFor([&] { return !handler.m_replies.isEmpty(); }, 5000)) << "no report";
        guitest::WaitFor([] { return false; }, 300);  // a second report would come now
        ASSERT_EQ(1, handler.m_replies.size());
        const TcpResp& r = handler.m_replies.first();
        EXPECT_EQ(sent, r.cmd);
        EXPECT_EQ(c.expectErr, r.err);
        EXPECT_EQ(c.expectBuf, r.buf);
        // bufLen counts UTF-8 bytes, not characters: the errInfo body has 33 characters, four of
        // them Chinese at three bytes each, so 41 bytes. The channel's own error texts follow the
        // same rule.
        EXPECT_EQ(c.expectBuf.toUtf8().size(), r.bufLen);
        const QList<QJsonObject> reqs = fake.Requests();
        // The fake's list grows over the whole table: command 100 must leave 1 request, command
        // 108 must leave 9. A resend after a broken reply would show up here.
        ASSERT_EQ(sent - 99, reqs.size());
        EXPECT_EQ(1, reqs.last()["version"].toInt());
        EXPECT_EQ(sent, reqs.last()["cmd"].toInt());
        EXPECT_EQ(QStringLiteral("{\"口令\":\"s3cret\"}"), reqs.last()["body"].toString());
        EXPECT_EQ(QStringLiteral("{\"口令\":\"s3cret\"}").toUtf8().size(), reqs.last()["length"].toInt());
        EXPECT_EQ(0, log.Count(QStringLiteral("s3cret"))) << "request bodies stay out of the log";
        EXPECT_EQ(1, log.Count(QStringLiteral("[***Tcp Send***]Ver:1, Cmd:%1").arg(sent)));
        // A reply under another command number is logged, yet still delivered, and r.cmd above
        // keeps the number that was sent.
        if (c.rule.contains("reply_cmd")) {
            EXPECT_EQ(1, log.Count(QStringLiteral("tcp recv cmd error, recv cmd:21, send cmd:%1!").arg(sent)));
        }
    }
}

// The one reply allowed to be long (the whole state list) has a larger cap,
// still bounded: a length above it, or above the channel's ceiling whatever
// cap was asked, is refused from the header, before any body is read.
TEST(TcpChannel, WideReplyCapStaysBounded)
{
    // ASCII, so 200000 characters are 200000 bytes: under the wide cap of 1048576, but over the
    // default one, as the second row shows.
    const QString longBody = QString(200000, QLatin1Char('s'));
    const int ceiling = TcpChannel::MAX_WIDE_REPLY_BODY;
    const struct {
        const char* name;
        int cap;  // 0: the default
        QJsonObject rule;
        int expectErr;
        QString expectBuf;
    } cases[] = {
        {"long reply under the wide cap", 1 << 20, {{"body", longBody}}, 0, longBody},
        {"long reply under the default cap", 0, {{"body", longBody}}, -2, kLinkText},
        {"announced one over the wide cap",
         1 << 20,
         {{"body", "x"}, {"length", (1 << 20) + 1}, {"linger_ms", 8000}},
         -2,
         kLinkText},
        {"cap asked above the ceiling",
         INT_MAX,
         {{"body", "x"}, {"length", ceiling + 1}, {"linger_ms", 8000}},
         -2,
         kLinkText},
        {"announced 2 GiB", INT_MAX, {{"body", "x"}, {"length", 0x7fffffff}, {"linger_ms", 8000}}, -2, kLinkText},
    };
    QJsonObject scenario;
    int cmd = 100;
    for (const auto& c : cases) {
        scenario.insert(QString::number(cmd++), c.rule);
    }
    guitest::CFakeService fake;
    ASSERT_TRUE(fake.Start(scenario));
    cmd = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int sent = cmd++;
        CCollector handler;
        qg_testing::CWatchdog dog(20000, qg_testing::FailAndExit(c.name, 20000));
        auto* channel = new TcpChannel;
        // Zero leaves the setter uncalled, so that row tests the channel's built-in cap and not a
        // cap of zero. The cap has to be in place before the send.
        if (c.cap != 0) {
            channel->setReplyCap(c.cap);
        }
        channel->onSend(&handler, sent, QString(), 0);
        // The lingering peers keep the link open: a report before they let
        // go can only come from the header.
        ASSERT_TRUE(guitest::WaitFor([&] { return !handler.m_replies.isEmpty(); }, 6000)) << "no report";
        const TcpResp& r = handler.m_replies.first();
        EXPECT_EQ(c.expectErr, r.err);
        // Sizes first, then a plain comparison: EXPECT_EQ on the texts would print 200000
        // characters on a failure.
        EXPECT_EQ(c.expectBuf.size(), r.buf.size());
        EXPECT_TRUE(c.expectBuf == r.buf);
    }
}

TEST(TcpChannel, LinkFailuresAndTimeOut)
{
    // One sink spans all the blocks, so the check for zero send lines has to come before the
    // blocks that do send.
    guitest::CLogSink log;
    {
        // Nothing listens on the port.
        setServicePorts(guitest::FreeTcpPort(), 0);
        CCollector handler;
        (new TcpChannel)->onSend(&handler, 17, QString(), 0);
        ASSERT_TRUE(guitest::WaitFor([&] { return !handler.m_replies.isEmpty(); }, 5000));
        EXPECT_EQ(-2, handler.m_replies.first().err);
        EXPECT_EQ(kLinkText + QStringLiteral(", 请检查该服务的运行状态是否正常"), handler.m_replies.first().buf);
        EXPECT_EQ(0, log.Count(QStringLiteral("[***Tcp Send***]")));
        // The dead port must not outlive this block, because the sends below are meant for the
        // fake.
        setServicePorts(0, 0);
    }
    guitest::CFakeService fake;
    ASSERT_TRUE(fake.Start({{"104", QJsonObject{{"hold_ms", 3000}}}, {"18", QJsonObject{{"body", "{}"}}}}));
    {
        CCollector handler;
        qg_testing::CWatchdog dog(10000, qg_testing::FailAndExit("time-out of 400 ms", 10000));
        (new TcpChannel)->onSend(&handler, 104, QStringLiteral("{}"), 400);
        // The service answers after 3 s: whatever arrives before that can
        // only be the channel's own time-out report.
        ASSERT_TRUE(guitest::WaitFor([&] { return !handler.m_replies.isEmpty(); }, 2500))
            << "no time-out report before the service's late reply";
        // Looks for a second time-out report. It ends well before the held reply at 3 s, so that
        // reply plays no part here.
        guitest::WaitFor([] { return false; }, 500);
        ASSERT_EQ(1, handler.m_replies.size());
        EXPECT_EQ(-3, handler.m_replies.first().err);
        EXPECT_EQ(QStringLiteral("发送超时，未收到响应报文"), handler.m_replies.first().buf);
    }
    {
        // The statistics command sends and receives without debug lines.
        CCollector handler;
        (new TcpChannel)->onSend(&handler, 18, QString(), 0);
        ASSERT_TRUE(guitest::WaitFor([&] { return !handler.m_replies.isEmpty(); }, 5000));
        EXPECT_EQ(QStringLiteral("{}"), handler.m_replies.first().buf);
        EXPECT_EQ(0, log.Count(QStringLiteral("Cmd:18")));
    }
}

// The window is both the channel's parent and the object whose end it watches. Qt emits destroyed
// before it deletes the children, so onParentDestroyed runs on a channel that still exists. The
// handler outlives both, so a stray report would be recorded and not crash.
TEST(TcpChannel, DestroyedSenderGetsNothing)
{
    guitest::CFakeService fake;
    ASSERT_TRUE(fake.Start({{"21", QJsonObject{{"delay_ms", 300}, {"body", "late"}}}}));
    CCollector handler;
    auto* window = new QObject;
    auto* channel = new TcpChannel(window);
    QPointer<TcpChannel> alive(channel);
    QObject::connect(window, &QObject::destroyed, channel, &TcpChannel::onParentDestroyed);
    channel->onSend(&handler, 21, QString(), 0);
    delete window;
    // Twice the fake's delay of 300 ms, so the late reply would have arrived by now.
    guitest::WaitFor([] { return false; }, 600);
    EXPECT_TRUE(handler.m_replies.isEmpty());
    EXPECT_TRUE(alive.isNull());
}

TEST(TcpChannel, SendSyncWritesWithoutFreezingTheLoop)
{
    guitest::CLogSink log;
    guitest::CFakeService fake;
    ASSERT_TRUE(fake.Start({{"9", QJsonObject{{"close", true}}}}));
    bool timerFired = false;
    // Queued before the send and checked right after it: no other code runs the event loop in
    // between, so it can fire only inside sendSync.
    QTimer::singleShot(0, [&timerFired] { timerFired = true; });
    QPointer<TcpChannel> channel(new TcpChannel);
    // 0 means the request was written; the peer closes without answering and that is no error
    // here. With no reply to report, the handler may be null.
    EXPECT_EQ(0, channel->sendSync(nullptr, 9, QString()));
    EXPECT_TRUE(timerFired) << "the GUI thread's events ran during the wait";
    ASSERT_TRUE(guitest::WaitFor([&] { return fake.Requests(9).size() == 1; }, 5000));
    EXPECT_EQ(0, fake.Requests(9).first()["length"].toInt());
    // deleteLater takes effect only when its event is delivered, so it is delivered here before
    // the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(channel.isNull()) << "released after the call";

    setServicePorts(guitest::FreeTcpPort(), 0);
    // A refused connection gives -1 and one log line; the earlier successful send must not have
    // added one.
    EXPECT_EQ(-1, (new TcpChannel)->sendSync(nullptr, 9, QString()));
    EXPECT_EQ(1, log.Count(QStringLiteral("socket connect error:")));
}

}  // namespace
