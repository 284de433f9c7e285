/*
 * Collects an old and a new password, or PIN, and sends the change to the service as one JSON
 * action. The login window's mode, read at construction, decides both the layout and the checks. A
 * press of OK runs checkFields and shows the first refusal; otherwise requestBody builds the
 * message and the reply comes back to onRecvResponse. That passes every reply on through
 * recvCmdResp, then closes on success or empties the password fields for another try. Closing also
 * empties them.
 */
#include "mdfpwddialog.h"

#include <QCloseEvent>
#include <QJsonDocument>
#include <QRegExp>
#include <QShortcut>

#include "jsonhandler.h"
#include "servicesession.h"
#include "ui_mdfpwddialog.h"
#include "uiroutes.h"

namespace {

const int kAuthPin = 1;
const int kAuthPassword = 2;
const int kPinModeHeight = 245;

QString tooLongText()
{
    return QStringLiteral("输入内容过长，请输入少于%1字节的内容！").arg(MdfPwdDialog::FIELD_BYTES);
}

}  // namespace

// Searches for the first character outside the permitted set; indexIn gives -1 when there is none.
// "ab c" matches the space at index 2 and is refused, while an empty string passes, so emptiness
// needs its own check.
bool checkPwdForm(const QString& pwd)
{
    return QRegExp(QStringLiteral("[^a-zA-Z0-9!@\\._-]"), Qt::CaseSensitive).indexIn(pwd) < 0;
}

MdfPwdDialog::MdfPwdDialog(QWidget* parent)
    : BaseDialog(parent), ui(new Ui_MdfPwdDialog), m_authType(loginWindowAuthType())
{
    ui->setupUi(this);
    setModal(true);
    if (m_authType == kAuthPin) {
        ui->mdfTittleLabel->setText(QStringLiteral("修改PIN码"));
        ui->userNameLabel->hide();
        ui->usrNameEdit->hide();
        // The row's three spacers and the gap below it take no room.
        for (int i = 0; i < ui->horizontalLayout_2->count(); ++i) {
            // spacerItem() is null for an item that holds a widget, so only the spacers shrink.
            // Hiding the label and edit alone would leave the spacers' room in the row.
            if (QSpacerItem* s = ui->horizontalLayout_2->itemAt(i)->spacerItem()) {
                s->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
            }
        }
        // itemAt() returns null past the end and its result is used unchecked, so the form must
        // keep an item below this row in verticalLayout.
        const int rowIndex = ui->verticalLayout->indexOf(ui->horizontalLayout_2);
        if (QSpacerItem* gap = ui->verticalLayout->itemAt(rowIndex + 1)->spacerItem()) {
            gap->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
        }
        setFixedHeight(kPinModeHeight);
    }
    setWindowTitle(QStringLiteral("修改口令"));
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    ui->mdfCloseButton->setToolTip(QStringLiteral("关闭"));

    setStyleSheet(QStringLiteral("background-color:rgb(233,240,252);"));
    ui->cancelButton->setStyleSheet(
        QStringLiteral("border: none;border-radius:2px;color: white;background-color:rgb(151,161,171);"));
    ui->okButton->setStyleSheet(QStringLiteral(
        "border: none;border-radius:2px;color: white;background-color:qlineargradient(spread:pad, x1:0, y1:0, "
        "x2:1, y2:0, stop:0 #fda94d,stop:1 #f68344);"));
    QFont font(QStringLiteral("FZLanTingHei-R-GBK"), 11);
    font.setWeight(50);
    for (QLabel* label : {ui->mdfTittleLabel, ui->userNameLabel, ui->oldPwdLabel, ui->newPwdLabel, ui->confirmPwdLabel}) {
        label->setFont(font);
        label->setStyleSheet(QStringLiteral("color: #2e3e59;"));
    }

    ui->usrNameEdit->setText(loginWindowUserName());
    ui->usrNameEdit->setFont(font);
    const QString editStyle = QStringLiteral(
        "color: #2e3e59; background-color: rgb(255,255,255); border-radius:4px; border-width:2px; "
        "border-color:rgb(128,128,128);");
    for (QLineEdit* edit : {ui->usrNameEdit, ui->oldPwdEdit, ui->newPwdEdit}) {
        edit->setStyleSheet(editStyle);
    }
    ui->confirmPwdEdit->setStyleSheet(QStringLiteral(
        "color: #2e3e59; background-color: rgb(255,255,255); border-radius:4px; border-width:2px;"
        "border-color:rgb(128,128,128);"));
    // With input methods off, keystrokes go straight into the fields instead of through a
    // composition window.
    for (QLineEdit* edit : {ui->usrNameEdit, ui->oldPwdEdit, ui->newPwdEdit, ui->confirmPwdEdit}) {
        edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    }
    // The name is prefilled from the login window, so the cursor normally starts at the first
    // field still to be typed.
    if (ui->usrNameEdit->text().isEmpty()) {
        ui->usrNameEdit->setFocus();
    } else {
        ui->oldPwdEdit->setFocus();
    }

    regObjEventFilter(this);
    ui->okButton->setShortcut(Qt::Key_Return);
    // Both receivers run inside the emit in onRecvResponse, in the order connected: the login
    // window first, then the tray.
    connect(this, &MdfPwdDialog::recvCmdResp, this, &loginWindowCmdResp);
    connect(this, &MdfPwdDialog::recvCmdResp, this, &trayCmdResp);
}

MdfPwdDialog::~MdfPwdDialog()
{
    delete ui;
}

void MdfPwdDialog::on_mdfCloseButton_clicked()
{
    close();
}

QString MdfPwdDialog::checkFields(const QByteArray& user, const QByteArray& oldPwd, const QByteArray& newPwd,
                                  const QByteArray& confirm) const
{
    // Sizes are UTF-8 bytes, not characters, and the limit itself is refused: 99 bytes pass, 100
    // do not. With three-byte Chinese characters, 33 make 99 bytes and pass; 34 make 102 and fail.
    // This runs first, so an overlong text is reported before an empty field.
    for (const QByteArray* text : {&user, &oldPwd, &newPwd, &confirm}) {
        if (text->size() >= FIELD_BYTES) {
            return tooLongText();
        }
    }
    // In PIN mode the name field is hidden, so an empty name must not block the change there.
    if (m_authType == kAuthPassword && user.isEmpty()) {
        return QStringLiteral("请输入用户名！");
    }
    if (oldPwd.isEmpty()) {
        return QStringLiteral("请输入旧密码！");
    }
    if (newPwd.isEmpty()) {
        return QStringLiteral("请输入新密码！");
    }
    if (confirm.isEmpty()) {
        return QStringLiteral("请确认新密码！");
    }
    // Compared before the confirmation, so an unchanged password gets this message even when the
    // confirmation differs as well.
    if (newPwd == oldPwd) {
        return QStringLiteral("新旧密码一致，请确认！");
    }
    if (confirm != newPwd) {
        return QStringLiteral("两次输入密码不一致，请确认！");
    }
    // Both ends are allowed: 8 and 16 bytes pass, 7 and 17 are refused. Only the new PIN is
    // measured, so an old one of another length can still be replaced.
    if (m_authType == kAuthPin && (newPwd.size() < PIN_MIN || newPwd.size() > PIN_MAX)) {
        return QStringLiteral("PIN码长度不符合要求，请输入8-16个字符长度的密码！");
    }
    return QString();
}

QJsonObject MdfPwdDialog::requestBody(const LoginData& data)
{
    QJsonObject body;
    body.insert(QStringLiteral("action"), QStringLiteral("UIChangePwd"));
    body.insert(QStringLiteral("SvrId"), data.svrId);
    body.insert(QStringLiteral("LoginType"), data.loginType);
    body.insert(QStringLiteral("UserName"), data.userName);
    body.insert(QStringLiteral("OldPassword"), data.oldPwd);
    body.insert(QStringLiteral("NewPassword"), data.newPwd);
    return body;
}

void MdfPwdDialog::on_okButton_clicked()
{
    // Converted to UTF-8 here so that checkFields measures bytes; the values are turned back into
    // QString once they have passed.
    const QByteArray user = ui->usrNameEdit->text().toUtf8();
    const QByteArray oldPwd = ui->oldPwdEdit->text().toUtf8();
    const QByteArray newPwd = ui->newPwdEdit->text().toUtf8();
    const QByteArray confirm = ui->confirmPwdEdit->text().toUtf8();
    const QString refusal = checkFields(user, oldPwd, newPwd, confirm);
    if (!refusal.isEmpty()) {
        trayNotifyInfo(this, refusal, TIP_WARNING);
        return;
    }
    LoginData data;
    data.loginType = loginWindowAuthType();
    data.svrId = loginWindowServerUid();
    data.userName = QString::fromUtf8(user);
    data.oldPwd = QString::fromUtf8(oldPwd);
    data.newPwd = QString::fromUtf8(newPwd);
    // Answered once the gateway has taken the change: no deadline of its own.
    ServiceSession::instance()->ask(this, ServiceCmd::JSON_ACTION,
                                    QString::fromUtf8(QJsonDocument(requestBody(data)).toJson()), 0,
                                    &MdfPwdDialog::onRecvResponse);
}

void MdfPwdDialog::clearPasswords()
{
    ui->oldPwdEdit->clear();
    ui->newPwdEdit->clear();
    ui->confirmPwdEdit->clear();
}

// The signal goes out before anything else, so the login window and the tray hear of failures too,
// and hear of success before the dialog closes. After a failure the dialog stays open with the
// user name kept and the three password fields empty.
void MdfPwdDialog::onRecvResponse(TcpResp resp)
{
    emit recvCmdResp(resp);
    if (resp.err == 0) {
        close();
        return;
    }
    clearPasswords();
    const QString errInfo = JsonHandler().msgRespInfoParse(resp.buf.toUtf8(), QString(), QStringLiteral("errInfo"));
    trayNotifyInfo(this, errInfo, TIP_WARNING);
}

// The close() calls after success and from the close button pass through here, which is why
// onRecvResponse clears the fields itself only on failure.
void MdfPwdDialog::closeEvent(QCloseEvent* event)
{
    // Typed secrets do not outlive the dialog's use.
    clearPasswords();
    BaseDialog::closeEvent(event);
}

// exec() blocks until the dialog finishes, so it can live on the stack and is destroyed on return.
void runPasswordDialog()
{
    MdfPwdDialog dialog(nullptr);
    dialog.exec();
}

// The dialog has no parent and is not set to delete itself on closing, so the caller owns it.
QWidget* newPasswordDialog() { return new MdfPwdDialog(nullptr); }
