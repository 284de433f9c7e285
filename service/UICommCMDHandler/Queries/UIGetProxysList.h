// Code 16: the application and tunnel rules the gateways sent, as JSON
// (one gateway's with "svrid", else every gateway's).
#ifndef UIGETPROXYSLIST_H
#define UIGETPROXYSLIST_H

#include <string>

#include "UICommandBaseHandler.h"

class IAuthServer;

class CUIGetProxysList : public CUICommandBaseHandler {
public:
    explicit CUIGetProxysList(int fd) : CUICommandBaseHandler(16, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // 0, or -1 when there is no rule to list.
    int ConstructProxysListJson(IAuthServer* gateway, std::string& out);
};

#endif
