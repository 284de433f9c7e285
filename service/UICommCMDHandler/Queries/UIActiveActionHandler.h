// The actions "testAction" (an empty answer) and "GetGateWayAddrList" (the
// default gateway's web-service and gateway addresses from its NetInfo).
#ifndef UIACTIVEACTIONHANDLER_H
#define UIACTIVEACTIONHANDLER_H

#include "UICommandBaseHandler.h"

namespace neb {
class CJsonObject;
}

class CActiveActionHandler : public CUICommandBaseHandler {
public:
    CActiveActionHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // 0, or -109, -101, -104, -806.
    int ConstructSSLAddrListJson(neb::CJsonObject& data);
};

#endif
