// The upgrade tool's dialogs on the offscreen platform: progress text, the
// cancel confirmation and release notes that carry markup.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>

#include "downloaddialog.h"
#include "messageboxdialog.h"
#include "updatehandle.h"
#include "upgradedialog.h"

namespace {

// Looks a button up by its object name in the form; a name that is not there gives null.
QPushButton* UpgradeDialogButton(QWidget* w, const char* name)
{
    return w->findChild<QPushButton*>(QLatin1String(name));
}

TEST(UpgradeDialogs, DownloadProgressText)
{
    struct Case {
        qulonglong cur;
        qulonglong total;
        const char* text;
        int bar;
    };
    // An unknown total of 0 must show 0% and not divide by it. 1 of 3 is 33.3 and shows as 33. The
    // last case is 3 TiB of 4 TiB, far beyond 32 bits, so it fails if the counts are narrowed on
    // the way to the percentage.
    const Case cases[] = {{0, 0, "0%", 0}, {5, 0, "0%", 0}, {1, 3, "33%", 33}, {3, 3, "100%", 100},
                          {3ULL << 40, 4ULL << 40, "75%", 75}};
    DownLoadDialog dialog;
    auto* bar = dialog.findChild<QProgressBar*>(QStringLiteral("downloadBar"));
    // ASSERT, not EXPECT: the lines below use the pointer.
    ASSERT_NE(nullptr, bar);
    EXPECT_EQ(0, bar->value());
    // One dialog takes all the cases in turn, so the bar must also go back, from 100 to 75.
    for (const Case& c : cases) {
        dialog.onDownloadProgress(c.cur, c.total);
        EXPECT_EQ(QString::fromLatin1(c.text), dialog.progressText()) << c.cur << "/" << c.total;
        EXPECT_EQ(c.bar, bar->value()) << c.cur << "/" << c.total;
    }
    dialog.setVersion(QStringLiteral("2.1.0.8"));
    EXPECT_EQ(QStringLiteral("正在下载 v2.1.0.8"), dialog.findChild<QLabel*>(QStringLiteral("downloadLabel"))->text());
}

TEST(UpgradeDialogs, DownloadEndsAcceptedOrCancelled)
{
    for (bool cancel : {true, false}) {
        DownLoadDialog dialog;
        dialog.open();
        if (cancel) {
            UpgradeDialogButton(&dialog, "cancelButton")->click();
        } else {
            // Even a failed download closes the dialog as accepted: the result tells an ended
            // download from a cancelled one, not success from failure.
            dialog.onDownloadEnd(false);
        }
        EXPECT_EQ(cancel ? QDialog::Rejected : QDialog::Accepted, dialog.result()) << cancel;
        EXPECT_FALSE(dialog.isVisible());
    }
}

// Closing the offer asks first; only "OK" in that box ends the offer.
TEST(UpgradeDialogs, CloseAsksForConfirmation)
{
    struct Case {
        const char* answer;
        bool offerStaysOpen;
    };
    // Closing the question counts as declining it, just like its cancel button.
    const Case cases[] = {{"okButton", false}, {"cancelButton", true}, {"closeButton", true}};
    for (const Case& c : cases) {
        UpgradeDialog dialog;
        dialog.open();
        QString question;
        // Answers the box from within the signal, so the test needs no user while the question is
        // open.
        QObject::connect(&dialog, &UpgradeDialog::confirmShown, [&](QDialog* box) {
            question = box->findChild<QLabel*>(QStringLiteral("contentLabel"))->text();
            EXPECT_TRUE(UpgradeDialogButton(box, "cancelButton")->isVisibleTo(box));
            UpgradeDialogButton(box, c.answer)->click();
        });
        // The question must be asked and answered before click() returns; if confirmShown were not
        // emitted, question would stay empty and the next check would fail.
        UpgradeDialogButton(&dialog, "closeButton")->click();
        EXPECT_TRUE(question.contains(QStringLiteral("确定要取消升级吗"))) << c.answer;
        EXPECT_EQ(c.offerStaysOpen, dialog.isVisible()) << c.answer;
        // A dialog that is still open has no result to check yet.
        if (!c.offerStaysOpen) {
            EXPECT_EQ(QDialog::Rejected, dialog.result());
        }
    }
}

TEST(UpgradeDialogs, NotesWithMarkupShowAsText)
{
    // The notes go through the index parser, so the test covers the way from the JSON to the
    // label.
    const ConfItem item = UpdateHandle::parseIndex(R"({"Desc":["<b>bold</b>","<img src=x>"]})");
    UpgradeDialog dialog;
    dialog.setVersion(QStringLiteral("2.1.0.8"));
    dialog.setUpdateContent(item.Desc);
    // Renders the label's HTML as a reader would see it. Had the notes been taken as markup, the
    // first line would read "bold" and the image tag would not appear as text.
    QTextDocument shown;
    shown.setHtml(dialog.findChild<QLabel*>(QStringLiteral("updateContentLabel"))->text());
    EXPECT_EQ(QStringLiteral("<b>bold</b>\n<img src=x>"), shown.toPlainText().trimmed());
    EXPECT_EQ(QStringLiteral("v2.1.0.8"), dialog.findChild<QLabel*>(QStringLiteral("versionLabel"))->text());

    MessageBoxDialog box;
    box.hideCancelButton();
    box.setMessage(QStringLiteral("校验升级包校验和失败"));
    // The box is never shown, so isVisible() would be false in any case; isVisibleTo() tells
    // whether the button would appear with the box.
    EXPECT_FALSE(UpgradeDialogButton(&box, "cancelButton")->isVisibleTo(&box));
}

}  // namespace
