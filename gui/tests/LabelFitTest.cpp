// Texts cut short: at the windows' own sizes every one-line label and
// button text fits its widget with the fonts the machine has.
#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QStyleOptionFrame>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QWidget>

#include <QStackedWidget>

#include "PanelRig.h"
#include "ProgramWindows.h"
#include "emptyhint.h"
#include "homewindow.h"
#include "homewindowform.h"
#include "panelpage.h"

namespace {

const int kButtonTextAir = 4;

// Widgets whose plain one-line text is wider than the room they give it,
// labels whose line's glyphs reach past their top or bottom, and labels of
// several lines, wrapped or rich text lower than their text.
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
            if (label->wordWrap() || label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text())) {
                const int needed =
                    label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
                if (!label->text().isEmpty() && needed > label->height()) {
                    cut << QStringLiteral("%1 (%2 high in %3)").arg(w->objectName()).arg(needed).arg(label->height());
                }
                continue;
            }
            // A plain text of several lines needs the height of all of them.
            if (label->text().contains(QLatin1Char('\n')) && label->height() < label->sizeHint().height()) {
                cut << QStringLiteral("%1 \"%2\" cut at the bottom (%3 < %4 high)")
                           .arg(label->objectName(), label->text().left(40))
                           .arg(label->height())
                           .arg(label->sizeHint().height());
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
                // A text that fits only to the pixel touches the button's
                // edges: some air on both sides (a style sheet's padding
                // gives it).
                room = std::min(room, w->width() - 2 * kButtonTextAir -
                                          (opt.icon.isNull() ? 0 : opt.iconSize.width() + 4));
            } else {
                room = button->contentsRect().width() - 4;  // the style's own padding
            }
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            // An empty field's hint is its text: elided, it says nothing.
            if (!edit->text().isEmpty()) {
                continue;
            }
            text = edit->placeholderText();
            QStyleOptionFrame opt;
            opt.initFrom(edit);
            const QMargins margins = edit->textMargins();
            // The line edit keeps 2 pixels on each side of its text.
            room = w->style()->subElementRect(QStyle::SE_LineEditContents, &opt, w).width() - margins.left() -
                   margins.right() - 4;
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
    guitest::ForEachProgramWindow([](const char* name, QWidget* window) {
        SCOPED_TRACE(name);
        const QStringList cut = CutOnEveryPage(window);
        EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1String("; ")).toStdString();
    });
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

// The home page's connection captions read as two words, not "已连接未连接":
// each is centred over its count, and the fonts' glyphs are wider than the
// columns were planned for.
TEST(LabelFit, HomeConnectionCaptionsStandApart)
{
    guitest::CPanelRig rig;
    HomeWindow home;
    home.show();
    QCoreApplication::processEvents();
    const QLabel* left = home.m_ui->conLabel;
    const QLabel* right = home.m_ui->unconLabel;
    const int leftEnd = left->geometry().center().x() + left->fontMetrics().horizontalAdvance(left->text()) / 2;
    const int rightStart = right->geometry().center().x() - right->fontMetrics().horizontalAdvance(right->text()) / 2;
    const int glyph = right->fontMetrics().horizontalAdvance(QStringLiteral("连"));
    EXPECT_GE(rightStart - leftEnd, glyph / 2) << "\"" << left->text().toStdString() << "\" ends at " << leftEnd
                                                << ", \"" << right->text().toStdString() << "\" starts at "
                                                << rightStart;
}

// The empty page's two sentences each stand on a line of their own: wrapped
// to the label's width, none breaks inside a word ("应" / "用").
TEST(LabelFit, EmptyHintKeepsItsSentencesWhole)
{
    QWidget page;
    page.resize(320, 400);
    showEmptyHint(&page, QRect(70, 60, 180, 140), QRect(50, 200, 220, 60));
    page.show();
    auto* words = page.findChild<QLabel*>(QStringLiteral("emptyTextLabel"));
    ASSERT_NE(nullptr, words);
    // The label lays out its rich text as a text document of its width.
    QTextDocument doc;
    doc.setDefaultFont(words->font());
    doc.setHtml(words->text());
    doc.setDocumentMargin(0);
    doc.setTextWidth(words->contentsRect().width());
    doc.size();  // lays the text out
    QStringList lines;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            lines << block.text().mid(line.textStart(), line.textLength()).trimmed();
        }
    }
    EXPECT_EQ((QStringList{QStringLiteral("这个管理员有点懒哟！"), QStringLiteral("还未配置应用快捷方式")}), lines);
    EXPECT_GE(words->height(), words->heightForWidth(words->width())) << "both lines shown";
}
