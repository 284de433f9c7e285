/*
 * Gives a rule its log text and finds its tunnel channel through the owning session on each call,
 * so the rule itself stores no channel.
 */
#include "SSLPolicy.h"

#include <TvnLog.h>
#include <stdio.h>

#include "SSLAuthServer.h"

SSLPolicy::~SSLPolicy() { TvnWriteLog(V4LOG_DEBUG, "SSLPolicy Destructed %p, %s", (void*)this, AppID); }

std::string SSLPolicy::tostring() const
{
    char line[640];
    // Longer text is cut at 639 characters; the name alone may take 255.
    snprintf(line, sizeof(line), "%s p %u [%s:%u-%u  belong to %s]", AppName, protocol, AppIp, AppStartPort,
             AppEndPort, OwnerName().c_str());
    return line;
}

CChannelBasePTR SSLPolicy::getTunnelChannel() const
{
    SSLAuthServer* ssl = dynamic_cast<SSLAuthServer*>(Owner());
    return ssl ? ssl->GetTunChannel() : CChannelBasePTR();
}

const char* SSLPolicy::StrProtocol(int protocol)
{
    switch (protocol) {
    case 1: return "ICMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 255: return "IP";
    default: return "PROTOCOL_UNKNOWN";
    }
}
