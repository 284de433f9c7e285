/*
 * Runs a Python service as a child process for one test and exchanges two files with it in a
 * temporary folder: a scenario of replies written here, and a record of requests read back as one
 * JSON object per line. Start writes the scenario, launches the process and then points the
 * program's service ports at it; Reload swaps the scenario while it runs.
 */
#include "FakeService.h"

#include <cstdio>

#include <QFile>
#include <QJsonDocument>

#include "serviceports.h"
#include "qg_testing/TestPaths.h"

namespace guitest {

QString FakeServicePath()
{
    return (QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/fakeservice/fakeservice.py"));
}

bool CFakeService::WriteScenario(const QJsonObject& scenario)
{
    // Written beside and renamed over, so the fake never reads half a file.
    const QString path = m_dir.path() + QStringLiteral("/scenario.json");
    QFile file(path + QStringLiteral(".new"));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(QJsonDocument(scenario).toJson());
    file.close();
    // QFile::rename refuses a target that exists, so the C function does the replacing; both names
    // lie in one folder, which keeps it a single step.
    return ::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) == 0;
}

bool CFakeService::Reload(const QJsonObject& scenario)
{
    // Removed before the new scenario is in place, so no request answered from the new replies is
    // lost with the old record.
    QFile::remove(m_dir.path() + QStringLiteral("/record.jsonl"));
    return WriteScenario(scenario);
}

bool CFakeService::Start(const QJsonObject& scenario, int notifyPort)
{
    if (!WriteScenario(scenario)) {
        return false;
    }
    if (!m_server.Start(QStringLiteral(QG_PYTHON),
                        {FakeServicePath(), QStringLiteral("--scenario"), m_dir.path() + QStringLiteral("/scenario.json"), QStringLiteral("--record"),
                         m_dir.path() + QStringLiteral("/record.jsonl"), QStringLiteral("--notify-port"),
                         QString::number(notifyPort)})) {
        return false;
    }
    // The port is known only once the child has reported it.
    setServicePorts(m_server.Port(), notifyPort);
    return true;
}

CFakeService::~CFakeService()
{
    // Runs before the members go: the ports are reset first, then the child is stopped, and its
    // folder is removed last.
    setServicePorts(0, 0);
}

QList<QJsonObject> CFakeService::Requests(int cmd) const
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : Requests()) {
        // A record without "cmd" reads as 0 and so matches command 0.
        if (r.value(QStringLiteral("cmd")).toInt() == cmd) {
            out.append(r);
        }
    }
    return out;
}

QList<QJsonObject> CFakeService::Requests() const
{
    QList<QJsonObject> out;
    QFile file(m_dir.path() + QStringLiteral("/record.jsonl"));
    if (!file.open(QIODevice::ReadOnly)) {
        return out;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The newline at the end of the file leaves an empty last piece, which is no request.
        if (!line.trimmed().isEmpty()) {
            out.append(QJsonDocument::fromJson(line).object());
        }
    }
    return out;
}

}  // namespace guitest
