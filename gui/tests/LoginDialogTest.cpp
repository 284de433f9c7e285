// The login dialogs against the fake service: the change-password checks
// and request, the SMS code dialog's requests, countdown and returns, and
// the certificate request.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTimerEvent>
#include <QtTest/QTest>

#include "LoginRig.h"
#include "certrequestdialog.h"
#include "configfile.h"
#include "loginactivepage.h"
#include "loginpage.h"
#include "mdfpwddialog.h"
#include "messageauthdialog.h"
#include "servicecommands.h"
#include "systemtray.h"
#include "tcpchannel.h"
#include "ui_certrequestdialog.h"
#include "ui_loginpage.h"
#include "ui_mdfpwddialog.h"
#include "ui_messageauthdialog.h"

namespace {

using guitest::CLoginRig;
using guitest::Rule;

// A certificate request dialog shown and sent off with the PIN typed twice.
QPointer<CertRequestDialog> RequestCertificate(const QString& pin, const QString& again)
{
    // A QPointer turns null when its dialog is deleted, so callers can wait on isNull() to see the
    // object go without touching freed memory.
    QPointer<CertRequestDialog> dialog = new CertRequestDialog(nullptr);
    dialog->show();
    dialog->form()->pwdEdit->setText(pin);
    dialog->form()->rePwdEdit->setText(again);
    // The slot is called by name and runs before this returns, so a refusal's tip is already up
    // for the caller. The reply to a request that was sent needs the event loop and comes later.
    QMetaObject::invokeMethod(dialog, "on_requestBtn_clicked");
    return dialog;
}

// The recorded request holds its body as JSON text in a string, which is parsed a second time
// here. With no request recorded it gives an empty object, so a comparison fails instead of last()
// being called on an empty list.
QJsonObject LastBody(const CLoginRig& rig, int cmd)
{
    const QList<QJsonObject> r = rig.Requests(cmd);
    return r.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(r.last()["body"].toString().toUtf8()).object();
}

// Shows the window and makes it the active one, so that its shortcuts fire.
bool Activate(QWidget* w)
{
    // Showing a window only asks for activation and the window system grants it later, hence the
    // wait. False means it was not active within 2000 ms.
    w->show();
    w->activateWindow();
    return QTest::qWaitForWindowActive(w, 2000);
}

// Shared by the rows on both sides of the range: 7 and 17 characters get this text, 8 and 16 are
// sent.
const char kLengthText[] = "PIN码长度不符合要求，请输入8-16个字符长度的密码！";

// A row with a refusal must stop at a check in the dialog and send nothing. A row without one must
// reach the fake service with exactly the typed values. The rig and the dialog are new for each
// row, so no typed text carries over.
TEST(LoginDialogs, ChangePasswordChecksAndRequest)
{
    // The limit counts bytes, not characters: this character takes three bytes in UTF-8, so 33 of
    // them make 99 and pass, while 34 make 102 and are refused.
    const QString longText = QString(34, QChar(0x53e3));  // 102 bytes of UTF-8
    const QString fitText = QString(33, QChar(0x53e3));   // 99 bytes
    const struct {
        const char* name;
        int page;  // login page: 0 key (PIN), 1 password, 2 domain
        QString user, oldPwd, newPwd, confirm;
        const char* refusal;  // nullptr: sent
        // The LoginType expected in the request, one more than the login page's index: page 0
        // sends 1, page 1 sends 2, page 2 sends 3. Refused rows leave it 0 and it is not read.
        int loginType;
    } cases[] = {
        {"password mode: empty name first", 1, "", "", "", "", "请输入用户名！", 0},
        {"old password empty", 1, "bob", "", "n", "n", "请输入旧密码！", 0},
        {"new password empty", 1, "bob", "o", "", "n", "请输入新密码！", 0},
        {"confirmation empty", 1, "bob", "o", "n", "", "请确认新密码！", 0},
        {"new equals old before the confirmation", 1, "bob", "same", "same", "other", "新旧密码一致，请确认！", 0},
        {"confirmation differs in case", 1, "bob", "o", "Newpass", "newpass", "两次输入密码不一致，请确认！", 0},
        {"password sent", 1, "bob", "o@1", "n.2-x_!", "n.2-x_!", nullptr, 2},
        {"PIN of 7", 0, "", "12345678", "1234567", "1234567", kLengthText, 0},
        {"PIN of 8", 0, "", "12345670", "12345678", "12345678", nullptr, 1},
        {"PIN of 16", 0, "", "12345670", "1234567890123456", "1234567890123456", nullptr, 1},
        {"PIN of 17", 0, "", "12345670", "12345678901234567", "12345678901234567", kLengthText, 0},
        {"domain mode: empty name sent", 2, "", "o", "n", "n", nullptr, 3},
        {"99 bytes fit", 2, "carol", fitText, "n", "n", nullptr, 3},
        {"100 bytes or more refused, not cut", 2, "carol", longText, "n", "n",
         "输入内容过长，请输入少于100字节的内容！", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        // The service answers with a failure, which leaves the dialog open with its password
        // fields emptied. The end of the loop waits for that.
        ASSERT_TRUE(rig.Start({{"99:UIChangePwd", Rule(-1, QJsonObject{{"errInfo", "x"}})}}));
        // The login window's page is chosen before the dialog is made, because the dialog takes
        // its mode from it: on page 0 the user name field is hidden.
        rig.TypeCredentials(c.page, c.user, QString());
        MdfPwdDialog dialog(nullptr);
        EXPECT_EQ(c.page == 0, dialog.form()->usrNameEdit->isHidden());
        dialog.form()->usrNameEdit->setText(c.user);
        dialog.form()->oldPwdEdit->setText(c.oldPwd);
        dialog.form()->newPwdEdit->setText(c.newPwd);
        dialog.form()->confirmPwdEdit->setText(c.confirm);
        QMetaObject::invokeMethod(&dialog, "on_okButton_clicked");
        if (c.refusal) {
            // The whole list is compared, so exactly one tip may be up: the first failed check
            // ends the press. In the first row every field is empty, yet only the name is
            // complained of.
            EXPECT_EQ(QStringList{QString::fromUtf8(c.refusal)}, guitest::TipTexts());
            EXPECT_EQ(c.newPwd, dialog.form()->newPwdEdit->text()) << "fields stay as typed";
            // A request in progress keeps its channel as a child of the dialog. Finding none shows
            // at once that nothing went out, with no need to wait for a request that should not
            // come.
            EXPECT_TRUE(dialog.findChildren<TcpChannel*>().isEmpty()) << "nothing sent";
            continue;
        }
        ASSERT_TRUE(guitest::WaitFor([&] { return !rig.Requests(99).isEmpty(); }, 5000));
        // Whole objects are compared, so a missing, changed or additional key fails the row. The
        // order of the keys does not matter.
        const QJsonObject expected{{"action", "UIChangePwd"}, {"SvrId", "s1"},          {"LoginType", c.loginType},
                                   {"UserName", c.user},      {"OldPassword", c.oldPwd}, {"NewPassword", c.newPwd}};
        EXPECT_EQ(expected, LastBody(rig, 99));
        // The result is not checked. The wait lets the failure reply be handled while the dialog
        // still exists, so that its tip is up before the tips are closed for the next row.
        guitest::WaitFor([&] { return dialog.form()->oldPwdEdit->text().isEmpty(); }, 5000);
        guitest::CloseLoginTips();
    }
}

TEST(LoginDialogs, ChangePasswordModesAndReplies)
{
    {
        SCOPED_TRACE("PIN mode");
        CLoginRig rig;
        ASSERT_TRUE(rig.Start());
        // Page 0 puts the dialog into PIN mode, which has its own title and height.
        rig.TypeCredentials(0, QString(), QString());
        MdfPwdDialog dialog(nullptr);
        EXPECT_EQ(QStringLiteral("修改PIN码"), dialog.form()->mdfTittleLabel->text());
        EXPECT_EQ(245, dialog.height());
        guitest::SaveShot(&dialog, "mdfpwddialog-pin");
    }
    const struct {
        const char* name;
        QJsonObject rule;
        bool closed;
        QString tip;  // the dialog's warning; empty: none of its own
    } cases[] = {
        {"success closes", Rule(0, QJsonObject{{"action", "UIChangePwd"}}), true, QString()},
        {"failure empties the passwords", Rule(-1, QJsonObject{{"errInfo", "口令不符合要求"}}), false,
         QStringLiteral("口令不符合要求")},
        {"link failure", QJsonObject{{"close", true}}, false, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(rig.Start({{"99:UIChangePwd", c.rule}}));
        rig.TypeCredentials(1, QStringLiteral("bob"), QString());
        MdfPwdDialog dialog(nullptr);
        EXPECT_EQ(QStringLiteral("bob"), dialog.form()->usrNameEdit->text());
        // The Return key pressed below works through a shortcut, and shortcuts fire only in the
        // active window.
        ASSERT_TRUE(Activate(&dialog));
        guitest::SaveShot(&dialog, "mdfpwddialog");
        dialog.form()->oldPwdEdit->setText(QStringLiteral("old1"));
        dialog.form()->newPwdEdit->setText(QStringLiteral("new1"));
        dialog.form()->confirmPwdEdit->setText(QStringLiteral("new1"));
        // Filled by the dialog's signal. The checks after the wait follow it directly, so the
        // dialog has to have emptied its fields and closed, or stayed open, by the time the
        // signal's entry is seen here.
        QList<TcpResp> seen;
        QObject::connect(&dialog, &MdfPwdDialog::recvCmdResp, [&seen](TcpResp r) { seen << r; });
        QTest::keyClick(&dialog, Qt::Key_Return);  // the okButton's shortcut
        ASSERT_TRUE(guitest::WaitFor([&] { return !seen.isEmpty(); }, 5000));
        EXPECT_EQ(1, rig.Requests(99).size());
        EXPECT_EQ(c.closed, !dialog.isVisible());
        EXPECT_EQ(QStringLiteral("bob"), dialog.form()->usrNameEdit->text());
        // The three passwords go whatever the outcome, a broken link included, while the user name
        // stays for another try.
        for (QLineEdit* e : {dialog.form()->oldPwdEdit, dialog.form()->newPwdEdit, dialog.form()->confirmPwdEdit}) {
            EXPECT_TRUE(e->text().isEmpty()) << e->objectName().toStdString();
        }
        // Looks for the text among the tips instead of comparing the list, so other tips may be
        // open too. Rows with an empty text skip the check.
        if (!c.tip.isEmpty()) {
            EXPECT_TRUE(guitest::TipTexts().contains(c.tip)) << guitest::TipTexts().join('|').toStdString();
        }
        dialog.close();
        guitest::CloseLoginTips();
    }
}

TEST(LoginDialogs, ChangePasswordFromExpiredLogin)
{
    CLoginRig rig;
    // The login is answered with -506, which brings up the change-password dialog, and the change
    // itself succeeds. A second login is then expected to follow by itself.
    ASSERT_TRUE(rig.Start({{"99:TAC_UI_LOGIN", Rule(-506, guitest::LoginReply("s1", "expired"))},
                           {"99:UIChangePwd", Rule(0, QJsonObject{{"action", "UIChangePwd"}})}}));
    rig.TypeCredentials(1, QStringLiteral("alice"), QStringLiteral("old"));
    // Filled in and confirmed once the modal dialog is up.
    QTimer filler;
    // The timer runs before the login button is pressed, since a modal dialog can hold the caller
    // in an event loop of its own. Timers still fire there, so the dialog gets filled in either
    // way.
    QObject::connect(&filler, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<MdfPwdDialog*>(w);
            // The new password field doubles as the mark of a dialog not yet dealt with. Once it
            // is filled, the next 50 ms tick passes the dialog by and does not confirm it twice.
            if (d && d->isVisible() && d->form()->newPwdEdit->text().isEmpty()) {
                d->form()->oldPwdEdit->setText(QStringLiteral("old"));
                d->form()->newPwdEdit->setText(QStringLiteral("fresh"));
                d->form()->confirmPwdEdit->setText(QStringLiteral("fresh"));
                QMetaObject::invokeMethod(d, "on_okButton_clicked");
            }
        }
    });
    filler.start(50);
    rig.Invoke("on_loginBtn_clicked");
    // Two logins are awaited: the one answered as expired and the one made after the password
    // change.
    ASSERT_TRUE(guitest::WaitFor([&] { return !rig.Requests(99).isEmpty() && rig.LoginBodies().size() >= 2; }, 5000));
    filler.stop();
    // The second login has to carry the new password, although the login window was filled with
    // the old one.
    EXPECT_EQ(QStringLiteral("fresh"), rig.LoginBodies().last()["NewPassword"].toString());
    EXPECT_TRUE(guitest::WaitFor([&] { return rig.page->isVisible(); }, 5000)) << "login window back";
    EXPECT_TRUE(rig.page->form()->UserPwdEdit->text().isEmpty()) << "the old password is gone";
}

// The inner part goes in as it is, so callers pass markup and write typed text already escaped, as
// with &lt; for a less-than sign.
QString SmsXml(const QString& inner)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><AuthTerminalUI>%1</AuthTerminalUI>").arg(inner);
}

// Bodies come as raw text in the order of the rig's record, so joining them also shows a request
// too many.
QStringList SmsBodies(const CLoginRig& rig)
{
    QStringList out;
    for (const QJsonObject& r : rig.Requests(ServiceCmd::SMS)) {
        out << r["body"].toString();
    }
    return out;
}

// The SMS dialog as the login window leaves it for a code, with the fake's replies.
class CSmsFixture {
public:
    // The dialog is one shared instance, so init() has to clear what the case before left. The
    // user name is typed into the login window first, because the dialog's label shows it.
    explicit CSmsFixture(const QJsonObject& reply104, const QString& user = QStringLiteral("alice"))
        : dialog(MessageAuthDialog::instance())
    {
        // A gtest ASSERT returns from the function it stands in, which a constructor does not
        // allow. The result is kept in ok, and each case asserts it before going on.
        ok = rig.Start({{"104", reply104}});
        rig.TypeCredentials(1, user, QStringLiteral("pw"));
        // The status is set away from 0, so that the closing cases can see it return to 0.
        rig.page->updateClientStatus(4, QString());
        dialog->init();
        dialog->show();
        dialog->activateWindow();
    }
    ~CSmsFixture()
    {
        // A request still out would reach the next case's fake (one for the
        // whole run) and its reply that case's dialog.
        EXPECT_TRUE(guitest::WaitFor(
            [this] {
                // An object released with deleteLater() stays a child until its deferred delete
                // event is handled, and processEvents() leaves such events waiting. Sending them
                // here lets finished channels drop out of the list.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return dialog->findChildren<TcpChannel*>().isEmpty();
            },
            10000))
            << "an SMS request unanswered";
        // The shared dialog is reset and both windows are hidden, as a case may end with either
        // the dialog or its logging-in page on show.
        dialog->init();
        dialog->hide();
        dialog->activePage()->hide();
    }
    Ui_MessageAuthDialog* f() { return dialog->form(); }
    void TypeCode(const QString& code)
    {
        f()->codeEdit->setText(code);
        dialog->grab();  // a paint: the button follows the field there
    }

    // Members are destroyed after the destructor's body has run, so the fake service is still
    // there while that body waits for the last reply.
    CLoginRig rig;
    // The shared instance, not owned: the fixture hides it and never deletes it.
    MessageAuthDialog* dialog;
    bool ok = false;
};

// Only a name of exactly eleven digits is masked, keeping three at either end: 13812345678 becomes
// 138, five stars, 678. Ten digits, a letter or a sign leave the name as typed.
TEST(LoginDialogs, SmsNamesAndCodeButton)
{
    const struct {
        const char* user;
        const char* shown;
    } names[] = {
        {"13812345678", "138*****678"},
        {"1381234567", "1381234567"},
        {"1381234567a", "1381234567a"},
        // Eleven characters a number parser takes, but no mobile number.
        {"-1381234567", "-1381234567"},
        {"+1381234567", "+1381234567"},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.user);
        // Made inside the loop so that it is gone before the next one: two fixtures at once would
        // share the one dialog.
        CSmsFixture fx(Rule(0, QJsonObject()), QString::fromUtf8(n.user));
        ASSERT_TRUE(fx.ok);
        const QString label = fx.f()->userLabel->text();
        // The label holds rich text. The bracket before the name and the closing tag after it pin
        // down the whole name, so one shown with anything added in front or behind does not match.
        EXPECT_TRUE(label.contains(QStringLiteral(">%1</p>").arg(QLatin1String(n.shown)))) << label.toStdString();
    }
    CSmsFixture fx(Rule(0, QJsonObject()));
    ASSERT_TRUE(fx.ok);
    guitest::SaveShot(fx.dialog, "messageauthdialog");
    EXPECT_FALSE(fx.f()->msgLoginBtn->isEnabled());
    QTest::keyClick(fx.f()->codeEdit, Qt::Key_Enter, Qt::KeypadModifier);
    // A request that should not happen can only be given time to show up: the loop runs for 300 ms
    // before the record is found empty.
    fx.rig.Settle(300);
    EXPECT_TRUE(SmsBodies(fx.rig).isEmpty()) << "disabled: Enter sends nothing";
    // The button comes on at the sixth character: five leave it off, six turn it on, and going
    // back to five does not turn it off again.
    fx.TypeCode(QStringLiteral("12345"));
    EXPECT_FALSE(fx.f()->msgLoginBtn->isEnabled());
    fx.TypeCode(QStringLiteral("123456"));
    EXPECT_TRUE(fx.f()->msgLoginBtn->isEnabled());
    fx.TypeCode(QStringLiteral("12345"));
    EXPECT_TRUE(fx.f()->msgLoginBtn->isEnabled()) << "stays usable until the next init";
    // Six characters, enough for the button, of which three have a meaning in XML. They must
    // arrive as &lt;, &gt; and &amp; inside the message code.
    fx.TypeCode(QStringLiteral("12<a>&"));
    ASSERT_TRUE(QTest::qWaitForWindowActive(fx.dialog, 2000));
    QTest::keyClick(fx.f()->codeEdit, Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(guitest::WaitFor([&] { return !SmsBodies(fx.rig).isEmpty(); }, 5000));
    EXPECT_EQ(SmsXml(QStringLiteral("<Cmd>1</Cmd><MessageCode>12&lt;a&gt;&amp;</MessageCode>")).toStdString(),
              SmsBodies(fx.rig).join('|').toStdString())
        << "typed markup stays text";
    EXPECT_TRUE(guitest::WaitFor([&] { return !fx.dialog->isVisible() && !fx.dialog->activePage()->isVisible(); },
                                 5000));
}

// Red has to be high, green in the middle and blue low. White (255, 255, 255) fails on green and a
// grey of 150 fails on red, so neither background nor disabled text is counted.
bool IsOrange(const QColor& c) { return c.red() > 220 && c.green() > 100 && c.green() < 200 && c.blue() < 130; }

// Neighbouring channels may differ by at most 23, and red must lie between 111 and 214. White at
// 255 and black at 0 are therefore not grey, though their channels are equal.
bool IsGrey(const QColor& c)
{
    return std::abs(c.red() - c.green()) < 24 && std::abs(c.green() - c.blue()) < 24 && c.red() > 110 && c.red() < 215;
}

// The test for a colour is passed in as a plain function. An empty image gives 0.
int CountPixels(const QImage& image, bool (*kind)(const QColor&))
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            n += kind(image.pixelColor(x, y)) ? 1 : 0;
        }
    }
    return n;
}

// What the user sees of the SMS dialog: a field that says a code goes in it,
// and two buttons that look like the other dialogs' buttons: an orange
// framed "获取验证码" (grey while it counts down) and the login window's
// orange "认 证" once six characters are typed (grey before).
TEST(LoginDialogs, SmsFieldAndButtonsShowWhatTheyAre)
{
    CSmsFixture fx(Rule(0, QJsonObject()));
    ASSERT_TRUE(fx.ok);
    QLineEdit* code = fx.f()->codeEdit;
    EXPECT_TRUE(code->placeholderText().contains(QStringLiteral("验证码"))) << code->placeholderText().toStdString();
    const QImage hint = code->grab().toImage();
    // Counts the pixels clearly darker than a near-white field. A lone cursor or a few specks stay
    // under the limit of 80 that the hint's text must pass.
    int ink = 0;
    for (int y = 0; y < hint.height(); ++y) {
        for (int x = 0; x < hint.width(); ++x) {
            ink += hint.pixelColor(x, y).lightness() < 225 ? 1 : 0;
        }
    }
    EXPECT_GT(ink, 80) << "the empty field shows its hint";

    QPushButton* get = fx.f()->getCodeButton;
    const QImage usable = get->grab().toImage();
    // The leftmost pixel at half height lies on the frame's left side, clear of the words.
    EXPECT_TRUE(IsOrange(usable.pixelColor(0, usable.height() / 2))) << "a frame round \"获取验证码\"";
    // A frame one pixel wide has 2 * (width + height) - 4 pixels, just under this limit: at 100 by
    // 30 that is 256 against 260. Passing it takes orange inside the frame as well.
    EXPECT_GT(CountPixels(usable, IsOrange), 2 * (usable.width() + usable.height())) << "orange words in it";
    // The button is disabled by hand, which gives the look of the countdown without running one.
    // It is enabled again at once, because the dialog is shared.
    get->setEnabled(false);
    const QImage counting = get->grab().toImage();
    get->setEnabled(true);
    EXPECT_EQ(0, CountPixels(counting, IsOrange)) << "grey while it counts down";
    EXPECT_TRUE(IsGrey(counting.pixelColor(0, counting.height() / 2)));

    QPushButton* send = fx.f()->msgLoginBtn;
    const QImage before = send->grab().toImage();
    // Taken four pixels in from the left edge, so that it reads the button's fill and neither its
    // border nor the words in the middle.
    EXPECT_TRUE(IsGrey(before.pixelColor(4, before.height() / 2))) << "grey until a code is typed";
    fx.TypeCode(QStringLiteral("123456"));
    const QImage ready = send->grab().toImage();
    EXPECT_TRUE(IsOrange(ready.pixelColor(4, ready.height() / 2))) << "orange once it can be sent";
    // Emptying the field does not disable the button again, so the saved picture has the hint and
    // the orange button together.
    fx.TypeCode(QString());
    guitest::SaveShot(fx.dialog, "messageauthdialog-ready");
}

TEST(LoginDialogs, SmsRequestCountdown)
{
    CSmsFixture fx(Rule(0, QJsonObject()));
    ASSERT_TRUE(fx.ok);
    QMetaObject::invokeMethod(fx.dialog, "on_getCodeButton_clicked");
    ASSERT_TRUE(guitest::WaitFor([&] { return !fx.f()->getCodeButton->isEnabled(); }, 5000));
    EXPECT_EQ(SmsXml(QStringLiteral("<Cmd>2</Cmd>")).toStdString(), SmsBodies(fx.rig).join('|').toStdString());
    EXPECT_EQ(QStringLiteral("60s后重发"), fx.f()->getCodeButton->text());
    // The dialog's running timer, 0 when there is none. The events made below carry this id so
    // that the dialog takes them for its own ticks.
    const int id = fx.dialog->countdownTimer();
    ASSERT_NE(0, id);
    // Ticks are sent by hand, so the case need not last a minute. sendEvent() delivers directly
    // and no event loop runs meanwhile, so a real tick cannot slip in: 60 less 59 leaves 1.
    for (int tick = 1; tick <= 59; ++tick) {
        QTimerEvent e(id);
        QCoreApplication::sendEvent(fx.dialog, &e);
    }
    EXPECT_EQ(QStringLiteral("1s后重发"), fx.f()->getCodeButton->text());
    EXPECT_FALSE(fx.f()->getCodeButton->isEnabled());
    // The sixtieth tick ends the countdown: text and button are restored and the timer is gone.
    QTimerEvent last(id);
    QCoreApplication::sendEvent(fx.dialog, &last);
    EXPECT_EQ(QStringLiteral("获取验证码"), fx.f()->getCodeButton->text());
    EXPECT_TRUE(fx.f()->getCodeButton->isEnabled());
    EXPECT_EQ(0, fx.dialog->countdownTimer());

    // Sending the code while a countdown runs stops it at once.
    QMetaObject::invokeMethod(fx.dialog, "on_getCodeButton_clicked");
    ASSERT_TRUE(guitest::WaitFor([&] { return fx.dialog->countdownTimer() != 0; }, 5000));
    fx.TypeCode(QStringLiteral("654321"));
    QMetaObject::invokeMethod(fx.dialog, "on_loginBtn_clicked");
    // Checked with no wait, since the press itself must stop the countdown. No reply can have been
    // handled yet, which is also why the logging-in page is still up below.
    EXPECT_EQ(0, fx.dialog->countdownTimer());
    EXPECT_TRUE(fx.f()->getCodeButton->isEnabled());
    EXPECT_EQ(QStringLiteral("获取验证码"), fx.f()->getCodeButton->text());
    EXPECT_TRUE(fx.dialog->activePage()->isVisible());
    EXPECT_FALSE(fx.dialog->isVisible());
    // The code reaches the service within the case (a later case's service
    // got it otherwise).
    const QString sent = SmsXml(QStringLiteral("<Cmd>1</Cmd><MessageCode>654321</MessageCode>"));
    // Looks for the body among all of them, because the two requests for a code are in the record
    // too.
    EXPECT_TRUE(guitest::WaitFor([&] { return SmsBodies(fx.rig).contains(sent); }, 5000))
        << SmsBodies(fx.rig).join('|').toStdString();
}

// Replies come in any order: each answers its own request. The code
// request's reply, handled after the code went out, starts the resend
// countdown and is never taken for the code's verdict (which hid the
// logging-in page while the verdict was still to come).
TEST(LoginDialogs, SmsEachReplyAnswersItsOwnRequest)
{
    CSmsFixture fx(Rule(0, QJsonObject()));
    ASSERT_TRUE(fx.ok);
    fx.TypeCode(QStringLiteral("123456"));
    const QString handled = QStringLiteral("MessageAuthDialog::onRecvResponse");
    // Counted from here, so that replies handled earlier do not pass for the two awaited below.
    const int before = fx.rig.log.Count(handled);
    // both out before either reply can be handled
    QMetaObject::invokeMethod(fx.dialog, "on_getCodeButton_clicked");
    QMetaObject::invokeMethod(fx.dialog, "on_loginBtn_clicked");
    ASSERT_TRUE(guitest::WaitFor([&] { return fx.rig.log.Count(handled) - before >= 2; }, 10000));
    // The countdown runs although the dialog is hidden by now: it belongs to the code request's
    // reply, whichever of the two came first.
    EXPECT_NE(0, fx.dialog->countdownTimer()) << "the SMS went out: resend only after the countdown";
    EXPECT_FALSE(fx.f()->getCodeButton->isEnabled());
    EXPECT_FALSE(fx.dialog->activePage()->isVisible()) << "the verdict came";
    EXPECT_FALSE(fx.dialog->isVisible());
}

TEST(LoginDialogs, SmsFailedRequestLeavesButtonUsable)
{
    const struct {
        const char* name;
        QJsonObject rule;
    } cases[] = {
        {"service error", Rule(-1, QJsonObject())},
        {"link failure", QJsonObject{{"close", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSmsFixture fx(c.rule);
        ASSERT_TRUE(fx.ok);
        QMetaObject::invokeMethod(fx.dialog, "on_getCodeButton_clicked");
        ASSERT_TRUE(guitest::WaitFor([] { return !guitest::TipTexts().isEmpty(); }, 5000));
        // Only the beginning is compared, as the two rows fail for different reasons.
        EXPECT_TRUE(guitest::TipTexts().first().startsWith(QStringLiteral("获取验证码失败")));
        // The countdown starts with a successful reply, not with the press, so after a failure the
        // user can ask again at once.
        EXPECT_EQ(0, fx.dialog->countdownTimer());
        EXPECT_TRUE(fx.f()->getCodeButton->isEnabled());
        EXPECT_EQ(QStringLiteral("获取验证码"), fx.f()->getCodeButton->text());
        guitest::CloseLoginTips();
    }
}

// Closing sends command 0 and keeps the dialog up until the request has ended. Reply, broken link
// and time-out must all lead back to a visible login window.
TEST(LoginDialogs, SmsCloseAndServiceState)
{
    const struct {
        const char* name;
        QJsonObject rule;
    } closes[] = {
        {"answered", Rule(0, QJsonObject())},
        {"link failure", QJsonObject{{"close", true}}},
        {"no answer: the 2000 ms time-out", QJsonObject{{"hold_ms", 6000}}},
    };
    for (const auto& c : closes) {
        SCOPED_TRACE(c.name);
        CSmsFixture fx(c.rule);
        ASSERT_TRUE(fx.ok);
        QMetaObject::invokeMethod(fx.dialog, "on_closeButton_clicked");
        // No event has been handled since the press, so no reply can have hidden the dialog yet.
        EXPECT_TRUE(fx.dialog->isVisible()) << "visible until the reply";
        ASSERT_TRUE(guitest::WaitFor([&] { return !fx.dialog->isVisible(); }, 5000));
        EXPECT_EQ(SmsXml(QStringLiteral("<Cmd>0</Cmd>")).toStdString(), SmsBodies(fx.rig).join('|').toStdString());
        EXPECT_EQ(0, fx.rig.page->clientStatus());
        EXPECT_TRUE(fx.rig.page->isVisible());
    }
    const struct {
        int code;
        bool visible;
    } states[] = {{12, true}, {0, false}};
    CSmsFixture fx(Rule(0, QJsonObject()));
    ASSERT_TRUE(fx.ok);
    for (const auto& s : states) {
        Event e;
        e.event = s.code;
        // The handler is called directly and acts before it returns, so visibility is read without
        // a wait. Both states go to the same dialog in turn: 12 has it showing, 0 takes it away.
        fx.dialog->onServiceStateChange(QStringLiteral("s1"), e);
        EXPECT_EQ(s.visible, fx.dialog->isVisible()) << s.code;
    }
}

TEST(LoginDialogs, CertificateRequest)
{
    const struct {
        const char* name;
        bool uas;
        QString pin, again;
        const char* refusal;
    } checks[] = {
        {"no UAS gateway", false, "12345678", "12345678", "统一身份认证成功后才能申请证书，请先配置登录统一身份认证系统"},
        {"PIN empty", true, "", "1", "PIN码输入框不能为空，请输入PIN码"},
        {"confirmation empty", true, "1", "", "确认PIN码输入框不能为空，请再次输入PIN码"},
        {"differing in case", true, "abcD", "abcd", "两次输入的PIN码不一致，请重新输入"},
        {"one blank sent as it is", true, " ", " ", nullptr},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(rig.Start({{"99:TAC_UAS_REQUEST_CERT", Rule(0, QJsonObject())}}));
        // Loaded after Start() so that it replaces the rig's gateways: the only one left is an SSL
        // gateway, and there is none to ask for a certificate.
        if (!c.uas) {
            ConfigFile::instance()->loadConfDocument(
                R"({"svrconf": {"svrList": [{"svr_id": "s1", "alias": "a", "protocol": "SSL"}]}})");
        }
        QPointer<CertRequestDialog> dialog = RequestCertificate(c.pin, c.again);
        if (c.refusal) {
            EXPECT_EQ(QStringList{QString::fromUtf8(c.refusal)}, guitest::TipTexts());
            EXPECT_TRUE(dialog->findChildren<TcpChannel*>().isEmpty()) << "nothing sent";
            EXPECT_TRUE(dialog->isVisible());
            // A refusal leaves the dialog open for another try, so it is closed here before the
            // wait for its deletion.
            dialog->close();
        } else {
            ASSERT_TRUE(guitest::WaitFor([&] { return !rig.Requests(99).isEmpty(); }, 5000));
            EXPECT_EQ((QJsonObject{{"Action", "TAC_UAS_REQUEST_CERT"}, {"SvrId", "uas"}, {"PinCode", " "}}),
                      LastBody(rig, 99));
        }
        // Closed one way or the other, the object goes.
        EXPECT_TRUE(guitest::WaitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return dialog.isNull();
            },
            5000));
        guitest::CloseLoginTips();
    }
}

// Success, refusal and broken link all close the dialog, so the tip is the only thing that tells
// the user which it was.
TEST(LoginDialogs, CertificateReplies)
{
    const struct {
        const char* name;
        QJsonObject rule;
        QString tip;
    } cases[] = {
        {"issued", Rule(0, QJsonObject{{"Action", "TAC_UAS_REQUEST_CERT"}}), QStringLiteral("证书申请成功")},
        {"refused with a text", Rule(-3002, QJsonObject{{"Action", "TAC_UAS_REQUEST_CERT"}, {"errCode", -3002},
                                                        {"errInfo", "UAS拒绝签发"}}),
         QStringLiteral("UAS拒绝签发")},
        {"link failure", QJsonObject{{"close", true}},
         QStringLiteral("证书申请失败：与 TvnAuthService 服务通信异常")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(rig.Start({{"99:TAC_UAS_REQUEST_CERT", c.rule}}));
        QPointer<CertRequestDialog> dialog = RequestCertificate(QStringLiteral("12345678"), QStringLiteral("12345678"));
        guitest::SaveShot(dialog, "certrequestdialog");
        ASSERT_TRUE(guitest::WaitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return dialog.isNull();
            },
            5000))
            << "the reply closes and frees the dialog";
        EXPECT_EQ(c.tip.isEmpty() ? QStringList() : QStringList{c.tip}, guitest::TipTexts());
        guitest::CloseLoginTips();
    }
}

// The user closes the dialog while the gateway issues the certificate: the
// reply still reaches the user.
TEST(LoginDialogs, CertificateReplyOutlivesItsDialog)
{
    const struct {
        const char* name;
        QJsonObject rule;
        QString tip;
    } cases[] = {
        {"issued", QJsonObject{{"delay_ms", 1500}, {"body", "{\"Action\":\"TAC_UAS_REQUEST_CERT\"}"}},
         QStringLiteral("证书申请成功")},
        {"refused", QJsonObject{{"delay_ms", 1500}, {"status", -3002},
                                {"body", "{\"Action\":\"TAC_UAS_REQUEST_CERT\",\"errInfo\":\"UAS拒绝签发\"}"}},
         QStringLiteral("UAS拒绝签发")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(rig.Start({{"99:TAC_UAS_REQUEST_CERT", c.rule}}));
        QPointer<CertRequestDialog> dialog = RequestCertificate(QStringLiteral("12345678"), QStringLiteral("12345678"));
        QMetaObject::invokeMethod(dialog, "on_closeButton_clicked");
        ASSERT_TRUE(guitest::WaitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return dialog.isNull();
            },
            5000));
        // The dialog object is gone by now, so the tip has to be up without it. The longer limit
        // leaves room for the delayed reply.
        ASSERT_TRUE(guitest::WaitFor([] { return !guitest::TipTexts().isEmpty(); }, 15000));
        EXPECT_EQ(QStringList{c.tip}, guitest::TipTexts());
        guitest::CloseLoginTips();
    }
}

// A double click on the request button while the gateway issues the
// certificate: the peer is asked once, and the button takes no press until
// the answer has come.
TEST(LoginDialogs, CertificateRequestedOncePerPress)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start({{"99:TAC_UAS_REQUEST_CERT",
                            QJsonObject{{"delay_ms", 1500}, {"body", "{\"Action\":\"TAC_UAS_REQUEST_CERT\"}"}}}}));
    QPointer<CertRequestDialog> dialog = new CertRequestDialog(nullptr);
    dialog->show();
    dialog->form()->pwdEdit->setText(QStringLiteral("12345678"));
    dialog->form()->rePwdEdit->setText(QStringLiteral("12345678"));
    QPushButton* button = dialog->form()->requestBtn;
    // Real clicks, not a call of the slot by name: a disabled button ignores a click, while a call
    // by name would run the slot regardless. The first click has to disable the button before the
    // second arrives.
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(guitest::WaitFor([&] { return !rig.Requests(99).isEmpty(); }, 5000));
    // Read soon after the request arrived, while the 1500 ms delay still holds back the answer.
    EXPECT_FALSE(button->isEnabled()) << "the button takes a press while the request runs";
    ASSERT_TRUE(guitest::WaitFor([] { return !guitest::TipTexts().isEmpty(); }, 15000));
    EXPECT_EQ(QStringList{QStringLiteral("证书申请成功")}, guitest::TipTexts());
    // Counted after the answer, so a second request from the second click would have had time to
    // arrive.
    EXPECT_EQ(1, rig.Requests(99).size()) << "one press, one certificate";
    // The answer closes the dialog, and the pointer is null if the object has already been
    // deleted.
    if (dialog) {
        dialog->close();
    }
    guitest::CloseLoginTips();
}

}  // namespace
