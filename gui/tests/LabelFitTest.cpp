// Texts cut short: at the windows' own sizes every one-line label and
// button text fits its widget with the fonts the machine has.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>
#include <QStringList>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>

#include "LoginRig.h"
#include "PanelRig.h"
#include "panelpage.h"

namespace {

// Widgets whose plain one-line text is wider than the room they give it.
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
                continue;
            }
            text = label->text();
            room = label->contentsRect().width() - 2 * label->margin() - label->indent();
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            text = button->text();
            room = button->contentsRect().width() - 4;  // the style's own padding
        }
        if (text.isEmpty() || text.contains(QLatin1Char('\n'))) {
            continue;
        }
        if (w->fontMetrics().horizontalAdvance(text) > room) {
            cut << QStringLiteral("%1 \"%2\" (%3 > %4)")
                       .arg(w->objectName(), text)
                       .arg(w->fontMetrics().horizontalAdvance(text))
                       .arg(room);
        }
    }
    return cut;
}

}  // namespace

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
