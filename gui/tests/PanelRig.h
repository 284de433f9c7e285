// The main panel pages on their own: a private data folder, configured
// gateways with their states, the addresses handed to the desktop, the
// notices shown and the icon server.
#ifndef PANELRIG_H
#define PANELRIG_H

#include <QJsonArray>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include "GuiTestSupport.h"

struct App;
class AppItem;

namespace guitest {

// Receives what the pages hand to the desktop's URL handler.
class CUrlCatcher : public QObject {
    Q_OBJECT
public:
    CUrlCatcher();
    ~CUrlCatcher() override;
    QStringList opened;

public slots:
    void open(const QUrl& url);
};

class CPanelRig {
public:
    // Gateways g1..gN with aliases "Gate g1"...; each in state 1 unless set.
    explicit CPanelRig(const QStringList& gateways = {QStringLiteral("g1"), QStringLiteral("g2")});
    ~CPanelRig();

    QString DataDir() const { return m_dir.path() + QStringLiteral("/velmar"); }
    QString ListPath() const;
    QString IconUrl(const char* route) const;
    bool StartIcons();
    // Puts the apps into the registry under serverId, as the file would.
    void Load(const QString& serverId, const QList<App>& apps);
    void WriteFile(const QByteArray& text) const;
    QByteArray ReadFile() const;

    QString userKey = QStringLiteral("0123456789abcdef0123456789abcdef");
    CUrlCatcher urls;
    CLogSink log;

private:
    QTemporaryDir m_dir;
    QByteArray m_oldData;
    CServer m_icons;
};

App MakeApp(const QString& name, const QString& desktopId, const QString& url = QString(), bool favourite = false);
// Texts of the notices (toasts) currently shown, sorted; closes them.
QStringList TakeToasts();

}  // namespace guitest

#endif
