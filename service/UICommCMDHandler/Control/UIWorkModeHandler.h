// The work-mode actions: "UIQueryWM" answers the current mode,
// "UIUpdateWM" switches and saves a new one, "UICloseSvcKeepalive" records
// that the service keep-alive is to stop, "VerifyCode" answers whether the
// uninstall dialog's code matches its serial. All but the first need the
// operator's verification code.
#ifndef UIWORKMODEHANDLER_H
#define UIWORKMODEHANDLER_H

#include "UICommandBaseHandler.h"

class CUIWorkModeHandler : public CUICommandBaseHandler {
public:
    CUIWorkModeHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
