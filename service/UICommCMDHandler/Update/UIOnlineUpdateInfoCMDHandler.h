// Commands 10 and 103: the update address the gateway announced, for the
// desktop platform (10) or for Android (103); both answer with code 10.
#ifndef UIONLINEUPDATEINFOCMDHANDLER_H
#define UIONLINEUPDATEINFOCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIGetOnlineUpdateInfoCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIGetOnlineUpdateInfoCMDHandler(int fd) : CUICommandBaseHandler(10, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;

protected:
    bool m_bAndroid = false;
};

class CUIGetAndroidOnlineUpdateInfoCMDHandler : public CUIGetOnlineUpdateInfoCMDHandler {
public:
    explicit CUIGetAndroidOnlineUpdateInfoCMDHandler(int fd) : CUIGetOnlineUpdateInfoCMDHandler(fd)
    {
        m_bAndroid = true;
    }
};

#endif
