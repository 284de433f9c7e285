// Window bases (centring, dragging), the message box, the toast, screen
// geometry, fonts and resources. Screenshots go to the build tree for review.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QDirIterator>
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QMap>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "GuiTestSupport.h"
#include "qg_testing/TestPaths.h"
#include "basedialog.h"
#include "basewidget.h"
#include "fontsubstitution.h"
#include "messageboxdialog.h"
#include "screenmgr.h"
#include "toast.h"

namespace {

using guitest::SaveShot;

// The primary screen's own offset isn't added, so the result holds for a primary screen whose
// top-left corner is at (0, 0). On a 1920x1080 screen a 300x200 window belongs at (810, 440).
QPoint ScreenCentreFor(const QSize& size)
{
    QRect g = QGuiApplication::primaryScreen()->geometry();
    return QPoint((g.width() - size.width()) / 2, (g.height() - size.height()) / 2);
}

// Where a point of the screen lies in the window holding target, as the X
// server reports it with each press.
QPointF InWindow(QObject* target, QPoint onScreen)
{
    // The cast is unchecked, so target must be a QWidget. With the window at (100, 100), a press
    // at screen point (110, 110) lies at (10, 10) in it, whichever child receives the event.
    return QPointF(onScreen - static_cast<QWidget*>(target)->window()->pos());
}

// Sends a press, a move and a release with the given buttons held.
void Drag(QObject* target, Qt::MouseButtons held, QPoint from, QPoint to, bool press = true)
{
    // Leaving the press out gives a move with a button held but no drag begun, which must not move
    // the window.
    if (press) {
        // The three points are the widget, window and screen positions, in that order. The widget
        // position is a fixed dummy; from decides where the drag starts.
        QMouseEvent p(QEvent::MouseButtonPress, QPointF(5, 5), InWindow(target, from), QPointF(from), Qt::LeftButton,
                      held, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &p);
    }
    // No button causes a move, so the button argument is NoButton and the held ones are given only
    // in the mask.
    QMouseEvent m(QEvent::MouseMove, QPointF(6, 6), QPointF(to), Qt::NoButton, held, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &m);
    // The mask is empty because a release reports the buttons still down after it.
    QMouseEvent r(QEvent::MouseButtonRelease, QPointF(6, 6), QPointF(to), Qt::LeftButton, Qt::NoButton,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(target, &r);
}

TEST(WindowBases, ParentlessWindowsAreCentredAgainOnResize)
{
    BaseDialog dialog;
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::CustomizeWindowHint));
    // This setting belongs to the whole application: with it off, closing the last window does not
    // end the event loop.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    dialog.setFixedSize(300, 200);
    dialog.show();  // a hidden window gets its resize event when shown
    EXPECT_EQ(ScreenCentreFor(QSize(300, 200)), dialog.pos());

    BaseWidget widget;
    EXPECT_TRUE(widget.windowFlags().testFlag(Qt::FramelessWindowHint));
    widget.resize(410, 250);
    widget.show();
    EXPECT_EQ(ScreenCentreFor(QSize(410, 250)), widget.pos());

    QWidget parent;
    BaseDialog child(&parent);
    // The position is set before the resize and the show, so centring on either of them would be
    // seen as a change from (7, 9).
    child.move(7, 9);
    child.setFixedSize(120, 80);
    child.show();
    EXPECT_EQ(QPoint(7, 9), child.pos()) << "a dialog with a parent is never moved by the base";
}

TEST(WindowBases, LeftButtonDragsOnlyTheWindowItself)
{
    struct Case {
        const char* name;
        Qt::MouseButtons held;
        bool press;
        bool overChild;
        bool moves;
    };
    // Each later row changes one condition of the first, working row, so a failing row points to
    // the condition that was not respected.
    const Case cases[] = {
        {"left button on the background", Qt::LeftButton, true, false, true},
        {"right button", Qt::RightButton, true, false, false},
        {"two buttons", Qt::LeftButton | Qt::RightButton, true, false, false},
        {"move without a press", Qt::LeftButton, false, false, false},
        {"over a registered child", Qt::LeftButton, true, true, false},
    };
    for (const Case& c : cases) {
        // A new dialog for each row keeps drag state from one row out of the next.
        MessageBoxDialog dialog(0, 250, 180);
        QLabel* label = dialog.findChild<QLabel*>(QStringLiteral("contentLabel"));
        ASSERT_NE(nullptr, label);
        dialog.move(100, 100);
        QPoint start = dialog.pos();
        QObject* target = c.overChild ? static_cast<QObject*>(label) : static_cast<QObject*>(&dialog);
        Drag(target, c.held, QPoint(110, 110), QPoint(140, 150), c.press);
        // The window must follow the pointer's travel: (140, 150) minus (110, 110) is (30, 40).
        EXPECT_EQ(c.moves ? start + QPoint(30, 40) : start, dialog.pos()) << c.name;
    }

    BaseWidget widget;
    // The widget is registered as its own drag handle before the drags below are sent to it.
    widget.regObjEventFilter(&widget);
    widget.move(50, 50);
    Drag(&widget, Qt::LeftButton, QPoint(60, 60), QPoint(65, 90), false);
    EXPECT_EQ(QPoint(50, 50), widget.pos()) << "a move without a press";
    Drag(&widget, Qt::LeftButton, QPoint(60, 60), QPoint(65, 90));
    // The pointer went from (60, 60) to (65, 90), so (50, 50) shifts by (5, 30).
    EXPECT_EQ(QPoint(55, 80), widget.pos());
    // The mask still claims the left button is held, so only the state cleared by the earlier
    // release can keep the window in place.
    QMouseEvent move(QEvent::MouseMove, QPointF(1, 1), QPointF(10, 10), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &move);
    EXPECT_EQ(QPoint(55, 80), widget.pos()) << "the release ended the drag";
    QLabel child(&widget);
    widget.regObjEventFilter(&child);
    // The widget now stands at (55, 80), so the screen point (60, 85) is (5, 5) within it. This
    // press must not begin a drag, or the next move would shift the window.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), InWindow(&child, QPoint(60, 85)), QPointF(60, 85),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&child, &press);
    QMouseEvent overChild(QEvent::MouseMove, QPointF(1, 1), QPointF(10, 10), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
    EXPECT_TRUE(QCoreApplication::sendEvent(&child, &overChild)) << "the move over a child is swallowed";
    EXPECT_EQ(QPoint(55, 80), widget.pos());
}

TEST(MessageBox, KindsPlaceTheButtons)
{
    for (int kind : {0, 1}) {
        MessageBoxDialog box(kind, 270, 160);
        // isVisible() on a child is true only while its window is shown, so the cancel button's
        // check needs this first.
        box.show();
        QPushButton* ok = box.findChild<QPushButton*>(QStringLiteral("okButton"));
        QPushButton* cancel = box.findChild<QPushButton*>(QStringLiteral("cancelButton"));
        ASSERT_NE(nullptr, ok);
        ASSERT_NE(nullptr, cancel);
        EXPECT_EQ(QStringLiteral("MessageBox"), box.objectName());
        EXPECT_EQ(QSize(270, 160), box.size());
        // For a 270x160 box, OK starts at (145, 105) and Cancel at (45, 105). Both are 80 wide,
        // which leaves 20 pixels between them.
        EXPECT_EQ(QRect(270 / 2 + 10, 160 - 55, 80, 30), ok->geometry()) << kind;
        EXPECT_EQ(QStringLiteral("确定"), ok->text());
        EXPECT_EQ(kind != 0, cancel->isVisible()) << kind;
        // The place is checked for both kinds: kind 0 hides the button but its geometry stays the
        // same.
        EXPECT_EQ(QRect(270 / 2 - 90, 160 - 55, 80, 30), cancel->geometry());
        EXPECT_EQ(QStringLiteral("取消"), cancel->text());
        EXPECT_EQ(QRect(35, 40, 270 - 70, 160 - 100),
                  box.findChild<QLabel*>(QStringLiteral("contentLabel"))->geometry());
        box.setMessage(QStringLiteral("网关连接失败，请检查网络"));
        SaveShot(&box, kind == 0 ? "messagebox-notice" : "messagebox-question");
    }
}

TEST(MessageBox, ExecResults)
{
    struct Case {
        const char* name;
        std::function<void(MessageBoxDialog&)> end;
        int result;
    };
    // Builds the action for a row from a button's object name. The button is looked up when the
    // action runs, since each row has its own box.
    auto click = [](const char* button) {
        return [button](MessageBoxDialog& box) {
            box.findChild<QPushButton*>(QString::fromLatin1(button))->click();
        };
    };
    const Case cases[] = {
        {"OK", click("okButton"), QDialog::Accepted},
        {"Cancel", click("cancelButton"), QDialog::Rejected},
        {"close button", click("closeButton"), QDialog::Rejected},
        {"Escape",
         [](MessageBoxDialog& box) {
             // The key goes straight to the dialog, so the result doesn't depend on which window
             // has the focus.
             QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(&box, &esc);
         },
         QDialog::Rejected},
    };
    for (const Case& c : cases) {
        MessageBoxDialog box(1, 250, 180);
        box.setMessage(QStringLiteral("continue?"));
        // exec() blocks until the dialog ends, so the ending action has to be queued beforehand
        // and run from the dialog's own event loop.
        QTimer::singleShot(50, &box, [&box, &c] { c.end(box); });
        // If the action fails to end the dialog, this does so with 42, a result no row expects,
        // and the test fails instead of hanging. With the box as context the timer is dropped once
        // the box is destroyed.
        QTimer::singleShot(5000, &box, [&box] { box.done(42); });
        EXPECT_EQ(c.result, box.exec()) << c.name;
    }
}

TEST(MessageBox, MessageIsShownAsPlainCharacters)
{
    MessageBoxDialog box(0, 250, 180);
    box.setMessage(QStringLiteral("a<b>bold</b> & <img src=x>"));
    QString text = box.findChild<QLabel*>(QStringLiteral("contentLabel"))->text();
    // The label's text is HTML, so the message's own markup characters must be escaped; otherwise
    // <b> would turn into formatting and <img> into a picture.
    EXPECT_TRUE(text.contains(QStringLiteral("a&lt;b&gt;bold&lt;/b&gt; &amp; &lt;img src=x&gt;"))) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral(
        "<html><head/><body><p style='line-height:24px;text-indent:30px;'>")));
    // The title has no HTML wrapper, so here the label's format keeps tags from being interpreted.
    EXPECT_EQ(Qt::PlainText, box.findChild<QLabel*>(QStringLiteral("tittleLabel"))->textFormat());
}

QList<Toast*> LiveToasts()
{
    QList<Toast*> toasts;
    // The application's list includes hidden windows, so a toast counts until it is deleted, not
    // just until it is closed.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (Toast* t = qobject_cast<Toast*>(w)) {
            toasts << t;
        }
    }
    return toasts;
}

TEST(Toast, FortyTwoPixelsHighWhateverTheText)
{
    QWidget over;
    over.resize(600, 400);
    over.move(40, 30);
    over.show();
    for (const QString& text : {QStringLiteral("ok"), QStringLiteral("一段很长的提示文字，用来确认高度不随文字变化而变化")}) {
        Toast toast;
        toast.showTip(text, &over);
        EXPECT_EQ(42, toast.height()) << text.toStdString();
        QPoint centre = toast.geometry().center();
        // QRect::center() rounds to whole pixels, so an exactly centred toast can be off by one on
        // each axis, a Manhattan distance of up to 2.
        EXPECT_LE((centre - over.geometry().center()).manhattanLength(), 2);
        SaveShot(&toast, "toast");
        toast.hideTip();
        // No event loop runs between the two calls, so hideTip() has to hide the toast at once.
        EXPECT_FALSE(toast.isVisible());
    }
}

// What happened to one self-fading toast, in the order the event loop saw it.
struct ToastFadeLog {
    // Each starting value fails its check in the test, so a step that never happened can't pass
    // for one that went well.
    bool fadeInEndedFullyVisible = false;
    int liveAtFadeInEnd = 0;
    bool fadeInReleased = false;
    bool closedTransparent = false;
    qint64 closedAfterMs = -1;
};

// Watches the toast's close: by then its fade-out must have run to the end.
class ToastCloseWatch : public QObject {
public:
    // The log and the clock are held by reference and must outlive this watch.
    ToastCloseWatch(Toast* toast, ToastFadeLog& log, const QElapsedTimer& clock) : m_log(log), m_clock(clock)
    {
        toast->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only the first close is logged; a value of -1 in closedAfterMs means none has been seen.
        if (event->type() == QEvent::Close && m_log.closedAfterMs < 0) {
            m_log.closedTransparent = static_cast<QWidget*>(watched)->windowOpacity() <= 0.0;
            m_log.closedAfterMs = m_clock.elapsed();
        }
        // Returning false lets the close event go on to the toast, so watching doesn't change what
        // it does.
        return false;
    }

private:
    ToastFadeLog& m_log;
    const QElapsedTimer& m_clock;
};

TEST(Toast, FadesOutAndGoesAfterAboutThreeSeconds)
{
    QWidget over;
    over.resize(400, 300);
    over.show();
    // The later counts cover the whole application, so a toast left over from elsewhere would
    // distort them.
    ASSERT_TRUE(LiveToasts().isEmpty());
    QElapsedTimer clock;
    clock.start();
    Toast::showTipAnimation(QStringLiteral("first"), &over);
    Toast::showTipAnimation(QStringLiteral("second"), &over);
    QList<Toast*> toasts = LiveToasts();
    ASSERT_EQ(2, toasts.size()) << "two independent toasts";
    EXPECT_EQ(42, toasts.first()->height());

    // The events are recorded as they come, so a loaded machine that runs the
    // loop late changes when they are seen, not what is seen.
    ToastFadeLog log;
    // topLevelWidgets() promises no order, so this is one of the two toasts and not necessarily
    // the one that reads "first". The checks below hold for either.
    Toast* first = toasts.first();
    const QList<QPropertyAnimation*> fadeIns = first->findChildren<QPropertyAnimation*>();
    ASSERT_EQ(1, fadeIns.size()) << "the fade-in runs from the start";
    // The toast is the connection's context, so the lambda can't run with a dangling pointer after
    // the toast is deleted.
    QObject::connect(fadeIns.first(), &QAbstractAnimation::finished, first, [&log, first] {
        log.fadeInEndedFullyVisible = first->windowOpacity() >= 1.0;
        log.liveAtFadeInEnd = LiveToasts().size();
    });
    QObject::connect(fadeIns.first(), &QObject::destroyed, [&log] { log.fadeInReleased = true; });
    ToastCloseWatch watch(first, log, clock);
    // A QPointer turns null when its object is deleted, so the wait below is for deletion and not
    // merely for closing.
    QPointer<Toast> firstAlive(first);
    QPointer<Toast> secondAlive(toasts.last());

    EXPECT_TRUE(guitest::WaitFor([&] { return firstAlive.isNull() && secondAlive.isNull(); }, 60000))
        << "toasts not gone";
    EXPECT_TRUE(log.fadeInEndedFullyVisible) << "the fade-in ends at full opacity";
    EXPECT_EQ(2, log.liveAtFadeInEnd) << "both toasts still shown when the fade-in ends";
    EXPECT_TRUE(log.fadeInReleased) << "the fade-in animation outlives its end";
    EXPECT_TRUE(log.closedTransparent) << "closed before its fade-out ended";
    // Timers never fire early (a coarse one by at most 5 %), so this bound
    // holds on any machine: 2 s shown, then a 1 s fade-out.
    EXPECT_GE(log.closedAfterMs, 2800) << "a toast went before its 2 s and its fade-out were over";
    EXPECT_TRUE(LiveToasts().isEmpty());
}

TEST(ScreenGeometry, DesktopExtentTable)
{
    struct Case {
        const char* name;
        QList<QRect> screens;
        int left;
        int right;
    };
    // The extent takes in x = 0: a lone screen at x 100 gives left 0, and one wholly left of zero
    // gives right 0. The right edge is one past the last pixel, so a 1920-wide screen at 0 ends at
    // 1920 although QRect::right() is 1919.
    const Case cases[] = {
        {"one screen", {QRect(0, 0, 1920, 1080)}, 0, 1920},
        {"a screen to the left", {QRect(0, 0, 1920, 1080), QRect(-1280, 0, 1280, 1024)}, -1280, 1920},
        {"single screen at x 100", {QRect(100, 0, 800, 600)}, 0, 900},
        {"only left of zero", {QRect(-800, 0, 800, 600)}, -800, 0},
        {"none", {}, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects 99, so an output the function leaves unset is noticed even with an empty
        // list.
        int left = 99;
        int right = 99;
        ScreenMgr::desktopExtent(c.screens, left, right);
        EXPECT_EQ(c.left, left) << c.name;
        EXPECT_EQ(c.right, right) << c.name;
    }
    QRect primary = QGuiApplication::primaryScreen()->geometry();
    // Holds while no other screen reaches further right than the primary one.
    EXPECT_EQ(primary.right() + 1, ScreenMgr::instance()->m_rightPos);
    QWidget w;
    EXPECT_EQ(primary.top(), ScreenMgr::instance()->getCurScreenTopPos(&w));
    EXPECT_EQ(primary.bottom() + 1, ScreenMgr::instance()->getCurScreenButtonPos(&w));
}

// Under Xvfb with two screens side by side (+xinerama).
TEST(Xvfb, TwoScreensGiveTheDesktopExtent)
{
    QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(2, screens.size()) << "run under Xvfb with two screens";
    int expectedRight = 0;
    for (QScreen* s : screens) {
        expectedRight = qMax(expectedRight, s->geometry().right() + 1);
    }
    EXPECT_EQ(0, ScreenMgr::instance()->m_leftPos);
    EXPECT_EQ(expectedRight, ScreenMgr::instance()->m_rightPos);
    // The list's order isn't relied on: the screen that starts right of x = 0 is taken, wherever
    // it stands.
    QScreen* second = screens.at(1)->geometry().left() > 0 ? screens.at(1) : screens.at(0);
    QWidget w;
    w.resize(200, 100);
    // The 20-pixel inset keeps the window clear of the border between the screens.
    w.move(second->geometry().topLeft() + QPoint(20, 20));
    w.show();
    // The window's screen may change only after the window system has reported the move, so it is
    // waited for before the positions are asked.
    EXPECT_TRUE(guitest::WaitFor([&w, second] { return w.screen() == second; }, 5000));
    EXPECT_EQ(second->geometry().left(), ScreenMgr::instance()->getCurScreenLeftPos(&w));
    EXPECT_EQ(second->geometry().right() + 1, ScreenMgr::instance()->getCurScreenRightPos(&w));
    MessageBoxDialog box(1, 250, 180);
    box.setMessage(QStringLiteral("两个屏幕"));
    box.show();
    SaveShot(&box, "messagebox-xvfb");
}

TEST(Resources, FontsImagesAndStyleSheet)
{
    struct Case {
        const char* family;
        const char* face;
    };
    const Case cases[] = {
        {"Proxima Nova Soft", "DejaVu Sans"},     {"Agency FB", "DejaVu Sans"},
        {"FZLanTingHei-R-GBK", "WenQuanYi Micro Hei"}, {"PingFangSC-Regular", "WenQuanYi Micro Hei"},
        {"微软雅黑", "WenQuanYi Micro Hei"},        {"microsoft yahei", "WenQuanYi Micro Hei"},
    };
    for (const Case& c : cases) {
        QFont font(QString::fromUtf8(c.family));
        // QFontInfo gives the family really in use, while QFont::family() would only repeat the
        // name asked for. A longer family name that begins with the face also passes.
        EXPECT_TRUE(QFontInfo(font).family().startsWith(QString::fromUtf8(c.face)))
            << c.family << " resolves to " << QFontInfo(font).family().toStdString();
    }
    for (const char* image : {":/res/close.png", ":/res/close_hover.png"}) {
        // A pixmap that can't be loaded has size 0x0, so this also catches a missing picture.
        EXPECT_EQ(QSize(25, 25), QPixmap(QString::fromLatin1(image)).size()) << image;
    }
    // An icon made from a path may not load its file until drawn, so a pixmap is asked for instead
    // of testing the icon itself.
    EXPECT_FALSE(QIcon(QStringLiteral(":/res/desktop.ico")).pixmap(32, 32).isNull());
    QString qss = loadStyleSheet();
    EXPECT_TRUE(qss.contains(QStringLiteral("#MessageBox #closeButton")));
    EXPECT_TRUE(qss.contains(QStringLiteral(":/res/close_hover.png")));
}

// Every resource path the program's sources name is in its resources: a
// missing one is a blank square on the screen.
TEST(Resources, EveryNamedPathExists)
{
    // The slash after the colon is optional, so :/res/close.png and :res/close.png are both found.
    // Only paths written out whole, with one of the listed extensions, match.
    const QRegularExpression named(QStringLiteral(":/?[A-Za-z_]+/[A-Za-z0-9_./-]+\\.(png|ico|jpg|gif|svg|qss|ttf)"));
    QStringList missing;
    int seen = 0;
    QDirIterator it((QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/gui")), {"*.cpp", "*.h", "*.ui", "*.qss"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(QLatin1String("/gui/tests/"))) {
            continue;
        }
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString text = QString::fromUtf8(file.readAll());
        for (auto m = named.globalMatch(text); m.hasNext();) {
            const QString resource = m.next().captured(0);
            // Repeats count here, while the list of missing paths names each path once.
            ++seen;
            if (!QFile::exists(resource) && !missing.contains(resource)) {
                missing << resource;
            }
        }
    }
    // With a wrong source directory nothing would be read and nothing would be missing, so a
    // minimum number of finds is required.
    EXPECT_GT(seen, 50) << "the sources were read";
    EXPECT_TRUE(missing.isEmpty()) << missing.join(QLatin1Char(' ')).toStdString();
}

// No resource path is given by two resource files: which one a path shows
// would hang on the order the files are registered in (the panel's plain
// white block once hid the title bars' emblem of the same name).
TEST(Resources, NoPathInTwoResourceFiles)
{
    // Maps each resource path to the resource file that gave it last.
    QMap<QString, QString> owner;
    QStringList twice;
    QDirIterator it(QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/gui"), {"*.qrc"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString qrc = it.next();
        QFile file(qrc);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qrc.toStdString();
        QDomDocument doc;
        ASSERT_TRUE(doc.setContent(&file)) << qrc.toStdString();
        for (QDomElement res = doc.documentElement().firstChildElement(QStringLiteral("qresource")); !res.isNull();
             res = res.nextSiblingElement(QStringLiteral("qresource"))) {
            const QString prefix = res.attribute(QStringLiteral("prefix"), QStringLiteral("/"));
            for (QDomElement f = res.firstChildElement(QStringLiteral("file")); !f.isNull();
                 f = f.nextSiblingElement(QStringLiteral("file"))) {
                // An alias replaces the file's name in the resource path, so it decides what can
                // collide.
                const QString name = f.attribute(QStringLiteral("alias"), f.text());
                // Cleaning folds repeated slashes so that equal paths compare equal: prefix "/"
                // with "res/a.png" and prefix "/res" with "a.png" both become ":/res/a.png".
                const QString path = QDir::cleanPath(QStringLiteral(":/%1/%2").arg(prefix, name));
                // A path repeated within one resource file is not reported, only one shared by two
                // files.
                if (owner.contains(path) && owner.value(path) != qrc) {
                    twice << QStringLiteral("%1 (%2 and %3)").arg(path, owner.value(path), qrc);
                }
                // The newest file takes over as owner, so a path in three files A, B and C is
                // reported as A with B, then B with C.
                owner.insert(path, qrc);
            }
        }
    }
    EXPECT_GT(owner.size(), 50) << "the resource files were read";
    EXPECT_TRUE(twice.isEmpty()) << twice.join(QLatin1String("; ")).toStdString();
}

}  // namespace
