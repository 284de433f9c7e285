// Stand-in of the gateway-message popup: shows the message's texts as plain
// text and deletes itself when hidden.
#ifndef NEWSWIDGET_H
#define NEWSWIDGET_H

#include <QWidget>

class QLabel;

class NewsWidget : public QWidget {
    Q_OBJECT
public:
    explicit NewsWidget(QWidget* parent = nullptr);
    void showNews(QString& msgId, QString& title, QString& text);
    void hide();

    QString m_msgId;

private:
    QLabel* m_text;
};

#endif
