// Pictures that say nothing: the checks against small drawn fixtures, then
// every window of the program (its buttons without text, its pictures, its
// labels) and the login window's field icons and login methods.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QCoreApplication>
#include <QWidget>

#include "PictureChecks.h"
#include "ProgramWindows.h"
#include "loginpage.h"
#include "ui_loginpage.h"

namespace {

const QColor kNavy(46, 62, 89);
const QColor kOrange(246, 131, 68);
const QColor kSteel(120, 140, 170);

using Draw = std::function<void(QPainter&, const QRectF&)>;

// A glyph drawn into a box of box pixels at size, its top left at (dx, dy)
// from the middle, on white.
QImage Fixture(const Draw& draw, int size, int box = 30, int dx = 0, int dy = 0)
{
    QImage image(box, box, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so the box is filled first; opaque white gives the
    // glyphs one common ground.
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Without this the painter's default black pen would outline the brush-filled shapes; drawers
    // that need a stroke set their own pen.
    p.setPen(Qt::NoPen);
    // Centres the glyph before the shift: size 18 in a box of 24 starts at 3, and with dx 3 and dy
    // -1 its corner lands at (6, 2).
    const double at = (box - size) / 2.0;
    draw(p, QRectF(at + dx, at + dy, size, size));
    return image;
}

// The colour is captured by value, because the returned closure outlives this call's reference.
// With mark set, a white bar from 20 to 60 percent of the height and a white square at 68 percent
// are painted over the disc, so they must come after the ellipse.
Draw Disc(const QColor& c, bool mark)
{
    return [c, mark](QPainter& p, const QRectF& r) {
        p.setBrush(c);
        p.drawEllipse(r);
        if (mark) {
            const double w = r.width() / 7;
            p.setBrush(Qt::white);
            p.drawRect(QRectF(r.center().x() - w / 2, r.top() + r.height() * 0.2, w, r.height() * 0.4));
            p.drawRect(QRectF(r.center().x() - w / 2, r.top() + r.height() * 0.68, w, w));
        }
    };
}

// The stroke is a tenth of the width but not under 1.5 pixels: 1.6 at size 16, 2.4 at size 24.
// Half of it falls outside the path, which the inset of 2 pixels absorbs.
Draw Ring(const QColor& c, bool gap)
{
    return [c, gap](QPainter& p, const QRectF& r) {
        p.setPen(QPen(c, std::max(1.5, r.width() / 10)));
        p.setBrush(Qt::NoBrush);
        const QRectF in = r.adjusted(2, 2, -2, -2);
        if (gap) {
            // Qt counts these angles in sixteenths of a degree, counter-clockwise from three
            // o'clock, so the arc stops at 290 degrees and leaves 70 open at the lower right.
            p.drawArc(in, 0, 290 * 16);
        } else {
            p.drawEllipse(in);
        }
    };
}

Draw Block(const QColor& c, bool outlined)
{
    return [c, outlined](QPainter& p, const QRectF& r) {
        if (outlined) {
            p.setPen(QPen(c, std::max(1.5, r.width() / 10)));
            p.setBrush(Qt::NoBrush);
            p.drawRect(r.adjusted(2, 2, -2, -2));
        } else {
            p.setBrush(c);
            p.drawRect(r.adjusted(1, 1, -1, -1));
        }
    };
}

Draw Person(const QColor& c)
{
    return [c](QPainter& p, const QRectF& r) {
        p.setBrush(c);
        const double s = r.width();
        p.drawEllipse(QPointF(r.center().x(), r.top() + s * 0.28), s * 0.17, s * 0.17);
        // The ellipse's rectangle runs down to 1.32 of the height, but the chord from 0 to 180
        // degrees keeps its upper half, which ends at 0.52 + 0.4 = 0.92, inside the glyph's
        // square.
        p.drawChord(QRectF(r.left() + s * 0.12, r.top() + s * 0.52, s * 0.76, s * 0.8), 0, 180 * 16);
    };
}

Draw Padlock(const QColor& c)
{
    return [c](QPainter& p, const QRectF& r) {
        const double s = r.width();
        p.setBrush(c);
        p.drawRect(QRectF(r.left() + s * 0.2, r.top() + s * 0.48, s * 0.6, s * 0.44));
        // Set only after the body is filled, or the body would get an outline too. The arc ends at
        // 0.45 of the height, and the pen's square caps carry it about 0.055 further, into the
        // body that begins at 0.48.
        p.setPen(QPen(c, s / 9));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(r.left() + s * 0.3, r.top() + s * 0.1, s * 0.4, s * 0.7), 0, 180 * 16);
    };
}

Draw Arrow(const QColor& c)
{
    return [c](QPainter& p, const QRectF& r) {
        QPainterPath path;
        path.moveTo(r.left() + r.width() * 0.15, r.top() + r.height() * 0.15);
        path.lineTo(r.right() - r.width() * 0.1, r.center().y());
        path.lineTo(r.left() + r.width() * 0.15, r.bottom() - r.height() * 0.15);
        path.closeSubpath();
        p.fillPath(path, c);
    };
}

Draw Halves(const QColor& a, const QColor& b)
{
    return [a, b](QPainter& p, const QRectF& r) {
        p.setBrush(a);
        // 90 degrees is the top, so this pie covers the left half and the one from 270 degrees the
        // right; together they make one disc outline in two colours.
        p.drawPie(r, 90 * 16, 180 * 16);
        p.setBrush(b);
        p.drawPie(r, 270 * 16, 180 * 16);
    };
}

}  // namespace

// The kind is the name StandInKind must return, and an empty one means the glyph passes as a real
// picture. Both sizes are tried because strokes and pixel insets take a larger share of a small
// glyph than of a large one.
TEST(PictureChecks, StandInsFoundGlyphsPass)
{
    const struct {
        const char* what;
        Draw draw;
        const char* kind;
    } cases[] = {
        {"disc with its mark", Disc(kSteel, true), "disc"},
        {"plain disc", Disc(kNavy, false), "disc"},
        {"ring with a gap", Ring(kOrange, true), "ring"},
        {"closed ring", Ring(kNavy, false), "ring"},
        {"block", Block(kNavy, false), "block"},
        {"outlined square", Block(kOrange, true), "block"},
        {"person", Person(kSteel), ""},
        {"padlock", Padlock(kSteel), ""},
        {"arrow", Arrow(kNavy), ""},
        {"clock (a ring with hands)",
         [](QPainter& p, const QRectF& r) {
             // The same closed navy ring is expected as "ring" further up, so the two hands alone
             // must make the difference here.
             Ring(kNavy, false)(p, r);
             p.setPen(QPen(kNavy, std::max(1.5, r.width() / 10)));
             p.drawLine(r.center(), r.center() - QPointF(0, r.height() * 0.28));
             p.drawLine(r.center(), r.center() + QPointF(r.width() * 0.22, 0));
         },
         ""},
        {"card with a tick",
         [](QPainter& p, const QRectF& r) {
             p.fillRect(r.adjusted(r.width() * 0.15, r.height() * 0.1, -r.width() * 0.15, -r.height() * 0.1), kOrange);
             p.fillRect(
                 QRectF(r.left() + r.width() * 0.35, r.top() + r.height() * 0.05, r.width() * 0.3, r.height() * 0.15),
                 kNavy);
             p.setPen(QPen(Qt::white, std::max(1.5, r.width() / 10)));
             // The 5 and 6 are pixels, not shares of the size. At size 16 the tick runs (4.8, 8),
             // (8, 11), (12, 6); at size 24 it runs (7.2, 12), (12, 19), (18, 6).
             p.drawLine(QPointF(r.left() + r.width() * 0.3, r.center().y()), QPointF(r.center().x(), r.bottom() - 5));
             p.drawLine(QPointF(r.center().x(), r.bottom() - 5), QPointF(r.right() - r.width() * 0.25, r.top() + 6));
         },
         ""},
        {"minimise bar",
         [](QPainter& p, const QRectF& r) {
             // The bar stays 2 pixels high while its width goes from 10 at size 16 to 18 at size
             // 24; a solid shape this flat must not count as a block.
             p.fillRect(QRectF(r.left() + 3, r.center().y() - 1, r.width() - 6, 2), kNavy);
         },
         ""},
        {"disc of two colours", Halves(kNavy, kOrange), ""},
    };
    for (int size : {16, 24}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(size));
            // The right side is a std::string, so the texts are compared and not the pointers.
            EXPECT_EQ(c.kind, guitest::StandInKind(Fixture(c.draw, size)).toStdString());
        }
    }
    QImage nothing(20, 20, QImage::Format_ARGB32);
    nothing.fill(Qt::transparent);
    EXPECT_TRUE(guitest::StandInKind(nothing).isEmpty());
}

// The pairs are compared shifted and then stretched, and one answer must hold for both. The false
// cases keep the comparison from matching on size alone or on shape alone, as with the padlock in
// two colours.
TEST(PictureChecks, OnePictureFoundWhereverItStands)
{
    const struct {
        const char* what;
        Draw a;
        Draw b;
        bool same;
    } cases[] = {
        {"one person twice", Person(kSteel), Person(kSteel), true},
        {"one disc twice", Disc(kSteel, true), Disc(kSteel, true), true},
        {"person and padlock", Person(kSteel), Padlock(kSteel), false},
        {"one shape in two colours", Padlock(kSteel), Padlock(kOrange), false},
        {"disc and ring", Disc(kNavy, false), Ring(kNavy, false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same glyph size in boxes of two sizes, at two places; and
        // stretched to a button half as wide again.
        EXPECT_EQ(c.same, guitest::SamePicture(Fixture(c.a, 18, 30, -4, 2), Fixture(c.b, 18, 24, 3, -1)));
        // The box goes from 24 by 24 to 32 by 24, so a glyph of 18 by 18 comes out 24 by 18, and
        // neither a match nor a difference may be lost by that.
        const QImage wide = Fixture(c.b, 18, 24).scaled(32, 24, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        EXPECT_EQ(c.same, guitest::SamePicture(Fixture(c.a, 18, 30), wide)) << "stretched";
    }
    // Stretched past half as wide again it is another picture (a bar is
    // not a dot).
    const QImage far = Fixture(Disc(kNavy, false), 12, 30).scaled(60, 30);
    // Doubling the width alone turns the 12 by 12 dot into a shape 24 wide and 12 high, which is
    // past the stretch the comparison may forgive.
    EXPECT_FALSE(guitest::SamePicture(Fixture(Disc(kNavy, false), 12, 30), far));
}

// The label spans x from 10 up to 160. A button from 140 covers its last 20 pixels and is
// reported; one from 162 leaves a gap, and one from 158 overlaps by 2 pixels, which is tolerated.
TEST(PictureChecks, CoveredLabelsFound)
{
    const struct {
        const char* what;
        QRect button;
        bool covered;
    } cases[] = {
        {"a button over the label's end", QRect(140, 8, 60, 24), true},
        {"a button beside it", QRect(162, 8, 60, 24), false},
        {"touching by two pixels", QRect(158, 8, 60, 24), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.resize(300, 60);
        auto* label = new QLabel(QStringLiteral("您的证书剩余有效期：30天"), &window);
        label->setObjectName(QStringLiteral("daysLabel"));
        label->setGeometry(10, 10, 150, 20);
        auto* button = new QPushButton(QStringLiteral("证书续签"), &window);
        button->setGeometry(c.button);
        // A picture label under the button, and a label held in a button.
        auto* picture = new QLabel(&window);
        picture->setPixmap(QPixmap(4, 4));
        picture->setGeometry(c.button);
        // Made last, the picture would otherwise lie on top of its siblings, the text label
        // included, and could be taken for the covering widget itself.
        picture->lower();
        auto* held = new QLabel(QStringLiteral("续签"), button);
        // This label is the button's own child, so the button beneath it must not count as
        // covering it.
        held->setGeometry(30, 2, 28, 16);
        window.show();
        const QStringList found = guitest::CoveredLabels(&window);
        // At most one entry is right: the picture label and the held label share the button's area
        // in each case and must not add to the list.
        EXPECT_EQ(c.covered ? 1 : 0, found.size()) << found.join(QLatin1String("; ")).toStdString();
    }
}

namespace {

// What the widget draws, on its window's colours.
QImage Drawn(QWidget* w)
{
    QWidget* window = w->window();
    // Grabbing the window's rectangle, not the widget alone, brings in what is painted behind a
    // transparent icon. Widgets lying over that rectangle are in the image too.
    return window->grab(QRect(w->mapTo(window, QPoint(0, 0)), w->size())).toImage();
}

// A widget's name, or its holder's for a nameless one (a field's icon).
std::string Named(QWidget* w)
{
    // A nameless widget without a parent gives an empty string, since there is no holder to name.
    if (!w->objectName().isEmpty() || !w->parentWidget()) {
        return w->objectName().toStdString();
    }
    return w->parentWidget()->objectName().toStdString() + "'s " + w->metaObject()->className();
}

// Buttons without text and picture labels: each shows a picture.
std::vector<QWidget*> PictureWidgets(QWidget* window)
{
    std::vector<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Visibility leaves out the widgets on pages not shown at the moment, so callers check the
        // page that is open. The pointers returned belong to the window and are good only while it
        // lives.
        if (!w->isVisible() || w->width() < 6 || w->height() < 6) {
            continue;
        }
        auto* button = qobject_cast<QAbstractButton*>(w);
        auto* label = qobject_cast<QLabel*>(w);
        // Asking for the pixmap by value gives a null pixmap when the label has none, so there is
        // no pointer to test first.
        if ((button && button->text().isEmpty()) || (label && !label->pixmap(Qt::ReturnByValue).isNull())) {
            out.push_back(w);
        }
    }
    return out;
}

}  // namespace

// No window shows the stand-in where a picture should say what it is.
TEST(ProgramPictures, NoStandInPicture)
{
    guitest::ForEachProgramWindow([](const char* name, QWidget* window) {
        SCOPED_TRACE(name);
        for (QWidget* w : PictureWidgets(window)) {
            const QString kind = guitest::StandInKind(Drawn(w));
            EXPECT_TRUE(kind.isEmpty()) << Named(w) << ": a plain " << kind.toStdString();
        }
    });
}

// Buttons without text side by side (the login methods, a title bar's
// buttons) each stand for a thing of their own: no two show one picture.
TEST(ProgramPictures, SideBySideButtonsShowTheirOwnPictures)
{
    guitest::ForEachProgramWindow([](const char* name, QWidget* window) {
        SCOPED_TRACE(name);
        // Side by side is taken to mean having the same parent widget; buttons in different
        // holders are not compared.
        std::map<QWidget*, std::vector<QWidget*>> byParent;
        for (QWidget* w : PictureWidgets(window)) {
            if (qobject_cast<QAbstractButton*>(w)) {
                byParent[w->parentWidget()].push_back(w);
            }
        }
        for (const auto& kids : byParent) {
            for (size_t i = 0; i < kids.second.size(); ++i) {
                // Starting at i + 1 compares a pair once and never a button with itself: three
                // buttons give 0-1, 0-2 and 1-2.
                for (size_t j = i + 1; j < kids.second.size(); ++j) {
                    EXPECT_FALSE(guitest::SamePicture(Drawn(kids.second[i]), Drawn(kids.second[j])))
                        << Named(kids.second[i]) << " and " << Named(kids.second[j]);
                }
            }
        }
    });
}

// The user-name and password fields' icons say which field is which.
TEST(ProgramPictures, LoginFieldIconsDiffer)
{
    guitest::ForEachProgramWindow([](const char* name, QWidget* window) {
        if (std::string(name) != "login window") {
            // This leaves the lambda only, so the walk goes on to the next window.
            return;
        }
        Ui_LoginPage* f = LoginPage::instance()->form();
        // The password page must be in front before the icons are drawn. The assertion after it
        // ends this callback if the click did not bring up both fields.
        f->pwdButton->click();
        ASSERT_TRUE(f->UserNameEdit->isVisible() && f->UserPwdEdit->isVisible()) << "the password page is not shown";
        auto icon = [](QLineEdit* edit) {
            QLabel* label = edit->findChild<QLabel*>();
            // A field without a label gives a null image, which the assertions below turn into a
            // failure before the two are compared.
            return label ? Drawn(label) : QImage();
        };
        const QImage user = icon(f->UserNameEdit);
        const QImage password = icon(f->UserPwdEdit);
        ASSERT_FALSE(user.isNull());
        ASSERT_FALSE(password.isNull());
        EXPECT_FALSE(guitest::SamePicture(user, password));
    });
}

// No label has a widget lying over it, on any page of the window.
TEST(ProgramPictures, NoLabelCovered)
{
    guitest::ForEachProgramWindow([](const char* name, QWidget* window) {
        SCOPED_TRACE(name);
        QStringList covered = guitest::CoveredLabels(window);
        // Stacks are turned one at a time while the others keep their page: two stacks of 3 and 2
        // pages give 5 checks, not 6 combinations.
        for (QStackedWidget* stack : window->findChildren<QStackedWidget*>()) {
            const int was = stack->currentIndex();
            for (int i = 0; i < stack->count(); ++i) {
                stack->setCurrentIndex(i);
                // Lets pending layout and show events run, so that the check sees the new page's
                // geometry.
                QCoreApplication::processEvents();
                for (const QString& c : guitest::CoveredLabels(window)) {
                    // A covered label outside the stack turns up again on each page, so it is kept
                    // once.
                    if (!covered.contains(c)) {
                        covered << c;
                    }
                }
            }
            // Put back before the next stack is turned, so that later checks and users of a
            // single-instance window find the page it had.
            stack->setCurrentIndex(was);
        }
        EXPECT_TRUE(covered.isEmpty()) << covered.join(QLatin1String("; ")).toStdString();
    });
}
