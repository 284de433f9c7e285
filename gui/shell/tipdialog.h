// The popup that slides up at the bottom right to report one message. An
// information closes itself after a while unless the pointer rests on it;
// a warning or failure stays until the user closes it. The newest takes
// the corner, those still open stand above it.
#ifndef TIPDIALOG_H
#define TIPDIALOG_H

#include "basedialog.h"

class QPropertyAnimation;
class QPushButton;
class QSpacerItem;
class QTimer;

namespace Ui {
class TipDialog;
}

class TipDialog : public BaseDialog {
    Q_OBJECT
public:
    static constexpr int CLOSE_MS = 3000;
    static constexpr int SLIDE_MS = 300;

    explicit TipDialog(QWidget* parent = nullptr);
    ~TipDialog() override;

    void init(int kind, const QString& text);
    void showInBottomRight();
    void wrapData(const QString& text);
    void setWlanAuthStyle();
    bool eventFilter(QObject* watched, QEvent* event) override;

    QTimer* closeTimer() const { return m_closeTimer; }

signals:
    void wlanAuthButton();

public slots:
    void on_tipCloseButton_clicked();
    void onTimeClose();
    void on_wlanAuthButton_clicked();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Ui::TipDialog* ui;
    int m_endX = 0;
    int m_endY = 0;
    QTimer* m_closeTimer;
    QPropertyAnimation* m_slide;
    QPushButton* m_wlanButton = nullptr;
    bool m_fades = true;
};

#endif
