// Command 22: the service's version as JSON {"version"}.
#ifndef UIQUERYVERSIONCMDHANDLER_H
#define UIQUERYVERSIONCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIQueryVersionCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIQueryVersionCMDHandler(int fd) : CUICommandBaseHandler(22, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
