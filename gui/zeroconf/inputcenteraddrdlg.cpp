/*
 * Lets the user edit the configuration server's address and port, starting from the values in the
 * shared ConfigFile. Confirming cleans and checks the address, then writes both values to
 * ConfigFile and to the JSON state file before the dialog is accepted. A rejected address changes
 * nothing and keeps the dialog open, and the close and cancel buttons leave without storing. A
 * port of 0 stands for "not set" in both directions.
 */
#include "inputcenteraddrdlg.h"

#include <QIntValidator>
#include <QPainter>
#include <QRegularExpression>

#include "configfile.h"
#include "inputfield.h"
#include "jsonhandler.h"
#include "uiroutes.h"
#include "ui_inputcenteraddrdlg.h"

namespace {

// Digits of 1 to 65535 only: QIntValidator leaves a too large number as an
// intermediate text that the field would still take.
class PortValidator : public QIntValidator {
public:
    explicit PortValidator(QObject* parent) : QIntValidator(1, 65535, parent) {}
    State validate(QString& input, int& pos) const override
    {
        const State state = QIntValidator::validate(input, pos);
        bool ok = false;
        const int value = input.toInt(&ok, 10);
        // 70000 has as many digits as 65535, so the base class can call it Intermediate; Invalid
        // makes the line edit refuse the keystroke. An empty text or 0 stays Intermediate and can
        // therefore still be in the field when OK is clicked.
        if (state == Intermediate && ok && value > top()) {
            return Invalid;
        }
        return state;
    }
};

// A host name or IPv4 address as the download's URL takes it after
// "https://": labels of letters, digits and hyphens joined by dots, no
// scheme, port or path.
bool IsHostAddress(const QString& addr)
{
    // Static, so the pattern is compiled once. A label is one alphanumeric, up to 61 inner
    // characters and a closing alphanumeric, 63 at most. "cfg-1.local" matches; "cfg-.local",
    // "host:443" and a trailing dot do not.
    static const QRegularExpression host(
        QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
    return addr.size() <= 253 && host.match(addr).hasMatch();
}

}  // namespace

InputCenterAddrDlg::InputCenterAddrDlg(QWidget* parent) : BaseDialog(parent), ui(new Ui_InputCenterAddrDlg)
{
    // Creates the child widgets, so it must come before any use of ui. The click slots have no
    // connect() here: they rely on Qt's on_okButton_clicked naming, and renaming a button or its
    // slot would break the link.
    ui->setupUi(this);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setModal(true);
    setWindowTitle(QStringLiteral("初始化配置"));
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/res/logo.png")));
    ui->logoLabel->setScaledContents(true);
    ui->figureLabel->setPixmap(QPixmap(QStringLiteral(":/res/img_chatu.png")));
    ui->figureLabel->setScaledContents(true);
    regObjEventFilter(this);
    ui->closeButton->setToolTip(QStringLiteral("关闭"));
    ui->cancelButton->setStyleSheet(
        QStringLiteral("border: none;border-radius:2px;color:rgba(0,51,152,1);background-color:rgba(0,0,0,0);"));
    ui->okButton->setStyleSheet(QStringLiteral(
        "border: none;border-radius:2px;color: white;background-color:qlineargradient(spread:pad, x1:0, y1:0, "
        "x2:1, y2:0, stop:0 #fda94d,stop:1 #f68344);"));
    QFont labelFont(QStringLiteral("FZLanTingHei-R-GBK"), 11);
    labelFont.setWeight(50);
    for (QLabel* label : {ui->inputAddrTittleLabel, ui->centerIpLabel, ui->centerPortLabel}) {
        label->setFont(labelFont);
        label->setStyleSheet(QStringLiteral("color: #2e3e59;"));
    }
    QFont editFont(QStringLiteral("FZLanTingHei-R-GBK"), 10);
    editFont.setWeight(50);
    for (QLineEdit* edit : {ui->centerIpEdit, ui->centerPortEdit}) {
        edit->setFont(editFont);
        lightenPlaceholder(edit);
        edit->setStyleSheet(QStringLiteral(
            "color: #2e3e59; background-color: rgb(255,255,255); border-radius:4px; border-width:2px; "
            "border-color:rgb(128,128,128);"));
    }
    ui->centerIpEdit->setPlaceholderText(QStringLiteral("请输入配置服务器地址"));
    ui->centerPortEdit->setValidator(new PortValidator(this));
    ui->centerPortEdit->setPlaceholderText(QStringLiteral("请输入配置服务器端口"));

    // Stored values are filled in for editing; an empty address or port 0 leaves the field blank
    // so that its placeholder shows.
    const ConfigFile* conf = ConfigFile::instance();
    if (!conf->m_confSvrIp.isEmpty()) {
        ui->centerIpEdit->setText(conf->m_confSvrIp);
    }
    if (conf->m_confSvrPort != 0) {
        ui->centerPortEdit->setText(QString::number(conf->m_confSvrPort));
    }
    ui->okButton->setShortcut(Qt::Key_Return);
}

InputCenterAddrDlg::~InputCenterAddrDlg()
{
    delete ui;
}

void InputCenterAddrDlg::on_okButton_clicked()
{
    const QString addr = ui->centerIpEdit->text().remove(QRegularExpression(QStringLiteral("\\s"))).simplified();
    // Nothing is sent to an address that cannot be one; the dialog stays for
    // another try.
    if (addr.isEmpty() || !IsHostAddress(addr)) {
        trayNotifyInfo(this, addr.isEmpty() ? QStringLiteral("请输入配置服务器地址！") : QStringLiteral("配置服务器地址格式不正确！"),
                       TIP_WARNING);
        ui->centerIpEdit->setFocus();
        return;
    }
    ConfigFile* conf = ConfigFile::instance();
    // Model and state file are both updated before accept(), so whoever waits for the dialog's
    // result finds the new values in place.
    conf->m_confSvrIp = addr;
    bool ok = false;
    int port = ui->centerPortEdit->text().toInt(&ok, 10);
    // An empty port field does not convert and is stored as 0, which the constructor shows as a
    // blank field next time.
    if (!ok) {
        port = 0;
    }
    conf->m_confSvrPort = port;
    const QString state = ConfigFile::stateFilePath();
    JsonHandler json;
    json.saveValueToJson(state, QStringLiteral("ConfSvrIp"), addr);
    json.saveValueToJson(state, QStringLiteral("ConfSvrPort"), port);
    accept();
}

void InputCenterAddrDlg::on_closeButton_clicked()
{
    close();
}

void InputCenterAddrDlg::on_cancelButton_clicked()
{
    close();
}

void InputCenterAddrDlg::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    // Stretches the background picture to the dialog's current size; the child widgets are painted
    // on top of it.
    painter.drawPixmap(rect(), QPixmap(QStringLiteral(":/res/center_bg.png")));
}

// Hands out the dialog as a plain QDialog, so callers need not know its class. It has no parent
// widget that would delete it.
QDialog* newCenterAddressDialog() { return new InputCenterAddrDlg(nullptr); }
