// Command 105 (XML WakeEvent) and the action "UISystemEventNotify" (JSON
// "event"): passes a system event to every gateway session.
#ifndef UISYSTEMEVENTCMDHANDLER_H
#define UISYSTEMEVENTCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUISystemEventCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUISystemEventCMDHandler(int fd) : CUICommandBaseHandler(105, fd) {}
    CUISystemEventCMDHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

// The event of an AuthTerminalUI document whose first child is WakeEvent
// (low 8 bits of its decimal text; 0 for another first child). 0, or -1
// not XML, -2 no root, -3 root not AuthTerminalUI, -4 root without child.
int ParseWakeAuthXml(const char* text, int len, int* event);

#endif
