#include "tipdialog.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include "basefunc.h"
#include "ui_tipdialog.h"
#include "uiroutes.h"

namespace {
struct KindLook {
    const char* image;
    const char* heading;
};

const KindLook* LookOf(int kind)
{
    static const KindLook looks[] = {
        {":/res/info.png", "消息提示"},
        {":/res/warn.png", "警告！"},
        {":/res/error.png", "错误"},
        {":/res/error.png", "错误"},
    };
    return (kind >= 1 && kind <= 4) ? &looks[kind - 1] : nullptr;
}
}  // namespace

TipDialog::TipDialog(QWidget* parent)
    : BaseDialog(parent), ui(new Ui::TipDialog), m_closeTimer(new QTimer(this)),
      m_slide(new QPropertyAnimation(this, "geometry"))
{
    ui->setupUi(this);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setStyleSheet(QStringLiteral("background-color:#e9f0fc"));
    ui->TitleLabel->setStyleSheet(
        QStringLiteral("font-family:\"FZLanTingHei-R-GBK\";font-size:15px;font:normal;color:#617284;"));
    ui->TipTypeLabel->setStyleSheet(
        QStringLiteral("font-family:\"PingFangSC-Regular\";font-size:16px;font:bold;color:#333333;"));
    ui->TipMessageLabel->setStyleSheet(
        QStringLiteral("font-family:\"PingFangSC-Regular\";font-size:15px;font:normal;color:#617284;"));
    ui->TipMessageLabel->setWordWrap(true);
    ui->TipMessageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ui->tipCloseButton->setStyleSheet(QStringLiteral(
        "QPushButton{border-image:url(:/res/close.png),0,0,0,rounded;border:none;}"
        "QPushButton:hover{border-image:url(:/res/close_hover.png),0,0,0,rounded;border:none;}"
        "QPushButton:pressed{border-image:url(:/res/close_hover.png),0,0,0,rounded;border:none;}"));
    connect(m_closeTimer, &QTimer::timeout, this, &TipDialog::onTimeClose);
    m_slide->setDuration(SLIDE_MS);
    regObjEventFilter(this);
}

TipDialog::~TipDialog()
{
    m_closeTimer->stop();
    delete m_slide;
    delete ui;
}

bool TipDialog::eventFilter(QObject* watched, QEvent* event)
{
    return QObject::eventFilter(watched, event);  // the popup is not dragged
}

void TipDialog::init(int kind, const QString& text)
{
    // Only information fades: a warning or failure waits for the user.
    m_fades = kind == TIP_INFO;
    if (const KindLook* look = LookOf(kind)) {
        QPixmap pixmap(QString::fromLatin1(look->image));
        ui->ImgLabel->setScaledContents(true);
        ui->ImgLabel->setPixmap(pixmap.scaled(ui->ImgLabel->size(), Qt::KeepAspectRatio, Qt::FastTransformation));
        ui->TipTypeLabel->setText(QString::fromUtf8(look->heading));
        if (kind == 4) {
            setWlanAuthStyle();
        }
    }
    wrapData(text);
}

void TipDialog::wrapData(const QString& text)
{
    // The label's style sheet sets the font it is drawn in only once it is
    // polished: measured before, the lines came out too long for it.
    ui->TipMessageLabel->ensurePolished();
    const QFontMetrics metrics(ui->TipMessageLabel->font());
    const int width = ui->TipMessageLabel->width();
    ui->TipMessageLabel->setText(metrics.horizontalAdvance(text) > width ? SpliteText(metrics, text, width) : text);
    // The breaks are only for the eye: read aloud (or searched) the text is
    // the one given, not cut inside a word ("剩余尝试\n次数").
    ui->TipMessageLabel->setAccessibleName(text);
}

void TipDialog::setWlanAuthStyle()
{
    ui->TipMessageLabel->setFixedSize(260, 15);
    auto* row = new QHBoxLayout;
    m_wlanButton = new QPushButton(QStringLiteral("WIFI连接异常？"), this);
    m_wlanButton->setObjectName(QStringLiteral("wlanAuthButton"));
    m_wlanButton->setStyleSheet(QStringLiteral(
        "font-family:\"PingFangSC-Regular\";font-size:15px;font:normal;color:rgba(250,100,0,1);"
        "background-color:rgba(0,0,0,0); border-width:1px; border-style:none none solid none; "
        "border-color:rgba(250,100,0,1);"));
    m_wlanButton->setFixedSize(110, 20);
    connect(m_wlanButton, &QPushButton::clicked, this, &TipDialog::on_wlanAuthButton_clicked);
    auto* arrow = new QLabel(this);
    arrow->setFixedSize(12, 10);
    arrow->setScaledContents(true);
    arrow->setPixmap(QPixmap(QStringLiteral(":/res/arrow_right.png"))
                         .scaled(arrow->size(), Qt::KeepAspectRatio, Qt::FastTransformation));
    row->addWidget(m_wlanButton);
    row->addWidget(arrow);
    row->addItem(new QSpacerItem(10, 10, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ui->messageBottomSpacer->changeSize(20, 1, QSizePolicy::Fixed, QSizePolicy::Fixed);
    ui->verticalLayout_2->addLayout(row);
    ui->verticalLayout_2->addItem(new QSpacerItem(10, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
    connect(this, &TipDialog::wlanAuthButton, this, &loginWindowWlanHint);
}

void TipDialog::showInBottomRight()
{
    const QRect area = QApplication::desktop()->availableGeometry(-1);
    const int w = width();
    const int h = height();
    // From the area's own corner: a panel at the top or left moves the area.
    const int bottom = area.y() + area.height();
    // A failure stays until closed: the newest popup takes the corner and
    // those still open move up by its height, while the screen has room.
    for (QWidget* other : QApplication::topLevelWidgets()) {
        auto* tip = qobject_cast<TipDialog*>(other);
        if (tip != nullptr && tip != this && tip->isVisible() && tip->m_endY - h >= area.y()) {
            tip->m_slide->stop();
            tip->m_endY -= h;
            tip->move(tip->m_endX, tip->m_endY);
        }
    }
    m_endX = area.x() + area.width() - w - 1;
    m_endY = bottom - h;
    move(m_endX, bottom - 1);
    show();
    m_slide->setStartValue(QRect(m_endX, bottom, w, h));
    m_slide->setEndValue(QRect(m_endX, m_endY, w, h));
    m_slide->start();
    if (m_fades) {
        m_closeTimer->start(CLOSE_MS);
    }
}

void TipDialog::enterEvent(QEvent* event)
{
    m_closeTimer->stop();
    BaseDialog::enterEvent(event);
}

void TipDialog::leaveEvent(QEvent* event)
{
    if (m_fades) {
        m_closeTimer->start(CLOSE_MS);
    }
    BaseDialog::leaveEvent(event);
}

void TipDialog::on_tipCloseButton_clicked()
{
    m_closeTimer->stop();
    setAttribute(Qt::WA_DeleteOnClose);
    close();
}

void TipDialog::onTimeClose()
{
    on_tipCloseButton_clicked();
}

void TipDialog::on_wlanAuthButton_clicked()
{
    emit wlanAuthButton();
}

void showTipPopup(QWidget* parent, const QString& text, int kind)
{
    static const char kTipText[] = "tipText";  // the text a popup shows
    if (text.isEmpty()) {
        return;
    }
    // One failure may be reported twice (a login's error event and its end
    // event carry one text): a popup already open with it says it once.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* open = qobject_cast<TipDialog*>(w);
        if (open && open->isVisible() && open->property(kTipText).toString() == text) {
            return;
        }
    }
    auto* tip = new TipDialog(parent);
    tip->setProperty(kTipText, text);
    tip->init(kind, text);
    // While a modal window is open every other window is blocked: a popup
    // outside it would take no pointer (so it closes 3 s after it shows
    // whatever the user does) and no click on its close button. Tied to the
    // modal window it is not blocked, and it stays when that one closes.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        tip->winId();
        tip->windowHandle()->setTransientParent(modal->windowHandle());
    }
    tip->showInBottomRight();
}
