/*
 * Shows a small progress window with an animated ring while a login runs. When the program shows
 * the page, a timer starts asking for repaints, and each repaint advances an angle shared by all
 * pages; hiding it stops the timer. The back and close buttons both hide the page and then call
 * loginWindowBack, which returns the login window to its idle state.
 */
#include "loginactivepage.h"

#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QTimer>

#include "ui_loginactivepage.h"
#include "uiroutes.h"

int LoginActivePage::s_angle = 0;

namespace {
const QFont ActiveFont(const char* family, int points, int weight)
{
    QFont font(QLatin1String(family), points);
    font.setWeight(weight);
    return font;
}
}  // namespace

LoginActivePage::LoginActivePage(QWidget* parent)
    : BaseWidget(parent), ui(new Ui_LoginActivePage), m_timer(nullptr)
{
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    setAttribute(Qt::WA_TranslucentBackground);

    ui->loginActiveLogoEngEdit->setText(QStringLiteral("QuillGate"));
    ui->loginActiveLogoEngEdit->setAlignment(Qt::AlignCenter);
    ui->loginActiveLogoEngEdit->setFont(ActiveFont("Proxima Nova Soft", 18, 87));
    ui->loginActiveLogoEngEdit->setEnabled(false);
    ui->loginActiveLogoChnEdit->setText(QStringLiteral("网络安全接入客户端"));
    ui->loginActiveLogoChnEdit->setAlignment(Qt::AlignCenter);
    ui->loginActiveLogoChnEdit->setFont(ActiveFont("FZLanTingHei-R-GBK", 9, 57));
    ui->loginActiveLogoChnEdit->setEnabled(false);

    ui->loginActiveCfg->hide();
    ui->loginActiveMin->hide();

    const QPixmap back(QStringLiteral(":/res/back.png"));
    ui->backLabel->setPixmap(back.scaled(ui->backLabel->size(), Qt::KeepAspectRatio, Qt::FastTransformation));
    ui->backLabel->setScaledContents(true);
    ui->backButton->setFont(ActiveFont("FZLanTingHei-R-GBK", 9, 57));

    // Only prepared here. showEvent starts it, so a page that has been created but not shown costs
    // no repaints.
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &LoginActivePage::onTimeout);

    auto* centre = new QLabel(this);
    centre->setGeometry(135, 217, 25, 25);
    centre->setPixmap(QPixmap(QStringLiteral(":/res/rotate_centre.png")));
    centre->setScaledContents(true);

    ui->loginActiveEdit->setFont(ActiveFont("FZLanTingHei-R-GBK", 8, 57));
    ui->loginActiveEdit->setEnabled(false);
    regObjEventFilter(this);
}

LoginActivePage::~LoginActivePage()
{
    delete ui;
}

// Shown or hidden by the program, through whatever pointer: the ring turns
// and the tray blinks while the page shows. The window manager's own showing
// and hiding (a minimised window) changes neither.
void LoginActivePage::showEvent(QShowEvent* event)
{
    BaseWidget::showEvent(event);
    if (!event->spontaneous()) {
        trayLoginState(3);
        m_timer->start(FRAME_MS);
    }
}

void LoginActivePage::hideEvent(QHideEvent* event)
{
    BaseWidget::hideEvent(event);
    // A page hidden before it was ever shown gets here with the timer idle.
    if (!event->spontaneous() && m_timer->isActive()) {
        m_timer->stop();
    }
}

void LoginActivePage::hideButtons()
{
    ui->backButton->hide();
    ui->backLabel->hide();
    ui->loginActiveClose->hide();
}

void LoginActivePage::onTimeout()
{
    // Only requests a paint. Qt may merge several requests into one, so the ring can turn fewer
    // steps than the timer ticks.
    update();
}

void LoginActivePage::on_backButton_clicked()
{
    // Hidden first, so hideEvent stops the timer before the login window takes over.
    hide();
    loginWindowBack();
}

void LoginActivePage::on_loginActiveClose_clicked()
{
    hide();
    loginWindowBack();
}

void LoginActivePage::paintEvent(QPaintEvent* /*event*/)
{
    QPainter background(this);
    background.drawPixmap(rect(), QPixmap(QStringLiteral(":/res/login_background.png")));
    // Advances on every paint, whatever caused it. Steps of 20 degrees make a full turn in 18
    // paints, about 720 ms at one per 40 ms, and 340 + 20 wraps to 0.
    s_angle = (s_angle + STEP_DEGREES) % 360;
    QPainter ring(this);
    // Moves the origin to the ring's centre, turns, and moves it back. The centre follows from the
    // target rectangle: 123 + 25 = 148 and 205 + 25 = 230, so moving the rectangle means changing
    // these numbers too.
    ring.translate(148, 230);
    ring.rotate(s_angle);
    ring.translate(-148, -230);
    ring.drawPixmap(QRect(123, 205, 50, 50), QPixmap(QStringLiteral(":/res/rotate.png")));
}

QWidget* newLoginActivePage(bool withButtons)
{
    // Has no parent, so the caller owns the page; LoginPage deletes its own in its destructor.
    auto* page = new LoginActivePage(nullptr);
    if (!withButtons) {
        page->hideButtons();
    }
    return page;
}
