// The eleven identity-server actions of command 99: each becomes one
// request of the identity-authentication library to the identity server
// configured as a gateway, and the library's result the reply.
#ifndef UICMD_IDENTITY_UIUASACTIONHANDLER_H
#define UICMD_IDENTITY_UIUASACTIONHANDLER_H

#include "IAuthServer.h"
#include "UICommandBaseHandler.h"

#include <string>

class CUIUasActionHandler : public CUICommandBaseHandler {
public:
    CUIUasActionHandler(const std::string& action, int fd);
    ~CUIUasActionHandler() override;
    int DealUIRequest(const unsigned char* data, int len) override;

    // The library request for the action; 0, or the URL lookup's code.
    int MakeJsonByAction(const std::string& body, neb::CJsonObject& out);
    // "address:port" of the gateway, "https://address:port" when it asks for
    // TLS; 0 or a negative code with m_strErrInfo set.
    int GetAuthUrlBySvrId(const std::string& svrId, char* url, int size);
    // "scheme://host:port" of the gateway's configured host.
    int GetRequestCertUrlBySvrId(const std::string& svrId, char* url, int size);
    // The reply text of a library result; 0 or a negative code.
    int AnalyseUasResult(const char* action, const char* result, std::string& out);

private:
    // The gateway and its current address; 0, or -101 / -103 with
    // m_strErrInfo set.
    int FindServerAddr(const std::string& svrId, const char* notFoundLog, CAuthServerRef& server,
                       ServerAddrPTR& addr);

    std::string m_strErrInfo;
};

#endif
