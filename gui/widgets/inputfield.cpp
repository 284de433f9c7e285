/*
 * Gives a line edit its font, icon, shadow and pale hint colour, and can shrink the font until the
 * hint fits. The icon is a child label in a layout, with a text margin keeping typed text clear of
 * it. The hint colour is held by an event filter that restores it whenever the palette changes.
 */
#include "inputfield.h"

#include <QColor>
#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QPalette>
#include <QVariant>
#include <QPixmap>
#include <QSpacerItem>

namespace {

const int kInputFieldPoints = 10;
const int kSmallestHintPoints = 8;
const QRgb kHintColour = qRgb(164, 171, 180);

}  // namespace

void styleInputField(QLineEdit* edit, const QPixmap& icon, const QString& placeholder, const QString& styleSheet)
{
    edit->setPlaceholderText(placeholder);
    QFont font(QStringLiteral("FZLanTingHei-R-GBK"), kInputFieldPoints);
    font.setWeight(50);
    edit->setFont(font);
    lightenPlaceholder(edit);
    edit->setStyleSheet(styleSheet);
    putInputFieldIcon(edit, icon);
    auto* shadow = new QGraphicsDropShadowEffect(edit);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(210, 220, 249, 255));
    shadow->setBlurRadius(20);
    edit->setGraphicsEffect(shadow);
}

// Starts again from 10 points on each call, so a field that has grown gets its larger font back.
// The icon must already be in place, as its text margin reduces the room.
void fitInputFieldHint(QLineEdit* edit)
{
    QFont font = edit->font();
    font.setPointSize(kInputFieldPoints);
    const QMargins margins = edit->textMargins();
    // The line edit keeps 2 pixels on each side of its text.
    const int room = edit->contentsRect().width() - margins.left() - margins.right() - 4;
    // With 200 pixels of contents and the icon's margin of 25, the room is 171. A hint too wide at
    // 10 points is tried at 9 and then left at 8, even if it is still too wide.
    while (font.pointSize() > kSmallestHintPoints &&
           QFontMetrics(font).horizontalAdvance(edit->placeholderText()) > room) {
        font.setPointSize(font.pointSize() - 1);
    }
    edit->setFont(font);
}

void putInputFieldIcon(QLineEdit* edit, const QPixmap& icon)
{
    auto* label = new QLabel(edit);
    label->setMaximumSize(16, 16);
    label->setCursor(QCursor(Qt::ArrowCursor));
    label->setStyleSheet(QStringLiteral("border:none;"));
    label->setPixmap(icon);
    label->setScaledContents(true);
    // Right to left after an expanding spacer: the icon sits at the left end.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(5, 0, 5, 0);
    row->setDirection(QBoxLayout::RightToLeft);
    row->addSpacerItem(new QSpacerItem(150, 10, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(label);
    // The 25 pixels cover the row's margin of 5, the icon's 16 and a gap of 4.
    edit->setTextMargins(25, 0, 0, 0);
    edit->setLayout(row);
}

namespace {

void applyHintColour(QLineEdit* edit)
{
    QPalette palette = edit->palette();
    bool changed = false;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        if (palette.color(group, QPalette::PlaceholderText) != QColor(kHintColour)) {
            palette.setColor(group, QPalette::PlaceholderText, QColor(kHintColour));
            changed = true;
        }
    }
    // Setting a palette raises another palette change, which the keeper answers by calling this
    // again. Setting it only on a real difference ends that loop.
    if (changed) {
        edit->setPalette(palette);
    }
}

// A style sheet's polish gives the hint the text's colour again: the hint's
// own colour goes back after each palette change.
class CHintColourKeeper : public QObject {
public:
    explicit CHintColourKeeper(QLineEdit* edit) : QObject(edit), m_edit(edit) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_edit && (event->type() == QEvent::PaletteChange || event->type() == QEvent::Polish)) {
            applyHintColour(m_edit);
        }
        // The event is only observed; the edit must still handle it.
        return false;
    }

private:
    QLineEdit* m_edit;
};

}  // namespace

void lightenPlaceholder(QLineEdit* edit)
{
    // The property marks an edit that already has its keeper, so repeated calls do not stack
    // filters. The keeper is a child of the edit and is deleted with it.
    if (!edit->property("_qg_hintColour").toBool()) {
        edit->setProperty("_qg_hintColour", true);
        edit->installEventFilter(new CHintColourKeeper(edit));
    }
    applyHintColour(edit);
}
