// Command 99 for callers that have only a code: reads the JSON action of
// the body and runs that action's handler on the same connection.
#ifndef UIJSONACTIONCMDHANDLER_H
#define UIJSONACTIONCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIJsonActionCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIJsonActionCMDHandler(int fd) : CUICommandBaseHandler(99, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
