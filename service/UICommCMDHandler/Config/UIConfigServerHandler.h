// The action "TAC_SERVER_CONFIG": hands one gateway's session its own JSON
// settings.
#ifndef UICONFIGSERVERHANDLER_H
#define UICONFIGSERVERHANDLER_H

#include "UICommandBaseHandler.h"

class CUIConfigServerHandler : public CUICommandBaseHandler {
public:
    CUIConfigServerHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

// -180 unknown gateway, else the session's result (0 when it keeps none).
int SetServerSpecialConfInfo(const std::string& svrId, const std::string& conf);

#endif
