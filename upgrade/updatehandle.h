// One whole upgrade run: index, platform and version checks, the user's
// consent, the download into the run's own folder, the package's checks,
// and the hand-over to the service, which checks the package again itself.
#ifndef UPDATEHANDLE_H
#define UPDATEHANDLE_H

#include <QObject>
#include <QString>
#include <QStringList>

class ConfigFile;
class IUpgradeUi;

struct ConfItem {
    QString Platform;
    QString File;
    QString Version;
    QString CheckSum;
    QString FileVerify;
    QString Desc;
};

class UpdateHandle : public QObject {
    Q_OBJECT
public:
    static constexpr int VERSION_CMD = 22;
    static constexpr int INSTALL_CMD = 26;
    // Bounds of the index fetch: time for the whole reply, and its size.
    static constexpr int INDEX_WAIT_MS = 15000;
    static constexpr int MAX_INDEX_BYTES = 64 * 1024;
    static constexpr int INSTALL_WAIT_MS = 2000;

    UpdateHandle(ConfigFile* conf, IUpgradeUi* ui, QObject* parent = nullptr);

    // Only "0" as the one argument is a run the user asked for.
    static bool isAutomaticRun(const QStringList& args);

    // 0 when the package went to the service, -1 otherwise.
    int start(bool automatic);

    int getJsonFileUrlAddr(bool fromUpgradeAddr, QString& url);
    QString getJsonFileByUrl(const QString& url);
    static ConfItem parseIndex(const QByteArray& text);
    static int checkVer(QString current, const QString& offered);
    static QString getSoftFileUrlAddr(const QString& indexUrl, const ConfItem& item);
    // 0 when signature is the update key's over the digest checkSum names
    // (hex SHA-256; hex MD5 only where the root settings allow it), -2 not.
    static int fileVerify(const QString& checkSum, const QString& signature);
    // Whether the root settings still take packages signed over MD5.
    static bool md5Allowed();
    QString currentVersion();

    void setDataLocation(const QString& dir) { m_dataDir = dir; }
    void setIndexWait(int ms) { m_indexWaitMs = ms; }
    void setStallTimeout(int seconds) { m_stallSeconds = seconds; }
    // The package path of the last run (empty when none was downloaded).
    QString packagePath() const { return m_packagePath; }

private:
    int fail(bool tell, const QString& text);
    void startUpdateTool();

    ConfigFile* m_conf;
    IUpgradeUi* m_ui;
    QString m_dataDir;
    QString m_packagePath;
    int m_indexWaitMs = INDEX_WAIT_MS;
    int m_stallSeconds = 30;
};

#endif
