// The local command handler of a login (stand-in until the local command
// service is built): a login that finishes later answers it here.
#ifndef SEAMS_UICOMMANDHANDLER_H
#define SEAMS_UICOMMANDHANDLER_H

class CUICommandBaseHandler {
public:
    virtual ~CUICommandBaseHandler() = default;
    // Answers the pending command; the base has none to answer.
    virtual int ResponseToUI(int, const char*) { return 0; }
};

#endif
