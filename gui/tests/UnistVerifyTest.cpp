// The uninstall verification dialog: the serial, and the request with the
// typed code and its outcomes.
#include <gtest/gtest.h>


#include <QCoreApplication>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "LoginRig.h"
#include "unistverifydlg.h"

namespace unistverifytest {

using guitest::CLoginRig;
using guitest::Rule;

// The dialog shows a serial and asks for the code; it has no way to work
// the code out (the service checks it).
TEST(UnistVerify, SerialAndPrompt)
{
    UnistVerifyDlg dialog(nullptr);
    EXPECT_TRUE(QRegExp(QStringLiteral("[0-9]{4}")).exactMatch(dialog.serial())) << dialog.serial().toStdString();
    EXPECT_EQ(QStringLiteral("序列号：%1").arg(dialog.serial()), dialog.form()->snLabel->text());
    EXPECT_EQ(QStringLiteral("请输入验证码"), dialog.form()->passwordEdit->placeholderText());
}

TEST(UnistVerify, RequestCarriesTheTypedCode)
{
    // The service refuses a wrong code in the reply's status and its body,
    // with the error's text.
    const struct {
        const char* name;
        QJsonObject rule;
        int result;       // the dialog's result once it is closed
        bool stays;       // no answer: the dialog stays open with an error
        const char* tip;  // what the error shown says; null: none shown
    } cases[] = {
        {"accepted", Rule(0, QJsonObject{{"action", "VerifyCode"}, {"errCode", 0}}), 1, false, nullptr},
        {"refused code",
         Rule(-1201, QJsonObject{{"action", "VerifyCode"}, {"errInfo", "验证码错误"}, {"errCode", -1201}}), 0, false,
         "验证码错误"},
        {"no handler: connection dropped", QJsonObject{{"close", true}}, 0, true, ""},
        {"no answer in time", QJsonObject{{"hold_ms", 3000}}, 0, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(rig.Start({{"99:VerifyCode", c.rule}}));
        UnistVerifyDlg dialog(nullptr);
        // Answered rows wait for the answer, however busy the machine; the
        // rows without one need a limit well inside the stand-in's hold.
        dialog.m_timeoutMs = c.stays ? 300 : 30000;
        dialog.show();
        QMetaObject::invokeMethod(&dialog, "on_unistallButton_clicked");
        EXPECT_TRUE(rig.Requests(99).isEmpty()) << "nothing typed, nothing sent";
        dialog.form()->passwordEdit->setText(QStringLiteral("123456"));
        QMetaObject::invokeMethod(&dialog, "on_unistallButton_clicked");
        if (c.stays) {
            ASSERT_TRUE(guitest::WaitFor([] { return !guitest::TipTexts().isEmpty(); }, 5000));
            EXPECT_TRUE(dialog.isVisible());
        } else {
            ASSERT_TRUE(guitest::WaitFor([&] { return !dialog.isVisible(); }, 5000));
        }
        EXPECT_EQ(c.result, dialog.result());
        if (c.tip == nullptr) {
            EXPECT_TRUE(guitest::TipTexts().isEmpty()) << guitest::TipTexts().join(" | ").toStdString();
        } else {
            EXPECT_TRUE(guitest::TipTexts().join(" | ").contains(QString::fromUtf8(c.tip)))
                << guitest::TipTexts().join(" | ").toStdString();
        }
        const QList<QJsonObject> sent = rig.Requests(99);
        ASSERT_EQ(1, sent.size());
        EXPECT_EQ((QJsonObject{{"action", "VerifyCode"}, {"RandomNumber", dialog.serial()}, {"Captcha", "123456"}}),
                  QJsonDocument::fromJson(sent.first()["body"].toString().toUtf8()).object());
        guitest::CloseLoginTips();
    }
}

TEST(UnistVerify, CancelCloseAndEscapeReject)
{
    const std::function<void(UnistVerifyDlg&)> ways[] = {
        [](UnistVerifyDlg& d) { d.form()->cancelButton->click(); },
        [](UnistVerifyDlg& d) { d.form()->closeButton->click(); },
        [](UnistVerifyDlg& d) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(&d, &escape);
        },
    };
    int n = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(n++);
        UnistVerifyDlg dialog(nullptr);
        dialog.show();
        if (n == 1) {
            guitest::SaveShot(&dialog, "unistverifydlg");
        }
        dialog.setResult(-1);
        way(dialog);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(0, dialog.result());
    }
}

}  // namespace unistverifytest
