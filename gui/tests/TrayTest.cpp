// The tray's login states, tooltip and popups, and the popup itself:
// headings by kind, wrapping, the hover pause and its corner.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDesktopWidget>
#include <QFontMetrics>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "FakeService.h"
#include "GuiTestSupport.h"
#include "useroper.h"
#include "menu.h"
#include "systemtray.h"
#include "tipdialog.h"

namespace {

// Builds popups and drives the tray with the calls and events a running client would give it, then
// reads the result back from the widgets: label texts, buttons, timers, icon and tooltip. The tray
// shows its popups as separate top-level windows and hands out no pointer to them, so the tests
// find them with OpenTips and remove them with CloseTips before the next case counts again.
// SystemTray is a single instance used by several tests, so login state and tooltip carry over
// from one step to the next and the order of steps matters. The last test sends a logout through
// the tray's menu to a fake service and waits for the resulting event.
QList<TipDialog*> OpenTips()
{
    QList<TipDialog*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* tip = qobject_cast<TipDialog*>(w)) {
            // A popup that was only constructed, or is closed and awaiting deletion, is still
            // listed among the top-level widgets; visibility decides what counts as open.
            if (tip->isVisible()) {
                out << tip;
            }
        }
    }
    return out;
}

// Closes through the popup's own slot, so the path a user takes is the one that cleans up.
// OpenTips returns a list of its own, which closing windows does not disturb while it is walked.
void CloseTips()
{
    for (TipDialog* tip : OpenTips()) {
        tip->on_tipCloseButton_clicked();
    }
    // A closed popup deletes itself by a deferred delete. Without a return to an event loop that
    // would stay pending, and it is delivered here only because the event type is named.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The name is the label's object name and must exist in the popup: the lookup result is
// dereferenced directly.
QString Label(TipDialog* tip, const char* name)
{
    return tip->findChild<QLabel*>(QLatin1String(name))->text();
}

TEST(NotificationPopup, KindsWrappingHoverAndPlace)
{
    // Kinds 0 and 5 lie on either side of the known range 1 to 4 and leave the label's placeholder
    // text. Kinds 3 and 4 share a heading and differ only in the extra button checked below.
    const struct {
        int kind;
        QString heading;
    } kinds[] = {{1, QStringLiteral("消息提示")}, {2, QStringLiteral("警告！")}, {3, QStringLiteral("错误")},
                 {4, QStringLiteral("错误")}, {0, QStringLiteral("TextLabel")}, {5, QStringLiteral("TextLabel")}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        // On the stack, as it is neither shown nor closed. The popups further down come from new,
        // because closing them deletes them.
        TipDialog tip;
        tip.init(k.kind, QStringLiteral("short"));
        EXPECT_EQ(k.heading, Label(&tip, "TipTypeLabel"));
        EXPECT_EQ(QStringLiteral("short"), Label(&tip, "TipMessageLabel"));
        EXPECT_EQ(k.kind == 4, tip.findChild<QPushButton*>(QStringLiteral("wlanAuthButton")) != nullptr);
    }

    auto* tip = new TipDialog;
    const QString longText = QStringLiteral("服务连接失败，请检查网络连接是否正常，然后再次尝试登录网关服务器");
    tip->init(1, longText);
    const QString shown = Label(tip, "TipMessageLabel");
    EXPECT_NE(longText, shown) << "wider than the label: broken into lines";
    // Taking the line breaks out gives back the input, so wrapping inserts breaks and neither
    // drops nor replaces a character.
    EXPECT_EQ(longText, QString(shown).remove(QLatin1Char('\n')));

    tip->showInBottomRight();
    EXPECT_TRUE(tip->closeTimer()->isActive());
    EXPECT_EQ(TipDialog::CLOSE_MS, tip->closeTimer()->interval());
    QEvent enter(QEvent::Enter);
    // sendEvent delivers before it returns and does not take the event over, so a local event will
    // do and the timer can be checked at once.
    QApplication::sendEvent(tip, &enter);
    EXPECT_FALSE(tip->closeTimer()->isActive()) << "the pointer on the popup pauses its close";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(tip, &leave);
    EXPECT_TRUE(tip->closeTimer()->isActive());

    const QRect area = QApplication::desktop()->availableGeometry(-1);
    // The slide ends at the corner: waited for with a deadline, not a fixed
    // pause (a loaded machine runs the animation late).
    EXPECT_TRUE(guitest::WaitFor(
        [&] { return tip->geometry().y() + tip->height() == area.y() + area.height(); }, 10000));
    // Horizontally the sum ends one pixel short of the area, vertically it is flush: for an area
    // of 1920 x 1080 at 0,0 the two sums are 1919 and 1080.
    EXPECT_EQ(area.x() + area.width() - 1, tip->geometry().x() + tip->width());
    EXPECT_EQ(area.y() + area.height(), tip->geometry().y() + tip->height());
    CloseTips();

    auto* wlan = new TipDialog;
    wlan->init(4, QStringLiteral("无法连接"));
    wlan->showInBottomRight();
    int clicks = 0;
    // The lambda holds a reference to the local counter, which is fine because CloseTips deletes
    // the popup, and the connection with it, before the counter goes.
    QObject::connect(wlan, &TipDialog::wlanAuthButton, [&clicks] { ++clicks; });
    wlan->findChild<QPushButton*>(QStringLiteral("wlanAuthButton"))->click();
    EXPECT_EQ(1, clicks);
    EXPECT_TRUE(wlan->isVisible()) << "the hint leaves the popup open";
    CloseTips();
}

// Information fades by itself; a warning or a failure stays until the
// user closes it (who looked away still reads why the login failed), the
// pointer passing over it or not.
TEST(NotificationPopup, FailuresStayUntilDismissed)
{
    const struct {
        int kind;
        bool fades;
    } kinds[] = {{1, true}, {2, false}, {3, false}, {4, false}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        auto* tip = new TipDialog;
        tip->init(k.kind, QStringLiteral("登录失败"));
        tip->showInBottomRight();
        EXPECT_EQ(k.fades, tip->closeTimer()->isActive());
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(tip, &enter);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(tip, &leave);
        // Guards the Leave handling: a timer restarted there for every kind would make a warning
        // vanish after the pointer merely crossed it.
        EXPECT_EQ(k.fades, tip->closeTimer()->isActive()) << "after the pointer passed";
        EXPECT_TRUE(tip->isVisible());
        if (!k.fades) {
            // QPointer turns null when the object is destroyed, so this tells a deleted popup from
            // one that is only hidden.
            QPointer<TipDialog> open(tip);
            tip->findChild<QPushButton*>(QStringLiteral("tipCloseButton"))->click();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(open.isNull()) << "the close button dismisses it";
        }
        CloseTips();
    }
}

// Each line the popup breaks its text into fits the label in the font the
// label is drawn in (its style sheet's), so the label breaks none again
// ("不支" / "持" / "同时…" on the screen): also without the application's
// style sheet, as when a start only warns and ends. Under X: the offscreen
// platform measures both fonts alike.
TEST(Xvfb, NotificationPopupLinesFitTheLabelAsDrawn)
{
    // The style sheet belongs to the whole application, so it is kept here and put back at the end
    // for the tests that follow.
    const QString appSheet = qApp->styleSheet();
    const QString texts[] = {
        QStringLiteral("客户端已经由其他系统用户启动，不支持同时打开多个客户端进程！"),
        QStringLiteral("服务连接失败，请检查网络连接是否正常，然后再次尝试登录网关服务器"),
        QStringLiteral("the service could not be reached: check the network and log in again"),
    };
    // Pass 0 runs with no application style sheet, pass 1 with the saved one; each text is broken
    // and measured afresh in both.
    for (int sheet = 0; sheet < 2; ++sheet)
    for (const QString& text : texts) {
        SCOPED_TRACE(QStringLiteral("%1, %2").arg(sheet ? QStringLiteral("application style sheet") : QStringLiteral("none"), text).toStdString());
        qApp->setStyleSheet(sheet ? appSheet : QString());
        TipDialog tip;
        tip.init(2, text);
        auto* label = tip.findChild<QLabel*>(QStringLiteral("TipMessageLabel"));
        // A style sheet's font reaches a widget when it is polished, normally on first show. This
        // popup is not shown, so without the call the metrics could be those of another font than
        // the drawn one.
        label->ensurePolished();
        const QFontMetrics drawn(label->font());
        const QStringList lines = label->text().split(QLatin1Char('\n'));
        // Each text has to be long enough to need breaking; a single line would leave the breaking
        // itself untested.
        EXPECT_GT(lines.size(), 1);
        for (const QString& line : lines) {
            EXPECT_LE(drawn.horizontalAdvance(line), label->width()) << line.toStdString();
        }
        // Width alone is not enough: three lines at a spacing of 18 pixels need a label at least
        // 54 high.
        EXPECT_LE(lines.size() * drawn.lineSpacing(), label->height()) << "lines below the label's foot";
    }
    qApp->setStyleSheet(appSheet);
}

TEST(SystemTray, LoginStatesTooltipAndPopups)
{
    guitest::CLogSink log;
    SystemTray* tray = SystemTray::instance();
    tray->init();
    EXPECT_EQ(1, log.Count(QStringLiteral("systemtray state:")));
    QAction* logout = tray->trayMenu()->m_logoutAct;

    // The order is part of the test. State 3 is the one that blinks, and each time it is followed
    // by a state that must stop the timer; its second appearance shows that blinking starts again
    // after a logged-out state.
    const struct {
        int state;
        int flag;
        bool logoutEnabled;
        bool blinking;
    } states[] = {{3, 1, true, true}, {1, 1, true, false}, {5, 1, true, false}, {2, 0, false, false},
                  {3, 1, true, true}, {0, 0, false, false}};
    for (const auto& s : states) {
        SCOPED_TRACE(s.state);
        tray->notifyLoginState(s.state, QString());
        EXPECT_EQ(s.flag, tray->getRange());
        EXPECT_EQ(s.flag, tray->trayMenu()->m_loginFlag);
        EXPECT_EQ(s.logoutEnabled, logout->isEnabled());
        EXPECT_EQ(s.blinking, tray->blinkTimer()->isActive());
    }
    tray->notifyLoginState(3, QString());
    // Taken after state 3 is set, so a later difference comes from the blinking and not from the
    // state change itself.
    const qint64 before = tray->trayIcon()->icon().cacheKey();
    // A deadline rather than a fixed pause: a loaded machine may run the
    // blink timer late.
    EXPECT_TRUE(guitest::WaitFor([&] { return tray->trayIcon()->icon().cacheKey() != before; }, 10000))
        << "the icon changes while a login runs";
    tray->notifyLoginState(0, QString());

    tray->setSystemTrayToolTips(QStringLiteral("已连接 1 个网关"));
    // An empty text is ignored: the tooltip set one line above must survive it.
    tray->setSystemTrayToolTips(QString());
    EXPECT_EQ(QStringLiteral("已连接 1 个网关"), tray->trayIcon()->toolTip());
    Event tooltip;
    tooltip.event = 201;
    tooltip.info = QStringLiteral("from the service");
    tray->onServiceStateChange(QString(), tooltip);
    EXPECT_EQ(QStringLiteral("from the service"), tray->trayIcon()->toolTip());

    Event message;
    message.event = 200;
    // The popup itself has no heading for type 7, so the expected information heading shows that
    // the tray maps an unknown type before it opens one.
    message.type = 7;
    message.info = QStringLiteral("hello");
    // Differs from the message above only in having an id, and that alone must keep the tray from
    // opening a popup.
    Event gatewayMessage = message;
    gatewayMessage.msgId = QStringLiteral("m1");
    TcpResp timeout;
    timeout.cmd = 3;
    timeout.err = -3;
    timeout.buf = QStringLiteral("发送超时，未收到响应报文");
    TcpResp noInfo;
    noInfo.cmd = 3;
    noInfo.buf = QStringLiteral("<Reply><Other>x</Other></Reply>");
    // The actions capture the events and replies by reference and run in the loop below, while
    // those locals are still alive.
    const struct {
        const char* name;
        std::function<void()> act;
        QString heading;  // empty: no popup
        QString text;
    } popups[] = {
        {"empty text", [&] { tray->notifyInfo(nullptr, QString(), 1); }, QString(), QString()},
        {"warning", [&] { tray->notifyInfo(nullptr, QStringLiteral("w"), 2); }, QStringLiteral("警告！"),
         QStringLiteral("w")},
        {"service message of type 7", [&] { tray->onServiceStateChange(QString(), message); },
         QStringLiteral("消息提示"), QStringLiteral("hello")},
        {"gateway message", [&] { tray->onServiceStateChange(QString(), gatewayMessage); }, QString(), QString()},
        {"time-out of a settings change", [&] { tray->onRecvCmdResp(timeout); }, QStringLiteral("错误"),
         timeout.buf},
        {"settings reply without ErrorInfo", [&] { tray->onRecvCmdResp(noInfo); }, QString(), QString()},
    };
    for (const auto& p : popups) {
        SCOPED_TRACE(p.name);
        p.act();
        const QList<TipDialog*> tips = OpenTips();
        ASSERT_EQ(p.heading.isEmpty() ? 0 : 1, tips.size());
        if (!tips.isEmpty()) {
            EXPECT_EQ(p.heading, Label(tips.first(), "TipTypeLabel"));
            EXPECT_EQ(p.text, Label(tips.first(), "TipMessageLabel"));
        }
        CloseTips();
    }

    // The state was left at 0 above, where the range is 0 already; logging in first gives the
    // check after the password change something to detect.
    tray->notifyLoginState(1, QString());
    TcpResp changed;
    changed.cmd = 99;
    changed.buf = QStringLiteral("{\"action\":\"UIChangePwd\",\"errCode\":0}");
    tray->onRecvCmdResp(changed);
    EXPECT_EQ(0, tray->getRange()) << "after a password change the user shows as logged out";
    EXPECT_TRUE(OpenTips().isEmpty());
}

// One failure reported twice (a login's error event and its end event carry
// the same text) makes one popup, not two stacked; another text, or the same
// once the first has gone, makes its own.
TEST(SystemTray, OneTextOnePopupAtATime)
{
    SystemTray* tray = SystemTray::instance();
    tray->init();
    const QString wrongPin = QStringLiteral("PIN码错误，还剩5次机会");
    const struct {
        const char* name;
        QStringList texts;
        int popups;
    } cases[] = {
        {"the same text twice", {wrongPin, wrongPin}, 1},
        {"the same text three times", {wrongPin, wrongPin, wrongPin}, 1},
        {"two texts", {wrongPin, QStringLiteral("登录失败")}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& text : c.texts) {
            tray->notifyInfo(nullptr, text, TIP_ERROR);
        }
        EXPECT_EQ(c.popups, OpenTips().size());
        CloseTips();
    }
    // Repeats a text whose popup has been closed. A tray that compared only with the last text
    // shown, and not with what is still open, would show nothing here.
    tray->notifyInfo(nullptr, wrongPin, TIP_ERROR);
    CloseTips();
    tray->notifyInfo(nullptr, wrongPin, TIP_ERROR);
    EXPECT_EQ(1, OpenTips().size()) << "a closed popup does not hold back the next";
    CloseTips();
}

TEST(TrayMenu, LogoutResultReachesTheWindowsAsAnEvent)
{
    guitest::CFakeService fake;
    ASSERT_TRUE(fake.Start({{"99:TAC_UI_LOGOUT",
                             QJsonObject{{"body", QStringLiteral("{\"Action\":\"TAC_UI_LOGOUT\",\"errCode\":0}")}}}}));
    Menu* menu = SystemTray::instance()->trayMenu();
    QList<int> events;
    // The menu outlives this test while the lambda refers to a local list, hence the disconnect at
    // the end. Events with a uid are left out, so only the one without a gateway counts.
    QMetaObject::Connection c = QObject::connect(menu, &Menu::serviceStateChange,
                                                 [&events](const QString& uid, const Event& e) {
                                                     if (uid.isEmpty()) {
                                                         events << e.event;
                                                     }
                                                 });
    // Starts from the logged-in mark, so that the logged-out mark seen after logoutActFunc is that
    // call's doing.
    UserOper::instance()->setUserLogin();
    menu->logoutActFunc();
    EXPECT_TRUE(UserOper::instance()->isUserLogout()) << "marked before the request goes out";
    ASSERT_TRUE(guitest::WaitFor([&] { return !events.isEmpty(); }, 5000)) << "no logout result";
    EXPECT_EQ(QList<int>{-1}, events);
    ASSERT_EQ(1, fake.Requests(99).size());
    EXPECT_EQ(QStringLiteral("TAC_UI_LOGOUT"), fake.Requests(99).first()["action"].toString());
    QObject::disconnect(c);
}

}  // namespace
