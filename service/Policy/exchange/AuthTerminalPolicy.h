// The policy driver of a gateway session: the download after login (two
// passes with the login events between them) and the keepalive timer.
#ifndef POLICY_AUTHTERMINALPOLICY_H
#define POLICY_AUTHTERMINALPOLICY_H

#include <stdint.h>

#include <list>
#include <mutex>
#include <string>

#include "VnicInfo.h"

class CGetPolicy;
class CGetHeartBeatPolicy;
class CGetVNICPolicy;
class CGetTokenPolicy;
class CGetSysCfgPolicy;
class CGetTerminalCfgPolicy;
class IAuthServer;
struct ep_event_st;

enum POLICY_STATE { START_STATE = 0, STOP_STATE = 1, EXIT_STATE = 2 };
const char* StrTerminalPolicyState(int state);

class CAuthTerminalPolicy {
public:
    explicit CAuthTerminalPolicy(IAuthServer* server);
    // Stops the heartbeat first (its timer names the driver).
    ~CAuthTerminalPolicy();

    // Downloads every kind in order: 0, or the fatal number that stopped it
    // (V4_E_LOGIN_CANCELLED when the user cancelled the login).
    int GetPolicy();
    int StartHeartBeat();
    // Safe while a heartbeat runs on the timer's loop: its channel is shut
    // and the call returns once that heartbeat has ended.
    int StopHeartBeat();
    int HeartBeat();
    static int HeartBeatTimeout(ep_event_st* ev, int fd, int what, void* arg);
    int Cancel();
    int Stop() { return 0; }
    int ShowStatus();
    void SetCurPolicyHandler(CGetPolicy* handler);
    void GetVnicInfo(VirtualNetInterfaceCardInfo* vnic);
    int GetToken(char* token, int len);
    // The portal page of the last system configuration (empty until one
    // named it); the text stays valid until the next call.
    const char* GetMainPage();
    // The keepalive interval in seconds.
    int HeartBeatInterval() const;

private:
    CAuthTerminalPolicy(const CAuthTerminalPolicy&) = delete;
    CAuthTerminalPolicy& operator=(const CAuthTerminalPolicy&) = delete;
    // Runs one downloader as the running one: its result.
    int RunHandler(CGetPolicy* p);

    IAuthServer* m_pAuthServer;
    CGetPolicy* m_pCurPolicyHandler = nullptr;
    std::list<CGetPolicy*> m_list;
    bool m_getPolicyDone = false;
    CGetHeartBeatPolicy* pGetHeartBeatPolicy;
    CGetVNICPolicy* pGetVNICPolicy = nullptr;
    CGetTokenPolicy* pGetTokenPolicy = nullptr;
    CGetSysCfgPolicy* pGetSysCfgPolicy = nullptr;
    CGetTerminalCfgPolicy* pGetTerminalCfgPolicy = nullptr;
    ep_event_st* m_pHeatBeatTimer = nullptr;
    // The timer's key in the table of live drivers (see the .cpp).
    uintptr_t m_timerKey = 0;
    std::mutex m_lock;
    std::string m_mainPage;
};

#endif
