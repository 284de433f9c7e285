/*
 * Shows a message in a plain-text label; hide() also schedules deletion, so callers must not use
 * the pointer afterwards.
 */
#include "newswidget.h"

#include <QLabel>

NewsWidget::NewsWidget(QWidget* parent) : QWidget(parent), m_text(new QLabel(this))
{
    setObjectName(QStringLiteral("NewsWidget"));
    m_text->setTextFormat(Qt::PlainText);
}

void NewsWidget::showNews(QString& msgId, QString& title, QString& text)
{
    m_msgId = msgId;
    setWindowTitle(title);
    m_text->setText(text);
}

void NewsWidget::hide()
{
    QWidget::hide();
    deleteLater();
}
