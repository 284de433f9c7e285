// Code 14: the desktop applications a gateway published, as XML.
#ifndef UIGETDESKTOPLIST_H
#define UIGETDESKTOPLIST_H

#include "UICommandBaseHandler.h"

class IAuthServer;
struct Desktop;
struct _xmlNode;

class CUIGetDesktopList : public CUICommandBaseHandler {
public:
    explicit CUIGetDesktopList(int fd) : CUICommandBaseHandler(14, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // The document in a buffer freed with xmlFree: 0, -1, -2, -3.
    int ConstructSvcXml(IAuthServer* gateway, unsigned char** doc, int* length);

private:
    void ConstructSvcBaseInfo(IAuthServer* gateway, _xmlNode* item, const Desktop& d);
};

#endif
