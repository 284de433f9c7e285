// Pages 2 and 3 of the tools dialog: the key's certificates shown and
// exported, a PKCS#10 request made on the key, a certificate pair imported.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include "basefunc.h"
#include "configfile.h"
#include "messageboxdialog.h"
#include "quillgatelog.h"
#include "servermgr.h"
#include "uiroutes.h"
#include "tooldialog.h"
#include "tooldialogform.h"

#define CERTLOG(level, text) QGLOG(level, "toolcert.cpp", text)

namespace {

// Differs from kOrangeRound only in the corner radius, 2 pixels here and 4 there.
const char kOrangeSmall[] =
    "background-color:qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 #fda94d,stop:1 "
    "#f68344);color:white;border:none;border-radius:2px;padding:4px 12px;";
const char kOrangeRound[] =
    "background-color:qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 #fda94d,stop:1 "
    "#f68344);color:white;border:none;border-radius:4px;padding:4px 12px;";
const char kLabelStyle[] = "border:none;color:#2e3e59;";

// The reply's document, or false (logged) when it is not JSON.
bool ReplyObject(const TcpResp& resp, QJsonObject& out)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(resp.buf.toUtf8(), &error);
    if (doc.isNull() || error.error != QJsonParseError::NoError) {
        CERTLOG(QG_LOG_ERROR, QStringLiteral("json error."));
        return false;
    }
    out = doc.object();
    return true;
}

int ErrCode(const QJsonObject& reply)
{
    // A missing or non-numeric errCode reads as 0, the value the callers take for success.
    return reply.value(QLatin1String("errCode")).toInt(0);
}

QString ErrInfo(const QJsonObject& reply)
{
    return reply.value(QLatin1String("errInfo")).toString();
}

// A file's bytes as Base64, or an empty text when it cannot be read or is
// larger than the service takes.
QString FileAsBase64(const QString& path, qint64 limit)
{
    QFile file(path);
    // The size is tested before reading, so a file over the limit is refused whole instead of
    // being cut short. An empty file is refused too: its Base64 would be the same empty text that
    // tells the caller of a failure.
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit || file.size() == 0) {
        return QString();
    }
    // The limit counts the file's raw bytes, not the text sent: 3000 bytes become 4000 characters
    // of Base64.
    return QString::fromLatin1(file.read(limit).toBase64());
}

}  // namespace

void ToolDialog::initCertItem()
{
    for (QPushButton* b : {ui->refreshButton, ui->requestCertButton, ui->exportSignCertButton,
                           ui->exportEncCertButton, ui->certRenewButton}) {
        b->setStyleSheet(QLatin1String(kOrangeSmall));
    }
    // The general look goes on first. findChildren reaches labels at any depth, so if this loop
    // ran after the orange colour is set below for signLabel and encLabel, it would paint over
    // those that sit inside ui->cert.
    for (QLabel* l : ui->cert->findChildren<QLabel*>()) {
        l->setStyleSheet(QLatin1String(kLabelStyle));
        l->setFont(QFont(QStringLiteral("FZLanTingHei-R-GBK")));
    }
    // Certificate fields come from the key: shown as characters, never markup.
    for (QLabel* l : {ui->signSerialInfo, ui->signIssuerInfo, ui->signAcceptInfo, ui->signStartTime, ui->signEndTime,
                      ui->encSerialInfo, ui->encIssuerInfo, ui->encAcceptInfo, ui->encStartTime, ui->encEndTime}) {
        // QLabel's default format guesses from the content, so an issuer name holding tags could
        // otherwise be drawn as rich text.
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(false);
    }
    ui->signLabel->setStyleSheet(QStringLiteral("border:none;color:#fda94d;"));
    ui->encLabel->setStyleSheet(QStringLiteral("border:none;color:#fda94d;"));
    ui->signWidget->setStyleSheet(QStringLiteral("background-color:#F4F5FB;"));
    ui->encWidget->setStyleSheet(QStringLiteral("background-color:#F4F5FB;"));
    ui->noCertImgLabel->setPixmap(QPixmap(QStringLiteral(":/res/tool/certempty.png")));
    ui->signLgoLabel->setPixmap(QPixmap(QStringLiteral(":/res/tool/signLogo.png")));
    ui->encLogoLabel->setPixmap(QPixmap(QStringLiteral(":/res/tool/encLogo.png")));
    ui->signCertImgLabel->setPixmap(QPixmap(QStringLiteral(":/res/tool/certlookup.png")));
    ui->encCertImgLabel->setPixmap(QPixmap(QStringLiteral(":/res/tool/certlookup.png")));
}

void ToolDialog::initCryptoItem()
{
    for (QLabel* l : ui->applyCert->findChildren<QLabel*>()) {
        l->setStyleSheet(QLatin1String(kLabelStyle));
        l->setFont(QFont(QStringLiteral("FZLanTingHei-R-GBK")));
    }
    const std::pair<QLineEdit*, const char*> placeholders[] = {
        {ui->countryEdit, "国家"},      {ui->provinceEdit, "省份"},   {ui->cityEdit, "城市"},
        {ui->organizationEdit, "组织"}, {ui->departmentEdit, "部门"}, {ui->userEdit, "用户名"},
        {ui->mailEdit, "邮箱"}};
    // The texts are UTF-8 bytes and need fromUtf8: read as Latin-1, the two characters of 国家 would
    // turn into six wrong ones.
    for (const auto& p : placeholders) {
        p.first->setPlaceholderText(QString::fromUtf8(p.second));
    }
    for (QPushButton* b : {ui->applyP10Button, ui->importCertButton}) {
        b->setStyleSheet(QLatin1String(kOrangeRound));
    }
    for (QPushButton* b : {ui->signPathButton, ui->encPathButton, ui->encKeyPathButton, ui->certZipPathButton}) {
        b->setIcon(QIcon(QStringLiteral(":/res/tool/document.png")));
    }
    ui->anotherButton->setStyleSheet(QStringLiteral("color:rgb(252,158,90); border:none; text-align: left; padding:0 4px;"));
    ui->tipInfoLabel->setStyleSheet(QStringLiteral("border:none;color:rgb(151,172,214);"));
    ui->tipLogoLabel->setPixmap(QPixmap(QStringLiteral(":/res/tool/tip.png")));
    // One PIN dialog serves both operations. The operType given to runPinDialog, 1 for the P10
    // request and 2 for the import, comes back here with the PIN and tells on_pinInputDlg_closed
    // which request to build.
    m_pinDlg = newPinDialog(this, this, [this](QString pin, int operType) { on_pinInputDlg_closed(pin, operType); });
    // The flag and the layout are set together, because on_anotherButton_clicked flips the flag
    // and picks the layout from it; if they disagreed, the first click would seem to do nothing.
    m_otherMethod = false;
    otherMethodCollapse();
}

void ToolDialog::on_refreshButton_clicked()
{
    // The labels keep their present texts until dealGetCertInfoResp fills them from a reply.
    sendAction(QJsonObject{{"action", "UIGetCertInfo"}});
}

// Fills the signing and the encryption half of the page from one reply. Only the serial numbers
// come separately; issuer, holder, begin and end are single values shown in both halves. A reply
// that is not JSON or carries an error leaves the labels and the shown page as they were.
void ToolDialog::dealGetCertInfoResp(TcpResp& resp)
{
    QJsonObject reply;
    if (!ReplyObject(resp, reply)) {
        return;
    }
    if (ErrCode(reply) != 0) {
        notify(ErrInfo(reply), TIP_WARNING);
        CERTLOG(QG_LOG_ERROR, QStringLiteral("get cert info failed: %1 %2").arg(ErrCode(reply)).arg(ErrInfo(reply)));
        return;
    }
    const QJsonObject data = reply.value(QLatin1String("data")).toObject();
    // A key absent from data gives an empty text, so its label is cleared and does not keep the
    // value of a certificate shown before.
    auto text = [&data](const char* key) { return data.value(QLatin1String(key)).toString(); };
    const std::pair<QLabel*, QString> serials[] = {{ui->signSerialInfo, text("SignCertSerial")},
                                                   {ui->encSerialInfo, text("EncCertSerial")}};
    for (const auto& s : serials) {
        const QFontMetrics metrics(s.first->font());
        // Compares the text's pixel width in the label's own font with the label's width: in a
        // label of 220 pixels a serial of 300 goes through SpliteText, while one of exactly 220 is
        // shown as it came.
        const bool wide = metrics.horizontalAdvance(s.second) > s.first->width();
        s.first->setText(wide ? SpliteText(metrics, s.second, s.first->width()) : s.second);
    }
    for (QLabel* l : {ui->signIssuerInfo, ui->encIssuerInfo}) {
        l->setText(text("IssuerDisName"));
    }
    for (QLabel* l : {ui->signAcceptInfo, ui->encAcceptInfo}) {
        l->setText(text("DisName"));
    }
    for (QLabel* l : {ui->signStartTime, ui->encStartTime}) {
        l->setText(text("BeginTime"));
    }
    for (QLabel* l : {ui->signEndTime, ui->encEndTime}) {
        l->setText(text("EndTime"));
    }
    // ValidDays holds either a count or a code: 30 shows 30 days left, 0 still shows a count, -1
    // means expired and -2 not yet valid. Any other negative number leaves the label's text alone,
    // and a missing key reads as 0.
    const int days = data.value(QLatin1String("ValidDays")).toInt();
    if (days >= 0) {
        ui->validityLabel->setText(QStringLiteral("您的证书剩余有效期：%1天").arg(days));
    } else if (days == -1) {
        ui->validityLabel->setText(QStringLiteral("您的证书已经过期！"));
    } else if (days == -2) {
        ui->validityLabel->setText(QStringLiteral("您的证书尚未生效！"));
    }
    // Reached only when the reply carried no error, so a failed query leaves the stack on the page
    // it was showing.
    ui->certStackedWidget->setCurrentIndex(1);
}

void ToolDialog::on_requestCertButton_clicked()
{
    notify(QStringLiteral("暂不支持申请证书"), TIP_INFO);
}

void ToolDialog::on_certRequestBtn_clicked()
{
    const ServerItem* uas = ConfigFile::instance()->getUasServer();
    // uas can be null, so it is tested before svr_id is read. State 1 is the only one that opens
    // the request dialog; any other state, or no server at all, leads to the login window and the
    // notice.
    if (uas && ServerMgr::instance()->QueryStateById(uas->svr_id) == 1) {
        // One dialog per opening; it deletes itself when it closes.
        openCertRequestDialog();
        return;
    }
    // Passes the reason that a double click on the tray icon gives, which brings the user to the
    // login the notice speaks of.
    loginWindowTrayActivated(QSystemTrayIcon::DoubleClick);
    notify(QStringLiteral("统一身份认证成功后才能申请证书，请先配置登录统一身份认证系统"), TIP_WARNING);
}

void ToolDialog::on_certRenewButton_clicked()
{
    notify(QStringLiteral("暂不支持证书续签"), TIP_INFO);
}

// Asks for the target path, remembers it for this type and only then requests the certificate;
// type is 1 for signing and 0 for encryption. The path has to be stored before sending, because
// the reply names just the certType and dealGetUserCertResp looks the path up by it.
void ToolDialog::exportCert(int type, const char* fileName)
{
    const QPointer<ToolDialog> self(this);  // the prompt may outlive the dialog
    // The directory and the name make up the suggestion: /home/u/Desktop and /sign offer
    // /home/u/Desktop/sign.
    const QString path = m_saveFileName(this, QStringLiteral("证书导出路径"), m_desktopDir + QLatin1String(fileName),
                                        QStringLiteral("cert files(*.cer)"));
    // The pointer turns null if the dialog is destroyed while the prompt is open. Every member
    // access has to come after this test, or it would write into a destroyed object.
    if (!self) {
        return;
    }
    (type ? m_signCertPath : m_encCertPath) = path;
    if (path.isEmpty()) {
        return;
    }
    sendAction(QJsonObject{{"action", "UIGetUserCert"}, {"certType", type}});
}

void ToolDialog::on_exportSignCertButton_clicked()
{
    exportCert(1, "/sign");
}

void ToolDialog::on_exportEncCertButton_clicked()
{
    exportCert(0, "/enc");
}

// Writes the certificate to the path that exportCert remembered. The certType in the reply picks
// the path and the notice, not the button pressed last, so a signing and an encryption export can
// both be waiting for their replies.
void ToolDialog::dealGetUserCertResp(TcpResp& resp)
{
    QJsonObject reply;
    if (!ReplyObject(resp, reply)) {
        return;
    }
    if (ErrCode(reply) != 0) {
        notify(QStringLiteral("导出证书失败：%1").arg(ErrInfo(reply)), TIP_ERROR);
        CERTLOG(QG_LOG_ERROR, QStringLiteral("export cert failed: %1").arg(ErrInfo(reply)));
        return;
    }
    const int type = reply.value(QLatin1String("certType")).toInt();
    // JSON carries text only, so the certificate travels as Base64; the file receives the decoded
    // bytes.
    const QByteArray cert = QByteArray::fromBase64(
        reply.value(QLatin1String("data")).toObject().value(QLatin1String("userCert")).toString().toLatin1());
    const QString path = type ? m_signCertPath : m_encCertPath;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        notify(type ? QStringLiteral("签名证书导出失败：创建证书文件失败") : QStringLiteral("加密证书导出失败：创建证书文件失败"),
               TIP_ERROR);
        CERTLOG(QG_LOG_ERROR, QStringLiteral("create cert file failed: %1").arg(path));
        return;
    }
    file.write(cert);
    file.close();
    notify(type ? QStringLiteral("签名证书导出成功") : QStringLiteral("加密证书导出成功"), TIP_INFO);
}

// Gathers the user's consent, the seven subject fields and the target path, and asks for the PIN
// last. The request itself is built in on_pinInputDlg_closed, so a refusal, an empty field or a
// cancelled file prompt ends the course before any PIN is typed.
void ToolDialog::on_applyP10Button_clicked()
{
    if (m_ask(this, QStringLiteral("警告：产生P10文件将替换现有USBKey中的用户证书凭证，是否继续？")) != 1) {
        CERTLOG(QG_LOG_ERROR, QStringLiteral("user refused to make a p10 request"));
        return;
    }
    m_p10Info.country = ui->countryEdit->text();
    m_p10Info.province = ui->provinceEdit->text();
    m_p10Info.city = ui->cityEdit->text();
    m_p10Info.organization = ui->organizationEdit->text();
    m_p10Info.department = ui->departmentEdit->text();
    m_p10Info.common = ui->userEdit->text();
    m_p10Info.email = ui->mailEdit->text();
    // The fields are already stored in m_p10Info when they are tested. That does no harm on the
    // early return, as the next click overwrites all seven. The first empty one stops the loop, so
    // the user gets a single notice however many are missing.
    for (const QString* field : {&m_p10Info.country, &m_p10Info.province, &m_p10Info.city, &m_p10Info.organization,
                                 &m_p10Info.department, &m_p10Info.common, &m_p10Info.email}) {
        if (field->isEmpty()) {
            notify(QStringLiteral("输入信息不完善，请完善申请信息！"), TIP_WARNING);
            return;
        }
    }
    const QPointer<ToolDialog> self(this);  // the prompt may outlive the dialog
    // The result goes into a local variable first: assigned straight to m_p10Info, it would touch
    // the dialog before self is tested.
    const QString p10Path = m_saveFileName(this, QStringLiteral("p10存放路径"), m_desktopDir + QStringLiteral("/sign"),
                                           QStringLiteral("p10 files(*.p10)"));
    if (!self) {
        return;
    }
    m_p10Info.p10Path = p10Path;
    if (m_p10Info.p10Path.isEmpty()) {
        return;
    }
    // m_p10Info has to stay as it is from here on: the PIN callback reads the subject from it, and
    // dealApplyP10Resp reads p10Path when the reply comes.
    runPinDialog(m_pinDlg, 1);
}

void ToolDialog::on_importCertButton_clicked()
{
    m_certPath.zipPath = ui->certZipPathEdit->text();
    m_certPath.signPath = ui->signPathEdit->text();
    m_certPath.encPath = ui->encPathEdit->text();
    m_certPath.encKeyPath = ui->encKeyPathEdit->text();
    // One empty path is enough: signing and encryption certificate given but no key makes this
    // true. A zip path then only decides which notice appears, and when all three files are given
    // it is ignored.
    const bool filesMissing =
        m_certPath.signPath.isEmpty() || m_certPath.encPath.isEmpty() || m_certPath.encKeyPath.isEmpty();
    // The service imports only the three files: a zip file alone cannot work.
    if (filesMissing && !m_certPath.zipPath.isEmpty()) {
        notify(QStringLiteral("暂不支持该方式导入证书"), TIP_WARNING);
        return;
    }
    if (filesMissing) {
        notify(QStringLiteral("导入文件存在缺失，请完善！"), TIP_WARNING);
        return;
    }
    // The paths have only been tested for being empty. The files are opened after the PIN is
    // entered, and one that cannot be read is reported there.
    runPinDialog(m_pinDlg, 2);
}

// Turns the PIN and the data gathered before the prompt into one request. An operType other than 1
// or 2 leaves the request empty, so nothing is sent and the PIN is dropped all the same.
void ToolDialog::on_pinInputDlg_closed(QString pin, int operType)
{
    m_pin = pin;
    QJsonObject request;
    if (operType == 1) {
        // The keys are those of the request and differ from the member names: organization goes
        // out as Organize and department as Depart.
        const QJsonObject subj{{"Country", m_p10Info.country},       {"Province", m_p10Info.province},
                               {"City", m_p10Info.city},             {"Organize", m_p10Info.organization},
                               {"Common", m_p10Info.common},         {"Depart", m_p10Info.department},
                               {"Email", m_p10Info.email}};
        request = QJsonObject{{"action", "UIMakeP10"}, {"params", QJsonObject{{"subj", subj}, {"pinCode", m_pin}}}};
    } else if (operType == 2) {
        // The dialog reads the files as the user and sends their contents:
        // the root service opens no path the user names.
        const std::pair<const char*, QString> files[] = {
            {"sigCert", m_certPath.signPath}, {"encCert", m_certPath.encPath}, {"encKey", m_certPath.encKeyPath}};
        // The import carries pinCode at the top level, whereas UIMakeP10 has it inside params.
        request = QJsonObject{{"action", "UIImportCert"}, {"pinCode", m_pin}};
        for (const auto& f : files) {
            // An empty content stands for a file that is unreadable, empty or larger than
            // MAX_CERT_FILE. The first such file ends the import, so a request with only part of
            // the three is not sent, and this way out has to clear the PIN itself.
            const QString content = FileAsBase64(f.second, MAX_CERT_FILE);
            if (content.isEmpty()) {
                m_pin.clear();
                notify(QStringLiteral("读取导入文件失败：%1").arg(f.second), TIP_ERROR);
                return;
            }
            request.insert(QLatin1String(f.first), content);
        }
    }
    // The PIN is needed only until its request is built.
    m_pin.clear();
    if (!request.isEmpty()) {
        sendAction(request);
    }
}

void ToolDialog::dealApplyP10Resp(TcpResp& resp)
{
    QJsonObject reply;
    if (!ReplyObject(resp, reply)) {
        return;
    }
    if (ErrCode(reply) != 0) {
        notify(QStringLiteral("产生P10文件失败：%1").arg(ErrInfo(reply)), TIP_ERROR);
        CERTLOG(QG_LOG_ERROR, QStringLiteral("make p10 failed: %1").arg(ErrInfo(reply)));
        return;
    }
    const QString p10 = reply.value(QLatin1String("data")).toObject().value(QLatin1String("p10")).toString();
    QFile file(m_p10Info.p10Path);
    // The text is tested before open() because opening truncates: in the other order a reply
    // without a request would empty an existing file. Both cases share the notice of a failed
    // write.
    if (p10.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        notify(QStringLiteral("产生P10文件失败：%1").arg(QStringLiteral("写入文件失败")), TIP_ERROR);
        CERTLOG(QG_LOG_ERROR, QStringLiteral("write p10 failed: %1").arg(m_p10Info.p10Path));
        return;
    }
    // Written as the text that came, unlike the exported certificate, which is decoded from Base64
    // first.
    file.write(p10.toUtf8());
    file.close();
    notify(QStringLiteral("产生P10文件成功"), TIP_INFO);
}

void ToolDialog::dealImportCertResp(TcpResp& resp)
{
    QJsonObject reply;
    if (!ReplyObject(resp, reply)) {
        return;
    }
    if (ErrCode(reply) != 0) {
        // The user sees a fixed text here; the service's code and reason go to the log only.
        notify(QStringLiteral("导入证书失败!"), TIP_ERROR);
        CERTLOG(QG_LOG_ERROR, QStringLiteral("import cert failed: %1 %2").arg(ErrCode(reply)).arg(ErrInfo(reply)));
        return;
    }
    notify(QStringLiteral("导入证书成功"), TIP_INFO);
}

// Serves the three file buttons of the import. The prompt starts in the folder of the last pick,
// or on the desktop before there is one. A cancelled prompt leaves both the edit field and
// m_lastDir unchanged.
void ToolDialog::pickImportFile(const char* caption, const char* filter, QLineEdit* target)
{
    const QPointer<ToolDialog> self(this);  // the prompt may outlive the dialog
    const QString path = m_openFileName(this, QString::fromUtf8(caption),
                                        m_lastDir.isEmpty() ? m_desktopDir : m_lastDir, QLatin1String(filter));
    if (!self) {
        return;
    }
    if (path.isEmpty()) {
        return;
    }
    // Cuts the file name off: /home/u/certs/a.cer gives /home/u/certs. A file directly below /
    // gives an empty text, so the next prompt starts on the desktop again.
    m_lastDir = path.left(path.lastIndexOf(QLatin1Char('/')));
    target->setText(path);
}

void ToolDialog::on_signPathButton_clicked()
{
    pickImportFile("选择签名证书", "cert files(*.cer)", ui->signPathEdit);
}

void ToolDialog::on_encPathButton_clicked()
{
    pickImportFile("选择加密证书", "cert files(*.cer)", ui->encPathEdit);
}

void ToolDialog::on_encKeyPathButton_clicked()
{
    pickImportFile("选择加密私钥", "All files(*.*)", ui->encKeyPathEdit);
}

void ToolDialog::on_certZipPathButton_clicked()
{
    notify(QStringLiteral("暂不支持该方式导入证书"), TIP_INFO);
}

void ToolDialog::on_anotherButton_clicked()
{
    // The flag is flipped before it is read, so it names the layout now being shown.
    m_otherMethod = !m_otherMethod;
    m_otherMethod ? otherMethodExpande() : otherMethodCollapse();
}

void ToolDialog::on_anotherOptionButton_clicked()
{
    // Goes through the other button's slot so that both share m_otherMethod and cannot get out of
    // step.
    on_anotherButton_clicked();
}

void ToolDialog::otherMethodCollapse()
{
    for (QWidget* w : std::initializer_list<QWidget*>{ui->certZipPathLabel, ui->certZipPathEdit,
                                                     ui->certZipPathButton, ui->tipLogoLabel, ui->tipInfoLabel}) {
        w->hide();
    }
    // Spacers are no widgets and cannot be hidden; without the zero size their gaps would remain
    // between the rows. otherMethodExpande gives them back 10 and 5 pixels.
    ui->zipSpacer->changeSize(0, 0);
    ui->tipSpacer->changeSize(0, 0);
    ui->anotherOptionButton->setStyleSheet(
        QStringLiteral("border:0px;border-image:url(:/res/tool/collapse_zip.png),0,0,0,rounded;"));
}

void ToolDialog::otherMethodExpande()
{
    // The same widgets as in otherMethodCollapse: one named only there would stay hidden after the
    // first collapse.
    for (QWidget* w : std::initializer_list<QWidget*>{ui->certZipPathLabel, ui->certZipPathEdit,
                                                     ui->certZipPathButton, ui->tipLogoLabel, ui->tipInfoLabel}) {
        w->show();
    }
    // The fixed vertical policy holds the gaps at 10 and 5 pixels however tall the page grows.
    ui->zipSpacer->changeSize(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
    ui->tipSpacer->changeSize(0, 5, QSizePolicy::Minimum, QSizePolicy::Fixed);
    ui->anotherOptionButton->setStyleSheet(
        QStringLiteral("border:0px;border-image:url(:/res/tool/expande_zip.png),0,0,0,rounded;"));
}
