// Automatic re-authentication (stand-in until it is built): keeps the queue
// of gateways waiting for re-authentication, holding a reference to each,
// and runs no worker.
#ifndef SEAMS_AUTOAUTHTRIGGER_H
#define SEAMS_AUTOAUTHTRIGGER_H

#include <list>
#include <mutex>

#include "IAuthServer.h"

class CAutoAuthTrigger {
public:
    static CAutoAuthTrigger* Instance();
    int AddServerToList(IAuthServer* ps);
    bool IsServerInReAuthList(IAuthServer* ps);
    int CloseAutoReAuth(IAuthServer* ps);
    int CancelReAuth();
    void WakeThread(int wakeEvent);
    void Exit(int nWait);
    int Init();
    // Re-authenticates ps on the caller's thread: 0 when it is logged in
    // again. Not built yet: only a session that is already logged in passes.
    int AutoAuthenticate(IAuthServer* ps);

private:
    CAutoAuthTrigger() = default;
    std::mutex m_lock;
    bool m_bExit = false;
    std::list<CAuthServerRef> m_ServerList;
};

#endif
