// Command 26: the path of an update package the upgrade tool downloaded;
// the package is opened here and installed beside the command loop.
// Never answered: the connection closes.
#ifndef UIUPDATEPACKET_H
#define UIUPDATEPACKET_H

#include "UICommandBaseHandler.h"

class CUIUpdatePacket : public CUICommandBaseHandler {
public:
    explicit CUIUpdatePacket(int fd) : CUICommandBaseHandler(26, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
