// Codes 23 and 24: a logged-in gateway issues this device's fingerprint
// key, or deletes it. The key is a credential: a permitted peer only.
#ifndef UIFINGERPRINTKEYHANDLER_H
#define UIFINGERPRINTKEYHANDLER_H

#include "UICommandBaseHandler.h"

class CUIRequestFingerPrintKey : public CUICommandBaseHandler {
public:
    explicit CUIRequestFingerPrintKey(int fd) : CUICommandBaseHandler(23, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

class CUIDeleteFingerPrintKey : public CUICommandBaseHandler {
public:
    explicit CUIDeleteFingerPrintKey(int fd) : CUICommandBaseHandler(24, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
