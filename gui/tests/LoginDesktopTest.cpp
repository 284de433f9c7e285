// The login window, the settings centre and the program's other windows on a
// real desktop: Xvfb with openbox (run_xvfb.sh --desktop). Pointer, wheel and
// keys come from the X server through xdotool, and window places and pixels
// are read back from the server.
#include <gtest/gtest.h>

#include <string>

#include <QAbstractItemView>
#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QComboBox>
#include <QCursor>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QRegularExpression>
#include <QScreen>
#include <QSize>
#include <QStringList>
#include <QWidget>

#include "GuiTestSupport.h"
#include "LoginRig.h"
#include "ProgramWindows.h"
#include "confpage.h"
#include "confpageform.h"
#include "loginpage.h"
#include "systemtray.h"
#include "toast.h"
#include "ui_loginpage.h"
#include "qg_testing/TestPaths.h"

namespace logindesktoptest {

bool XDo(const QStringList& args)
{
    int code = -1;
    guitest::Run(QStringLiteral("xdotool"), args, QByteArray(), &code);
    return code == 0;
}

// Where the X server shows a window (its client area), or a null rectangle.
QRect ServerGeometry(const QWidget* w)
{
    int code = -1;
    const QString info = QString::fromLatin1(guitest::Run(
        QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(w->winId())}, QByteArray(), &code));
    auto field = [&](const char* name) {
        const QRegularExpression re(QStringLiteral("%1:\\s+(-?\\d+)").arg(QLatin1String(name)));
        const QRegularExpressionMatch m = re.match(info);
        return m.hasMatch() ? m.captured(1).toInt() : -100000;
    };
    const QRect r(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
    return code == 0 && r.x() > -100000 ? r : QRect();
}

// Whether the X server shows the window (mapped, its parents too).
bool Viewable(const QWidget* w)
{
    int code = -1;
    const QByteArray info = guitest::Run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(w->winId())},
                                         QByteArray(), &code);
    return code == 0 && info.contains("IsViewable");
}

// Hides a shown window once the window manager has mapped it (a hide before
// then can race the manager's own map) and waits until the server took it
// away.
bool PutAway(QWidget* w)
{
    if (w->isVisible() && !guitest::WaitFor([&] { return Viewable(w); }, 20000)) {
        return false;
    }
    w->hide();
    return guitest::WaitFor([&] { return !Viewable(w); }, 20000);
}

// Moves the X pointer to a place and waits until the server has it there.
bool PointTo(const QPoint& at)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        XDo({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
        if (guitest::WaitFor([&] { return QCursor::pos() == at; }, 2000)) {
            return true;
        }
    }
    return false;
}

// Moves the X pointer over a widget's centre, found from where the server
// shows its window (the window manager may still be placing it, and Qt
// learns that later), and waits until Qt too has the pointer over it.
bool PointAt(const QWidget* w)
{
    const QWidget* window = w->window();
    const QRect shown = ServerGeometry(window);
    if (shown.isNull() || !PointTo(shown.topLeft() + w->mapTo(window, w->rect().center()))) {
        return false;
    }
    return guitest::WaitFor(
        [&] {
            const QWidget* under = QApplication::widgetAt(QCursor::pos());
            return under != nullptr && (under == w || w->isAncestorOf(under));
        },
        10000);
}

#define ON_THE_DESKTOP_OR_FAIL()                                                                   \
    ASSERT_EQ(1, QApplication::screens().size()) << "run under run_xvfb.sh --desktop";          \
    ASSERT_EQ(QRect(0, 0, 1920, 1080), QApplication::primaryScreen()->geometry())

// Shown, mapped by the window manager and given the input focus.
bool ShownAndActive(QWidget* w)
{
    w->show();
    w->raise();
    w->activateWindow();
    return guitest::WaitFor([&] { return w->isActiveWindow() && !ServerGeometry(w).isNull(); }, 20000);
}

}  // namespace logindesktoptest

using namespace logindesktoptest;

// The gateway selector opens by a click and by Alt+Down, and the wheel and
// the arrow keys step through its gateways.
TEST(XvfbDesktop, LoginGatewaySelectorOpensByClickWheelAndKeys)
{
    ON_THE_DESKTOP_OR_FAIL();
    // The tray's object is a child of the login window, made at start-up
    // before the window is first shown.
    SystemTray::instance();
    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    QComboBox* box = rig.page->form()->serverComBox;
    ASSERT_GE(box->count(), 2);
    box->setCurrentIndex(0);
    ASSERT_TRUE(ShownAndActive(rig.page));
    QWidget* under = QApplication::widgetAt(box->mapToGlobal(box->rect().center()));
    EXPECT_TRUE(under == box || box->isAncestorOf(under))
        << "the selector is covered by " << (under ? under->metaObject()->className() : "nothing");
    auto popupShown = [&] { return box->view()->isVisible(); };
    auto closePopup = [&] {
        return XDo({QStringLiteral("key"), QStringLiteral("Escape")}) &&
               guitest::WaitFor([&] { return !popupShown(); }, 10000);
    };

    ASSERT_TRUE(PointAt(box));
    ASSERT_TRUE(XDo({QStringLiteral("click"), QStringLiteral("1")}));
    EXPECT_TRUE(guitest::WaitFor(popupShown, 10000))
        << "a click did not open the list; under the pointer: "
        << (QApplication::widgetAt(QCursor::pos())
                ? QApplication::widgetAt(QCursor::pos())->window()->metaObject()->className() +
                      std::string(" ") + QApplication::widgetAt(QCursor::pos())->metaObject()->className()
                : std::string("nothing"))
        << ", modal: " << (QApplication::activeModalWidget() ? QApplication::activeModalWidget()->metaObject()->className() : "none")
        << ", popup: " << (QApplication::activePopupWidget() ? QApplication::activePopupWidget()->metaObject()->className() : "none");
    if (popupShown()) {
        // The list is a window of its own: the picture is the screen's,
        // taken once it shows the list drawn over the login window.
        QWidget* list = box->view()->window();
        QImage screen;
        EXPECT_TRUE(guitest::WaitFor(
            [&] {
                screen = guitest::DesktopShot(QStringLiteral("login-selector-open"));
                return !screen.isNull() && guitest::ScreenShows(screen, list);
            },
            20000))
            << "the screen does not show the list";
        const QRect both = rig.page->frameGeometry() | list->frameGeometry();
        screen.copy(both).save(QString::fromUtf8(QG_BINARY_DIR) +
                               QStringLiteral("/gui-screenshots/login_selector_open.png"));
        EXPECT_TRUE(closePopup());
    }

    ASSERT_TRUE(PointAt(box));
    ASSERT_TRUE(XDo({QStringLiteral("click"), QStringLiteral("5")}));
    EXPECT_TRUE(guitest::WaitFor([&] { return box->currentIndex() == 1; }, 10000)) << "the wheel moved nothing";
    ASSERT_TRUE(XDo({QStringLiteral("click"), QStringLiteral("4")}));
    EXPECT_TRUE(guitest::WaitFor([&] { return box->currentIndex() == 0; }, 10000));

    EXPECT_NE(Qt::NoFocus, box->focusPolicy());
    box->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(guitest::WaitFor([&] { return box->hasFocus(); }, 10000));
    ASSERT_TRUE(XDo({QStringLiteral("key"), QStringLiteral("Down")}));
    EXPECT_TRUE(guitest::WaitFor([&] { return box->currentIndex() == 1; }, 10000)) << "Down moved nothing";
    // The gateway's login page came to the front; the selector kept the focus.
    EXPECT_TRUE(box->hasFocus()) << "focus went to " << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
    ASSERT_TRUE(XDo({QStringLiteral("key"), QStringLiteral("alt+Down")}));
    EXPECT_TRUE(guitest::WaitFor(popupShown, 10000)) << "Alt+Down did not open the list";
    if (popupShown()) {
        EXPECT_TRUE(closePopup());
    }
    rig.page->hide();
}

// The hint of a locked setting sits centred over the settings centre as the
// window manager placed it: at its first show, for a hint of another width,
// and after the window was moved.
TEST(XvfbDesktop, SettingsLockedToastCentred)
{
    ON_THE_DESKTOP_OR_FAIL();
    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    // Logged in (the settings locked): the program has put the login window
    // away, which the rig shows.
    ASSERT_TRUE(PutAway(rig.page));
    ConfPage page(1, 0, nullptr);
    page.setAttribute(Qt::WA_DeleteOnClose, false);
    ASSERT_TRUE(ShownAndActive(&page));
    Toast* toast = page.hintToast();
    const struct {
        const char* name;
        QWidget* option;
        QPoint moveTo;  // where the window is moved first, or nowhere
    } cases[] = {
        {"first hint", page.form()->autoRun, QPoint()},
        {"another hint", page.form()->updateConfButton, QPoint()},
        {"window moved", page.form()->autoRun, QPoint(200, 150)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.option->isVisible());
        if (!c.moveTo.isNull()) {
            page.move(c.moveTo);
            ASSERT_TRUE(guitest::WaitFor([&] { return ServerGeometry(&page).topLeft() == c.moveTo; }, 10000));
        }
        ASSERT_TRUE(PointTo(QPoint(5, 5)));
        ASSERT_TRUE(guitest::WaitFor([&] { return !toast->isVisible(); }, 10000));
        ASSERT_TRUE(PointAt(c.option));
        ASSERT_TRUE(guitest::WaitFor([&] { return toast->isVisible(); }, 10000)) << "no hint on the locked option";
        const QRect window = ServerGeometry(&page);
        QRect shown;
        // The place the server settles on: the same twice running.
        ASSERT_TRUE(guitest::WaitFor(
            [&] {
                const QRect before = shown;
                shown = ServerGeometry(toast);
                return !shown.isNull() && shown == before;
            },
            10000));
        EXPECT_LE(qAbs(shown.center().x() - window.center().x()), 2)
            << "toast at " << shown.x() << "," << shown.y() << " over the window at " << window.x() << ","
            << window.y();
        EXPECT_LE(qAbs(shown.center().y() - window.center().y()), 2)
            << "toast at " << shown.x() << "," << shown.y() << " over the window at " << window.x() << ","
            << window.y();
        if (c.moveTo.isNull() && c.option == page.form()->autoRun) {
            // The record of what the X server shows: the window and its hint.
            const QString shot =
                QString::fromUtf8(QG_BINARY_DIR) + QStringLiteral("/gui-screenshots/desktop-locked-toast.png");
            guitest::Run(QStringLiteral("import"),
                         {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                          QStringLiteral("%1x%2+%3+%4")
                              .arg(window.width() + 40)
                              .arg(window.height() + 40)
                              .arg(window.x() - 20)
                              .arg(window.y() - 20),
                          shot});
        }
    }
    ASSERT_TRUE(PointTo(QPoint(5, 5)));
    EXPECT_TRUE(guitest::WaitFor([&] { return !toast->isVisible(); }, 10000));
}

// Nothing of the program shows beside a window: with the login window (which
// the rig shows) put away, every other shown top-level of the program lies
// within the window, and the screen in a band around it is the bare desktop.
TEST(XvfbDesktop, NothingShowsOutsideEachWindow)
{
    ON_THE_DESKTOP_OR_FAIL();
    const int band = 12;
    QScreen* screen = QApplication::primaryScreen();
    ASSERT_TRUE(PointTo(QPoint(0, 0)));
    guitest::ForEachProgramWindow([&](const char* name, QWidget* window) {
        if (window != LoginPage::instance()) {
            ASSERT_TRUE(PutAway(LoginPage::instance()));
        }
        window->raise();
        QRect frame;
        // The place the server settles on: the same twice running.
        ASSERT_TRUE(guitest::WaitFor(
            [&] {
                const QRect before = frame;
                frame = ServerGeometry(window);
                return Viewable(window) && !frame.isNull() && frame == before;
            },
            20000))
            << name << " was not mapped";
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top == window || !top->isVisible() || top->windowType() == Qt::Desktop) {
                continue;
            }
            const QRect at = ServerGeometry(top);
            EXPECT_TRUE(!Viewable(top) || frame.contains(at))
                << name << " at " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
                << ": " << top->metaObject()->className() << " \"" << top->windowTitle().toStdString()
                << "\" shown at " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
        }
        const QRect around = frame.adjusted(-band, -band, band, band) & screen->geometry();
        const QRgb desktop = screen->grabWindow(0, screen->geometry().right(), 0, 1, 1).toImage().pixel(0, 0);
        QRect stray;
        auto bare = [&] {
            const QImage shot = screen->grabWindow(0, around.x(), around.y(), around.width(), around.height()).toImage();
            stray = QRect();
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0; x < shot.width(); ++x) {
                    const QPoint at(around.x() + x, around.y() + y);
                    if (!frame.contains(at) && shot.pixel(x, y) != desktop) {
                        stray |= QRect(at, QSize(1, 1));
                    }
                }
            }
            return !shot.isNull() && stray.isNull();
        };
        EXPECT_TRUE(guitest::WaitFor(bare, 5000))
            << name << " at " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
            << ": not the desktop's colour " << QColor(desktop).name().toStdString() << " beside it in "
            << stray.x() << "," << stray.y() << " " << stray.width() << "x" << stray.height();
    });
}
