// The session the windows talk to the service through, against the fake
// service: each request's outcome reaches the window that asked, once, and
// never a window that has gone; the service's absence and return are told
// once each.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QPointer>
#include <QThread>

#include "FakeService.h"
#include "GuiTestSupport.h"
#include "serviceports.h"
#include "servicesession.h"
#include "tcpchannel.h"
#include "udpchannel.h"

namespace {

int RecordedCount(const guitest::CFakeService& fake, int cmd)
{
    int n = 0;
    for (const QJsonObject& r : fake.Requests()) {
        n += r.value(QStringLiteral("cmd")).toInt() == cmd ? 1 : 0;
    }
    return n;
}

}  // namespace

// Answer, refusal, silence past the deadline, a connection closed without a
// reply, no service at all: the asker hears each once, with what the user
// would read, and the request leaves nothing behind.
TEST(ServiceSession, EachOutcomeReachesTheAskerOnce)
{
    const struct {
        const char* name;
        QJsonObject rule;  // empty: nothing listens
        int deadlineMs;
        int err;
        QString text;
    } cases[] = {
        {"answered", {{"body", "{\"ok\":1}"}}, 5000, 0, QStringLiteral("{\"ok\":1}")},
        {"refused", {{"status", -5}, {"body", "{\"errInfo\":\"拒绝\"}"}}, 5000, -5, QStringLiteral("拒绝")},
        {"silent past the deadline", {{"hold_ms", 30000}}, 300, -3, QStringLiteral("发送超时")},
        {"closed without a reply", {{"hold_ms", 50}}, 5000, -2, QStringLiteral("通信异常")},
        {"no service", {}, 5000, -2, QStringLiteral("通信异常")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guitest::CFakeService fake;
        if (c.rule.isEmpty()) {
            setServicePorts(guitest::FreeTcpPort(), 10315);
        } else {
            ASSERT_TRUE(fake.Start(QJsonObject{{QStringLiteral("6"), c.rule}}));
        }
        QObject asker;
        QList<TcpResp> heard;
        ServiceReply* reply =
            ServiceSession::instance()->ask(&asker, ServiceCmd::RESTART_SERVICE, QString(), c.deadlineMs);
        QObject::connect(reply, &ServiceReply::finished, &asker, [&heard](TcpResp r) { heard << r; });
        QPointer<QObject> request(reply);
        QPointer<QObject> channel(reply->findChild<TcpChannel*>());
        ASSERT_TRUE(channel);
        ASSERT_TRUE(guitest::WaitFor([&] { return !heard.isEmpty(); }, 10000));
        // Once both are gone nothing more can arrive.
        EXPECT_TRUE(guitest::WaitGone(request, 5000));
        EXPECT_TRUE(guitest::WaitGone(channel, 5000));
        ASSERT_EQ(1, heard.size());
        EXPECT_EQ(ServiceCmd::RESTART_SERVICE, heard[0].cmd);
        EXPECT_EQ(c.err, heard[0].err);
        EXPECT_TRUE(heard[0].buf.contains(c.text)) << heard[0].buf.toStdString();
        setServicePorts(0, 0);
    }
}

// Replies go to their own askers; a window that goes before its answer
// takes its request with it, and one that goes while it hears its answer
// leaves no channel working on freed memory.
TEST(ServiceSession, RepliesReachOnlyTheirAsker)
{
    guitest::CFakeService fake;
    ASSERT_TRUE(fake.Start(QJsonObject{{QStringLiteral("6"), QJsonObject{{"body", "restart"}}},
                                       {QStringLiteral("21"), QJsonObject{{"body", "work"}}},
                                       {QStringLiteral("14"), QJsonObject{{"hold_ms", 30000}}}}));
    ServiceSession* session = ServiceSession::instance();
    const int deadline = ServiceSession::requestDeadlineMs();
    QObject first;
    QObject second;
    auto* leaving = new QObject;
    auto* goesWhileHearing = new QObject;
    QStringList heardByFirst;
    QStringList heardBySecond;
    int heardByLeaving = 0;
    int heardWhileGoing = 0;
    QObject::connect(session->ask(&first, ServiceCmd::RESTART_SERVICE, QString(), deadline), &ServiceReply::finished,
                     &first, [&](TcpResp r) { heardByFirst << QStringLiteral("%1:%2").arg(r.cmd).arg(r.buf); });
    QObject::connect(session->ask(&second, ServiceCmd::WORK_INFO, QString(), deadline), &ServiceReply::finished,
                     &second, [&](TcpResp r) { heardBySecond << QStringLiteral("%1:%2").arg(r.cmd).arg(r.buf); });
    // Heard through the application, not the asker: only the reply's going
    // with its asker keeps this from being called.
    ServiceReply* held = session->ask(leaving, ServiceCmd::DESKTOP_LIST, QString(), 30000);
    QObject::connect(held, &ServiceReply::finished, qApp, [&](TcpResp) { ++heardByLeaving; });
    QPointer<QObject> heldChannel(held->findChild<TcpChannel*>());
    QObject::connect(session->ask(goesWhileHearing, ServiceCmd::RESTART_SERVICE, QString(), deadline),
                     &ServiceReply::finished, qApp, [&](TcpResp) {
                         ++heardWhileGoing;
                         delete goesWhileHearing;
                     });

    ASSERT_TRUE(guitest::WaitFor([&] { return RecordedCount(fake, ServiceCmd::DESKTOP_LIST) == 1; }, 10000));
    delete leaving;
    EXPECT_TRUE(heldChannel.isNull()) << "the request outlived its asker";
    ASSERT_TRUE(guitest::WaitFor(
        [&] { return !heardByFirst.isEmpty() && !heardBySecond.isEmpty() && heardWhileGoing > 0; }, 10000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(QStringList{QStringLiteral("6:restart")}, heardByFirst);
    EXPECT_EQ(QStringList{QStringLiteral("21:work")}, heardBySecond);
    EXPECT_EQ(0, heardByLeaving);
    EXPECT_EQ(1, heardWhileGoing);
    EXPECT_TRUE(first.findChildren<QObject*>().isEmpty());
    EXPECT_TRUE(second.findChildren<QObject*>().isEmpty());
}

// The service stops answering its keep-alive and answers again: each is
// told once, however many asks go unanswered or answered meanwhile.
TEST(ServiceSession, AbsenceAndReturnAreToldOnceEach)
{
    guitest::CFakeService fake;
    const QJsonObject refused{{QStringLiteral("19"), QJsonObject{{"status", -1}}}};
    ASSERT_TRUE(fake.Start(refused));
    ServiceSession session(100);
    QStringList told;
    QObject::connect(&session, &ServiceSession::gone,
                     [&](const QString& text) { told << QStringLiteral("gone:") + text; });
    QObject::connect(&session, &ServiceSession::back,
                     [&](const QString& text) { told << QStringLiteral("back:") + text; });
    session.watchService();
    ASSERT_TRUE(guitest::WaitFor([&] { return RecordedCount(fake, TcpChannel::KEEP_ALIVE_CMD) >= 5; }, 20000));
    ASSERT_EQ(1, told.size()) << told.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(told[0].startsWith(QStringLiteral("gone:"))) << told[0].toStdString();
    EXPECT_TRUE(told[0].contains(QStringLiteral("服务已停止")));
    EXPECT_TRUE(session.isServiceGone());

    ASSERT_TRUE(fake.Reload(QJsonObject()));
    ASSERT_TRUE(guitest::WaitFor([&] { return told.size() == 2; }, 20000)) << told.join(QLatin1Char('|')).toStdString();
    const int asked = RecordedCount(fake, TcpChannel::KEEP_ALIVE_CMD);
    ASSERT_TRUE(guitest::WaitFor([&] { return RecordedCount(fake, TcpChannel::KEEP_ALIVE_CMD) >= asked + 3; }, 20000));
    ASSERT_EQ(2, told.size()) << told.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(told[1].contains(QStringLiteral("服务已恢复"))) << told[1].toStdString();
    EXPECT_FALSE(session.isServiceGone());
}

// A gateway's change, as the notification receiver emits it on its own
// thread, reaches the session's listeners once, on the GUI thread.
TEST(ServiceSession, AStateChangeFromTheReceiverIsHeardOnceOnTheGuiThread)
{
    ServiceSession session;
    auto* receiver = new UdpChannel;
    QThread thread;
    QObject::connect(receiver, &UdpChannel::serviceStateChange, &session, &ServiceSession::reportState);
    receiver->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, receiver, &QObject::deleteLater);
    thread.start();
    QList<QPair<QString, int>> heard;
    QList<QThread*> threads;
    QObject::connect(&session, &ServiceSession::stateChanged, &session, [&](QString uid, Event e) {
        heard << qMakePair(uid, e.status);
        threads << QThread::currentThread();
    });
    Event e;
    e.event = 1;
    e.status = 2;
    QMetaObject::invokeMethod(receiver, [receiver, e] { emit receiver->serviceStateChange(QStringLiteral("g1"), e); });
    ASSERT_TRUE(guitest::WaitFor([&] { return !heard.isEmpty(); }, 5000));
    thread.quit();
    thread.wait();
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(1, heard.size());
    EXPECT_EQ(QStringLiteral("g1"), heard[0].first);
    EXPECT_EQ(2, heard[0].second);
    EXPECT_EQ(QCoreApplication::instance()->thread(), threads[0]);
}
