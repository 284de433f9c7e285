/*
 * Shows one news item in a frameless popup and disposes of it afterwards. showNewsPopup drives the
 * whole life: showNews fills in the texts and sizes the window through fitToContent, show slides
 * it in, a local event loop waits, and hide starts the fade. The end of the fade leads to
 * deleteHideAnimation, which does the work of the close button and schedules the popup's deletion.
 * showNews has to come before show, because the slide is computed from the size the window has by
 * then.
 */
#include "newswidget.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QEventLoop>
#include <QJsonValue>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>

#include "basefunc.h"
#include "jsonhandler.h"
#include "newswidgetform.h"
#include "panelresources.h"
#include "quillgatelog.h"
#include "screenmgr.h"
#include "uiroutes.h"
#include "uiroutes.h"

#define NWLOG(level, text) QGLOG(level, "newswidget", text)

NewsWidget::NewsWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui_NewsWidget)
{
    initPanelResources();
    m_ui->setupUi(this);
    setWindowTitle(QStringLiteral("消息通知"));
    // Applies to the whole application and not just to this popup: from here on, closing the last
    // window does not end the process.
    QApplication::setQuitOnLastWindowClosed(false);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // The popup filters its own events, so eventFilter sees a mouse press before the widget's
    // normal handling does.
    installEventFilter(this);
    m_ui->scrollArea->setFrameShape(QFrame::NoFrame);
    m_ui->scrollArea->setStyleSheet(QStringLiteral(
        "QScrollArea{background:rgb(244,245,251);border:none;}"
        "QWidget#contentWidget{background:rgb(244,245,251);}"
        "QScrollBar:vertical{width:6px;background:transparent;border-radius:3px;}"
        "QScrollBar::handle:vertical{background:rgb(188,196,208);border-radius:3px;}"));
    m_ui->label->setStyleSheet(QStringLiteral("border:none; border-image:url(:/res/news.png),0,0,0,rounded;"));
    m_ui->contentLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                                Qt::LinksAccessibleByKeyboard);
    // Links go through our own check, never straight to the desktop.
    m_ui->contentLabel->setOpenExternalLinks(false);
    connect(m_ui->contentLabel, &QLabel::linkActivated, this, &NewsWidget::onLinkActivated);
}

NewsWidget::~NewsWidget()
{
    delete m_ui;
}

// Takes content by reference and cuts it down while building the paragraphs, so the caller's
// string holds just its last line afterwards. The id is kept for on_closeButton_clicked.
void NewsWidget::showNews(QString& newsId, QString& title, QString& content)
{
    m_newsId = newsId;
    // The gateway's texts are text: escaped before they go into the frames.
    m_ui->titleLabel->setText(
        tr("<html><body><p style='line-height:30px;text-align:center;font-size:20px;font-family:微软雅黑;color:#2E4976;'>%1</p></body></html>")
            .arg(title.toHtmlEscaped()));
    m_ui->titleLabel->setWordWrap(true);
    m_ui->titleLabel->setAlignment(Qt::AlignBottom);
    m_ui->titleLabel->adjustSize();

    const QString paragraph = QStringLiteral(
        "<p style='line-height:24px;text-indent:30px;font-size:16px;font-family:微软雅黑;color:#2E3D59;'>%1</p>");
    QString html = QStringLiteral("<html><body>");
    int cut = content.indexOf(QLatin1Char('\n'));
    // Each line becomes its own paragraph, and the rest after the last break is added below the
    // loop. "a\nb" gives a and b; a text that ends in a break gives an empty last paragraph.
    while (cut >= 0) {
        html += paragraph.arg(content.left(cut).toHtmlEscaped());
        content = content.mid(cut + 1);
        cut = content.indexOf(QLatin1Char('\n'));
    }
    html += paragraph.arg(content.toHtmlEscaped());
    html += QStringLiteral("</body></html>");
    m_ui->contentLabel->setText(tr(html.toUtf8().constData()));
    m_ui->contentLabel->setWordWrap(true);
    m_ui->contentLabel->setAlignment(Qt::AlignTop);
    // The label's width is fixed by the form, so this settles its height from the wrapped text.
    // fitToContent reads that height and must come after it.
    m_ui->contentLabel->adjustSize();
    fitToContent();
}

void NewsWidget::fitToContent()
{
    const int textHeight = m_ui->contentLabel->height() + 20;
    m_ui->contentWidget->setFixedHeight(textHeight);
    m_ui->scrollArea->setFixedHeight(std::min(textHeight, MAX_TEXT_HEIGHT));
    // 235 is the 200 px above the scroll area plus 35 below it for the check box. A label 300 high
    // gives a view of 320 and a window of 555; one 800 high gives content of 820 in a view capped
    // at 500, which scrolls, and a window of 735.
    resize(width(), m_ui->scrollArea->height() + 235);
    const int h = height();
    // As wide as its text needs in the font it has (the indicator included).
    m_ui->NoTipsCheckBox->ensurePolished();
    m_ui->NoTipsCheckBox->setGeometry(10, h - 30, std::max(80, m_ui->NoTipsCheckBox->sizeHint().width()), 20);
    // The border is looked up by name so that a later call resizes the existing one instead of
    // adding another. It lies above the other widgets, hence the attribute that lets mouse events
    // through to them.
    auto* border = findChild<QWidget*>(QStringLiteral("newsBorder"));
    if (border == nullptr) {
        border = new QWidget(this);
        border->setObjectName(QStringLiteral("newsBorder"));
        border->setStyleSheet(QStringLiteral("background:transparent; border: 1px solid #2E4976;"));
        border->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    border->setGeometry(0, 0, width(), h);
    border->raise();
    border->show();
}

// Hides QWidget's show, which is not virtual, so the slide happens only when the call is made
// through a NewsWidget.
void NewsWidget::show()
{
    ScreenMgr* screens = ScreenMgr::instance();
    const int right = screens->m_rightPos;
    const int bottom = screens->getCurScreenButtonPos(this);
    const int w = width();
    const int h = height();
    delete m_showAnimation;
    m_showAnimation = new QPropertyAnimation(this, "geometry", this);
    m_showAnimation->setDuration(500);
    // Both ends have the same x and size, so the window only moves up. With right 1920, bottom
    // 1080 and a window of 400 by 555, it goes from y 1080 to 485 at x 1515.
    m_showAnimation->setStartValue(QRect(right - w - 5, bottom, w, h));
    m_showAnimation->setEndValue(QRect(right - w - 5, bottom - h - 40, w, h));
    connect(m_showAnimation, &QPropertyAnimation::finished, this, &NewsWidget::deleteShowAnimation);
    m_showAnimation->start();
    activateWindow();
    QWidget::show();
}

// Only starts the fade: the window stays visible and usable until deleteHideAnimation closes it.
void NewsWidget::hide()
{
    delete m_hideAnimation;
    m_hideAnimation = new QPropertyAnimation(this, "windowOpacity", this);
    m_hideAnimation->setDuration(FADE_MS);
    m_hideAnimation->setStartValue(1.0);
    m_hideAnimation->setEndValue(0.0);
    connect(m_hideAnimation, &QPropertyAnimation::finished, this, &NewsWidget::deleteHideAnimation);
    m_hideAnimation->start();
}

void NewsWidget::deleteShowAnimation()
{
    // Called from the animation's own finished signal, so it is deleted later and not on the spot.
    // The null pointer keeps the delete in the next show from touching it again.
    m_showAnimation->deleteLater();
    m_showAnimation = nullptr;
}

void NewsWidget::deleteHideAnimation()
{
    m_hideAnimation->deleteLater();
    m_hideAnimation = nullptr;
    // Goes through the close handling so that a ticked box is saved even when the popup fades out
    // without a click.
    on_closeButton_clicked();
    deleteLater();
}

// The name matters: connectSlotsByName in the form ties this slot to the button called
// closeButton. After a click it runs once more at the end of the fade and writes the same id
// again.
void NewsWidget::on_closeButton_clicked()
{
    if (m_ui->NoTipsCheckBox->isChecked()) {
        JsonHandler json;
        json.saveValueToJson(QStringLiteral("%1/%2").arg(getAppDataLocation(), QStringLiteral("./QuillGateClient.json")),
                             QStringLiteral("NewsId"), QJsonValue(m_newsId));
    }
    close();
}

void NewsWidget::onLinkActivated(const QString& link)
{
    const QUrl url(link, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    // A link without a scheme has an empty one here and is refused like any other that is not http
    // or https.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        NWLOG(QG_LOG_WARNING, QStringLiteral("news link %1 refused, not a web address").arg(link));
        return;
    }
    QDesktopServices::openUrl(url);
}

void NewsWidget::pauseFade()
{
    if (m_hideAnimation != nullptr) {
        // Stopping before the end does not emit finished, so the popup is not deleted. The
        // animation object is kept, and leaveEvent starts it again.
        m_hideAnimation->stop();
        setWindowOpacity(1.0);
    }
}

void NewsWidget::enterEvent(QEvent* event)
{
    pauseFade();
    QWidget::enterEvent(event);
}

void NewsWidget::leaveEvent(QEvent* event)
{
    if (m_hideAnimation != nullptr) {
        // Starting a stopped animation begins at its first value, so the popup gets the full
        // FADE_MS again. Before hide there is no animation and leaving does nothing.
        m_hideAnimation->start();
    }
    QWidget::leaveEvent(event);
}

bool NewsWidget::eventFilter(QObject* watched, QEvent* event)
{
    // Only the popup itself is watched, so no move is swallowed.
    if (m_drag.filter(watched, event) == WindowDrag::PRESSED) {
        pauseFade();
    }
    return QWidget::eventFilter(watched, event);
}

// Returns after about shownMs; the local loop keeps events running meanwhile. The popup deletes
// itself after the fade, so the pointer must not be kept or deleted here.
void showNewsPopup(const QString& id, const QString& title, const QString& text, int shownMs)
{
    // Copies, because showNews takes changeable references and shortens the content.
    QString newsId = id;
    QString newsTitle = title;
    QString content = text;
    auto* news = new NewsWidget(nullptr);
    news->showNews(newsId, newsTitle, content);
    news->show();
    QEventLoop loop;
    QTimer::singleShot(shownMs, &loop, &QEventLoop::quit);
    loop.exec();
    news->hide();
}
