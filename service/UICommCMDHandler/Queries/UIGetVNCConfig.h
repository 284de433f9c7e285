// Code 7: one gateway's virtual interface settings and the routes of its
// tunnel rules, as XML.
#ifndef UIGETVNCCONFIG_H
#define UIGETVNCCONFIG_H

#include "UICommandBaseHandler.h"

class IAuthServer;

class CUIGetVNCConfig : public CUICommandBaseHandler {
public:
    explicit CUIGetVNCConfig(int fd) : CUICommandBaseHandler(7, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // The document in a buffer freed with xmlFree: 0, -1 no document, -2 no
    // root, -3 nothing serialised.
    int ConstructSvcXml(IAuthServer* gateway, unsigned char** doc, int* length);
};

#endif
