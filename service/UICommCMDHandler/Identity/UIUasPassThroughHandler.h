// Commands 27 (online certificate issue) and 28 (does the identity server
// hold a certificate for the user): the client's own identity-library
// request, answered with a status and the server's error text only. Each
// command passes its one operation, aimed at a configured identity-server
// gateway; no local process points the service at another host.
#ifndef UICMD_IDENTITY_UIUASPASSTHROUGHHANDLER_H
#define UICMD_IDENTITY_UIUASPASSTHROUGHHANDLER_H

#include "UICommandBaseHandler.h"

class CUIUasPassThroughHandler : public CUICommandBaseHandler {
public:
    int DealUIRequest(const unsigned char* data, int len) override;
    void GetAuthResult(int ret, const char* result);

    int m_nCMD;
    char m_ErrorBuf[512] = {0};
    int m_ErrorNo = 0;

    // The texts and the operation that tell the twins apart.
    struct SPassThroughTexts {
        const char* authType;
        const char* invalidLog;
        const char* returnLog;
        int returnLogLevel;
        const char* errcodeLog;
        const char* errorLog;
        bool errorLogInUtf8;
    };

protected:
    CUIUasPassThroughHandler(int cmd, int fd, const SPassThroughTexts& texts);

private:
    // The library request: the command's operation with the client's server
    // and parameters, when the server is the address of a configured
    // identity-server gateway (or none is named); else -1.
    int CheckRequest(neb::CJsonObject& request, neb::CJsonObject& out);

    const SPassThroughTexts& m_texts;
};

// True when url ("[http[s]://]host:port[/path]") names an address of a
// configured identity-server gateway.
bool IsIdentityGatewayUrl(const std::string& url);

class CUIQueryCertCMDHandler : public CUIUasPassThroughHandler {
public:
    explicit CUIQueryCertCMDHandler(int fd);
};

class CUICertOnline : public CUIUasPassThroughHandler {
public:
    explicit CUICertOnline(int fd);
};

#endif
