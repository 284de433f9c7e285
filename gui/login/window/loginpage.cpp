/*
 * Runs the login window: it lists the gateways, switches between the login methods, restores what
 * was saved and starts a login. loginWindowStart shows the window and then calls init, which
 * selects the saved gateway and method, may log in by itself, and finally asks for the service's
 * state. A login moves the window to state 1 before login() runs. updateLoginButton gathers typed
 * text, key, address, page lock and service state into one decision about the button. The free
 * functions at the end forward to the single LoginPage instance.
 */
#include "loginpage.h"

#include <QCheckBox>
#include <QGraphicsDropShadowEffect>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>

#include "basefunc.h"
#include "configfile.h"
#include "inputfield.h"
#include "jsonhandler.h"
#include "quillgatelog.h"
#include "servicesession.h"
#include "udpchannel.h"
#include "uiroutes.h"
#include "ui_loginpage.h"
#include "useroper.h"

#define LPLOG(level, text) QGLOG(level, "loginpage", text)

int LoginPage::s_reConCnt = 0;

namespace {

// Positions of the pages in loginStackedWidget, so the order must match the form. Code elsewhere
// in this class compares the index with a plain 0 for the key page.
enum PageIndex { KEY_PAGE = 0, PWD_PAGE = 1, AD_PAGE = 2, FINGERPRINT_PAGE = 3 };

const char kNoKey[] = "未检测到 USBKEY";
const char kServiceGone[] = "服务未运行，暂时无法登录";
const char kButtonOn[] =
    "background-color:qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 #fda94d,stop:1 #f68344);"
    "color: white;border: none;border-radius: 2px;";
const char kButtonOff[] = "background-color: rgb(164, 171, 180);color: white;border: none;border-radius: 2px;";

QFont LoginFont(const char* family, int points, int weight = -1)
{
    QFont font(QLatin1String(family), points);
    if (weight >= 0) {
        font.setWeight(weight);
    }
    return font;
}

QString PageButtonStyle(const char* image, bool chosen)
{
    // The chosen method uses the plain image and the others the dimmed name: "keytype" gives
    // keytype.png when chosen and keytype_normal.png otherwise.
    return QStringLiteral("QPushButton {border: 0px;border-image: url(:/res/%1%2.png),0,0,0,rounded;}")
        .arg(QLatin1String(image), chosen ? QString() : QStringLiteral("_normal"));
}

ConfigData* Conf()
{
    return ConfigFile::instance()->m_conf;
}

}  // namespace

LoginPage* LoginPage::instance()
{
    // Built on the first call, so that call must come after QApplication exists. Nothing here
    // deletes it.
    static LoginPage* m_inst = new LoginPage;
    return m_inst;
}

LoginPage::LoginPage() : BaseWidget(nullptr), ui(new Ui_LoginPage), m_loginActivePage(nullptr)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("QuillGate"));
    setAttribute(Qt::WA_TranslucentBackground);
    regObjEventFilter(this);
    for (QObject* obj : std::initializer_list<QObject*>{ui->serverComBox, ui->cfgButton, ui->minButton,
                                                        ui->closeButton, ui->loginBtn, ui->savePwdButton,
                                                        ui->autoLoginButton, ui->keyButton, ui->pwdButton,
                                                        ui->adButton}) {
        regObjEventFilter(obj);
    }
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    fillServerComBox();
    connect(ConfigFile::instance(), &ConfigFile::gatewaysChanged, this, &LoginPage::refillServerComBox);
    applyStyles();
    ui->KeyNameEdit->setEnabled(false);
    for (QLineEdit* edit : {ui->UserPwdEdit, ui->KeyPwdEdit, ui->AdPwdEdit}) {
        // Keeps input methods out of the secret fields, so what is typed goes in directly and not
        // through a composition window.
        edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    }
    ui->updateButton->hide();
    ui->fingerprintTipLabel->hide();
    m_serviceStateLabel = new QLabel(QString::fromUtf8(kServiceGone), this);
    m_serviceStateLabel->setObjectName(QStringLiteral("serviceStateLabel"));
    m_serviceStateLabel->setAlignment(Qt::AlignCenter);
    m_serviceStateLabel->setStyleSheet(
        QStringLiteral("border:none;font-family:\"FZLanTingHei-R-GBK\";font-size:12px;color:rgb(227,69,36);"));
    m_serviceStateLabel->hide();
    ui->horizontalLayout_3->insertWidget(2, m_serviceStateLabel);
    // Has no parent, so it is a window of its own and the destructor has to delete it.
    m_loginActivePage = newLoginActivePage(true);
    m_loginActivePage->hide();
    // The shortcut belongs to the button, so Return does nothing while updateLoginButton keeps it
    // disabled.
    ui->loginBtn->setShortcut(QKeySequence(Qt::Key_Return));
    m_loginPageEnabled = true;
    ui->KeyNameLabel->setText(QString::fromUtf8(kNoKey));
    ui->KeyNameLabel->hide();
    ui->wlanAuthButton->hide();
    ui->wlanUnusualLabel->hide();
    ui->fingerprintButton->hide();
    ui->minButton->hide();
    ui->fingerprintSpacer->changeSize(0, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
    ui->minSpacer->changeSize(0, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
    for (QLineEdit* edit : {ui->UserNameEdit, ui->UserPwdEdit, ui->KeyNameEdit, ui->KeyPwdEdit, ui->AdNameEdit,
                            ui->AdPwdEdit}) {
        connect(edit, &QLineEdit::textChanged, this, &LoginPage::updateLoginButton);
    }
    for (QPushButton* method : {ui->keyButton, ui->pwdButton, ui->adButton, ui->fingerprintButton}) {
        // Only a click emits this signal. Code that calls the on_..._clicked slots directly leaves
        // the flag alone, which lets initAuthType tell a user's choice from the program's.
        connect(method, &QPushButton::clicked, this, [this] { m_methodClicked = true; });
    }
}

LoginPage::~LoginPage()
{
    delete m_loginActivePage;
    delete ui;
}

void LoginPage::applyStyles()
{
    ui->serverComBox->setFont(LoginFont("FZLanTingHei-R-GBK", 10));
    // The combo box's default delegate ignores item rules in a style sheet; with this one the
    // min-height and selection colours below take effect.
    ui->serverComBox->setItemDelegate(new QStyledItemDelegate(ui->serverComBox));
    ui->serverComBox->setStyleSheet(QStringLiteral(
        "QComboBox{background:transparent; border:none; color:#2e3e59; combobox-popup:0; padding: 3px;}"
        "QComboBox QAbstractItemView{background:rgb(244,245,250); color:rgb(150,150,150); outline:none; "
        "border:none;}QComboBox QAbstractItemView:item{min-height:20px;}"
        "QComboBox QAbstractItemView:item:selected{color:#2e3e59; border:none;}"
        "QComboBox:drop-down{subcontrol-origin: padding; subcontrol-position: top left; border:none;}"
        "QComboBox:down-arrow{border-image:url(:/res/arrow_down.png),0,0,0,rounded;}"));
    ui->cfgButton->setToolTip(QStringLiteral("设置"));
    ui->minButton->setToolTip(QStringLiteral("最小化"));
    ui->closeButton->setToolTip(QStringLiteral("关闭"));
    ui->keyButton->setToolTip(QStringLiteral("证书认证"));
    ui->pwdButton->setToolTip(QStringLiteral("口令认证"));
    ui->adButton->setToolTip(QStringLiteral("AD域认证"));

    ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/res/logo.png")));
    ui->logoLabel->setScaledContents(true);
    ui->logoEngLabel->setAlignment(Qt::AlignCenter);
    ui->logoEngLabel->setFont(LoginFont("Proxima Nova Soft", 18, 87));
    ui->logoEngLabel->setStyleSheet(QStringLiteral("border:none;color:#2e3e59;"));
    ui->logoChnLabel->setAlignment(Qt::AlignCenter);
    ui->logoChnLabel->setFont(LoginFont("FZLanTingHei-R-GBK", 9, 57));
    ui->logoChnLabel->setStyleSheet(QStringLiteral("border:none;color:rgb(170,171,176);"));

    QPixmap user(QStringLiteral(":/res/username.png"));
    QPixmap pwd(QStringLiteral(":/res/passwd.png"));
    setLineEditStyle(ui->UserNameEdit, user, QStringLiteral("请输入用户名"));
    setLineEditStyle(ui->KeyNameEdit, user, QString());
    setLineEditStyle(ui->AdNameEdit, user, QStringLiteral("请输入AD用户名"));
    setLineEditStyle(ui->UserPwdEdit, pwd, QStringLiteral("请输入密码"));
    setLineEditStyle(ui->KeyPwdEdit, pwd, QStringLiteral("请输入PIN码"));
    setLineEditStyle(ui->AdPwdEdit, pwd, QStringLiteral("请输入AD密码"));

    ui->loginBtn->setFont(LoginFont("FZLanTingHei-R-GBK", 11));
    ui->updateButton->setText(QStringLiteral("更新设备状态"));
    ui->updateButton->setFont(LoginFont("FZLanTingHei-R-GBK", 11));
    ui->updateButton->setMinimumSize(200, 35);
    ui->fingerprintTipLabel->setAlignment(Qt::AlignCenter);
    setCheckBoxStyle(ui->savePwdButton);
    setCheckBoxStyle(ui->autoLoginButton);
    ui->leftline->setStyleSheet(QStringLiteral("border-top: 1px solid; border-color:#CACACA;"));
    ui->rightline->setStyleSheet(QStringLiteral("border-top: 1px solid; border-color:#CACACA;"));
    ui->KeyNameLabel->setFont(LoginFont("FZLanTingHei-R-GBK", 10));
    ui->KeyNameLabel->setGeometry(0, 0, 200, 35);
    ui->KeyNameLabel->setStyleSheet(QStringLiteral("border:none;color:#ff0000;"));
    ui->wlanAuthButton->setStyleSheet(QStringLiteral(
        "background-color:rgba(0,0,0,0); border-width:1px; border-style:none none solid none; "
        "border-color:#333333; color:#333333;"));
    ui->wlanAuthButton->setFont(LoginFont("FZLanTingHei-R-GBK", 9));
    ui->wlanUnusualLabel->setPixmap(QPixmap(QStringLiteral(":/res/unusual.png")));
    ui->wlanUnusualLabel->setScaledContents(true);
    // Keeps the current page but gives the four method buttons the look that goes with it.
    selectPage(ui->loginStackedWidget->currentIndex());
}

void LoginPage::setLineEditStyle(QLineEdit* edit, QPixmap& pixmap, QString placeholder)
{
    styleInputField(edit, pixmap, placeholder,
                    QStringLiteral("border:none;color:#2e3e59;background-color:rgb(255,255,255);border-radius:2px;"));
}

void LoginPage::setLineEditPixmap(QLineEdit* edit, QPixmap pixmap)
{
    putInputFieldIcon(edit, pixmap);
}

void LoginPage::setCheckBoxStyle(QCheckBox* box)
{
    box->setFont(LoginFont("FZLanTingHei-R-GBK", 9, 50));
    box->setStyleSheet(QStringLiteral("border:none;color:#2e3e59;"));
    auto* shadow = new QGraphicsDropShadowEffect(box);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(210, 220, 249, 255));
    shadow->setBlurRadius(5);
    box->setGraphicsEffect(shadow);
}

void LoginPage::fillServerComBox()
{
    for (const ServerItem& item : Conf()->svrList) {
        // Sub-gateways are left out, so a position in the box is not a position in svrList. Each
        // entry carries its whole ServerItem instead, and callers identify a gateway by the svr_id
        // in it.
        if (item.flags & SVR_FLAG_SUBGW) {
            continue;
        }
        ui->serverComBox->addItem(QIcon(), item.alias, QVariant::fromValue(item));
    }
}

void LoginPage::notify(const QString& text, int kind) { trayNotifyInfo(this, text, kind); }

// ---------------------------------------------------------------- window

void LoginPage::init()
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::init ======"));
    trayLoginState(0);
    JsonHandler json;
    const QString path = ConfigFile::stateFilePath();
    QString svrId = json.readStringFromJson(path, QStringLiteral("ServerId"), QString());
    const QString name = json.readStringFromJson(path, svrId, QStringLiteral("server_name"));
    // The saved gateway may have been removed or renamed since; the box then keeps its present
    // choice.
    if (ui->serverComBox->findText(name) >= 0) {
        ui->serverComBox->setCurrentText(name);
    }
    // Comes after the gateway is selected, because the method slots load the saved names and
    // passwords of the gateway chosen in the box. It also settles the page that the automatic
    // login below looks at.
    initAuthType(svrId);
    if (Conf()->showSavePwd && Conf()->showAutoLogin) {
        ui->savePwdButton->setChecked(json.readBoolFromJson(path, QStringLiteral("SavePass"), QString()));
        ui->autoLoginButton->setChecked(json.readBoolFromJson(path, QStringLiteral("AutoLogin"), QString()));
        const int page = ui->loginStackedWidget->currentIndex();
        if (json.readBoolFromJson(path, QStringLiteral("AutoLogin"), QString())) {
            // Only the password page can log in at once, its fields having just been filled. The
            // key and fingerprint pages start nothing here.
            if (page == PWD_PAGE) {
                on_loginBtn_clicked();
            } else if (page == AD_PAGE) {
                // The AD page logs in once the address request has answered.
                m_adAutoLoginPending = true;
            }
        }
    } else if (Conf()->showSavePwd) {
        ui->autoLoginButton->setChecked(false);
        ui->autoLoginButton->hide();
    } else {
        ui->savePwdButton->setChecked(false);
        ui->savePwdButton->hide();
        ui->autoLoginButton->setChecked(false);
        ui->autoLoginButton->hide();
    }
    // Asked last, so that an answer finds the gateway and the method already restored.
    askServiceState();
}

// Replaces a QWidget function that is not virtual: a call through a QWidget pointer, such as the
// one loginWindow() returns, skips the fingerprint start. The same goes for hide().
void LoginPage::show()
{
    if (ui->loginStackedWidget->currentIndex() == FINGERPRINT_PAGE && initFingerprintDevice()) {
        startGetFingerprintFeature();
    }
    activateWindow();
    QWidget::show();
}

void LoginPage::hide()
{
    if (ui->loginStackedWidget->currentIndex() == FINGERPRINT_PAGE) {
        uninitFingerprintDevice();
    }
    QWidget::hide();
}

// Rebuilds the list and applies the configuration's own gateway and method. Running the method's
// slot reloads its fields and drops what was typed, whereas refillServerComBox keeps both the
// method and the text.
void LoginPage::updateServerComBox()
{
    ui->serverComBox->clear();
    ui->serverComBox->setCurrentIndex(-1);
    fillServerComBox();
    const QString selected = ConfigFile::instance()->getSelectSvrName();
    if (!selected.isEmpty()) {
        ui->serverComBox->setCurrentText(selected);
    }
    switch (Conf()->authType) {
    case AUTH_PWD:
        on_pwdButton_clicked();
        break;
    case AUTH_AD:
        on_adButton_clicked();
        break;
    case AUTH_FINGERPRINT:
        on_fingerprintButton_clicked();
        break;
    default:
        on_keyButton_clicked();
        break;
    }
}

void LoginPage::initAuthType(QString& svrId)
{
    if (!Conf()->keyType) {
        LPLOG(QG_LOG_INFO, QStringLiteral("quillgate don't support key authtype"));
        ui->keyButton->setEnabled(false);
        ui->keyButton->hide();
    }
    if (!Conf()->pwdType) {
        LPLOG(QG_LOG_INFO, QStringLiteral("quillgate don't support pwd authtype"));
        ui->pwdButton->setEnabled(false);
        ui->pwdButton->hide();
    }
    // The window shows before the start-up reads the saved method: a method
    // the user clicked meanwhile stays, with what was typed into it.
    const bool clicked = m_methodClicked;
    // Cleared as it is read, so a click holds back the saved method for one call only.
    m_methodClicked = false;
    if (clicked) {
        LPLOG(QG_LOG_INFO, QStringLiteral("authType chosen by the user before start-up, saved one not applied"));
        return;
    }
    JsonHandler json;
    int type = json.readIntFromJson(ConfigFile::stateFilePath(), svrId, QStringLiteral("login_type"));
    // A 0 under the gateway's own entry counts as no method recorded, and the general authtype
    // entry decides. A value that matches no case ends on the password page.
    if (type == 0) {
        type = json.readIntFromJson(ConfigFile::stateFilePath(), QStringLiteral("authtype"), QString());
    }
    switch (type) {
    case AUTH_KEY:
        on_keyButton_clicked();
        // Must follow on_keyButton_clicked, which sets the flag to false; the other way round this
        // value would be lost.
        m_keyReady = true;
        break;
    case AUTH_PWD:
        on_pwdButton_clicked();
        break;
    case AUTH_AD:
        on_adButton_clicked();
        break;
    case AUTH_FINGERPRINT:
        on_fingerprintButton_clicked();
        break;
    default:
        on_pwdButton_clicked();
        LPLOG(QG_LOG_ERROR, QStringLiteral("authType error, authType:%1, use pwd authtype").arg(type));
        break;
    }
}

void LoginPage::setLoginPageState(bool enabled)
{
    // The login button is not switched here. updateLoginButton reads this flag when text changes
    // or the window repaints.
    m_loginPageEnabled = enabled;
    ui->serverComBox->setEnabled(enabled);
    ui->cfgButton->setEnabled(enabled);
    ui->savePwdButton->setEnabled(enabled);
    ui->autoLoginButton->setEnabled(enabled);
}

void LoginPage::selectPage(int index)
{
    ui->keyButton->setStyleSheet(PageButtonStyle("keytype", index == KEY_PAGE));
    ui->pwdButton->setStyleSheet(PageButtonStyle("pwdtype", index == PWD_PAGE));
    ui->adButton->setStyleSheet(PageButtonStyle("adtype", index == AD_PAGE));
    ui->fingerprintButton->setStyleSheet(PageButtonStyle("fingerprinttype", index == FINGERPRINT_PAGE));
    // A real change of page emits currentChanged, whose slot releases the fingerprint device. The
    // device must therefore be opened after this call, as on_fingerprintButton_clicked does.
    ui->loginStackedWidget->setCurrentIndex(index);
    // Undoes the hiding done by the fingerprint page, which hides the button again after calling
    // this method.
    ui->loginBtn->show();
    if (index != FINGERPRINT_PAGE) {
        ui->updateButton->hide();
        ui->fingerprintTipLabel->hide();
    }
}

void LoginPage::on_keyButton_clicked()
{
    m_adAutoLoginPending = false;
    selectPage(KEY_PAGE);
    // Treats the key as absent until it is reported again. updateLoginButton keeps the login
    // disabled meanwhile, even with a PIN typed.
    m_keyReady = false;
    ui->KeyPwdEdit->clear();
    showNoKey();
    ui->KeyPwdEdit->setFocus();
    sendRequest(ServiceCmd::GET_KEY_USER, QString());
}

void LoginPage::on_pwdButton_clicked()
{
    m_adAutoLoginPending = false;
    selectPage(PWD_PAGE);
    ui->UserNameEdit->setFocus();
    JsonHandler json;
    QString svrId = getCurrentServerUid();
    const QString name = json.readStringFromJson(ConfigFile::stateFilePath(), svrId, QStringLiteral("user_name"));
    const bool savePass = json.readBoolFromJson(ConfigFile::stateFilePath(), QStringLiteral("SavePass"), QString());
    // What is filled in depends on the options: name and password when saving is offered and
    // switched on, the name alone when it is only offered, and nothing when it is not offered.
    if (Conf()->showSavePwd && savePass) {
        QString tag = QStringLiteral("user_pwd");
        ui->UserNameEdit->setText(name);
        ui->UserPwdEdit->setText(readDecryptPwd(svrId, tag));
    } else if (Conf()->showSavePwd) {
        ui->UserNameEdit->setText(name);
        ui->UserPwdEdit->clear();
    } else {
        ui->UserNameEdit->clear();
        ui->UserPwdEdit->clear();
    }
}

void LoginPage::on_adButton_clicked()
{
    // Unlike the other method slots, this one leaves m_adAutoLoginPending alone. init sets it
    // after this slot has run, and on_serverComBox_activated clears it before calling.
    selectPage(AD_PAGE);
    // The address belongs to the gateway it was asked for. While it is empty the login button
    // stays disabled, even with both fields filled, until the request below has brought a new one.
    m_adServerAddr.clear();
    ui->AdNameEdit->setFocus();
    JsonHandler json;
    QString svrId = getCurrentServerUid();
    ui->AdNameEdit->setText(json.readStringFromJson(ConfigFile::stateFilePath(), svrId, QStringLiteral("ad_name")));
    const bool savePass = json.readBoolFromJson(ConfigFile::stateFilePath(), QStringLiteral("SavePass"), QString());
    if (savePass && Conf()->showSavePwd) {
        QString tag = QStringLiteral("ad_pwd");
        ui->AdPwdEdit->setText(readDecryptPwd(svrId, tag));
    } else {
        ui->AdPwdEdit->clear();
    }
    QJsonObject body{{QStringLiteral("svrid"), svrId}};
    sendRequest(ServiceCmd::GET_AD_ADDR, QString::fromUtf8(QJsonDocument(body).toJson()));
}

void LoginPage::on_fingerprintButton_clicked()
{
    m_adAutoLoginPending = false;
    selectPage(FINGERPRINT_PAGE);
    // These follow selectPage because it shows the login button; called later, it would undo the
    // hiding here.
    ui->loginBtn->hide();
    ui->savePwdButton->hide();
    ui->autoLoginButton->hide();
    ui->updateButton->show();
    ui->fingerprintTipLabel->show();
    ui->fingerprintTipLabel->setStyleSheet(QStringLiteral(
        "border:none;font-family:\"FZLanTingHei-R-GBK\";font-weight:normal;font-size:12px;color:#03205A;"));
    ui->fingerprintLogoLabel->setPixmap(QPixmap(QStringLiteral(":/res/fingerprinttips.png")));
    ui->fingerprintLogoLabel->setScaledContents(true);
    ui->fingerprintTipLabel->setText(QStringLiteral("正在连接指纹设备..."));
    if (initFingerprintDevice()) {
        startGetFingerprintFeature();
    }
}

void LoginPage::on_updateButton_clicked()
{
    on_fingerprintButton_clicked();
}

void LoginPage::on_loginStackedWidget_currentChanged(int /*index*/)
{
    // Runs when the fingerprint page is entered as well as left, since any change of page lands
    // here.
    uninitFingerprintDevice();
}

// The activated signal comes from the user's choice only. setCurrentText and setCurrentIndex in
// init and the refill methods do not emit it, so they never reset the page through this slot.
void LoginPage::on_serverComBox_activated(int index)
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::on_serverComBox_activated %1 ======").arg(index));
    // The page switch below puts the focus in its first field; a user who
    // steps through the gateways with the keyboard keeps the selector.
    const bool selectorFocused = ui->serverComBox->hasFocus();
    // The current method is kept and its slot run again, which replaces the fields with what is
    // saved for the newly chosen gateway.
    const int type = getCurrentAuthType();
    switch (type) {
    case AUTH_KEY:
        on_keyButton_clicked();
        break;
    case AUTH_PWD:
        on_pwdButton_clicked();
        break;
    case AUTH_AD:
        m_adAutoLoginPending = false;
        on_adButton_clicked();
        break;
    case AUTH_FINGERPRINT:
        on_fingerprintButton_clicked();
        break;
    default:
        LPLOG(QG_LOG_ERROR, QStringLiteral("login type error, type:%1").arg(type));
        break;
    }
    if (selectorFocused) {
        ui->serverComBox->setFocus(Qt::OtherFocusReason);
    }
}

void LoginPage::on_savePwdButton_clicked(bool checked)
{
    ui->savePwdButton->setChecked(checked);
    // Together with the next slot this keeps one rule: automatic login is never ticked without
    // password saving. setChecked does not emit clicked, so the two slots cannot call each other
    // in turn.
    if (!checked) {
        ui->autoLoginButton->setChecked(false);
    }
}

void LoginPage::on_autoLoginButton_clicked(bool checked)
{
    ui->autoLoginButton->setChecked(checked);
    if (checked) {
        ui->savePwdButton->setChecked(true);
    }
}

void LoginPage::on_loginBtn_clicked()
{
    QString svrId = getCurrentServerUid();
    if (svrId.isEmpty()) {
        trayLoginState(0);
        notify(QStringLiteral("未配置认证服务器地址信息！"), TIP_WARNING);
        return;
    }
    // Read while the login window is still in place, so the progress page appears exactly where it
    // was.
    m_loginActivePage->move(x(), y());
    // Comes before login(), so that a state set by a login that fails at once is not overwritten
    // by the progress state.
    updateClientStatus(1, QString());
    UserOper::instance()->setUserLogin();
    login(svrId);
}

void LoginPage::on_cfgButton_clicked()
{
    QWidget* conf = newSettingsCentre(0, m_workMode);
    conf->show();
}

void LoginPage::refillServerComBox()
{
    // The chosen gateway by its ID: the tool may have renamed it, or put
    // another before it.
    const QString current = getCurrentServerUid();
    ui->serverComBox->clear();
    ui->serverComBox->setCurrentIndex(-1);
    fillServerComBox();
    for (int i = 0; i < ui->serverComBox->count(); ++i) {
        // With A and B listed and B chosen, putting C in front gives C, A, B, and B is found at 2
        // instead of 1. If the ID is gone, the selection stays as filling the list left it.
        if (ui->serverComBox->itemData(i).value<ServerItem>().svr_id == current) {
            ui->serverComBox->setCurrentIndex(i);
            break;
        }
    }
}

void LoginPage::on_closeButton_clicked()
{
    // Only hides the window; the program keeps running, and a click on the tray icon in state 0
    // shows it again.
    hide();
}

void LoginPage::on_minButton_clicked()
{
    hide();
}

void LoginPage::on_wlanAuthButton_clicked() {}

void LoginPage::onTipWlanAuthButton() {}

void LoginPage::onGetFingerprintFeature(QString /*featureData*/, int /*featureSize*/, int /*pressTimes*/,
                                        int /*featureNum*/, int /*gType*/)
{
}

bool LoginPage::event(QEvent* event)
{
    // Both kinds are needed: a window that is already visible gets no Show when the user returns
    // to it from another program, only WindowActivate.
    if (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate) {
        ConfigFile::instance()->refreshGateways();
    }
    return BaseWidget::event(event);
}

void LoginPage::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.drawPixmap(rect(), QPixmap(QStringLiteral(":/res/login_background.png")));
    // The state may have changed without any typing (a key, the page's lock).
    updateLoginButton();
}

void LoginPage::setServiceGone(bool gone)
{
    // A repeated report of the same state stops here, so the service is asked for its state only
    // on the change from gone to running.
    if (gone == m_serviceGone) {
        return;
    }
    m_serviceGone = gone;
    m_serviceStateLabel->setVisible(gone);
    updateLoginButton();
    // The state held from before the interruption may no longer be true, so it is asked for anew.
    if (!gone) {
        askServiceState();
    }
}

void LoginPage::updateLoginButton()
{
    // Comes before the checks of each method: without the service no login can start, however
    // complete the fields are.
    if (m_serviceGone) {
        ui->loginBtn->setEnabled(false);
        setLoginButtonLook(false);
        return;
    }
    bool enabled = true;
    switch (getCurrentAuthType()) {
    case AUTH_PWD:
        enabled = !ui->UserNameEdit->text().isEmpty() && !ui->UserPwdEdit->text().isEmpty() && m_loginPageEnabled;
        break;
    case AUTH_AD:
        enabled = !ui->AdNameEdit->text().isEmpty() && !ui->AdPwdEdit->text().isEmpty() &&
                  !m_adServerAddr.isEmpty() && m_loginPageEnabled;
        break;
    case AUTH_KEY:
        // The PIN may be empty only when m_sharePwdOk is set. An unlocked page and a ready key are
        // required either way.
        enabled = m_loginPageEnabled && m_keyReady && (m_sharePwdOk || !ui->KeyPwdEdit->text().isEmpty());
        break;
    default:
        // The fingerprint page lands here. Its login button is hidden, so only the look is reset
        // and the enabled state is left alone.
        setLoginButtonLook(true);
        return;
    }
    ui->loginBtn->setEnabled(enabled);
    setLoginButtonLook(enabled);
}

// A style sheet set again asks for another paint: set only on a change, or a
// paint would schedule the next one for as long as the window is shown.
void LoginPage::setLoginButtonLook(bool on)
{
    const int look = on ? 1 : 0;
    if (look == m_loginButtonLook) {
        return;
    }
    m_loginButtonLook = look;
    ui->loginBtn->setStyleSheet(QString::fromLatin1(on ? kButtonOn : kButtonOff));
}

// Called by the progress page's back and close buttons, which reach the login window through this
// function alone.
void loginWindowBack()
{
    LoginPage::instance()->loginBackClicked();
}

int loginWindowAuthType()
{
    return LoginPage::instance()->getCurrentAuthType();
}

QString loginWindowUserName()
{
    return LoginPage::instance()->getCurrentUserName();
}

QString loginWindowServerUid()
{
    return LoginPage::instance()->getCurrentServerUid();
}

int loginWindowWorkMode()
{
    return LoginPage::instance()->getServiceWorkMode();
}

void loginWindowCmdResp(TcpResp resp)
{
    LoginPage::instance()->onRecvCmdResp(resp);
}

void loginWindowWlanHint()
{
    LoginPage::instance()->onTipWlanAuthButton();
}

QWidget* loginWindow() { return LoginPage::instance(); }

QWidget* loginWindowPanel() { return LoginPage::instance()->panelPage(); }

void loginWindowServiceState(QString uid, Event event) { LoginPage::instance()->onServiceStateChange(uid, event); }

void loginWindowTrayActivated(int reason)
{
    // reason carries the number of a QSystemTrayIcon::ActivationReason; 2 (DoubleClick) and 3
    // (Trigger) open a window, and the rest are ignored.
    LoginPage::instance()->sysTrayIconActivated(static_cast<QSystemTrayIcon::ActivationReason>(reason));
}

void loginWindowUpdateServers() { LoginPage::instance()->updateServerComBox(); }

void loginWindowCardLogin(const QString& svrId)
{
    LoginPage* page = LoginPage::instance();
    // Set before login() so that it is in place when the login runs. This path goes round
    // on_loginBtn_clicked: there is no check for an empty ID here and no change to the progress
    // page.
    page->m_cardLogin = true;
    QString id = svrId;
    page->login(id);
}

void loginWindowServiceGone(bool gone) { LoginPage::instance()->setServiceGone(gone); }

void loginWindowStart()
{
    LoginPage* page = LoginPage::instance();
    // The order matters. init may log in by itself and hide this window behind the progress page;
    // showing afterwards would bring it back. It also means the user can click before init runs,
    // which initAuthType allows for.
    page->show();
    page->init();
}

void loginWindowListen(UdpChannel* receiver)
{
    LoginPage* page = LoginPage::instance();
    // Meant to be called once. Each call adds another pair of connections, and a second one would
    // have every event handled twice.
    QObject::connect(ServiceSession::instance(), &ServiceSession::stateChanged, page, &LoginPage::onServiceStateChange);
    QObject::connect(receiver, &UdpChannel::recvServiceWorkMode, page, &LoginPage::onRecvServiceWorkMode);
}
