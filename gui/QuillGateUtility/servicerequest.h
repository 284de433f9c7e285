// One request to the root service, waited for in a local event loop with a
// deadline: a service that never answers ends the wait with status -3.
#ifndef SERVICEREQUEST_H
#define SERVICEREQUEST_H

#include <QObject>
#include <QString>

#include "tcpchannel.h"

class ServiceRequest : public QObject, public RespHandler {
    Q_OBJECT
public:
    static constexpr int WAIT_MS = 5000;

    // The reply, or the channel's failure report (status -99 to -2).
    // replyCap: as TcpChannel::setReplyCap, 0 for the ordinary cap.
    static TcpResp send(int cmd, const QString& body, int waitMs = WAIT_MS, int replyCap = 0);
    void onRecvResponse(TcpChannel* channel, TcpResp& resp) override;

private:
    bool m_done = false;
    TcpResp m_resp;
};

#endif
