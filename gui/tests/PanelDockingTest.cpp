// The main panel on a real desktop: Xvfb with one 1920 x 1080 screen and
// openbox (run_xvfb.sh --desktop). The pointer is moved by the X server, the
// panel's place is read back from screenshots taken by ImageMagick's
// "import", which are kept in the build tree for review.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include "GuiTestSupport.h"
#include "PanelRig.h"
#include "aboutdlg.h"
#include "homewindow.h"
#include "jsonhandler.h"
#include "loginpage.h"
#include "mdfpwddialog.h"
#include "menu.h"
#include "PictureChecks.h"
#include "panelpage.h"
#include "panelplace.h"
#include "systemtray.h"
#include "tooldialog.h"
#include "qg_testing/TestPaths.h"

namespace paneldocktest {

const QRgb kHeader = qRgb(46, 62, 89);
const QRgb kBody = qRgb(244, 245, 251);
const QRgb kAboutFill = qRgb(245, 246, 250);

using guitest::DesktopShot;

// A pixel that must show a colour of the panel (its header unless said
// otherwise) and one beside the panel that must not.
struct PanelProbe {
    QPoint inside;
    QPoint outside;
    QRgb colour = kHeader;
};

// Takes screenshots until the panel sits where the probe says (the slide
// and the repaint have reached the screen) or 20 s have passed.
bool ScreenShowsPanel(const PanelProbe& probe, const QString& name)
{
    return guitest::WaitFor(
        [&] {
            const QImage shot = DesktopShot(name);
            return !shot.isNull() && shot.pixel(probe.inside) == probe.colour &&
                   shot.pixel(probe.outside) != probe.colour;
        },
        20000);
}

void SavePanelPosition(int x, int y)
{
    JsonHandler json;
    json.saveValueToJson(panelStateFile(), QStringLiteral("PanelX"), x);
    json.saveValueToJson(panelStateFile(), QStringLiteral("PanelY"), y);
}

#define ON_THE_DESKTOP_OR_FAIL()                                                                   \
    ASSERT_EQ(1, QApplication::screens().size()) << "run under run_xvfb.sh --desktop";          \
    ASSERT_EQ(QRect(0, 0, 1920, 1080), QApplication::primaryScreen()->geometry())

// The pointer where no panel is, so that it causes no enter or leave.
const QPoint kAway(960, 1000);

}  // namespace paneldocktest

using namespace paneldocktest;

// The target of the slide running now, once one runs.
bool SlideStarted(PanelPage& panel, QPoint& target)
{
    return guitest::WaitFor(
        [&] {
            const auto slides = panel.findChildren<QPropertyAnimation*>();
            if (!slides.isEmpty()) {
                target = slides.last()->endValue().toRect().topLeft();
            }
            return !slides.isEmpty();
        },
        10000);
}

// At the right edge the panel shows whole at x 1600 and hides to 1914 as the
// pointer enters and leaves; at the top (which wins over the right side)
// it shows at y 0, and right after show another window's activation
// slides it away to y -558; a far-off saved place opens at (0, 516).
// The hidden panel leaves exactly its 6-pixel strip on the screen: the
// window manager keeps no part of a dock window in view.
TEST(XvfbDesktop, PanelDocksAtTheEdges)
{
    ON_THE_DESKTOP_OR_FAIL();
    guitest::CPanelRig rig;
    QCursor::setPos(kAway);
    const struct {
        const char* name;
        QPoint saved;
        QPoint placed;
        int edge;
        PanelProbe shown;
        // How the panel is made to hide: the pointer passes through it, or
        // another window is activated right after show.
        bool byPointer;
        QPoint through;
        QPoint hiddenAt;
        PanelProbe hidden;
    } cases[] = {
        {"right", QPoint(1600, 200), QPoint(1600, 200), PanelPage::EDGE_RIGHT, {{1603, 240}, {1597, 240}}, true,
         QPoint(1700, 400), QPoint(1914, 200), {{1914, 275}, {1913, 275}}},
        {"top over right", QPoint(1650, 0), QPoint(1600, 0), PanelPage::EDGE_TOP, {{1603, 10}, {1597, 10}}, false,
         QPoint(), QPoint(1600, -558), {{1603, 5}, {1603, 6}, kBody}},
        {"far off, then left", QPoint(-5000, 99999), QPoint(0, 516), PanelPage::EDGE_LEFT, {{319, 556}, {321, 556}},
         true, QPoint(100, 700), QPoint(-314, 516), {{5, 556}, {6, 556}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString edge = QString::number(c.edge);
        SavePanelPosition(c.saved.x(), c.saved.y());
        PanelPage panel;
        panel.init();
        EXPECT_EQ(c.placed, panel.pos());
        panel.show();
        EXPECT_EQ(c.edge, panel.m_edgeDirect);
        EXPECT_TRUE(ScreenShowsPanel(c.shown, QStringLiteral("dock-shown-") + edge));
        // Each slide ends before the next event, so that the one caught below
        // is the hiding one.
        auto slidesOver = [&panel] {
            return guitest::WaitFor([&panel] { return panel.findChildren<QPropertyAnimation*>().isEmpty(); }, 10000);
        };
        ASSERT_TRUE(slidesOver());
        QWidget other;
        if (c.byPointer) {
            QCursor::setPos(c.through);
            ASSERT_TRUE(guitest::WaitFor([&] { return !panel.m_justShown; }, 10000)) << "the pointer never entered";
            ASSERT_TRUE(slidesOver());
            QCursor::setPos(kAway);
        } else {
            other.setGeometry(700, 500, 200, 100);
            other.show();
            other.activateWindow();
        }
        QPoint target;
        ASSERT_TRUE(SlideStarted(panel, target)) << "the panel did not slide away";
        EXPECT_EQ(c.hiddenAt, target);
        EXPECT_TRUE(ScreenShowsPanel(c.hidden, QStringLiteral("dock-hidden-") + edge));
        panel.hide();
    }
}

namespace {

// True when the two images differ nowhere by more than tolerance in a
// channel, except at a few pixels (rounding of a scaled picture's edges).
bool SameWithin(const QImage& a, const QImage& b, int tolerance)
{
    int off = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > tolerance || std::abs(qGreen(p) - qGreen(q)) > tolerance ||
                std::abs(qBlue(p) - qBlue(q)) > tolerance) {
                ++off;
            }
        }
    }
    return off <= a.width() * a.height() / 100;
}

// The share of the image its most common colour covers.
double LargestColourShare(const QImage& image)
{
    QHash<QRgb, int> counts;
    int largest = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            largest = std::max(largest, ++counts[image.pixel(x, y) | 0xff000000u]);
        }
    }
    return image.isNull() ? 1.0 : double(largest) / (image.width() * image.height());
}

}  // namespace

// The five pages, the menu opened above its button and the about dialog
// with its picture from y 315 to 451, each shot once the screen shows it
// drawn: five pictures of five pages, not one picture taken five times
// before the page repainted.
TEST(XvfbDesktop, PagesMenuAndAboutPictures)
{
    ON_THE_DESKTOP_OR_FAIL();
    guitest::CPanelRig rig;
    QCursor::setPos(kAway);
    SavePanelPosition(800, 300);
    PanelPage panel;
    panel.init();
    // On a slow run the home page's traffic polls go unanswered and their
    // failure brings the login window up, closing the menu: not looked at here.
    QObject::disconnect(panel.m_homeWindow, &HomeWindow::serviceStateChange, LoginPage::instance(), nullptr);
    panel.show();
    ASSERT_EQ(PanelPage::EDGE_NONE, panel.m_edgeDirect);
    ASSERT_TRUE(ScreenShowsPanel({{803, 340}, {797, 340}}, QStringLiteral("panel-page-0")));
    QStackedWidget* stack = panel.m_ui->panelStack;
    std::vector<QImage> pages;
    for (int page = 0; page < stack->count(); ++page) {
        SCOPED_TRACE(page);
        stack->setCurrentIndex(page);
        QImage shown;
        EXPECT_TRUE(guitest::WaitFor(
            [&] {
                const QImage screen = DesktopShot(QStringLiteral("panel-page-%1").arg(page));
                shown = screen.copy(QRect(stack->mapToGlobal(QPoint(0, 0)), stack->size()));
                return !screen.isNull() && guitest::ScreenShows(screen, stack->currentWidget());
            },
            20000))
            << "the screen does not show the page";
        pages.push_back(shown);
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        for (size_t j = i + 1; j < pages.size(); ++j) {
            EXPECT_GT(guitest::InkDiffering(pages[i], pages[j]), 0.2) << "pages " << i << " and " << j << " look alike";
        }
    }

    // The menu runs modally: it is looked at and closed from a timer, once
    // the screen shows it drawn.
    QMenu* menu = panel.m_menu->menu();
    QRect menuAt;
    QPoint buttonAt;
    bool menuShot = false;
    QTimer::singleShot(0, &panel, [&] {
        menuShot = guitest::WaitFor([&] { return menu->isVisible(); }, 10000) &&
                   guitest::WaitFor(
                       [&] {
                           const QImage screen = DesktopShot(QStringLiteral("panel-menu"));
                           return !screen.isNull() && guitest::ScreenShows(screen, menu);
                       },
                       20000);
        menuAt = menu->geometry();
        buttonAt = panel.m_ui->menuButton->mapToGlobal(QPoint(0, 0));
        menu->close();
    });
    panel.m_ui->menuButton->click();
    EXPECT_TRUE(menuShot) << "the screen does not show the menu";
    // Beside the panel, level with its button: over the panel it hid the
    // panel's own buttons.
    EXPECT_EQ(buttonAt.y(), menuAt.top()) << "the menu opens level with its button";
    EXPECT_FALSE(menuAt.intersects(QRect(panel.mapToGlobal(QPoint(0, 0)), panel.size())))
        << "the menu opens over the panel";

    // The about picture: shown where the dialog draws it, a picture of its
    // own (not one plain field, not the stand-in block).
    panel.m_menu->m_aboutAct->trigger();
    auto* about = qobject_cast<AboutDlg*>(panel.m_menu->m_aboutDlg);
    ASSERT_NE(nullptr, about);
    ASSERT_TRUE(guitest::WaitFor([&] { return about->isVisible(); }, 10000));
    const QPoint origin = about->mapToGlobal(QPoint(0, 0));
    const QRect drawn = AboutDlg::pictureRect(about->width(), about->height());
    // The picture overhangs the dialog's bottom by its last rows.
    const QRect picture = drawn.intersected(about->rect()).translated(origin);
    const QImage expected = QPixmap(QStringLiteral(":/res/about.png"))
                                .scaled(drawn.size())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32)
                                .copy(QRect(QPoint(0, 0), picture.size()));
    // The dialog's fill right above the picture, then the picture itself.
    QImage onScreen;
    EXPECT_TRUE(guitest::WaitFor(
        [&] {
            const QImage shot = DesktopShot(QStringLiteral("about"));
            if (shot.isNull() || shot.pixel(picture.left() + 150, picture.top() - 1) != kAboutFill) {
                return false;
            }
            onScreen = shot.copy(picture);
            return onScreen.size() == expected.size() && SameWithin(onScreen, expected, 16);
        },
        20000))
        << "the dialog does not show its picture from y 315 to the bottom";
    EXPECT_LT(LargestColourShare(onScreen), 0.5) << "the picture is a block of one colour";
    // Seen with the dialog's own colour round it, as the user sees it: not
    // the stand-in.
    QImage framed(onScreen.size() + QSize(8, 8), QImage::Format_RGB32);
    framed.fill(kAboutFill);
    QPainter(&framed).drawImage(4, 4, onScreen);
    EXPECT_EQ("", guitest::StandInKind(framed).toStdString());
    about->hide();
}

namespace paneldocktest {

// Where the X server has a window's top-left on the screen (not where the
// program believes it is); null when xwininfo could not tell.
QPoint OnScreen(const QWidget* w)
{
    const QByteArray out = guitest::Run(QStringLiteral("xwininfo"),
                                        {QStringLiteral("-id"), QString::number(w->winId())});
    QPoint at(-1, -1);
    for (const QByteArray& line : out.split('\n')) {
        const QByteArray text = line.trimmed();
        if (text.startsWith("Absolute upper-left X:")) {
            at.setX(text.mid(22).trimmed().toInt());
        } else if (text.startsWith("Absolute upper-left Y:")) {
            at.setY(text.mid(22).trimmed().toInt());
        }
    }
    return at;
}

}  // namespace paneldocktest

// The panel at its first place (bottom right, as after a fresh install),
// shown once and shown again after a hide (a second login): the menu its
// button opens sits left of the panel, level with the button, where the X
// server shows both, as soon as the panel is on the screen.
TEST(XvfbDesktop, MenuOpensAtItsButtonOnTheScreen)
{
    ON_THE_DESKTOP_OR_FAIL();
    guitest::CPanelRig rig;
    QCursor::setPos(kAway);
    SavePanelPosition(0, 0);
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    PanelPage panel;
    panel.init();
    const QPoint placed(area.width() - panel.width() - 6, area.height() - panel.height() - 6);
    ASSERT_EQ(placed, panel.pos());
    for (int shows = 1; shows <= 2; ++shows) {
        SCOPED_TRACE(shows);
        panel.show();
        ASSERT_TRUE(guitest::WaitFor([&] { return OnScreen(&panel) == placed; }, 20000))
            << "the panel is at " << OnScreen(&panel).x() << "," << OnScreen(&panel).y();
        QMenu* menu = panel.m_menu->menu();
        QPoint menuAt(-1, -1);
        QSize menuSize;
        QTimer::singleShot(0, &panel, [&] {
            if (guitest::WaitFor([&] { return menu->isVisible() && OnScreen(menu).x() >= 0; }, 10000)) {
                menuAt = OnScreen(menu);
                menuSize = menu->size();
            }
            menu->close();
        });
        panel.m_ui->menuButton->click();
        const QPoint button = placed + panel.m_ui->menuButton->mapTo(&panel, QPoint(0, 0));
        // Against the panel's left side, its top level with the button:
        // none of the panel's buttons under it.
        const QRect menuRect(menuAt, menuSize);
        EXPECT_TRUE(menuRect.right() + 1 == placed.x() && menuRect.top() == button.y())
            << "the menu opens at " << menuAt.x() << "," << menuAt.y() << ", its button is at " << button.x() << ","
            << button.y() << ", its size " << menuSize.width() << "x" << menuSize.height();
        panel.hide();
        ASSERT_TRUE(guitest::WaitFor([&] { return !panel.isVisible(); }, 10000));
    }
}

// The dialogs the menu opens stand centred on the screen, where the program
// believes they are and where the X server shows them, at the first show and
// after a drag-free reopen; each is left on the record as a screenshot.
TEST(XvfbDesktop, MenuDialogsOpenCentred)
{
    ON_THE_DESKTOP_OR_FAIL();
    guitest::CPanelRig rig;
    QCursor::setPos(kAway);
    Menu menu(nullptr);
    // The tools dialog also as a user opens it: the menu popped up, its
    // second entry chosen with the keys.
    auto byKeys = [&] {
        menu.menu()->popup(QPoint(400, 300));
        if (guitest::WaitFor([&] { return menu.menu()->isVisible() && OnScreen(menu.menu()).x() >= 0; }, 10000)) {
            guitest::Run(QStringLiteral("xdotool"),
                         {QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")});
            guitest::WaitFor([&] { return !menu.menu()->isVisible(); }, 10000);
        }
    };
    const struct {
        const char* name;
        std::function<void()> open;
        std::function<QWidget*()> dialog;
    } cases[] = {
        {"tools", [&] { menu.m_toolAct->trigger(); }, [&] { return static_cast<QWidget*>(menu.m_toolDlg); }},
        {"tools by keys", byKeys, [&] { return static_cast<QWidget*>(menu.m_toolDlg); }},
        {"about", [&] { menu.m_aboutAct->trigger(); }, [&] { return static_cast<QWidget*>(menu.m_aboutDlg); }},
        {"password", [&] { menu.m_mdfPwdAct->trigger(); }, [&] { return static_cast<QWidget*>(menu.m_mdfPwdDlg); }},
    };
    const QPoint centre = QApplication::primaryScreen()->geometry().center();
    for (const auto& c : cases) {
        for (int opening = 1; opening <= 2; ++opening) {
            SCOPED_TRACE(QStringLiteral("%1, opening %2").arg(QLatin1String(c.name)).arg(opening).toStdString());
            c.open();
            QWidget* dialog = c.dialog();
            ASSERT_NE(nullptr, dialog);
            ASSERT_TRUE(guitest::WaitFor([&] { return dialog->isVisible() && OnScreen(dialog).x() >= 0; }, 20000));
            // Where the server settles it: the same twice running.
            QPoint shown(-1, -1);
            ASSERT_TRUE(guitest::WaitFor(
                [&] {
                    const QPoint before = shown;
                    shown = OnScreen(dialog);
                    return shown.x() >= 0 && shown == before;
                },
                10000));
            const QPoint wanted(centre.x() - dialog->width() / 2, centre.y() - dialog->height() / 2);
            EXPECT_LE((shown - wanted).manhattanLength(), 2)
                << "shown at " << shown.x() << "," << shown.y() << ", centred would be " << wanted.x() << ","
                << wanted.y();
            EXPECT_EQ(shown, dialog->pos()) << "Qt reports " << dialog->pos().x() << "," << dialog->pos().y();
            // What the accessibility tree tells a screen reader or a test.
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(dialog);
            ASSERT_NE(nullptr, accessible);
            EXPECT_EQ(shown, accessible->rect().topLeft())
                << "reported at " << accessible->rect().x() << "," << accessible->rect().y();
            if (opening == 1) {
                DesktopShot(QStringLiteral("dialog-%1").arg(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-'))));
            }
            dialog->hide();
            ASSERT_TRUE(guitest::WaitFor([&] { return !dialog->isVisible(); }, 10000));
        }
    }
}
