/*
 * Sends a request for a new certificate protected by a PIN typed twice, and reports the outcome in
 * a popup. The click handler needs a configured UAS server and two equal, non-empty PINs before it
 * builds the JSON body and hands it to ServiceSession. The answer goes to a separate
 * CCertRequestReply, which shows the popup and, if the dialog still exists, frees its button and
 * closes it. Each opening builds a fresh dialog that deletes itself on closing.
 */
#include "certrequestdialog.h"

#include <QJsonDocument>
#include <QLabel>
#include <QPainter>
#include <QPointer>

#include "configfile.h"
#include "inputfield.h"
#include "jsonhandler.h"
#include "quillgatelog.h"
#include "servicesession.h"
#include "uiroutes.h"
#include "ui_certrequestdialog.h"

#define CRDLOG(level, text) QGLOG(level, "certrequestdialog", text)

namespace {

const int kFrameInset = 4;
// The gateway asks its certificate authority: more than a local answer.
const int kCertRequestDeadlineMs = 30000;

// Takes the request's reply in the dialog's place: the user may close the
// dialog while the certificate is issued, and the result must still reach
// the user. Goes with the reply.
class CCertRequestReply : public QObject {
public:
    explicit CCertRequestReply(CertRequestDialog* dialog) : m_dialog(dialog) {}

    // Reports the result first and touches the dialog last, so the popup does not depend on the
    // dialog still being there.
    void heard(TcpResp resp)
    {
        // The popups outlive the dialog.
        if (resp.err == 0) {
            trayNotifyInfo(nullptr, QStringLiteral("证书申请成功"), TIP_INFO);
        } else {
            QString info;
            // Codes from -99 to -2 skip the body, and the text then comes from RequestFailureText.
            // Any other failure may carry errInfo: err 5 or -1 is parsed, err -3 is not.
            if (resp.err > -2 || resp.err < -99) {
                info = JsonHandler().msgRespInfoParse(resp.buf.toUtf8(), QString(), QStringLiteral("errInfo"));
            }
            // Empty when the parse was skipped or yielded nothing; the fallback keeps the popup
            // from being blank.
            if (info.isEmpty()) {
                info = RequestFailureText(QStringLiteral("证书申请"), resp);
            }
            CRDLOG(QG_LOG_ERROR, QStringLiteral("request for cert fail, err:%1, info:%2").arg(resp.err).arg(info));
            trayNotifyInfo(nullptr, info, TIP_ERROR);
        }
        // The QPointer turns null once the dialog is destroyed, so this test must precede any use.
        // The visibility test keeps accept() from running on a dialog that is already hidden.
        if (m_dialog) {
            m_dialog->setRequestRunning(false);
            if (m_dialog->isVisible()) {
                m_dialog->accept();
            }
        }
        // Nothing else frees this object, which has no parent. Deletion waits for the event loop
        // because this method is still running on it.
        deleteLater();
    }

private:
    QPointer<CertRequestDialog> m_dialog;
};

}  // namespace

CertRequestDialog::CertRequestDialog(QWidget* parent) : BaseDialog(parent), ui(new Ui_CertRequestDialog)
{
    ui->setupUi(this);
    // shown without a parent, it stands in the task bar: not as the form's "Dialog"
    setWindowTitle(QStringLiteral("申请证书"));
    setAttribute(Qt::WA_TranslucentBackground);
    // One object per opening: the opener keeps no reference to it.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* border = new QWidget(this);
    // The size is taken once, here: the frame is inset 4 pixels on each side, so it is 8 less than
    // the dialog in width and height and does not follow a later resize.
    border->setGeometry(kFrameInset, kFrameInset, width() - 2 * kFrameInset, height() - 2 * kFrameInset);
    border->setStyleSheet(
        QStringLiteral("background:transparent;border:0.5px;border-style:solid;border-color:rgb(230, 230, 230);"));
    // The frame lies over the form as a later child; without this attribute it would take the
    // clicks meant for the fields and buttons.
    border->setAttribute(Qt::WA_TransparentForMouseEvents);
    regObjEventFilter(this);
    QFont font(QStringLiteral("FZLanTingHei-R-GBK"), 9);
    font.setWeight(57);
    ui->backButton->setFont(font);
    ui->backLabel->setPixmap(QPixmap(QStringLiteral(":/res/back.png")));
    ui->backLabel->setScaledContents(true);
    ui->userEdit->hide();
    QPixmap icon(QStringLiteral(":/res/passwd.png"));
    setLineEditStyle(ui->pwdEdit, icon, QStringLiteral("请输入PIN码"));
    setLineEditStyle(ui->rePwdEdit, icon, QStringLiteral("请再次输入PIN码"));
}

CertRequestDialog::~CertRequestDialog()
{
    delete ui;
}

void CertRequestDialog::setLineEditStyle(QLineEdit* edit, QPixmap& icon, const QString& placeholder)
{
    // An underline only.
    styleInputField(edit, icon, placeholder,
                    QStringLiteral("background:transparent; border-top:0px; border-left:0px; border-right:0px; "
                                   "border-bottom: 1px solid #ffcbcbcb;"));
}

void CertRequestDialog::setLineEditPixmap(QLineEdit* edit, QPixmap icon)
{
    putInputFieldIcon(edit, icon);
}

void CertRequestDialog::on_requestBtn_clicked()
{
    CRDLOG(QG_LOG_DEBUG, QStringLiteral("====== CertRequestDialog::on_requestBtn_clicked ======"));
    // Null means no UAS server is configured. The return below has to stay ahead of the use of
    // uas->svr_id in the body.
    const ServerItem* uas = ConfigFile::instance()->getUasServer();
    if (!uas) {
        CRDLOG(QG_LOG_ERROR, QStringLiteral("uas server is not exist"));
        trayNotifyInfo(this, QStringLiteral("统一身份认证成功后才能申请证书，请先配置登录统一身份认证系统"),
                       TIP_WARNING);
        return;
    }
    const QString pin = ui->pwdEdit->text();
    const QString again = ui->rePwdEdit->text();
    if (pin.isEmpty()) {
        trayNotifyInfo(this, QStringLiteral("PIN码输入框不能为空，请输入PIN码"), TIP_WARNING);
        return;
    }
    if (again.isEmpty()) {
        trayNotifyInfo(this, QStringLiteral("确认PIN码输入框不能为空，请再次输入PIN码"), TIP_WARNING);
        return;
    }
    if (pin != again) {
        trayNotifyInfo(this, QStringLiteral("两次输入的PIN码不一致，请重新输入"), TIP_WARNING);
        return;
    }
    QJsonObject body;
    body.insert(QStringLiteral("Action"), QStringLiteral("TAC_UAS_REQUEST_CERT"));
    body.insert(QStringLiteral("SvrId"), uas->svr_id);
    body.insert(QStringLiteral("PinCode"), pin);
    // One press, one certificate: a second press before the answer would
    // have the gateway issue a second pair.
    setRequestRunning(true);
    auto* reply = new CCertRequestReply(this);
    ServiceSession::instance()->ask(reply, ServiceCmd::JSON_ACTION, QString::fromUtf8(QJsonDocument(body).toJson()),
                                    kCertRequestDeadlineMs, &CCertRequestReply::heard);
}

// Disabled only after every check in on_requestBtn_clicked has passed, so refused input leaves the
// button usable. CCertRequestReply::heard enables it again on success and failure alike.
void CertRequestDialog::setRequestRunning(bool running) { ui->requestBtn->setEnabled(!running); }

void CertRequestDialog::on_closeButton_clicked()
{
    close();
}

void CertRequestDialog::on_backButton_clicked()
{
    close();
}

// The constructor makes the window background translucent, so this pixmap is what fills it;
// without it the desktop would show through.
void CertRequestDialog::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.drawPixmap(rect(), QPixmap(QStringLiteral(":/res/login_background.png")));
}

// show() returns at once, so the dialog has to live on the heap; WA_DeleteOnClose frees it later.
void openCertRequestDialog()
{
    auto* dialog = new CertRequestDialog(nullptr);
    dialog->show();
}
