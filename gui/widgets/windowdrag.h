// Moving a frameless window: with the left mouse button (a press on the
// window or on an object it watches takes hold, moves with only the left
// button held carry the window along, the release lets go; the window's
// event filter hands its mouse events here), or to the screen's centre.
#ifndef WINDOWDRAG_H
#define WINDOWDRAG_H

#include <QPoint>

class QEvent;
class QObject;
class QWidget;

class WindowDrag {
public:
    enum Step {
        NONE,     // not a drag event
        PRESSED,  // hold taken
        MOVED,    // the window moved
        SWALLOW,  // a drag's move over a watched child: the filter consumes it
    };

    explicit WindowDrag(QWidget* window) : m_window(window) {}
    Step filter(QObject* watched, QEvent* event);

private:
    QWidget* m_window;
    QPoint m_grip;  // the pointer's place in the window at the press
    bool m_held = false;
};

// Moves a parentless window to the centre of the primary screen.
void centreOnPrimaryScreen(QWidget* window);

#endif
