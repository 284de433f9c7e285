// Base of frameless top-level widgets: kept centred while parentless, and
// dragged by the left button on registered objects.
#ifndef BASEWIDGET_H
#define BASEWIDGET_H

#include <QWidget>

class BaseWidget : public QWidget {
    Q_OBJECT
public:
    explicit BaseWidget(QWidget* parent = nullptr);
    ~BaseWidget() override;

    void regObjEventFilter(QObject* obj);
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int m_dragX = 0;
    int m_dragY = 0;
    int m_pressX = 0;
    int m_pressY = 0;
    QWidget* m_parent;
};

// Moves a parentless window to the centre of the primary screen.
void centreOnPrimaryScreen(QWidget* window);

#endif
