// The keepalive exchange (policy command 1) and the functor that runs it on
// a gateway session.
#ifndef POLICY_HEARTBEATPOLICY_H
#define POLICY_HEARTBEATPOLICY_H

#include "AuthClientService.h"
#include "GetPolicy.h"

class SSLAuthServer;

// Heartbeats that may fail in a row before the session is ended.
const int MAX_HEARTBEAT_COUNT = 3;

class CGetHeartBeatPolicy : public CGetPolicy {
public:
    explicit CGetHeartBeatPolicy(IAuthServer* server);
    // Runs HeartBeat when the session is an SSL gateway session; always 0.
    int GetPolicyInfo() override;
    // One exchange: 0, or the local failure number (the session is ended
    // after too many in a row).
    int HeartBeat(SSLAuthServer* ps);
};

class CVPNServerKeepAlive : public IAuthServerOperator {
public:
    explicit CVPNServerKeepAlive(CGetHeartBeatPolicy* p) : p_(p) {}
    void operator()(IAuthServer* ps) override;

private:
    CGetHeartBeatPolicy* p_;
};

#endif
