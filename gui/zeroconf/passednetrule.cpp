#include "passednetrule.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "tcpchannel.h"

void sendPassedNetRule(const QString& addr, int port, bool pass)
{
    QJsonObject body;
    body.insert(QStringLiteral("action"), QStringLiteral("UIAddPassedNetRule"));
    body.insert(QStringLiteral("addr"), addr);
    body.insert(QStringLiteral("port"), port);
    body.insert(QStringLiteral("passflag"), pass);
    auto* channel = new TcpChannel(nullptr);
    channel->sendSync(nullptr, 99, QString::fromUtf8(QJsonDocument(body).toJson()));
}
