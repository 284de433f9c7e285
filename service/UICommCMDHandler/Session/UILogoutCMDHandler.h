// The action "TAC_UI_LOGOUT": logs out of one gateway, or of every gateway
// when no id is given.
#ifndef UILOGOUTCMDHANDLER_H
#define UILOGOUTCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUILogoutCMDHandler : public CUICommandBaseHandler {
public:
    CUILogoutCMDHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    int ResponseToUI(int code, const char* text) override;

    std::string m_strUid;
};

#endif
