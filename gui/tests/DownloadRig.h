// The zero-configuration download's surroundings for the desktop program's
// tests: the Python configuration server with its TLS and signing keys, the
// administrator's settings that trust them, and the login window's rig.
#ifndef DOWNLOADRIG_H
#define DOWNLOADRIG_H

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "GuiTestSupport.h"
#include "LoginRig.h"
#include "configdata.h"

namespace guitest {

// Keys and certificates made once for every case: the TLS server's, a CA
// that did not issue it, and the configuration signing key (RSA-1024).
struct ConfPki {
    QTemporaryDir dir;
    TestPki tls;
    QString signKey;
    QString modulusHex;
    bool ok = false;
};
ConfPki& ConfServerPki();

// A platform's entry of "engineconf".
QJsonObject Platform(const char* arch, const QJsonObject& extra);
// The configuration the server hands out in the good cases.
QJsonObject GoodConfig();

// One attempt's surroundings: the rig (fake service, login window, data
// folder), the administrator's settings and a configuration server.
class CDownloadRig {
public:
    CDownloadRig();
    ~CDownloadRig();

    // The settings and the download's limits, with the fake's replies given
    // over the defaults (digest, pass rules, command 3).
    bool Start(const QJsonObject& replies, const QString& caBundle = QString());
    // The settings and limits alone, for a service that is not the fake.
    bool StartSettings(const QString& caBundle = QString());
    // The one configuration server of the run, switched to the mode; it
    // serves the configuration given at its first start.
    bool StartServer(const char* mode, const QJsonObject& served = GoodConfig());
    // Runs one attempt without the address dialog to its end.
    bool RunAttempt();
    QList<bool> PassFlags() const;
    // Waits until every pass the fake was asked for has been withdrawn: the
    // withdrawal follows the attempt's end on the program's request queue,
    // and one left on its way would reach the next case's fake.
    bool WaitPassesWithdrawn() const;
    QList<QJsonObject> ServerRecord() const;
    static QString RecordPath();

    CLoginRig rig;

private:
    QTemporaryDir m_dir;
    CSettingsFile m_settings;
    // The model's pauses and limits as they were: tests that run later in
    // the program get them back.
    int m_savedApplyPauseMs = -1;
    int m_savedRefillPauseMs = -1;
    int m_savedStallSeconds = -1;
    int m_savedTotalSeconds = -1;
    // The model as it was: a download changes the login kind, the gateway
    // list and more, which later windows of the program would start with.
    ConfigData m_savedConf;
};

}  // namespace guitest

#endif
