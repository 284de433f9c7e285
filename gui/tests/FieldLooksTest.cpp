// The program's input fields as they are drawn: an empty field's hint reads
// lighter than what is typed, and a password field is high enough for its
// dots.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QGraphicsEffect>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QRect>
#include <QStackedWidget>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionFrame>

#include "ProgramWindows.h"

namespace fieldlookstest {

// The field alone (not its icon), drawn over white.
QImage DrawField(QLineEdit* edit)
{
    QImage image(edit->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    // The soft shadow round the field draws nothing through render().
    QGraphicsEffect* effect = edit->graphicsEffect();
    if (effect != nullptr) {
        effect->setEnabled(false);
    }
    edit->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    if (effect != nullptr) {
        effect->setEnabled(true);
    }
    return image;
}

// Where the field clips its text: its contents less the text margins.
QRect TextRect(QLineEdit* edit)
{
    QStyleOptionFrame opt;
    opt.initFrom(edit);
    opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
    QRect r = edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit);
    const QMargins m = edit->textMargins();
    return r.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
}

// The darkest lightness inside the text rectangle.
int Darkest(const QImage& image, const QRect& r)
{
    int darkest = 255;
    const QRect inside = r.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            darkest = std::min(darkest, image.pixelColor(x, y).lightness());
        }
    }
    return darkest;
}

// Each visible field of the window, on every page of its stacked widgets.
void ForEachField(QWidget* window, const std::function<void(QLineEdit*)>& check)
{
    auto visit = [&](QWidget* within) {
        for (QLineEdit* edit : within->findChildren<QLineEdit*>()) {
            if (edit->isVisible() && edit->isEnabled() && !edit->isReadOnly()) {
                check(edit);
            }
        }
    };
    visit(window);
    for (QStackedWidget* stack : window->findChildren<QStackedWidget*>()) {
        const int was = stack->currentIndex();
        for (int i = 0; i < stack->count(); ++i) {
            if (i != was) {
                stack->setCurrentIndex(i);
                visit(stack->currentWidget());
            }
        }
        stack->setCurrentIndex(was);
    }
}

const int kHintLighterBy = 40;

// A hint drawn in the colour of typed text makes an empty field look filled
// in: the hint's darkest ink stays clearly lighter than the typed text's.
TEST(FieldLooks, HintsAreLighterThanTypedText)
{
    guitest::ForEachProgramWindow([](const char* name, QWidget* window) {
        SCOPED_TRACE(name);
        QStringList same;
        ForEachField(window, [&](QLineEdit* edit) {
            if (edit->placeholderText().isEmpty() || !edit->text().isEmpty()) {
                return;
            }
            // The text cursor is drawn in the text's colour.
            edit->clearFocus();
            const QRect r = TextRect(edit);
            const int hint = Darkest(DrawField(edit), r);
            edit->setText(QStringLiteral("M8M8"));
            const int typed = Darkest(DrawField(edit), r);
            edit->clear();
            if (hint - typed < kHintLighterBy) {
                same << QStringLiteral("%1 \"%2\" (hint %3, typed %4)")
                            .arg(edit->objectName(), edit->placeholderText())
                            .arg(hint)
                            .arg(typed);
            }
        });
        EXPECT_TRUE(same.isEmpty()) << same.join(QLatin1String("; ")).toStdString();
    });
}

// The dots of a typed password stand whole inside the field: their ink
// touches neither the top nor the bottom row where the field clips its text.
TEST(FieldLooks, PasswordFieldsHoldTheirDots)
{
    int fields = 0;
    guitest::ForEachProgramWindow([&](const char* name, QWidget* window) {
        SCOPED_TRACE(name);
        QStringList cut;
        ForEachField(window, [&](QLineEdit* edit) {
            if (edit->echoMode() != QLineEdit::Password) {
                return;
            }
            ++fields;
            const QString was = edit->text();
            edit->setText(QStringLiteral("12345678"));
            const QImage image = DrawField(edit);
            edit->setText(was);
            const QRect r = TextRect(edit).intersected(image.rect());
            int top = -1;
            int bottom = -1;
            for (int y = r.top(); y <= r.bottom(); ++y) {
                // The cursor is one pixel wide: a dot's row has more ink.
                int ink = 0;
                for (int x = r.left(); x <= r.right(); ++x) {
                    ink += image.pixelColor(x, y).lightness() < 160 ? 1 : 0;
                }
                if (ink > 3) {
                    top = top < 0 ? y : top;
                    bottom = y;
                }
            }
            if (top < 0 || top <= r.top() || bottom >= r.bottom()) {
                cut << QStringLiteral("%1 (dots in rows %2-%3, text rows %4-%5, field %6 high)")
                           .arg(edit->objectName())
                           .arg(top)
                           .arg(bottom)
                           .arg(r.top())
                           .arg(r.bottom())
                           .arg(edit->height());
            }
        });
        EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1String("; ")).toStdString();
    });
    EXPECT_GT(fields, 0) << "no password field found";
}

}  // namespace fieldlookstest
