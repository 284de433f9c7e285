// Command 6 and the action "UIRestartSVC": answers, stops the client
// service, then the event loops, so that the process ends and the service
// manager starts it again.
#ifndef UIRESTARTCMDHANDLER_H
#define UIRESTARTCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIRestartCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIRestartCMDHandler(int fd) : CUICommandBaseHandler(6, fd) {}
    CUIRestartCMDHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
