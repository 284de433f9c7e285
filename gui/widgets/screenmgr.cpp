/*
 * Answers questions about screen edges and works out where a window can be placed. The horizontal
 * extent of all screens is kept in two members and recomputed when a screen is added, removed,
 * resized or made primary. The placement helpers take rectangles and do not use that stored
 * extent.
 */
#include "screenmgr.h"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

ScreenMgr::ScreenMgr(QObject* parent) : QObject(parent)
{
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        watchScreen(screen);
        onScreenChanged();
    });
    // Queued, so the extent is recomputed from the event loop and not in the middle of the
    // removal.
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &ScreenMgr::onScreenChanged, Qt::QueuedConnection);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &ScreenMgr::onScreenChanged);
    for (QScreen* screen : QGuiApplication::screens()) {
        watchScreen(screen);
    }
    updateScreenInfo();
}

ScreenMgr* ScreenMgr::instance()
{
    // Created on first use and kept until exit. The application object must exist by then, as the
    // constructor connects to it.
    static ScreenMgr* s_mgr = new ScreenMgr();
    return s_mgr;
}

void ScreenMgr::watchScreen(QScreen* screen)
{
    connect(screen, &QScreen::geometryChanged, this, &ScreenMgr::onScreenChanged);
}

QRect ScreenMgr::screenOf(QWidget* w) const
{
    QScreen* screen = w != nullptr ? w->screen() : nullptr;
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen != nullptr ? screen->geometry() : QRect();
}

int ScreenMgr::getCurScreenTopPos(QWidget* w)
{
    return screenOf(w).top();
}

int ScreenMgr::getCurScreenButtonPos(QWidget* w)
{
    // QRect::bottom() is the last row inside, so 1 is added to get the edge: a screen 1080 high at
    // 0 gives 1080. The right edge works the same way.
    return screenOf(w).bottom() + 1;
}

int ScreenMgr::getCurScreenLeftPos(QWidget* w)
{
    return screenOf(w).left();
}

int ScreenMgr::getCurScreenRightPos(QWidget* w)
{
    return screenOf(w).right() + 1;
}

// Prefers the screen under the rectangle's centre, then the widget's, then the primary one. With
// no screen at all the rectangle itself comes back.
QRect ScreenMgr::availableAreaFor(const QWidget* w, const QRect& rect)
{
    QScreen* screen = QGuiApplication::screenAt(rect.center());
    if (screen == nullptr && w != nullptr) {
        screen = w->screen();
    }
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen != nullptr ? screen->availableGeometry() : rect;
}

QPoint ScreenMgr::keptInside(const QRect& rect, const QRect& area)
{
    // In an area from 0 to 1919, a window 300 wide at 1800 moves to 1620. The outer max makes the
    // left and top edges win when the window is larger than the area.
    const int x = std::max(area.left(), std::min(rect.left(), area.right() + 1 - rect.width()));
    const int y = std::max(area.top(), std::min(rect.top(), area.bottom() + 1 - rect.height()));
    return QPoint(x, y);
}

QPoint ScreenMgr::besideOf(const QRect& anchor, const QSize& size, const QRect& area)
{
    QRect place(QPoint(anchor.left() - size.width(), anchor.top()), size);
    // The left side is preferred. With the anchor at 100 to 399 and a width of 200, left would be
    // -100, so the window goes to 400. If neither side has room, keptInside moves it over the
    // anchor.
    if (place.left() < area.left() && anchor.right() + size.width() <= area.right()) {
        place.moveLeft(anchor.right() + 1);
    }
    return keptInside(place, area);
}

void ScreenMgr::desktopExtent(const QList<QRect>& screens, int& left, int& right)
{
    // Starting from 0 keeps the origin inside the extent. Screens at -1280 to -1 and 0 to 1919
    // give -1280 and 1920, the right value lying one past the last pixel.
    left = 0;
    right = 0;
    for (const QRect& geometry : screens) {
        if (geometry.left() < left) {
            left = geometry.left();
        }
        if (geometry.right() + 1 > right) {
            right = geometry.right() + 1;
        }
    }
}

void ScreenMgr::updateScreenInfo()
{
    QList<QRect> geometries;
    for (QScreen* screen : QGuiApplication::screens()) {
        geometries.append(screen->geometry());
    }
    desktopExtent(geometries, m_leftPos, m_rightPos);
}

void ScreenMgr::onScreenChanged()
{
    updateScreenInfo();
}
