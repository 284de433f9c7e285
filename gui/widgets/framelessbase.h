// What the frameless window bases (BaseWidget, BaseDialog) share: a window
// without a parent stays centred on the primary screen, at construction and
// on every resize, and a left-button drag on the window or on an object
// registered with regObjEventFilter moves it.
#ifndef FRAMELESSBASE_H
#define FRAMELESSBASE_H

#include <QWidget>

#include "windowdrag.h"

class QEvent;
class QResizeEvent;

template <class Window>
class FramelessBase : public Window {
public:
    explicit FramelessBase(QWidget* parent) : Window(parent), m_parent(parent) {}

    void regObjEventFilter(QObject* obj) { obj->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (m_drag.filter(watched, event) == WindowDrag::SWALLOW) {
            return true;
        }
        return Window::eventFilter(watched, event);
    }

protected:
    // The base's constructor calls it once its window flags are set.
    void centreIfParentless()
    {
        if (m_parent == nullptr) {
            centreOnPrimaryScreen(this);
        }
    }
    void resizeEvent(QResizeEvent* event) override
    {
        centreIfParentless();
        Window::resizeEvent(event);
    }

private:
    WindowDrag m_drag{this};
    QWidget* m_parent;
};

#endif
