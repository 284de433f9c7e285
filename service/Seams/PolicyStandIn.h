// The terminal report (a stand-in until it is built: it sends an empty
// report on its own channel), and the policy driver the sessions use.
#ifndef SEAMS_POLICYSTANDIN_H
#define SEAMS_POLICYSTANDIN_H

#include "AuthTerminalPolicy.h"

class IAuthServer;

class CReportTerminalInfo {
public:
    explicit CReportTerminalInfo(IAuthServer* server) : m_server(server) {}
    // 0, or the local code of the gateway's refusal; -104 without a channel.
    int DoRequest();

private:
    IAuthServer* m_server;
};

#endif
