/*
 * Finds a hotspot's sign-in page by sending an HTTP probe from a worker thread, then shows the
 * address and opens it in the desktop browser on request. The constructor asks for the probe's
 * pass rule and starts the first probe. Its result returns through on_redirectUrlFinished, which
 * fills the address and page text the buttons use. m_probeDone is 0 while a probe runs, and the
 * close button refuses until it is 1, then withdraws the pass rules.
 */
#include "wifiauthdlg.h"

#include <QDesktopServices>
#include <QFile>
#include <QPainter>
#include <QThread>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basefunc.h"
#include "passednetrule.h"
#include "quillgatelog.h"
#include "redirecturltask.h"
#include "uiroutes.h"
#include "ui_wifiauthdlg.h"

#define WADLOG(level, text) QGLOG(level, "wifiauthdlg", text)

namespace {

QFont wifiFont(int points, int weight)
{
    QFont font(QStringLiteral("FZLanTingHei-R-GBK"), points);
    font.setWeight(weight);
    return font;
}

const char kSearchIdleStyle[] =
    "background-color:rgba(0,0,0,0); border-color:#1A3367; border-width:1px; border-radius:2px; "
    "border-style:solid; color:#1A3367;";

}  // namespace

WifiAuthDlg::WifiAuthDlg(const QString& wlanName, const QString& probeAddr, QWidget* parent)
    : BaseDialog(parent), ui(new Ui_WifiAuthDlg), m_wlanName(wlanName)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setModal(true);
    setWindowTitle(QStringLiteral("WiFi认证"));
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/res/logo.png")));
    ui->logoLabel->setScaledContents(true);
    ui->figureLabel->setPixmap(QPixmap(QStringLiteral(":/res/wlanLogo.png")));
    ui->figureLabel->setScaledContents(true);
    ui->closeButton->setToolTip(QStringLiteral("关闭"));

    ui->openAuthPageButton->setStyleSheet(QStringLiteral(
        "border: none;border-radius:5px;color: white;background-color:qlineargradient(spread:pad, x1:0, y1:0, "
        "x2:1, y2:0, stop:0 #fda94d,stop:1 #f68344);"));
    ui->wlanAuthTitleLabel->setFont(wifiFont(12, 57));
    ui->wlanAuthTitleLabel->setStyleSheet(QStringLiteral("color: #2e3e59;"));
    ui->explainLabel->setFont(wifiFont(10, 57));
    ui->explainLabel->setWordWrap(true);
    ui->explainLabel->setText(
        QStringLiteral("您当前所连接的WiFi热点，可能已开启WiFi portal认证，请先获取链接完成身份认证，即可连接WiFi"));
    ui->explainLabel->setStyleSheet(QStringLiteral("color:rgba(51,51,51,0.8);"));
    ui->searchButton->setFont(wifiFont(11, 50));
    ui->searchButton->setStyleSheet(QLatin1String(kSearchIdleStyle));
    ui->responseButton->setFont(wifiFont(11, 50));
    ui->responseButton->setStyleSheet(QStringLiteral(
        "background-color:rgba(0,0,0,0); border-width:1px; border-style:none none solid none; "
        "border-color:#1A3367; color:#1A3367;"));
    for (QLabel* label : {ui->wlanTitleLabel, ui->authAddrTitleLabel}) {
        label->setFont(wifiFont(11, 57));
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setStyleSheet(QStringLiteral("color:rgba(51,51,51,1);"));
    }
    ui->wlanNameLabel->setFont(wifiFont(11, 57));
    ui->wlanNameLabel->setText(m_wlanName);
    ui->wlanNameLabel->setStyleSheet(QStringLiteral("color:rgba(51,51,51,1);"));
    ui->authAddrLabel->setFont(wifiFont(11, 57));
    ui->authAddrLabel->setStyleSheet(QStringLiteral("color:rgba(51,51,51,1);"));

    m_probeAddr = probeAddr;
    regObjEventFilter(this);
    // Sent before the first probe starts, since that probe connects to this same address and port.
    // on_closeButton_clicked withdraws it with the same two values.
    EditPassedNetRule(m_probeAddr, PROBE_PORT, true);
    on_searchButton_clicked();
}

WifiAuthDlg::~WifiAuthDlg()
{
    // A probe still running ends before its thread object goes.
    for (QThread* thread : findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly)) {
        thread->quit();
        // quit() only ends the event loop and cannot interrupt startTask, so this blocks until the
        // running requests return. With two requests of at most 10 seconds each, that can take
        // about 20 seconds.
        thread->wait();
    }
    delete ui;
}

QString WifiAuthDlg::pageTextPath()
{
    return QStringLiteral("%1/url.txt").arg(getAppDataLocation());
}

void WifiAuthDlg::EditPassedNetRule(const QString& addr, int port, bool pass)
{
    sendPassedNetRule(addr, port, pass);
}

void WifiAuthDlg::on_searchButton_clicked()
{
    const QString url = QStringLiteral("http://%1:%2").arg(m_probeAddr).arg(PROBE_PORT);
    m_probeDone = 0;
    ui->authAddrLabel->setText(QStringLiteral("探测中,请勿退出..."));
    // Disabled until the result arrives, so that a second click cannot replace m_probeThread while
    // its probe is running; on_redirectUrlFinished would then stop the wrong thread.
    ui->searchButton->setEnabled(false);
    ui->searchButton->setStyleSheet(QStringLiteral(
        "background-color:rgba(0,0,0,0); border-color:#1A3367; border-width:1px; border-radius:2px; "
        "border-style:solid; color:rgba(189,197,204,1);"));
    m_probeThread = new QThread(this);
    // Created without a parent because Qt refuses to move an object that has one to another
    // thread. The finished connection below frees it instead.
    auto* task = new RedirectUrlTask(url);
    connect(m_probeThread, &QThread::started, task, &RedirectUrlTask::startTask);
    connect(m_probeThread, &QThread::finished, task, &QObject::deleteLater);
    // The task lives on the worker thread and the dialog on its own, so this signal is queued and
    // the slot touches the widgets on the dialog's thread.
    connect(task, &RedirectUrlTask::redirectUrlFinished, this, &WifiAuthDlg::on_redirectUrlFinished);
    task->moveToThread(m_probeThread);
    m_probeThread->start(QThread::InheritPriority);
}

void WifiAuthDlg::on_redirectUrlFinished(QString redirectUrl, QString downloadData)
{
    if (m_probeThread) {
        // startTask has returned or is about to, but the thread would go on waiting in its event
        // loop. Ending the loop emits finished, which deletes the task.
        m_probeThread->exit(0);
    }
    if (!redirectUrl.isEmpty()) {
        m_authUrl = redirectUrl;
        // An empty page leaves m_pageText as it was, so a redirect whose page could not be fetched
        // does not erase text already held.
        if (!downloadData.isEmpty()) {
            m_pageText = downloadData;
        }
    } else {
        // Without a redirect the portal is assumed to be on the probed host itself, at
        // FALLBACK_PORT, so m_authUrl is filled after every finished probe.
        m_authUrl = QStringLiteral("http://%1:%2").arg(m_probeAddr).arg(FALLBACK_PORT);
    }
    SetElideText(ui->authAddrLabel, m_authUrl);
    m_probeDone = 1;
    ui->searchButton->setEnabled(true);
    ui->searchButton->setStyleSheet(QLatin1String(kSearchIdleStyle));
    WADLOG(QG_LOG_INFO, QStringLiteral("url:%1").arg(m_authUrl));
}

void WifiAuthDlg::on_openAuthPageButton_clicked()
{
    if (m_authUrl.isEmpty()) {
        trayNotifyInfo(this, QStringLiteral("当前地址为空，请等待探测完成..."), TIP_WARNING);
        return;
    }
    const QUrl url(m_authUrl);
    const QString scheme = url.scheme().toLower();
    // A redirect names the page; only a web page is let through and opened.
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        WADLOG(QG_LOG_ERROR, QStringLiteral("portal address refused:%1").arg(m_authUrl));
        return;
    }
    // Kept so that on_closeButton_clicked can withdraw this rule. An empty m_authHost there means
    // that no portal page was let through.
    m_authHost = url.host(QUrl::FullyDecoded);
    m_authPort = url.port(PROBE_PORT);
    EditPassedNetRule(m_authHost, m_authPort, true);
    QDesktopServices::openUrl(url);
}

void WifiAuthDlg::on_closeButton_clicked()
{
    if (m_probeDone == 0) {
        trayNotifyInfo(this, QStringLiteral("请等待当前操作完成..."), TIP_WARNING);
        return;
    }
    EditPassedNetRule(m_probeAddr, PROBE_PORT, false);
    if (!m_authHost.isEmpty()) {
        EditPassedNetRule(m_authHost, m_authPort, false);
    }
    close();
}

void WifiAuthDlg::on_responseButton_clicked()
{
    const QString path = pageTextPath();
    // The portal's text stays the user's own; a link planted there is not followed.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd >= 0) {
        // The mode given to open() applies only when the file is created. A file left from an
        // earlier run keeps its old mode until this call narrows it to the owner.
        fchmod(fd, 0600);
        QFile file;
        // After a successful open the QFile owns the descriptor and close() releases it. When the
        // open fails the descriptor is still this function's, hence the explicit close in the
        // other branch.
        if (file.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
            file.write(m_pageText.toUtf8());
            file.close();
        } else {
            ::close(fd);
        }
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void WifiAuthDlg::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.drawPixmap(rect(), QPixmap(QStringLiteral(":/res/center_bg.png")));
}
