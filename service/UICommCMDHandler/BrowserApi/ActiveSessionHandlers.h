// The session commands of the browser and plug-in family: single sign-on
// (204), the current gateway's addresses (205) and the control command
// that ends every session (208).
#ifndef BROWSERAPI_ACTIVESESSIONHANDLERS_H
#define BROWSERAPI_ACTIVESESSIONHANDLERS_H

#include "UICommandBaseHandler.h"

#include <cstdint>

struct _st_SSOInfo {
    char szIP[16];
    uint16_t nPort;
    char szUrl[256];
};

// The service holds no per-application accounts: a well-formed request
// from a logged-in user is answered V4_E_NOT_SUPPORT.
class CActiveGetSSOInfoCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetSSOInfoCMDDeal(int fd) : CUICommandBaseHandler(204, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // 0, -1 not XML, -2 no root, -3 wrong root, -4 no child, -5 first child
    // not SSOInfo, -6 a text longer than its field.
    static int ParseSSOInfoXml(const unsigned char* data, int len, _st_SSOInfo* info);
};

class CActiveGetGateWayListCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetGateWayListCMDDeal(int fd) : CUICommandBaseHandler(205, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

class CActiveCtrlCommandCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveCtrlCommandCMDDeal(int fd) : CUICommandBaseHandler(208, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
