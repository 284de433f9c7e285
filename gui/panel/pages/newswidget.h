// The gateway news popup: slides up at the bottom right, is faded out by
// the caller's hide(), pauses while the pointer is over it, and deletes
// itself at the end of the fade.
#ifndef NEWSWIDGET_H
#define NEWSWIDGET_H

#include <QWidget>

#include "windowdrag.h"

class QPropertyAnimation;
class Ui_NewsWidget;

class NewsWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int FADE_MS = 3000;
    static constexpr int MAX_TEXT_HEIGHT = 500;

    explicit NewsWidget(QWidget* parent = nullptr);
    ~NewsWidget() override;

    void showNews(QString& newsId, QString& title, QString& content);
    // Sizes the text area and the popup to the text label's height.
    void fitToContent();
    void show();
    void hide();

    bool eventFilter(QObject* watched, QEvent* event) override;

    Ui_NewsWidget* m_ui;
    QPropertyAnimation* m_showAnimation = nullptr;
    QPropertyAnimation* m_hideAnimation = nullptr;
    WindowDrag m_drag{this};
    QString m_newsId;

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private slots:
    void deleteShowAnimation();
    void deleteHideAnimation();
    void on_closeButton_clicked();
    void onLinkActivated(const QString& link);

private:
    void pauseFade();
};

#endif
