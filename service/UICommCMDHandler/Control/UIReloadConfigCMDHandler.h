// Code 29: answers, then ends the service so that it starts again with the
// stored configuration.
#ifndef UIRELOADCONFIGCMDHANDLER_H
#define UIRELOADCONFIGCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIReloadConfigCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIReloadConfigCMDHandler(int fd) : CUICommandBaseHandler(29, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
