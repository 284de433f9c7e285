// The client service that owns the gateway sessions (stand-in until the
// authentication core is built: no gateway session ever exists, so it only
// starts and stops the core hub and logs the state it would push).
#ifndef USERAUTH_AUTHCLIENTSERVICE_H
#define USERAUTH_AUTHCLIENTSERVICE_H

#include "UserCredential.h"

#include <atomic>
#include <ctime>
#include <memory>

class IAuthServer;

class CAuthClientService {
public:
    static CAuthClientService* Instance();

    int Start();
    int Stop();
    int AutoLogin(std::shared_ptr<_st_UserCredential>& credential);
    void NotifyStateChange(IAuthServer* server, int event, const char* text);
    int SendUIMessage(int code, const char* data, int len);

    std::atomic<bool> m_bEnableEventLoop{true};
    std::atomic<bool> m_bEnableUINotify{true};
    std::atomic<bool> m_bEnableDownLoadPolicy{true};
    std::atomic<bool> m_bEnableTNFE{true};
    std::atomic<bool> m_bEnableQGTLS{false};
    std::atomic<bool> m_bAuthed{false};
    std::atomic<int> nAuthType{1};

private:
    CAuthClientService() = default;
};

void ShowMsgNotify(const char* text);

class CAuthServiceState {
public:
    static CAuthServiceState* Instance();
    // No work-mode file is read by this build: the mode is normal.
    bool IsWorkModeNetIsolation() { return false; }

private:
    CAuthServiceState() = default;
};

class CDevCtl {
public:
    static void CloseDevAccess();
};

class CSessionTimeoutTrigger {
public:
    static CSessionTimeoutTrigger* Instance();
    std::atomic<time_t> m_nProxyTime{0};

private:
    CSessionTimeoutTrigger() = default;
};

#endif
