// Texts cut short: at the windows' own sizes every one-line label and
// button text fits its widget with the fonts the machine has.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QFontMetrics>
#include <QLabel>
#include <QStringList>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>

#include <QStackedWidget>

#include "PanelRig.h"
#include "ProgramWindows.h"
#include "panelpage.h"

namespace {

// Widgets whose plain one-line text is wider than the room they give it, and
// labels of wrapped or rich text lower than their text.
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
            text = label->text();
            room = label->contentsRect().width() - 2 * label->margin() - label->indent();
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
