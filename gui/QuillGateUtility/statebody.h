// The service's state text, as it pushes it (notification 15) and as the
// status action answers it: one gateway ("svrid"), or the service's summary
// with every gateway in "svrlist". Each state read is handed to report.
#ifndef STATEBODY_H
#define STATEBODY_H

#include <functional>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "event.h"

using StateReport = std::function<void(const QString& uid, const Event& event)>;

void ReadStateBody(const QByteArray& body, const StateReport& report);
void ReadStateObject(const QJsonObject& state, const StateReport& report);

#endif
