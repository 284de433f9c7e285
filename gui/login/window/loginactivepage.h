// The small window shown instead of the login window while a login runs:
// logo, "正在安全登录..." and a spinning ring.
#ifndef LOGINACTIVEPAGE_H
#define LOGINACTIVEPAGE_H

#include "basewidget.h"

class QTimer;
class Ui_LoginActivePage;

class LoginActivePage : public BaseWidget {
    Q_OBJECT
public:
    static constexpr int FRAME_MS = 40;
    static constexpr int STEP_DEGREES = 20;

    explicit LoginActivePage(QWidget* parent = nullptr);
    ~LoginActivePage() override;

    // Takes away the ways back to the login window, for good.
    void hideButtons();

    QTimer* animationTimer() const { return m_timer; }
    // One angle for every page: each repaint of any page turns it.
    static int angle() { return s_angle; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void onTimeout();
    void on_backButton_clicked();
    void on_loginActiveClose_clicked();

private:
    Ui_LoginActivePage* ui;
    QTimer* m_timer;
    static int s_angle;
};

#endif
