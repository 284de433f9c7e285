// Texts cut short: at the windows' own sizes every one-line label and
// button text fits its widget with the fonts the machine has.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QFontMetrics>
#include <QLabel>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>

#include <QCoreApplication>
#include <QStackedWidget>

#include "LoginRig.h"
#include "PanelRig.h"
#include "aboutdlg.h"
#include "appmanage.h"
#include "certrequestdialog.h"
#include "confpage.h"
#include "gatewayconf.h"
#include "homewindow.h"
#include "homewindowform.h"
#include "inputcenteraddrdlg.h"
#include "ipsecnetconf.h"
#include "loginpage.h"
#include "mdfpwddialog.h"
#include "messageauthdialog.h"
#include "newswidget.h"
#include "panelpage.h"
#include "pininputdlg.h"
#include "tooldialog.h"
#include "unistverifydlg.h"

namespace {

// Widgets whose plain one-line text is wider than the room they give it,
// labels whose line's glyphs reach past their top or bottom, and labels of
// several lines lower than their lines.
QStringList CutTexts(QWidget* window)
{
    QStringList cut;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible()) {
            continue;
        }
        QString text;
        int room = 0;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // A text of several lines needs the height of all of them.
            const QString lines = label->text();
            if ((lines.contains(QLatin1Char('\n')) || lines.contains(QLatin1String("<br"), Qt::CaseInsensitive)) &&
                label->height() < label->sizeHint().height()) {
                cut << QStringLiteral("%1 \"%2\" cut at the bottom (%3 < %4 high)")
                           .arg(label->objectName(), lines.left(40))
                           .arg(label->height())
                           .arg(label->sizeHint().height());
            }
            if (label->wordWrap() || label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text())) {
                continue;
            }
            text = label->text();
            room = label->contentsRect().width() - 2 * label->margin() - label->indent();
            // The ink of the line where the style places it, against the
            // label's own rows: a label lower than its font's line clips
            // its glyphs.
            const QFontMetrics metrics = label->fontMetrics();
            const QRect inside = label->contentsRect();
            const QRect line = QStyle::alignedRect(label->layoutDirection(), label->alignment(),
                                                   QSize(metrics.horizontalAdvance(text), metrics.height()), inside);
            const QRect ink = metrics.tightBoundingRect(text).translated(line.left(), line.top() + metrics.ascent());
            if (!text.isEmpty() && !text.contains(QLatin1Char('\n')) &&
                (ink.top() < inside.top() || ink.bottom() > inside.bottom())) {
                cut << QStringLiteral("%1 \"%2\" cut at the top or bottom (ink rows %3-%4 in %5-%6)")
                           .arg(w->objectName(), text)
                           .arg(ink.top())
                           .arg(ink.bottom())
                           .arg(inside.top())
                           .arg(inside.bottom());
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            // The room the style draws the text in: inside the frame and
            // padding of a push button, right of a check box's indicator.
            text = button->text();
            QStyleOptionButton opt;
            opt.initFrom(button);
            opt.text = text;
            opt.icon = button->icon();
            opt.iconSize = button->iconSize();
            if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
                const QStyle::SubElement part =
                    qobject_cast<QCheckBox*>(w) ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents;
                room = w->style()->subElementRect(part, &opt, w).width() - 2;
            } else if (qobject_cast<QPushButton*>(w)) {
                room = w->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, w).width();
                if (!opt.icon.isNull()) {
                    room -= opt.iconSize.width() + 4;
                }
            } else {
                room = button->contentsRect().width() - 4;  // the style's own padding
            }
        }
        if (text.isEmpty() || text.contains(QLatin1Char('\n'))) {
            continue;
        }
        if (w->fontMetrics().horizontalAdvance(text) > room) {
            cut << QStringLiteral("%1 \"%2\" (%3 > %4 in %5)")
                       .arg(w->objectName(), text)
                       .arg(w->fontMetrics().horizontalAdvance(text))
                       .arg(room)
                       .arg(w->width());
        }
    }
    return cut;
}

}  // namespace

namespace {

// Every page of each stacked widget shown in turn: its visible texts checked.
QStringList CutOnEveryPage(QWidget* window)
{
    QStringList cut = CutTexts(window);
    for (QStackedWidget* stack : window->findChildren<QStackedWidget*>()) {
        const int was = stack->currentIndex();
        for (int i = 0; i < stack->count(); ++i) {
            stack->setCurrentIndex(i);
            for (const QString& c : CutTexts(stack->currentWidget())) {
                if (!cut.contains(c)) {
                    cut << c;
                }
            }
        }
        stack->setCurrentIndex(was);
    }
    return cut;
}

}  // namespace

// Each window at the size it opens with: no one-line text is cut.
TEST(LabelFit, NoWindowCutsItsTexts)
{
    guitest::CLoginRig login;
    ASSERT_TRUE(login.Start());
    guitest::CPanelRig rig;
    const struct {
        const char* name;
        std::function<QWidget*()> make;
    } cases[] = {
        {"panel", [] { return static_cast<QWidget*>(new PanelPage); }},
        {"tools", [] { return static_cast<QWidget*>(new ToolDialog(nullptr)); }},
        {"settings", [] { return static_cast<QWidget*>(new ConfPage(0, 0, nullptr)); }},
        {"gateway editor", [] {
             return static_cast<QWidget*>(new GateWayConf(QStringLiteral("网关一"), QStringLiteral("192.0.2.10"), 443,
                                                          QStringLiteral("SSL"), false, QStringLiteral("0"),
                                                          QStringLiteral("0"), QStringLiteral("0"), nullptr));
         }},
        {"IPsec network editor", [] { return static_cast<QWidget*>(new IPSecNetConf(QStringLiteral("10.1.0.0/16"), nullptr)); }},
        {"favourites manager", [] { return static_cast<QWidget*>(new AppManage(nullptr)); }},
        {"about", [] { return static_cast<QWidget*>(new AboutDlg(nullptr)); }},
        {"certificate request", [] { return static_cast<QWidget*>(new CertRequestDialog(nullptr)); }},
        {"password change", [] { return static_cast<QWidget*>(new MdfPwdDialog(nullptr)); }},
        {"configuration address", [] { return static_cast<QWidget*>(new InputCenterAddrDlg(nullptr)); }},
        {"uninstall verification", [] { return static_cast<QWidget*>(new UnistVerifyDlg(nullptr)); }},
        {"PIN input", [] { return static_cast<QWidget*>(new PinInputDlg(nullptr)); }},
        {"news popup", [] { return static_cast<QWidget*>(new NewsWidget(nullptr)); }},
        {"login window", nullptr},
        {"SMS dialog", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> owned;
        QWidget* window = nullptr;
        if (c.make) {
            owned.reset(c.make());
            owned->setAttribute(Qt::WA_DeleteOnClose, false);
            window = owned.get();
        } else if (QLatin1String(c.name) == QLatin1String("login window")) {
            window = LoginPage::instance();
        } else {
            window = MessageAuthDialog::instance();
        }
        window->show();
        QCoreApplication::processEvents();
        const QStringList cut = CutOnEveryPage(window);
        EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1String("; ")).toStdString();
        window->hide();
    }
}

TEST(LabelFit, PanelTextsAreNotCut)
{
    guitest::CPanelRig rig;
    PanelPage panel;
    panel.show();
    const QStringList cut = CutTexts(&panel);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1String("; ")).toStdString();
    // The page buttons show their whole names, not "安…用".
    for (QToolButton* b : panel.findChildren<QToolButton*>()) {
        if (!b->text().isEmpty()) {
            EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text())) << b->text().toStdString();
        }
    }
}

// The home page's traffic totals hold their widest figures ("1023.9MB":
// a unit changes at 1024), not only "0KB".
TEST(LabelFit, TrafficTotalsHoldTheirWidestFigures)
{
    guitest::CPanelRig rig;
    HomeWindow home;
    home.m_ui->stackwidget->setCurrentIndex(1);
    home.show();
    const quint64 widest = (1024ULL << 20) - 1;
    home.updateTotalFlow(widest, widest);
    ASSERT_EQ(QStringLiteral("1023.9MB"), home.m_ui->sendTotalValue->text());
    QCoreApplication::processEvents();
    const QStringList cut = CutTexts(home.m_ui->rate);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1String("; ")).toStdString();
}
