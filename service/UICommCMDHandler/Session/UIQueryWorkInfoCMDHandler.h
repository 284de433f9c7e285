// Command 21: the work mode and, per gateway, its addresses, login time,
// speed-test addresses and traffic counters.
#ifndef UIQUERYWORKINFOCMDHANDLER_H
#define UIQUERYWORKINFOCMDHANDLER_H

#include "UICommandBaseHandler.h"

#include <string>

class IAuthServer;

class CUIQueryWorkInfoCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIQueryWorkInfoCMDHandler(int fd) : CUICommandBaseHandler(21, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

// http://<server in use>:<download port>/speedtest/speedtest.bin; empty
// without a gateway or a server in use.
std::string FindSpeedTestDirectUrl(IAuthServer* ps);
// The same form from the gateway's policy "quillgate_default_speedstest";
// empty without it.
std::string FindSpeedTestTunnelUrl(IAuthServer* ps);
int FindLocalReverseProxyPort(IAuthServer* ps, const char* name);

#endif
