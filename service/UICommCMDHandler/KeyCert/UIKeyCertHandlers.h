// The small key and certificate commands: the SM3 digest (action
// TAC_UI_ALG), a PKCS#10 request for the device's signing key ("UIMakeP10"),
// the import of a certificate pair with its enveloped encryption key
// ("UIImportCert") and the key presence check (command 12).
#ifndef UICMD_KEYCERT_UIKEYCERTHANDLERS_H
#define UICMD_KEYCERT_UIKEYCERTHANDLERS_H

#include "UICommandBaseHandler.h"

class CUIAlgCMDHandler : public CUICommandBaseHandler {
public:
    CUIAlgCMDHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

// Answers the request text in "data" ({"p10": text}); it writes no file.
class CUICreatePKCS10Handler : public CUICommandBaseHandler {
public:
    CUICreatePKCS10Handler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

// Takes the certificates and the enveloped key as Base64 contents, never as
// paths for the service to open.
class CUIImportCertPktHandler : public CUICommandBaseHandler {
public:
    CUIImportCertPktHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

class CUICheckKeyExistCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUICheckKeyExistCMDHandler(int fd) : CUICommandBaseHandler(12, fd), m_nCMD(12) {}
    int DealUIRequest(const unsigned char* data, int len) override;

    int m_nCMD;
};

#endif
