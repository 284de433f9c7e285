#include "uimanager.h"

#include <QApplication>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "configfile.h"
#include "fontsubstitution.h"
#include "iconcache.h"
#include "notificationwatch.h"
#include "outsidetools.h"
#include "quillgatelog.h"
#include "servermgr.h"
#include "servicesession.h"
#include "udpchannel.h"
#include "uiroutes.h"

QMap<QString, QPixmap*> g_imageMap;

#define UILOG(level, text) QGLOG(level, "uimanager", text)

UiManager::UiManager(QObject* parent)
    : QObject(parent), m_programDir(QCoreApplication::applicationDirPath()), m_upgradeTimer(new QTimer)
{
    // The login window first: the tray, made next with its menu, is its child.
    loginWindow();
    trayMenu();
    m_upgradeTimer->setInterval(UPGRADE_INTERVAL_MS);
}

UiManager::~UiManager()
{
    if (m_receiverThread) {
        // The receiver's loop ends on stop(); its thread is joined before it goes.
        m_receiver->stop();
        m_receiverThread->quit();
        if (!m_receiverThread->wait(5000)) {
            UILOG(QG_LOG_ERROR, QStringLiteral("notification receiver did not end"));
        }
    }
    m_upgradeTimer->stop();
    delete m_upgradeTimer;
}

void UiManager::init()
{
    UILOG(QG_LOG_DEBUG, QStringLiteral("====== UiManager::init ======"));
    m_receiver = new UdpChannel;
    // The service's pushes reach the windows through the session, on this
    // thread; in this order the login window, the tray and the SMS dialog
    // hear a state change one after another.
    connect(m_receiver, &UdpChannel::serviceStateChange, ServiceSession::instance(), &ServiceSession::reportState);
    loginWindowListen(m_receiver);
    trayListen();
    smsDialogListen();
    connect(m_receiver, &UdpChannel::downloadConfig, ConfigFile::instance(), &ConfigFile::onDownLoadConfig);
    NotificationWatch* watch = NotificationWatch::instance();
    connect(m_receiver, &UdpChannel::serviceStateChange, watch, [watch] { watch->arrived(); });
    connect(m_receiver, &UdpChannel::recvServiceWorkMode, watch, [watch] { watch->arrived(); });
    connect(watch, &NotificationWatch::missing, loginWindow(),
            [](const QString& text) { trayNotifyInfo(nullptr, text, TIP_WARNING); });
    // Set before the receiver's thread starts: it logs from its first datagram.
    QuillGateLog::instance()->m_level = ConfigFile::instance()->m_conf->openDebugLog ? QG_LOG_DEBUG : QG_LOG_INFO;
    // Bound before the login window's state query: its push must find it.
    m_receiver->listen();
    m_receiverThread = new QThread(this);
    connect(m_receiverThread, &QThread::started, m_receiver, &UdpChannel::run);
    connect(m_receiverThread, &QThread::finished, m_receiver, &QObject::deleteLater);
    m_receiver->moveToThread(m_receiverThread);
    m_receiverThread->start();

    qApp->setStyleSheet(loadStyleSheet());
    iconcache::loadIndex();
    startUpgradeChecks(ConfigFile::instance()->m_conf->checkNewVersion);
    ServerMgr::instance()->init(&ConfigFile::instance()->m_conf->svrList);
    trayStart();
    loginWindowStart();
    watchService();
}

// A stopped service is said once, in a popup and in the login window, and
// so is its return.
void UiManager::watchService()
{
    ServiceSession* session = ServiceSession::instance();
    connect(session, &ServiceSession::gone, loginWindow(), [](const QString& text) {
        loginWindowServiceGone(true);
        trayNotifyInfo(nullptr, text, TIP_WARNING);
    });
    connect(session, &ServiceSession::back, loginWindow(), [](const QString& text) {
        loginWindowServiceGone(false);
        trayNotifyInfo(nullptr, text, TIP_INFO);
    });
    session->watchService();
}

void UiManager::startUpgradeChecks(bool checkNow)
{
    if (checkNow) {
        startUpgrade();
    }
    connect(m_upgradeTimer, &QTimer::timeout, this, &UiManager::onTimeOut);
    m_upgradeTimer->start();
}

void UiManager::startUpgrade()
{
    runUpgradeTool(m_programDir, QStringLiteral("1"));
}

void UiManager::onTimeOut()
{
    UILOG(QG_LOG_INFO, QStringLiteral("upgrade timer timeout, begin start QuillGateUpgrade"));
    startUpgrade();
}
