// The action "UIAddPassedNetRule": in isolation mode, lets one more address
// and port through the network filter, or takes that permit away.
#ifndef UINETRULEPASSADDHANDLER_H
#define UINETRULEPASSADDHANDLER_H

#include "UICommandBaseHandler.h"

class CUINetRulePassAddHandler : public CUICommandBaseHandler {
public:
    CUINetRulePassAddHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
