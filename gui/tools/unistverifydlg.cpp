/*
 * Asks for a verification code before an uninstall and turns the service's answer into the
 * dialog's result. The constructor builds the form, then generates a serial and shows it to the
 * user. The uninstall button sends that serial with the typed code, and the answer arrives in
 * onRecvResponse, which accepts, rejects or leaves the dialog open. The serial is made once per
 * dialog, so a second try in the same dialog sends the same one.
 */
#include "unistverifydlg.h"

#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTime>
#include <QVBoxLayout>

#include "inputfield.h"
#include "jsonhandler.h"
#include "quillgatelog.h"
#include "servicesession.h"
#include "uiroutes.h"

#define VERIFYLOG(level, text) QGLOG(level, "unistverifydlg.cpp", text)

// Creates the widgets as children of the dialog, names them and lays them out. The names are more
// than labels: the slot connection at the end and the dialog's style sheet both depend on them.
void Ui_UnistVerifyDlg::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("UnistVerifyDlg"));
    dialog->resize(300, 200);
    // Sets the text as a property because a plain QWidget has no setText, which lets one helper
    // serve labels, buttons and edits. A width of 0 leaves the size to the layout. The result is a
    // QWidget, hence the casts back at each call.
    auto named = [](QWidget* w, const char* name, const QString& text, int width, int height) {
        w->setObjectName(QLatin1String(name));
        if (!text.isEmpty()) {
            w->setProperty("text", text);
        }
        if (width > 0) {
            w->setFixedSize(width, height);
        }
        return w;
    };
    logoLabel = static_cast<QLabel*>(named(new QLabel(dialog), "logoLabel", QString(), 22, 20));
    titleLabel = static_cast<QLabel*>(named(new QLabel(dialog), "titleLabel", QStringLiteral("卸载验证"), 0, 0));
    titleLabel->setFixedHeight(20);
    closeButton = static_cast<QPushButton*>(named(new QPushButton(dialog), "closeButton", QString(), 24, 24));
    snLabel = static_cast<QLabel*>(named(new QLabel(dialog), "snLabel", QString(), 150, 28));
    passwordEdit = static_cast<QLineEdit*>(named(new QLineEdit(dialog), "passwordEdit", QString(), 150, 28));
    cancelButton = static_cast<QPushButton*>(named(new QPushButton(dialog), "cancelButton", QStringLiteral("取消"), 80, 28));
    unistallButton =
        static_cast<QPushButton*>(named(new QPushButton(dialog), "unistallButton", QStringLiteral("卸载"), 80, 28));
    auto* root = new QVBoxLayout(dialog);
    auto* title = new QHBoxLayout;
    title->addWidget(logoLabel);
    title->addWidget(titleLabel);
    title->addStretch();
    title->addWidget(closeButton);
    root->addLayout(title);
    // Stretches on both sides centre each field in its row, and those between the rows share out
    // the spare height.
    for (QWidget* w : std::initializer_list<QWidget*>{snLabel, passwordEdit}) {
        root->addStretch();
        auto* row = new QHBoxLayout;
        row->addStretch();
        row->addWidget(w);
        row->addStretch();
        root->addLayout(row);
    }
    root->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addWidget(unistallButton);
    buttons->addStretch();
    root->addLayout(buttons);
    // Has to come after the widgets exist and are named: it pairs a child called "closeButton"
    // with on_closeButton_clicked. Renaming either side alone silently breaks the button.
    QMetaObject::connectSlotsByName(dialog);
}

UnistVerifyDlg::UnistVerifyDlg(QWidget* parent) : BaseDialog(parent), ui(new Ui_UnistVerifyDlg)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("卸载验证"));
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    setModal(true);
    setStyleSheet(QStringLiteral("QDialog#UnistVerifyDlg{background-color:#e9f0fc;}"));
    ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/res/icon.png")));
    ui->logoLabel->setScaledContents(true);
    ui->titleLabel->setStyleSheet(QStringLiteral("font-family:FZLanTingHei-R-GBK;font-size:15px;color:#617284;"));
    ui->closeButton->setToolTip(QStringLiteral("关闭"));
    ui->closeButton->setStyleSheet(QStringLiteral("QPushButton{border-image:url(:/res/close.png);}"
                                                  "QPushButton:hover{border-image:url(:/res/close_hover.png);}"));
    ui->snLabel->setStyleSheet(QStringLiteral("font-family:FZLanTingHei-R-GBK;color:#2e3e59;"));
    // Installed before the style sheet below, so the hint colour is restored when that sheet is
    // applied.
    lightenPlaceholder(ui->passwordEdit);
    ui->passwordEdit->setStyleSheet(QStringLiteral(
        "background-color:white;border:2px solid rgb(200,200,200);border-radius:4px;color:#2e3e59;"));
    // Turns input methods off, so keys reach the field directly without a composing window.
    ui->passwordEdit->setAttribute(Qt::WA_InputMethodEnabled, false);
    ui->passwordEdit->setFocus();
    ui->cancelButton->setStyleSheet(
        QStringLiteral("color:white;background-color:rgb(151,161,171);border:none;border-radius:2px;"));
    ui->unistallButton->setStyleSheet(QStringLiteral(
        "color:white;background-color:qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 #fda94d,stop:1 "
        "#f68344);border:none;border-radius:2px;"));
    m_serial = GenerateSN();
    ui->snLabel->setText(QStringLiteral("序列号：%1").arg(m_serial));
    ui->passwordEdit->setPlaceholderText(QStringLiteral("请输入验证码"));
    // The dialog filters its own events so that FramelessBase can see the mouse and drag the
    // window by its background.
    installEventFilter(this);
}

UnistVerifyDlg::~UnistVerifyDlg()
{
    // Frees only the struct of pointers; the widgets belong to the dialog and go with it.
    delete ui;
}

// Builds the serial digit by digit as text, so leading zeros survive: 0, 4, 0, 7 gives "0407". The
// seed is the number of seconds since midnight, for example 3605 at 01:00:05.
QString UnistVerifyDlg::GenerateSN()
{
    // Seeded with the second of the day: dialogs made in one second agree.
    QRandomGenerator generator(quint32(QTime(0, 0).secsTo(QTime::currentTime())));
    QString serial;
    for (int i = 0; i < 4; ++i) {
        serial += QString::number(generator.bounded(10));
    }
    return serial;
}

void UnistVerifyDlg::on_closeButton_clicked()
{
    reject();
}

void UnistVerifyDlg::on_cancelButton_clicked()
{
    reject();
}

// The code the user typed goes to the service, which checks it: the dialog
// never works out the answer for the user.
void UnistVerifyDlg::on_unistallButton_clicked()
{
    const QString code = ui->passwordEdit->text();
    if (code.isEmpty()) {
        return;
    }
    // Sends the serial exactly as shown, since the service checks the code against it.
    const QJsonObject request{{"action", "VerifyCode"}, {"RandomNumber", m_serial}, {"Captcha", code}};
    ServiceSession::instance()->ask(this, ServiceCmd::JSON_ACTION, QString::fromUtf8(QJsonDocument(request).toJson()),
                                    m_timeoutMs, &UnistVerifyDlg::onRecvResponse);
}

// Success needs both a zero status and a zero errCode in the body. A link error or an answer to
// another command leaves the dialog open; any other failure closes it as rejected.
void UnistVerifyDlg::onRecvResponse(TcpResp resp)
{
    VERIFYLOG(QG_LOG_DEBUG, QStringLiteral("====== UnistVerifyDlg::onRecvResponse ======"));
    // No answer (-2 to -99 are the link's own): the user may try again.
    if (resp.err <= -2 && resp.err >= -99) {
        VERIFYLOG(QG_LOG_ERROR, QStringLiteral("QuillGateClient inner error, errno:%1").arg(resp.err));
        // Neither accept nor reject is called here, so the typed code and the serial stay for
        // another attempt.
        trayNotifyInfo(this, resp.buf, TIP_ERROR);
        return;
    }
    if (resp.cmd != ServiceCmd::JSON_ACTION) {
        return;
    }
    // The service refuses a wrong code in the status and in the body.
    if (resp.err == 0 && JsonHandler().msgRespInfoParseInt(resp.buf.toUtf8(), QStringLiteral("errCode")) == 0) {
        accept();
        return;
    }
    // After a refusal the dialog closes, so the next attempt starts in a new dialog.
    trayNotifyInfo(this, RequestFailureText(QStringLiteral("卸载验证"), resp), TIP_ERROR);
    reject();
}
