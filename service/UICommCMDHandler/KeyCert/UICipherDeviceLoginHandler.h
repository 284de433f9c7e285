// The action "TAC_CIPHERDEVICE": logs the service in to the security
// device with a PIN, or out again, with no gateway involved.
#ifndef UICMD_KEYCERT_UICIPHERDEVICELOGINHANDLER_H
#define UICMD_KEYCERT_UICIPHERDEVICELOGINHANDLER_H

#include "UICommandBaseHandler.h"

class CUICipherDeviceLoginHandler : public CUICommandBaseHandler {
public:
    CUICipherDeviceLoginHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
