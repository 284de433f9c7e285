/*
 * Runs the SMS step of a login with one dialog that lives for the whole process. Each button sends
 * a command through send(), which ties the reply to its command, and dealGetMobileMessage acts on
 * it: a sent SMS starts the resend countdown, a verify reply hides the windows, a close reply goes
 * back to the login window. Because the dialog is reused, init() must clear the previous code,
 * timer and button states before each new login. smsDialogStart does that and places the dialog;
 * smsDialogShow only shows it.
 */
#include "messageauthdialog.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QTimerEvent>
#include <algorithm>

#include "inputfield.h"
#include "quillgatelog.h"
#include "servicesession.h"
#include "uiroutes.h"
#include "ui_messageauthdialog.h"
#include "xmlhandler.h"

#define MADLOG(level, text) QGLOG(level, "messageauthdialog", text)

namespace {

const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
const int kMobileLength = 11;

QString getCodeText()
{
    return QStringLiteral("获取验证码");
}

}  // namespace

MessageAuthDialog* MessageAuthDialog::instance()
{
    static MessageAuthDialog* one = new MessageAuthDialog;
    return one;
}

MessageAuthDialog::MessageAuthDialog() : BaseDialog(nullptr), ui(new Ui_MessageAuthDialog)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("短信认证"));
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    regObjEventFilter(this);
    setAttribute(Qt::WA_TranslucentBackground);
    const QPixmap image(QStringLiteral(":/res/message.png"));
    // scaled() on a null pixmap only warns and returns another null one, so an image that fails to
    // load leaves the label as the form made it.
    if (!image.isNull()) {
        ui->messageImg->setPixmap(image.scaled(ui->messageImg->size(), Qt::KeepAspectRatio, Qt::FastTransformation));
    }
    ui->messageImg->setScaledContents(true);
    ui->userLabel->setStyleSheet(QStringLiteral("border:none;color:#2e3e59;"));
    ui->messageLabel->setText(QStringLiteral(
        "<html><body><p style='font-size:16px;font-weight:500;font-family:FZLanTingHei-R-GBK'>短信认证</p></body></html>"));
    ui->messageLabel->setStyleSheet(QStringLiteral("border:none;color:#5B6D7F;"));
    QFont font(QStringLiteral("FZLanTingHei-R-GBK"), 10);
    font.setWeight(57);
    ui->getCodeButton->setFont(font);
    ui->codeEdit->setFont(font);
    lightenPlaceholder(ui->codeEdit);
    ui->codeEdit->setStyleSheet(QStringLiteral("border:none;background:transparent;color:#2e3e59;"));
    ui->codeEdit->setMaxLength(CODE_MAX_BYTES);
    // The field says what goes in it; the button stands framed beside it
    // (the application style sheet draws it).
    ui->codeEdit->setPlaceholderText(QStringLiteral("请输入验证码"));
    ui->codeEdit->setTextMargins(8, 0, 0, 0);
    ui->codeEdit->setGeometry(0, 0, 110, 35);
    ui->codeEdit->setFixedSize(110, 35);
    ui->getCodeButton->setGeometry(112, 4, 84, 27);
    ui->getCodeButton->setFixedSize(84, 27);
    // The frame's own rule only: a rule without selector would strip the
    // button inside of its frame too.
    ui->frame->setStyleSheet(QStringLiteral("QFrame#frame{border:none;background:#ffffff;}"));
    // setGraphicsEffect hands the shadow to the frame, which deletes it; the destructor need not.
    auto* shadow = new QGraphicsDropShadowEffect(ui->frame);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(210, 220, 249, 255));
    shadow->setBlurRadius(20);
    ui->frame->setGraphicsEffect(shadow);
    // Once the code is sent there is no way back to the login window.
    m_loginActivePage = newLoginActivePage(false);
    ui->backButton->setStyleSheet(QStringLiteral("border-image: url(:/res/back.png),0,0,0,rounded; border:none;"));
    // Enter in the code field sends the code (the shortcut), never asks for an SMS or closes.
    for (QPushButton* b : {ui->backButton, ui->closeButton, ui->getCodeButton, ui->msgLoginBtn}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    // Qt's connection by name looks for a slot called on_msgLoginBtn_clicked, which does not
    // exist, so this button is connected by hand. Renaming the slot to match would make each click
    // fire twice unless this line goes.
    connect(ui->msgLoginBtn, &QPushButton::clicked, this, &MessageAuthDialog::on_loginBtn_clicked);
    // Has to come after m_loginActivePage is created, because init() hides that page.
    init();
}

MessageAuthDialog::~MessageAuthDialog()
{
    stopCountdown();
    delete m_loginActivePage;
    delete ui;
}

QString MessageAuthDialog::maskedUserName(const QString& name)
{
    // Digits only: a number parser would take a sign or spaces too.
    const bool digits = std::all_of(name.begin(), name.end(), [](QChar c) { return c >= '0' && c <= '9'; });
    // Keeps the first three and last three digits: 12345678901 becomes 123*****901. An empty name
    // passes the digit test, since all_of is true for no elements, but fails on length and comes
    // back unchanged.
    if (digits && name.size() == kMobileLength) {
        return name.left(3) + QStringLiteral("*****") + name.mid(8, 3);
    }
    return name;
}

// m_timerId is 0 when no countdown runs, so repeated calls are harmless. Resetting it matters
// because timerEvent recognises its own timer by this id.
void MessageAuthDialog::stopCountdown()
{
    if (m_timerId != 0) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
}

void MessageAuthDialog::init()
{
    stopCountdown();
    m_count = 0;
    ui->msgLoginBtn->setShortcut(Qt::Key_Enter);
    ui->codeEdit->setFocus();
    m_loginActivePage->hide();
    // Stays disabled until paintEvent finds a code of CODE_LENGTH characters in the field.
    ui->msgLoginBtn->setEnabled(false);
    ui->codeEdit->clear();
    ui->getCodeButton->setText(getCodeText());
    ui->getCodeButton->setEnabled(true);
    const QString name = maskedUserName(loginWindowUserName());
    // The label renders rich text, so the name is escaped; otherwise a name with angle brackets
    // would be read as markup.
    ui->userLabel->setText(
        QStringLiteral("<html><body><p style='font-size:16px;font-weight:400;font-family:微软雅黑'>%1</p></body></html>")
            .arg(name.toHtmlEscaped()));
}

// Only SMS_VERIFY carries a code; for other commands the argument is ignored. The typed code is
// filled in by the last arg() call, so a "%1" typed into it is not taken for a placeholder.
QString MessageAuthDialog::requestBody(int cmd, const QString& code)
{
    const QString declaration = QLatin1String(kXmlDeclaration);
    if (cmd != SMS_VERIFY) {
        return QStringLiteral("%1<AuthTerminalUI><Cmd>%2</Cmd></AuthTerminalUI>").arg(declaration).arg(cmd);
    }
    // Typed markup stays text: it cannot add elements to the request.
    return QStringLiteral("%1<AuthTerminalUI><Cmd>%2</Cmd><MessageCode>%3</MessageCode></AuthTerminalUI>")
        .arg(declaration)
        .arg(cmd)
        .arg(XmlHandler().replaceSpecialChar(code));
}

void MessageAuthDialog::send(int cmd, const QString& body, int timeoutMs)
{
    // Replies come in any order: each answers its own SmsCmd.
    ServiceReply* reply = ServiceSession::instance()->ask(this, ServiceCmd::SMS, body, timeoutMs);
    // The lambda keeps the command with its reply, and this as context drops the connection if the
    // dialog is destroyed. The connection is made after ask() returns, so a finished signal
    // emitted inside ask() would be lost.
    connect(reply, &ServiceReply::finished, this, [this, cmd](TcpResp resp) { onRecvResponse(cmd, resp); });
}

void MessageAuthDialog::on_getCodeButton_clicked()
{
    send(SMS_REQUEST, requestBody(SMS_REQUEST), 0);
}

void MessageAuthDialog::on_loginBtn_clicked()
{
    const QString code = ui->codeEdit->text();
    // The field's maximum length counts characters, while this limit counts UTF-8 bytes: 63
    // three-byte characters fit in the field but make 189 bytes and are refused here.
    if (code.toUtf8().size() > CODE_MAX_BYTES) {
        trayNotifyInfo(this, QStringLiteral("验证码过长，请重新输入！"), TIP_WARNING);
        return;
    }
    m_loginActivePage->show();
    // The waiting page takes the dialog's place on screen, so it is positioned before the dialog
    // hides. The verify reply, or an event 0 from the session, hides it again.
    m_loginActivePage->move(pos());
    hide();
    send(SMS_VERIFY, requestBody(SMS_VERIFY, code), 0);
    stopCountdown();
    ui->getCodeButton->setText(getCodeText());
    ui->getCodeButton->setEnabled(true);
}

// The dialog stays up until the reply to this request arrives; the short limit keeps that wait
// brief.
void MessageAuthDialog::on_closeButton_clicked()
{
    send(SMS_CLOSE, requestBody(SMS_CLOSE), CLOSE_TIMEOUT_MS);
}

void MessageAuthDialog::on_backButton_clicked()
{
    on_closeButton_clicked();
}

void MessageAuthDialog::onRecvResponse(int smsCmd, TcpResp resp)
{
    MADLOG(QG_LOG_DEBUG, QStringLiteral("====== MessageAuthDialog::onRecvResponse ======"));
    // This range only adds a log entry; the reply is still handed on, because each command must
    // finish its own step.
    if (resp.err >= -99 && resp.err <= -2) {
        MADLOG(QG_LOG_ERROR, QStringLiteral("QuillGateClient inner error, errno:%1").arg(resp.err));
    }
    dealGetMobileMessage(smsCmd, resp);
}

void MessageAuthDialog::dealGetMobileMessage(int cmd, TcpResp resp)
{
    switch (cmd) {
    case SMS_VERIFY:
        m_loginActivePage->hide();
        hide();
        break;
    case SMS_REQUEST:
        // -2 and -3 get the text about an unreachable service; any other code, -4 for instance, is
        // shown as a number.
        if (resp.err != 0) {
            // No SMS went out: the user may ask again at once.
            const QString text = resp.err == -2 || resp.err == -3
                                     ? QStringLiteral("获取验证码失败：无法连接服务！")
                                     : QStringLiteral("获取验证码失败，错误码：%1").arg(resp.err);
            trayNotifyInfo(this, text, TIP_ERROR);
            ui->getCodeButton->setText(getCodeText());
            ui->getCodeButton->setEnabled(true);
            break;
        }
        ui->getCodeButton->setText(QStringLiteral("%1s后重发").arg(RESEND_SECONDS));
        ui->getCodeButton->setEnabled(false);
        m_count = 0;
        // The old timer must be killed before m_timerId is overwritten. A second SMS reply during
        // a countdown would otherwise leave a timer running whose id is lost.
        stopCountdown();
        m_timerId = startTimer(TICK_MS, Qt::CoarseTimer);
        break;
    case SMS_CLOSE:
        // Runs for any reply to the close request, whatever its err, so a failed request does not
        // hold the user in this dialog.
        loginWindowBack();
        hide();
        break;
    default:
        break;
    }
}

void MessageAuthDialog::timerEvent(QTimerEvent* event)
{
    // Timers other than the countdown belong to the base class.
    if (event->timerId() != m_timerId) {
        BaseDialog::timerEvent(event);
        return;
    }
    ++m_count;
    ui->getCodeButton->setText(QStringLiteral("%1s后重发").arg(RESEND_SECONDS - m_count));
    // The reply handler already shows 60, so ticks 1 to 59 show 59 down to 1. On tick 60 the count
    // exceeds 59; the 0 just written is replaced at once by the normal caption, and the button is
    // enabled after about 60 seconds.
    if (m_count > RESEND_SECONDS - 1) {
        m_count = RESEND_SECONDS - 1;
        stopCountdown();
        ui->getCodeButton->setText(getCodeText());
        ui->getCodeButton->setEnabled(true);
    }
}

void MessageAuthDialog::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.drawPixmap(rect(), QPixmap(QStringLiteral(":/res/login_background.png")));
    // Checked at each repaint of the dialog. It only ever enables the button: deleting a character
    // afterwards leaves it enabled until init() runs again.
    if (ui->codeEdit->text().size() == CODE_LENGTH) {
        ui->msgLoginBtn->setEnabled(true);
    }
}

void MessageAuthDialog::onServiceStateChange(QString uid, Event event)
{
    Q_UNUSED(uid);
    // The uid is ignored, so event 0 hides both windows whichever service it concerns. The
    // countdown is left alone and ends by itself or in init().
    if (event.event == 0) {
        m_loginActivePage->hide();
        hide();
    }
}

void smsDialogStart(int x, int y)
{
    MessageAuthDialog* dialog = MessageAuthDialog::instance();
    dialog->init();
    dialog->move(x, y);
}

// Does not call init(), so a code already typed and a running countdown survive being shown again.
void smsDialogShow(bool raise)
{
    MessageAuthDialog* dialog = MessageAuthDialog::instance();
    dialog->show();
    if (raise) {
        dialog->activateWindow();
    }
}

// Call this once: each call adds another connection, and the handler would then run several times
// per change. It also creates the dialog if none exists yet, so the QApplication must already be
// there.
void smsDialogListen()
{
    QObject::connect(ServiceSession::instance(), &ServiceSession::stateChanged, MessageAuthDialog::instance(),
                     &MessageAuthDialog::onServiceStateChange);
}
