// The watch commands of the browser and plug-in family: the client version
// (215), the reachability check with the service's authentication event
// (216) and the control heartbeat (217).
#ifndef BROWSERAPI_ACTIVESTATUSHANDLERS_H
#define BROWSERAPI_ACTIVESTATUSHANDLERS_H

#include "UICommandBaseHandler.h"

class CActiveGetClientVerCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetClientVerCMDDeal(int fd) : CUICommandBaseHandler(215, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

class CActiveQueryStatusCMDHandler : public CUICommandBaseHandler {
public:
    explicit CActiveQueryStatusCMDHandler(int fd) : CUICommandBaseHandler(216, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

// Keeps the sessions alive under the control time-out.
class CActiveHeartBeatCMDHandler : public CUICommandBaseHandler {
public:
    explicit CActiveHeartBeatCMDHandler(int fd) : CUICommandBaseHandler(217, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
