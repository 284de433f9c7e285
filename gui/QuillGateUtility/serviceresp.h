// A reply of the root service as the windows read it, apart from the channel
// that carried it.
#ifndef SERVICERESP_H
#define SERVICERESP_H

#include <QMetaType>
#include <QString>

extern const char* const SERVICE_NAME;

struct TcpResp {
    int cmd = 0;
    int err = 0;  // reply status; -2 link failure, -3 time-out
    int bufLen = 0;
    QString buf;
};
Q_DECLARE_METATYPE(TcpResp)

// What the user reads when a request failed: what, and why (the link's own
// text, the service's errInfo, or its status).
QString RequestFailureText(const QString& what, const TcpResp& resp);

#endif
