// The login window's form, the PIN dialog and the logging-in page: object
// names, tab order, fields, the shared spinner angle. Screenshots of each go
// to the build tree for review.
#include <gtest/gtest.h>

#include <functional>

#include <QCoreApplication>

#include <QElapsedTimer>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include "LoginRig.h"
#include "configfile.h"
#include "servicesession.h"
#include "loginactivepage.h"
#include "loginpage.h"
#include "pininputdlg.h"
#include "systemtray.h"
#include "ui_loginpage.h"
#include "qg_testing/TestPaths.h"

namespace {

// Renders the widget with grab(), which sends it a paint event even while it is hidden, so a shot
// has the side effects of a paint. A failed save is a non-fatal failure, and the calling test
// carries on.
void SaveLoginShot(QWidget* w, const QString& name)
{
    const QString dir = (QString::fromUtf8(QG_BINARY_DIR) + QStringLiteral("/gui-screenshots"));
    // QPixmap::save() creates no directories, so the path has to exist first. mkpath() also
    // succeeds when it is already there.
    QDir().mkpath(dir);
    EXPECT_TRUE(w->grab().save(dir + QStringLiteral("/%1.png").arg(name)));
}

TEST(LoginWindowForm, ObjectNamesTabOrderAndStartPage)
{
    QWidget host;
    Ui_LoginPage form;
    form.setupUi(&host);
    EXPECT_EQ(QStringLiteral("LoginPage"), host.objectName());
    EXPECT_EQ(QSize(285, 455), host.size());
    // Index 1 is pwdPage in the table below, so the form starts on the password page. The other
    // tests rely on the same numbering when they pass 1 to TypeCredentials or compare
    // currentIndex() with a loop counter.
    EXPECT_EQ(1, form.loginStackedWidget->currentIndex());
    const char* pages[] = {"keyPage", "pwdPage", "adPage", "fingerprintPage"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(QLatin1String(pages[i]), form.loginStackedWidget->widget(i)->objectName());
    }
    // Thirteen names give twelve neighbouring pairs to check. The step from serverComBox back to
    // UserNameEdit is not checked.
    const QStringList tabOrder{"UserNameEdit", "UserPwdEdit", "loginBtn",  "savePwdButton", "autoLoginButton",
                               "keyButton",    "pwdButton",   "adButton",  "AdNameEdit",    "KeyPwdEdit",
                               "AdPwdEdit",    "KeyNameEdit", "serverComBox"};
    for (int i = 0; i + 1 < tabOrder.size(); ++i) {
        SCOPED_TRACE(tabOrder[i].toStdString());
        QWidget* w = host.findChild<QWidget*>(tabOrder[i]);
        ASSERT_NE(nullptr, w);
        // The next listed widget in the focus chain is the next of the list.
        QWidget* next = w->nextInFocusChain();
        // The focus chain is a ring that also holds widgets missing from the list, and these are
        // skipped. If no other listed widget turns up, the walk ends back at w, so the comparison
        // fails instead of the loop running forever.
        while (next != w && !tabOrder.contains(next->objectName())) {
            next = next->nextInFocusChain();
        }
        EXPECT_EQ(tabOrder[i + 1], next->objectName());
    }
    for (const char* name : {"cfgButton", "minButton", "closeButton", "wlanAuthButton", "wlanUnusualLabel",
                             "logoLabel", "logoEngLabel", "logoChnLabel", "updateButton", "fingerprintTipLabel",
                             "leftline", "authTypeLabel", "rightline", "fingerprintButton", "KeyNameLabel",
                             "fingerprintLogoLabel", "totallayout", "layout1", "layout9"}) {
        // The lookup asks for QObject rather than QWidget because layouts are not widgets. EXPECT
        // lets one run report every missing name.
        EXPECT_NE(nullptr, host.findChild<QObject*>(QLatin1String(name))) << name;
    }
    EXPECT_EQ(QStringLiteral("登 录"), form.loginBtn->text());
    EXPECT_EQ(QStringLiteral("记住密码"), form.savePwdButton->text());
    EXPECT_EQ(QStringLiteral("自动登录"), form.autoLoginButton->text());
}

TEST(LoginWindowForm, FieldsButtonsAndScreenshots)
{
    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    Ui_LoginPage* f = rig.page->form();
    for (QLineEdit* edit : {f->UserNameEdit, f->UserPwdEdit, f->KeyNameEdit, f->KeyPwdEdit, f->AdNameEdit,
                            f->AdPwdEdit}) {
        SCOPED_TRACE(edit->objectName().toStdString());
        EXPECT_EQ(25, edit->textMargins().left()) << "the icon keeps its place";
        // The echo mode follows from the object name: UserPwdEdit, KeyPwdEdit and AdPwdEdit must
        // hide their text, while the three NameEdit fields show it. A renamed field would move to
        // the other group here.
        const bool secret = edit->objectName().endsWith(QLatin1String("PwdEdit"));
        EXPECT_EQ(secret ? QLineEdit::Password : QLineEdit::Normal, edit->echoMode());
        EXPECT_EQ(!secret, edit->testAttribute(Qt::WA_InputMethodEnabled));
    }
    EXPECT_FALSE(f->KeyNameEdit->isEnabled());
    QStringList servers;
    for (int i = 0; i < f->serverComBox->count(); ++i) {
        servers << f->serverComBox->itemText(i);
    }
    // The parentheses around the list are needed: the preprocessor does not treat braces as
    // grouping, so the commas would otherwise split the macro's arguments.
    EXPECT_EQ((QStringList{"网关一", "网关二", "身份认证"}), servers) << "sub-gateways are left out";

    // The check boxes pull each other along.
    QMetaObject::invokeMethod(rig.page, "on_autoLoginButton_clicked", Q_ARG(bool, true));
    // Only the slot for automatic login was called, so this mark comes from the slot itself. The
    // next call goes the other way: giving up the saved password must give up automatic login too.
    EXPECT_TRUE(f->savePwdButton->isChecked());
    QMetaObject::invokeMethod(rig.page, "on_savePwdButton_clicked", Q_ARG(bool, false));
    EXPECT_FALSE(f->autoLoginButton->isChecked());

    // The login button follows what is typed on the password page.
    const struct {
        const char* user;
        const char* pwd;
        bool enabled;
    } typing[] = {{"", "", false}, {"alice", "", false}, {"alice", "x", true}, {"", "x", false}};
    // Both fields must hold text. The rows go through neither, name only, both and password only,
    // so the button has to turn on and then off again.
    for (const auto& t : typing) {
        rig.TypeCredentials(1, QString::fromUtf8(t.user), QString::fromUtf8(t.pwd));
        rig.page->repaint();
        EXPECT_EQ(t.enabled, f->loginBtn->isEnabled()) << t.user << "/" << t.pwd;
    }
    // The shots and the slots are parallel arrays indexed by page number: entry 2 is the AD page
    // in both, and its slot must bring the stack to index 2.
    const char* shots[] = {"login-key", "login-password", "login-ad", "login-fingerprint"};
    const char* pageSlots[] = {"on_keyButton_clicked", "on_pwdButton_clicked", "on_adButton_clicked",
                           "on_fingerprintButton_clicked"};
    for (int i = 0; i < 4; ++i) {
        QMetaObject::invokeMethod(rig.page, pageSlots[i]);
        ASSERT_TRUE(rig.Settle());
        EXPECT_EQ(i, f->loginStackedWidget->currentIndex());
        // Page 3, the fingerprint page, is the one without a login button. isVisibleTo() asks
        // whether the button would show if the page did, so the answer does not depend on the
        // window being on screen.
        EXPECT_EQ(i != 3, f->loginBtn->isVisibleTo(rig.page));
        SaveLoginShot(rig.page, QLatin1String(shots[i]));
    }
    QMetaObject::invokeMethod(rig.page, "on_pwdButton_clicked");
    EXPECT_TRUE(f->loginBtn->isVisibleTo(rig.page));
    EXPECT_FALSE(f->savePwdButton->isVisibleTo(rig.page)) << "the fingerprint page took the boxes away";

    // Close and minimise only hide the window.
    rig.page->show();
    QMetaObject::invokeMethod(rig.page, "on_closeButton_clicked");
    EXPECT_FALSE(rig.page->isVisible());

    // No server configured: a warning, no request.
    f->serverComBox->setCurrentIndex(-1);
    // Tips still open from earlier steps would be listed by TipTexts() as well, and the comparison
    // below expects exactly one text.
    guitest::CloseLoginTips();
    QMetaObject::invokeMethod(rig.page, "on_loginBtn_clicked");
    EXPECT_EQ(QStringList{QStringLiteral("未配置认证服务器地址信息！")}, guitest::TipTexts());
    EXPECT_EQ(0, rig.Requests(99).size());
    EXPECT_EQ(0, rig.page->clientStatus());
}

namespace loginwindowtest {

// Counts the paints of a window (its own, not its children's).
class CPaintCounter : public QObject {
public:
    // Watches the window from construction to destruction. The destructor still uses the pointer,
    // so the window must outlive the counter.
    explicit CPaintCounter(QWidget* top) : m_top(top) { m_top->installEventFilter(this); }
    ~CPaintCounter() override { m_top->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_top && event->type() == QEvent::Paint) {
            ++paints;
        }
        // Returning false lets the event through. With true the window would never be drawn, and
        // the count would describe a window that behaves differently.
        return false;
    }
    int paints = 0;

private:
    QWidget* m_top;
};

}  // namespace loginwindowtest

// A gateway added beside the window (the management tool edits the file,
// the service reloads it) reaches the selector when the window is shown or
// made active again; the chosen gateway stays chosen, and a document that
// did not come changes nothing.
TEST(LoginWindowForm, SelectorFollowsTheServicesGatewayList)
{
    // The id is what identifies a gateway and the alias is what the selector shows. The cases
    // below change one while keeping the other.
    auto gateway = [](const char* id, const char* alias) {
        return QJsonObject{{"svr_id", id}, {"alias", QString::fromUtf8(alias)}, {"protocol", "SSL"}};
    };
    auto document = [](const QJsonArray& list) {
        return guitest::Rule(0, QJsonObject{{"svrconf", QJsonObject{{"svrList", list}}}});
    };
    // Each list builds on the one before: gw-2 arrives with its id as its alias, then gets a real
    // name under the same id.
    const QJsonArray before{gateway("s1", "网关一"), gateway("s2", "网关二")};
    const QJsonArray added{gateway("s1", "网关一"), gateway("s2", "网关二"), gateway("gw-2", "gw-2")};
    const QJsonArray renamed{gateway("s1", "网关一"), gateway("s2", "网关二"), gateway("gw-2", "办公网")};
    // The chosen gateway renamed by the tool and another put before it.
    const QJsonArray chosenRenamed{gateway("gw-0", "总部"), gateway("s1", "网关一"), gateway("s2", "分部"),
                                   gateway("gw-2", "办公网")};
    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start({{"1", document(before)}}));
    Ui_LoginPage* f = rig.page->form();
    auto listed = [f] {
        QStringList names;
        for (int i = 0; i < f->serverComBox->count(); ++i) {
            names << f->serverComBox->itemText(i);
        }
        return names;
    };
    QWidget* window = rig.page;
    window->show();
    // The list arrives through the event loop, hence the wait. It is an ASSERT because each later
    // step is judged as a change from this starting list.
    ASSERT_TRUE(guitest::WaitFor(
        [&] {
            return listed() == QStringList{"网关一", "网关二"};
        },
        10000))
        << listed().join(QLatin1Char('|')).toStdString();
    // This picks the gateway with id s2 at index 1. In the last step it sits at index 2 under
    // another name, so neither the index nor the text could carry the choice over; only the id
    // can.
    f->serverComBox->setCurrentText(QStringLiteral("网关二"));

    const struct {
        const char* way;
        QJsonArray list;
        QStringList shown;
        const char* chosen;
        std::function<void()> bring;
    } steps[] = {
        {"hidden and shown again (the tray)",
         added,
         {"网关一", "网关二", "gw-2"},
         "网关二",
         [window] {
             window->hide();
             window->show();
         }},
        {"made active again",
         renamed,
         {"网关一", "网关二", "办公网"},
         "网关二",
         [window] {
             // The event is sent straight to the window, so the step does not depend on a window
             // manager granting activation. sendEvent() returns after delivery, which is why the
             // event can live on the stack.
             QEvent activate(QEvent::WindowActivate);
             QApplication::sendEvent(window, &activate);
         }},
        {"the chosen gateway renamed",
         chosenRenamed,
         {"总部", "网关一", "分部", "办公网"},
         "分部",
         [window] {
             window->hide();
             window->show();
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.way);
        // The fake service must hold the new document before the window is brought up. In the
        // other order the window's request could be answered with the old list, and the wait below
        // would run out.
        ASSERT_TRUE(rig.fake.Reload(QJsonObject{{"1", document(step.list)}, {"17", QJsonObject{{"body", ""}}}}));
        step.bring();
        EXPECT_TRUE(guitest::WaitFor([&] { return listed() == step.shown; }, 10000))
            << listed().join(QLatin1Char('|')).toStdString();
        // The user's choice stays: the same gateway, under its name now.
        EXPECT_EQ(QStringLiteral("s2"), rig.page->getCurrentServerUid());
        EXPECT_EQ(QString::fromUtf8(step.chosen), f->serverComBox->currentText());
    }
    // The service does not answer: the list stays as it was.
    ASSERT_TRUE(rig.fake.Reload(QJsonObject{{"17", QJsonObject{{"body", ""}}}}));
    // The count is taken before the window is shown again, so that a larger count proves a new
    // request rather than one from the steps above.
    const int asked = rig.Requests(1).size();
    window->hide();
    window->show();
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.Requests(1).size() > asked; }, 10000));
    // The request has gone out by now; this waits until no reply object is left, meaning it has
    // ended. Comparing the list earlier would prove nothing, since it could not have changed yet.
    ASSERT_TRUE(
        guitest::WaitFor([] { return ConfigFile::instance()->findChildren<ServiceReply*>().isEmpty(); }, 10000));
    EXPECT_EQ((QStringList{"总部", "网关一", "分部", "办公网"}), listed());
    window->hide();
}

// An idle window paints nothing: a paint that changes a style sheet asks for
// the next paint, which keeps a core busy for as long as the window is shown.
TEST(LoginWindowForm, IdleWindowStopsPainting)
{
    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    Ui_LoginPage* f = rig.page->form();
    const char* pageSlots[] = {"on_pwdButton_clicked", "on_keyButton_clicked", "on_adButton_clicked"};
    for (const char* slot : pageSlots) {
        SCOPED_TRACE(slot);
        QMetaObject::invokeMethod(rig.page, slot);
        rig.page->show();
        // One counter per page: it goes at the end of the round, so no two filters watch the
        // window at once.
        loginwindowtest::CPaintCounter counter(rig.page);
        ASSERT_TRUE(guitest::WaitFor([&] { return counter.paints > 0; }, 5000)) << "the window is drawn at all";
        // Two idle seconds from the first paint: the text cursor's blinks
        // (two a second) at most.
        // A window of measure, not a deadline: it does not stretch with the
        // test time factor.
        counter.paints = 0;
        QElapsedTimer idle;
        idle.start();
        // Events are pumped for the whole two seconds because a repaint request only becomes a
        // paint when the loop runs. Merely sleeping would hide a window that keeps asking for the
        // next one.
        while (idle.elapsed() < 2000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // Two blinks a second over two seconds make about four paints, so ten leaves room for a
        // few stray ones. A paint that triggers the next would go far beyond it.
        EXPECT_LE(counter.paints, 10);
    }
    // Typing still switches the login button without any paint asked for.
    QMetaObject::invokeMethod(rig.page, "on_pwdButton_clicked");
    const struct {
        const char* user;
        const char* pwd;
        bool enabled;
    } typing[] = {{"alice", "x", true}, {"", "x", false}, {"bob", "y", true}};
    // Unlike the form test above, no repaint() comes between typing and the check, so the button
    // state must follow from the text change alone.
    for (const auto& t : typing) {
        rig.TypeCredentials(1, QString::fromUtf8(t.user), QString::fromUtf8(t.pwd));
        EXPECT_EQ(t.enabled, f->loginBtn->isEnabled()) << t.user << "/" << t.pwd;
    }
    rig.page->hide();
}

// One dialog serves all the cases, so anything a round leaves behind would show in the next. Each
// round plants a text, resets the dialog, sets the operation type, types the PIN and presses one
// button. Only OK with a non-empty field may emit pinDlgClose.
TEST(PinInputDialog, HandsBackTheTypedPin)
{
    const struct {
        const char* name;
        const char* button;
        QString pin;
        int kind;
        bool emitted;
    } cases[] = {
        {"empty field", "okButton", QString(), 1, false},
        {"one space", "okButton", QStringLiteral(" "), 2, true},
        {"PIN", "okButton", QStringLiteral("12345678"), 7, true},
        {"cancel", "cancelButton", QStringLiteral("1234"), 1, false},
        {"close", "pinCloseButton", QStringLiteral("1234"), 1, false},
    };
    PinInputDlg dialog;
    auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("pinEdit"));
    ASSERT_NE(nullptr, edit);
    EXPECT_EQ(QLineEdit::Password, edit->echoMode());
    EXPECT_FALSE(edit->testAttribute(Qt::WA_InputMethodEnabled));
    EXPECT_TRUE(dialog.isModal());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guitest::CloseLoginTips();
        QList<QPair<QString, int>> spy;
        // The lambda holds a reference to this round's list while the dialog lives on through all
        // rounds. The connection is kept so that it can be cut before the list goes out of scope.
        QMetaObject::Connection c1 = QObject::connect(&dialog, &PinInputDlg::pinDlgClose,
                                                      [&spy](const QString& pin, int kind) { spy.append({pin, kind}); });
        edit->setText(QStringLiteral("left over"));
        dialog.initPin();
        EXPECT_EQ(QString(), edit->text());
        // The type is handed back unchanged with the PIN: the third case sets 7 and expects 7 in
        // the signal.
        dialog.setOperType(c.kind);
        edit->setText(c.pin);
        dialog.show();
        dialog.findChild<QPushButton*>(QLatin1String(c.button))->click();
        // Must stop the test on a mismatch, because first() below needs a list that is not empty.
        ASSERT_EQ(c.emitted ? 1 : 0, spy.size());
        if (c.emitted) {
            EXPECT_EQ(c.pin, spy.first().first);
            EXPECT_EQ(c.kind, spy.first().second);
        }
        // Only the empty PIN is refused, which leaves the dialog open with a tip. A single space
        // counts as typed text and is accepted, and cancel and close hide the dialog whatever the
        // field holds.
        const bool refused = c.pin.isEmpty();
        EXPECT_EQ(refused, dialog.isVisible());
        EXPECT_EQ(refused ? QStringList{QStringLiteral("输入PIN码为空，请重新输入！")} : QStringList(),
                  guitest::TipTexts());
        if (refused) {
            SaveLoginShot(&dialog, QStringLiteral("pin-dialog"));
        }
        // A refused round leaves the dialog open, and the next round has to start from a hidden
        // one.
        dialog.hide();
        QObject::disconnect(c1);
    }
    guitest::CloseLoginTips();
}

// Covers two pages standing alone first, then the page owned by a login window, whose buttons must
// lead back to the form.
TEST(LoggingInPage, SharedAngleButtonsAndWayBack)
{
    LoginActivePage first;
    LoginActivePage second;
    EXPECT_FALSE(first.isVisible());
    first.hide();
    EXPECT_FALSE(first.animationTimer()->isActive()) << "hiding a page never shown";
    first.show();
    second.show();
    EXPECT_TRUE(first.animationTimer()->isActive());
    EXPECT_EQ(LoginActivePage::FRAME_MS, first.animationTimer()->interval());
    EXPECT_EQ(1, SystemTray::instance()->getRange());
    EXPECT_TRUE(SystemTray::instance()->blinkTimer()->isActive());
    // Each grab() paints once and each paint moves the shared angle one step. No events run
    // between this reading and the check, so the timers cannot add steps. The remainder covers the
    // wrap: with a step of 10, a start at 350 would end at 10.
    const int before = LoginActivePage::angle();
    first.grab();
    second.grab();
    EXPECT_EQ((before + 2 * LoginActivePage::STEP_DEGREES) % 360, LoginActivePage::angle())
        << "both pages turn one angle";
    // This shot paints the page once more and so turns the angle again, which is why it comes
    // after the angle check.
    SaveLoginShot(&first, QStringLiteral("logging-in"));

    second.hideButtons();
    for (const char* name : {"backButton", "backLabel", "loginActiveClose", "loginActiveMin", "loginActiveCfg"}) {
        EXPECT_FALSE(second.findChild<QWidget*>(QLatin1String(name))->isVisibleTo(&second)) << name;
    }
    // The buttons were hidden on the second page only. Unlike the angle, their visibility belongs
    // to each page.
    EXPECT_TRUE(first.findChild<QWidget*>(QStringLiteral("backButton"))->isVisibleTo(&first));
    EXPECT_EQ(QStringLiteral("正在安全登录..."),
              first.findChild<QLineEdit*>(QStringLiteral("loginActiveEdit"))->text());
    second.hide();
    first.hide();
    EXPECT_FALSE(first.animationTimer()->isActive());

    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    for (const char* button : {"backButton", "loginActiveClose"}) {
        SCOPED_TRACE(button);
        // Status 1 brings up the logging-in page. Either button must then undo all of it: page
        // hidden, status back to 0, login window visible and the tray's range back to 0.
        rig.page->updateClientStatus(1, QString());
        auto* page = qobject_cast<LoginActivePage*>(rig.page->loginActivePage());
        ASSERT_TRUE(page->isVisible());
        page->findChild<QPushButton*>(QLatin1String(button))->click();
        EXPECT_FALSE(page->isVisible());
        EXPECT_EQ(0, rig.page->clientStatus());
        EXPECT_TRUE(rig.page->isVisible());
        EXPECT_EQ(0, SystemTray::instance()->getRange());
    }
}

}  // namespace
