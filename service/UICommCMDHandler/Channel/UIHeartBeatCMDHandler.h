// Command 19: the desktop program's keep-alive, answered with an empty success.
#ifndef UIHEARTBEATCMDHANDLER_H
#define UIHEARTBEATCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIHeartBeatCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIHeartBeatCMDHandler(int fd) : CUICommandBaseHandler(19, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
