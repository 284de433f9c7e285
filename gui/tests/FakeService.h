// The Python stand-in of the root service for the desktop program's tests:
// started with a scenario, its recorded requests read back as JSON.
#ifndef FAKESERVICE_H
#define FAKESERVICE_H

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "GuiTestSupport.h"

namespace guitest {

class CFakeService {
public:
    // scenario: the JSON object of replies; points the channels at the fake.
    bool Start(const QJsonObject& scenario, int notifyPort = 10315);
    ~CFakeService();
    // New replies for the running fake; the record starts empty again.
    bool Reload(const QJsonObject& scenario);
    int Port() const { return m_server.Port(); }
    QList<QJsonObject> Requests() const;
    // Only those of one command: a window left from an earlier test may ask
    // for the gateway list (command 1) whenever the desktop activates it.
    QList<QJsonObject> Requests(int cmd) const;

private:
    bool WriteScenario(const QJsonObject& scenario);

    QTemporaryDir m_dir;
    CServer m_server;
};

QString FakeServicePath();

}  // namespace guitest

#endif
