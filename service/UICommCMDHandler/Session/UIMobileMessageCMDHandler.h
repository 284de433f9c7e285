// Command 104: the SMS code of the login that waits for one, the user
// giving that code up, or a request for a new code.
#ifndef UIMOBILEMESSAGECMDHANDLER_H
#define UIMOBILEMESSAGECMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIMobileMessageCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIMobileMessageCMDHandler(int fd) : CUICommandBaseHandler(104, fd) {}
    ~CUIMobileMessageCMDHandler() override;
    int DealUIRequest(const unsigned char* data, int len) override;

    // 0; -1 not XML, -2 no root, -3 another root, -4 a root without
    // children. cmd keeps the low 8 bits; code holds at most 63 bytes.
    static int PraseMobileMessageXml(const char* xml, int len, int* cmd, char code[64]);

private:
    // "Cmd" 2: asks the waiting login's gateway for a code and answers its interval.
    int RequestNewCode();
    char m_szMessageCode[64] = {0};
};

#endif
