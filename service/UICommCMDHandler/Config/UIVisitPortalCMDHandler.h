// Command 13: does nothing; the client sees its connection close.
#ifndef UIVISITPORTALCMDHANDLER_H
#define UIVISITPORTALCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIVisitPortalCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIVisitPortalCMDHandler(int fd) : CUICommandBaseHandler(13, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
