// Command 9: answers, then stops all gateway work (the process keeps running).
#ifndef UIEXITCMDHANDLER_H
#define UIEXITCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIExitCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIExitCMDHandler(int fd) : CUICommandBaseHandler(9, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
