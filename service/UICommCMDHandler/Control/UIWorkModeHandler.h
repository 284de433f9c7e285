// The work-mode actions: "UIQueryWM" answers the current mode,
// "UIUpdateWM" switches and saves a new one, "UICloseSvcKeepalive" records
// that the service keep-alive is to stop. The last two need the operator's
// work-mode verification code.
#ifndef UIWORKMODEHANDLER_H
#define UIWORKMODEHANDLER_H

#include "UICommandBaseHandler.h"

class CUIWorkModeHandler : public CUICommandBaseHandler {
public:
    CUIWorkModeHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
