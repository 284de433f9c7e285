// Gateway policy parts the authentication core reads (stand-ins until the
// gateway policies are built): the policy handlers of a gateway session, whose download only announces its end; and the terminal
// report, which sends an empty report on its own channel. The VNIC policy
// of a session is what SetVnicPolicy left, its portal page what SetMainPage
// left.
#ifndef SEAMS_POLICYSTANDIN_H
#define SEAMS_POLICYSTANDIN_H

#include <atomic>
#include <string>

class IAuthServer;
struct VirtualNetInterfaceCardInfo;

class CAuthTerminalPolicy {
public:
    explicit CAuthTerminalPolicy(IAuthServer* server) : m_server(server) {}
    // The portal page of the session's system-configuration policy; null
    // when it has none.
    const char* GetMainPage();
    // What the policy download keeps as a session's portal page (null drops it).
    static void SetMainPage(IAuthServer* server, const char* page);
    // Raises AS_POLICY_DONE and AS_LOGIN_SUCCESS on the session.
    int GetPolicy();
    int GetToken(char*, int) { return -1; }
    // Copies the session's VNIC policy; an empty Ip when it has none.
    void GetVnicInfo(VirtualNetInterfaceCardInfo* vnic);
    // What the policy download keeps for a session (null drops it).
    static void SetVnicPolicy(IAuthServer* server, const VirtualNetInterfaceCardInfo* vnic);
    void StartHeartBeat() {}
    void StopHeartBeat() {}

private:
    IAuthServer* m_server;
    std::string m_mainPage;
};

class CReportTerminalInfo {
public:
    explicit CReportTerminalInfo(IAuthServer* server) : m_server(server) {}
    // 0, or the local code of the gateway's refusal; -104 without a channel.
    int DoRequest();

private:
    IAuthServer* m_server;
};

#endif
