// Command 17 and the action "TAC_UI_QUERY_STATUS": the state of one gateway
// ("svrid") or of all. The action answers it inside its reply; the command
// has it pushed as notification 15 and answers empty.
#ifndef UIQUERYSTATUSCMDHANDLER_H
#define UIQUERYSTATUSCMDHANDLER_H

#include "UICommandBaseHandler.h"

class UIStatusQueryCMDHandler : public CUICommandBaseHandler {
public:
    explicit UIStatusQueryCMDHandler(int fd) : CUICommandBaseHandler(17, fd) {}
    UIStatusQueryCMDHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
