// Codes 3 and 102 merge a new configuration into the store and save it;
// the action "TAC_UI_RELOAD_CONF" reads the file again when no gateway is
// logged in.
#ifndef UIUPDATECONFIGCMDHANDLER_H
#define UIUPDATECONFIGCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIUpdateConfigCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIUpdateConfigCMDHandler(int fd) : CUICommandBaseHandler(3, fd) {}
    CUIUpdateConfigCMDHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;

private:
    int ReloadConf();
    int Apply(const std::string& text);
};

#endif
