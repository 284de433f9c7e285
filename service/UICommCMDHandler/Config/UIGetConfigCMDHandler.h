// Codes 1 and 100: the main configuration, without its secrets.
#ifndef UIGETCONFIGCMDHANDLER_H
#define UIGETCONFIGCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIGetConfigCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIGetConfigCMDHandler(int fd) : CUICommandBaseHandler(1, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
