#include "FakeService.h"

#include <QFile>
#include <QJsonDocument>

#include "serviceports.h"

namespace guitest {

QString FakeServicePath()
{
    return QStringLiteral(QG_SOURCE_DIR "/testing/fakeservice/fakeservice.py");
}

bool CFakeService::Start(const QJsonObject& scenario, int notifyPort)
{
    QFile file(m_dir.path() + QStringLiteral("/scenario.json"));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(QJsonDocument(scenario).toJson());
    file.close();
    if (!m_server.Start(QStringLiteral("python3"),
                        {FakeServicePath(), QStringLiteral("--scenario"), file.fileName(), QStringLiteral("--record"),
                         m_dir.path() + QStringLiteral("/record.jsonl"), QStringLiteral("--notify-port"),
                         QString::number(notifyPort)})) {
        return false;
    }
    setServicePorts(m_server.Port(), notifyPort);
    return true;
}

CFakeService::~CFakeService()
{
    setServicePorts(0, 0);
}

QList<QJsonObject> CFakeService::Requests() const
{
    QList<QJsonObject> out;
    QFile file(m_dir.path() + QStringLiteral("/record.jsonl"));
    if (!file.open(QIODevice::ReadOnly)) {
        return out;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty()) {
            out.append(QJsonDocument::fromJson(line).object());
        }
    }
    return out;
}

}  // namespace guitest
