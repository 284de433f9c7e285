// Base of frameless dialogs: kept centred while parentless, and dragged by a
// left-button press and move on registered objects.
#ifndef BASEDIALOG_H
#define BASEDIALOG_H

#include <QDialog>

class BaseDialog : public QDialog {
    Q_OBJECT
public:
    explicit BaseDialog(QWidget* parent = nullptr);
    ~BaseDialog() override;

    void regObjEventFilter(QObject* obj);
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int m_dragX = 0;
    int m_dragY = 0;
    int m_pressX = 0;
    int m_pressY = 0;
    bool m_pressed = false;
    QWidget* m_parent;
};

#endif
