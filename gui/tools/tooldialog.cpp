/*
 * Drives a window in which a list on the left selects one of five stacked pages, and passes the
 * user's requests to a service. Row n of the list belongs to page n of the stack: a click selects
 * the page, and a page change moves the highlight to the matching row. Requests leave through
 * ServiceSession with a deadline; their replies arrive later in onRecvResponse, which reports
 * failures or hands the reply to the handler for its action. File prompts and questions go through
 * function pointers, set here to modal dialogs.
 */
#include "tooldialog.h"

#include <utility>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include "jsonhandler.h"
#include "messageboxdialog.h"
#include "outsidetools.h"
#include "ownedmodal.h"
#include "processmanager.h"
#include "quillgatelog.h"
#include "servicesession.h"
#include "settingsstyle.h"
#include "tooldialogform.h"
#include "uiroutes.h"

#define TOOLLOG(level, text) QGLOG(level, "tooldialog.cpp", text)

namespace {

const char kOrangeBig[] =
    "background-color:qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 #fda94d,stop:1 "
    "#f68344);color:white;border:none;border-radius:4px;";

// Qt's own file prompts live on the stack with their parent: one on the heap
// instead, so that the tools dialog may go while it is open.
QString AskFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                    QFileDialog::AcceptMode mode)
{
    // Saving accepts a name that does not exist yet, while opening insists on an existing file. A
    // cancelled prompt gives an empty string, and value(0) gives the same if the selection is
    // empty, so callers have one case to test.
    COwnedModal<QFileDialog> dialog(new QFileDialog(parent, caption, dir, filter));
    dialog->setAcceptMode(mode);
    dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted) {
        return QString();
    }
    return dialog->selectedFiles().value(0);
}

// Has the exact signature of m_saveFileName, so the constructor can store it there; OpenFileName
// does the same for m_openFileName.
QString SaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    return AskFileName(parent, caption, dir, filter, QFileDialog::AcceptSave);
}

QString OpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    return AskFileName(parent, caption, dir, filter, QFileDialog::AcceptOpen);
}

// The request's name in a failure message.
QString RequestName(const QString& action)
{
    // The keys must match the action strings used in requests. An action not listed here, or an
    // empty one, falls through to the general word for a request.
    const std::pair<const char*, const char*> names[] = {
        {"UIGetCertInfo", "获取证书信息"}, {"UIGetUserCert", "导出证书"}, {"UIGetPolicys", "获取访问策略"},
        {"UIMakeP10", "生成P10文件"},      {"UIImportCert", "导入证书"},
    };
    for (const auto& n : names) {
        if (action == QLatin1String(n.first)) {
            return QString::fromUtf8(n.second);
        }
    }
    return QStringLiteral("请求");
}

int AskQuestion(QWidget* parent, const QString& text)
{
    COwnedModal<MessageBoxDialog> box(new MessageBoxDialog(1, 250, 180, parent));
    box->setMessage(text);
    return box.exec();
}

}  // namespace

ToolDialog::ToolDialog(QWidget* parent)
    : BaseDialog(parent),
      m_programDir(QCoreApplication::applicationDirPath()),
      m_desktopDir(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)),
      m_saveFileName(SaveFileName),
      m_openFileName(OpenFileName),
      m_ask(AskQuestion),
      ui(new Ui_ToolDialog)
{
    // Must come first: it fills the pointers in ui that the rest of the constructor uses. It also
    // connects the slots named on_<widget>_<signal>, which is why the button slots have no connect
    // call here.
    ui->setupUi(this);
    setModal(true);
    m_policyList.clear();
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    setWindowTitle(QStringLiteral("辅助工具"));
    regObjEventFilter(this);
    ui->titleLabel->setStyleSheet(QStringLiteral("font-family:FZLanTingHei-R-GBK;color:#ffffff;font-size:16px"));
    // The label already has its fixed size of 19 by 22 at this point, so the pixmap can be scaled
    // to it before any layout has run.
    ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/res/conf.png"))
                                 .scaled(ui->logoLabel->size(), Qt::KeepAspectRatio, Qt::FastTransformation));
    ui->logoLabel->setScaledContents(true);

    ui->treeWidget->setFrameStyle(0);
    ui->treeWidget->setIndentation(20);
    ui->treeWidget->setIconSize(QSize(25, 25));
    // The order must follow the page order in setupUi, because rows and pages are matched by
    // index. The captions are also what on_treeWidgetItemClicked searches for, so a changed
    // caption must be changed there too.
    const std::pair<const char*, const char*> entries[] = {
        {"组件检查", ":res/tool/diagnose_selected.png"}, {"访问策略", ":res/tool/policy_selected.png"},
        {"本地证书", ":res/tool/localcert_selected.png"}, {"离线制证", ":res/tool/trustcert_selected.png"},
        {"其他工具", ":res/tool/systemlog_selected.png"}};
    for (const auto& e : entries) {
        auto* item = new QTreeWidgetItem(ui->treeWidget, QStringList{QString::fromUtf8(e.first)});
        item->setFont(0, settingsstyle::Font(13, 50));
        item->setIcon(0, QIcon(QLatin1String(e.second)));
    }
    // Connected by hand, because the slot's name does not have the on_<widget>_<signal> form that
    // connecting by name looks for.
    connect(ui->treeWidget, &QTreeWidget::itemClicked, this, &ToolDialog::on_treeWidgetItemClicked);
    // However a page is opened, the list highlights it.
    connect(ui->stackedWidget, &QStackedWidget::currentChanged, this, [this](int index) {
        if (QTreeWidgetItem* item = ui->treeWidget->topLevelItem(index)) {
            ui->treeWidget->setCurrentItem(item);
        }
    });
    // Opens the first page through the same path as a real click, so both connections above must
    // already exist. The init functions have not run yet, so slots reached from here cannot count
    // on what those set up.
    emit ui->treeWidget->itemClicked(ui->treeWidget->topLevelItem(0), 0);
    ui->treeWidget->setCurrentItem(ui->treeWidget->topLevelItem(0));

    initDiagnoseItem();
    initPolicyItem();
    initCertItem();
    initCryptoItem();
    initOtherItem();
}

ToolDialog::~ToolDialog()
{
    // The timer goes before the form, so it cannot fire while the form is being taken down.
    // Deleting ui frees only the set of pointers; the widgets are children of the dialog and go
    // with it.
    delete m_diagnoseTimer;
    m_diagnoseTimer = nullptr;
    delete ui;
}

void ToolDialog::notify(const QString& text, int kind)
{
    trayNotifyInfo(this, text, kind);
}

void ToolDialog::sendAction(const QJsonObject& request)
{
    // The action is kept for the reply, since a failed reply may not name one and the message to
    // the user still has to say which request failed.
    const QString asked = request.value(QStringLiteral("action")).toString();
    ServiceReply* reply = ServiceSession::instance()->ask(this, ServiceCmd::JSON_ACTION,
                                                          QString::fromUtf8(QJsonDocument(request).toJson()),
                                                          ServiceSession::requestDeadlineMs());
    // Having this as context makes Qt drop the connection when the dialog is destroyed, so a late
    // reply finds no receiver.
    connect(reply, &ServiceReply::finished, this, [this, asked](TcpResp resp) { onRecvResponse(asked, resp); });
}

void ToolDialog::on_treeWidgetItemClicked(QTreeWidgetItem* item, int column)
{
    const QString text = item ? item->text(column) : QString();
    if (text.isEmpty()) {
        return;
    }
    if (text.contains(QStringLiteral("组件检查"))) {
        ui->stackedWidget->setCurrentIndex(0);
    }
    if (text.contains(QStringLiteral("访问策略"))) {
        ui->stackedWidget->setCurrentIndex(1);
        ui->policyLineEdit->setFocus(Qt::OtherFocusReason);
    }
    if (text.contains(QStringLiteral("本地证书"))) {
        ui->stackedWidget->setCurrentIndex(2);
        // Starts from the first inner page each time, then asks for a refresh, so a click on the
        // row that is already open also reloads.
        ui->certStackedWidget->setCurrentIndex(0);
        on_refreshButton_clicked();
    }
    if (text.contains(QStringLiteral("离线制证"))) {
        ui->stackedWidget->setCurrentIndex(3);
    }
    if (text.contains(QStringLiteral("其他工具"))) {
        ui->stackedWidget->setCurrentIndex(4);
    }
    // Needed as well as the currentChanged handler, because that signal stays silent when the page
    // is already the current one.
    ui->treeWidget->setCurrentItem(ui->treeWidget->topLevelItem(ui->stackedWidget->currentIndex()));
}

void ToolDialog::keyPressEvent(QKeyEvent* event)
{
    // Enter starts a search on the policy page only. Nothing is passed to the base class, so
    // QDialog's own key handling, such as Escape rejecting the dialog, does not run.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && ui->stackedWidget->currentIndex() == 1) {
        on_searchPolicyButton_clicked();
    }
}

void ToolDialog::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setBrush(QBrush(QColor(46, 62, 89)));
    // The band is 34 pixels high (0 to 33 inclusive) and lies behind the title row, which ends at
    // 3 + 28 = 31.
    painter.drawRect(QRect(QPoint(0, 0), QPoint(width() - 1, 33)));
}

void ToolDialog::onRecvResponse(const QString& asked, TcpResp resp)
{
    const QString action = JsonHandler().msgRespInfoParse(resp.buf.toUtf8(), QString(), QStringLiteral("action"));
    // An error does not always end here: if the reply names its action, control goes on to that
    // action's handler, which must therefore check resp.err itself. Without an action, a failed
    // "UIGetPolicys" is reported under the name RequestName gives for it.
    if (resp.err != 0) {
        TOOLLOG(QG_LOG_ERROR, QStringLiteral("QuillGateClient json action error, errno:%1").arg(resp.err));
        // A reply naming its action is shown by that action's handler.
        if (resp.cmd == ServiceCmd::RESTART_SERVICE || action.isEmpty()) {
            const QString what =
                resp.cmd == ServiceCmd::RESTART_SERVICE ? QStringLiteral("重启服务") : RequestName(asked);
            notify(RequestFailureText(what, resp), TIP_ERROR);
            return;
        }
    }
    if (resp.cmd == ServiceCmd::RESTART_SERVICE) {
        TOOLLOG(QG_LOG_INFO, QStringLiteral("recv restart response"));
        return;
    }
    if (resp.cmd != ServiceCmd::JSON_ACTION) {
        return;
    }
    // Dispatch follows the action in the reply, not the one asked for; an action without an entry
    // is dropped silently.
    const std::pair<const char*, void (ToolDialog::*)(TcpResp&)> routes[] = {
        {"UIGetCertInfo", &ToolDialog::dealGetCertInfoResp}, {"UIGetUserCert", &ToolDialog::dealGetUserCertResp},
        {"UIGetPolicys", &ToolDialog::dealGetPolicyResp},    {"UIMakeP10", &ToolDialog::dealApplyP10Resp},
        {"UIImportCert", &ToolDialog::dealImportCertResp},
    };
    for (const auto& r : routes) {
        if (action == QLatin1String(r.first)) {
            (this->*r.second)(resp);
            return;
        }
    }
}

void ToolDialog::initOtherItem()
{
    for (QPushButton* b : {ui->logButton, ui->restartServiceButton, ui->spiToolButton}) {
        b->setStyleSheet(QLatin1String(kOrangeBig));
        b->setFont(settingsstyle::Font(11, 57));
    }
}

void ToolDialog::on_restartServiceButton_clicked()
{
    ServiceReply* reply = ServiceSession::instance()->ask(this, ServiceCmd::RESTART_SERVICE, QString(),
                                                          ServiceSession::requestDeadlineMs());
    // A restart has no action, so an empty one is passed on; onRecvResponse recognises this reply
    // by its command.
    connect(reply, &ServiceReply::finished, this, [this](TcpResp resp) { onRecvResponse(QString(), resp); });
}

void ToolDialog::on_logButton_clicked()
{
    // An empty notice means there is nothing to tell the user.
    const QString notice = openServiceLog(m_programDir);
    if (!notice.isEmpty()) {
        notify(notice, TIP_ERROR);
    }
}

void ToolDialog::on_spiToolButton_clicked()
{
    const QString notice = runSpiTool(m_programDir);
    if (!notice.isEmpty()) {
        notify(notice, TIP_ERROR);
    }
}

// The dialog gets no parent, so no parent widget will delete it.
QWidget* newToolDialog() { return new ToolDialog(nullptr); }
