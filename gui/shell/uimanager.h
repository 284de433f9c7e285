// Start-up of the program instance: style, log level, icon cache, the
// notification receiver's thread, the periodic upgrade check, tray and login
// window. Its destruction stops the receiver and joins its thread.
#ifndef UIMANAGER_H
#define UIMANAGER_H

#include <QMap>
#include <QObject>
#include <QPixmap>

class QThread;
class QTimer;
class UdpChannel;

extern QMap<QString, QPixmap*> g_imageMap;

class UiManager : public QObject {
    Q_OBJECT
public:
    static constexpr int UPGRADE_INTERVAL_MS = 86400000;

    explicit UiManager(QObject* parent = nullptr);
    ~UiManager() override;

    void init();
    void startUpgrade();
    // The part of init() that runs the upgrade tool: once now when checkNow,
    // then each time the daily timer fires.
    void startUpgradeChecks(bool checkNow);
    QTimer* upgradeTimer() const { return m_upgradeTimer; }

    // The folder the upgrade tool is run from: the program's own unless a
    // test points it elsewhere.
    QString m_programDir;

public slots:
    void onTimeOut();

private:
    void watchService();

    QTimer* m_upgradeTimer;
    UdpChannel* m_receiver = nullptr;
    QThread* m_receiverThread = nullptr;
};

#endif
