// Stand-in of the main panel: the calls the login window makes, recorded,
// and the service-gone event its home window raises from inside itself.
#ifndef PANELPAGE_H
#define PANELPAGE_H

#include <QStringList>
#include <QWidget>

#include "event.h"

class PanelPage : public QWidget {
    Q_OBJECT
public:
    explicit PanelPage(QWidget* parent = nullptr);
    ~PanelPage() override;

    void init();
    void dealServerLoginSuccess(QString& userName, QString& svrId, int serverType);
    void rmDesktopListByServer(QString& svrId);
    // The home window's "service gone": the event goes out, then the panel
    // goes on with its own work, as the real one does.
    void raiseServiceGone();

    QStringList m_logins;   // "user|id|type" per call
    QStringList m_removed;  // ids passed to rmDesktopListByServer
    int m_afterEvent = 0;

    static int s_alive;

signals:
    void serviceStateChange(QString uid, Event event);
};

#endif
