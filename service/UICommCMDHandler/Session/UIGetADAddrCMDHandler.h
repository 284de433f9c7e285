// Code 11: the AD server list a gateway offers, as the gateway sent it.
#ifndef UIGETADADDRCMDHANDLER_H
#define UIGETADADDRCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIGetADAddrCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIGetADAddrCMDHandler(int fd) : CUICommandBaseHandler(11, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
