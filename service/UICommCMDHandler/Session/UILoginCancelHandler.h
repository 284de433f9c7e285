// Command 20: the desktop program's request to cancel a login; only logged.
#ifndef UILOGINCANCELHANDLER_H
#define UILOGINCANCELHANDLER_H

#include "UICommandBaseHandler.h"

class CUILoginCancelCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUILoginCancelCMDHandler(int fd) : CUICommandBaseHandler(20, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
