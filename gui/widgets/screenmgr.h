// Edges of the screen that holds a widget, and the horizontal extent of the
// whole desktop, kept up to date as screens come, go and change.
#ifndef SCREENMGR_H
#define SCREENMGR_H

#include <QList>
#include <QObject>
#include <QRect>

class QScreen;
class QWidget;

class ScreenMgr : public QObject {
    Q_OBJECT
public:
    static ScreenMgr* instance();

    int getCurScreenTopPos(QWidget* w);
    int getCurScreenButtonPos(QWidget* w);
    int getCurScreenLeftPos(QWidget* w);
    int getCurScreenRightPos(QWidget* w);
    void updateScreenInfo();

    // The available area (without panels and docks) of the screen that
    // holds the middle of the rectangle, else of the widget's own screen.
    static QRect availableAreaFor(const QWidget* w, const QRect& rect);
    // The rectangle's top-left moved the least distance that puts it inside
    // area (its top-left corner when it is larger).
    static QPoint keptInside(const QRect& rect, const QRect& area);
    // Where a window of size goes beside anchor without covering it: to
    // its left, else to its right, its top at anchor's top; kept in area
    // (over anchor only when neither side has room).
    static QPoint besideOf(const QRect& anchor, const QSize& size, const QRect& area);

    // Smallest left edge (never above 0) and largest right edge + 1 (never
    // below 0) of the given screen geometries.
    static void desktopExtent(const QList<QRect>& screens, int& left, int& right);

    int m_leftPos = 0;
    int m_rightPos = 0;

public slots:
    void onScreenChanged();

private:
    explicit ScreenMgr(QObject* parent = nullptr);
    void watchScreen(QScreen* screen);
    QRect screenOf(QWidget* w) const;
};

#endif
