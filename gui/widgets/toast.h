// A short notice that floats over a window: faded in, shown, faded out.
#ifndef TOAST_H
#define TOAST_H

#include <QWidget>

class Ui_Toast;

class Toast : public QWidget {
    Q_OBJECT
public:
    explicit Toast(QWidget* parent = nullptr);
    ~Toast() override;

    void setText(const QString& text);
    void showAnimation(int msec);
    static void showTipAnimation(const QString& text, QWidget* over);
    void showTip(const QString& text, QWidget* over);
    void hideTip();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void moveOver(QWidget* over);
    void fadeOut();

    Ui_Toast* m_ui;
};

#endif
