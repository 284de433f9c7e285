// The client library's session commands: login (4) from its login
// document, logout of every gateway (5), and the default gateway's
// web-service addresses (218).
#ifndef BROWSERAPI_ACTIVESESSIONCONTROLHANDLERS_H
#define BROWSERAPI_ACTIVESESSIONCONTROLHANDLERS_H

#include "UICommandBaseHandler.h"
#include "UILoginCMDHandler.h"

// The login of the action "TAC_UI_LOGIN" from the document
// AuthTerminalActive {AuthType, UserName, Password, ServerUid, SvcType};
// answered on code 4: status 0 and no body, or the status with an
// ErrorInfo document.
class CActiveLoginCMDHandler : public CUILoginCMDHandler {
public:
    explicit CActiveLoginCMDHandler(int fd) : CUILoginCMDHandler(4, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    int ParseRequest(const unsigned char* data, int len, _st_UserCredential* cred) override;
    int SendAnswer(int status, const char* errText, const std::string& json) override;
    int RefuseRequest(int code) override;
};

class CActiveLogoutCMDHandler : public CUICommandBaseHandler {
public:
    explicit CActiveLogoutCMDHandler(int fd) : CUICommandBaseHandler(5, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    int RefuseRequest(int code) override;
};

class CActiveGetWebServiceCMDHandler : public CUICommandBaseHandler {
public:
    explicit CActiveGetWebServiceCMDHandler(int fd) : CUICommandBaseHandler(218, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
