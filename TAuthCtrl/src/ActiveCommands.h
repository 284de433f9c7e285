// The command classes, one per command code the library sends.
#ifndef TAUTHCTRL_ACTIVECOMMANDS_H
#define TAUTHCTRL_ACTIVECOMMANDS_H

#include "ActiveCMDDealBase.h"

// The single-sign-on request GetAppUserInfo builds (command 204).
struct TacSsoRequest {
    // Room for the longest dotted IPv4 address, 15 characters, and its NUL.
    char szIp[16];
    short nPort;
    // The builder reads this up to the first NUL or the end of the array, so a completely filled
    // field needs no NUL.
    char szUrl[256];
};

// The body of a successful reply is ignored: the status in the reply header is the whole result.
// Runs under the login time-out.
class CActiveLoginCMDDeal : public CActiveCMDDealBase {  // 4
public:
    int ConstructData(const void* in, unsigned char* body, int* len) override;
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override { return 0; }
};

// Both halves are inherited: an empty request, and a reply of which only the status counts.
class CActiveLogoutCMDDeal : public CActiveNoReplyDeal {};  // 5

// Also runs under the login time-out, and its error replies are JSON. JsonActionDeal sends the
// same code without using this class.
class CActiveJsonActionCMDDeal : public CActiveCMDDealBase {  // 99
public:
    int ConstructData(const void* in, unsigned char* body, int* len) override;
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override;
};

// Takes no input, so only the reply side is defined here; the same holds for 214, 216, 218 and 219
// below.
class CActiveGetUserInfoCMDDeal : public CActiveEmptyRequestDeal {  // 201
public:
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override;
};

// The input is a TacSsoRequest; the output is one character buffer that receives the user ID and,
// at a fixed offset, the password.
class CActiveGetSSOCMDDeal : public CActiveCMDDealBase {  // 204
public:
    int ConstructData(const void* in, unsigned char* body, int* len) override;
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override;
};

class CActiveGetSignAndTokenCMDDeal : public CActiveCMDDealBase {  // 210
public:
    int ConstructData(const void* in, unsigned char* body, int* len) override;
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override;
};

class CUserCertCMD : public CActiveEmptyRequestDeal {  // 214
public:
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override;
};

class CActiveQueryStatusCMDHandler : public CActiveEmptyRequestDeal {  // 216
public:
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override;
};

class CActiveHeartBeatCMDDeal : public CActiveNoReplyDeal {};  // 217

class CActiveGetWebServiceAddrCMDHandler : public CActiveEmptyRequestDeal {  // 218
public:
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override;
};

class CActiveGetUASTokenCMDDeal : public CActiveEmptyRequestDeal {  // 219
public:
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override;
};

// The input is a TAC_UKPINInfo, sent as JSON; an error reply is read as JSON too. Unlike 4 and 99
// it runs under the query time-out.
class CActiveChangeUKPinCMDDeal : public CActiveCMDDealBase {  // 220
public:
    int ConstructData(const void* in, unsigned char* body, int* len) override;
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override { return 0; }
};

// The control command document; no code of the dispatcher makes it.
class CActiveCtrlCommandCMDDeal : public CActiveCMDDealBase {
public:
    // Reads a single byte from in and sends its value as decimal text.
    int ConstructData(const void* in, unsigned char* body, int* len) override;
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override { return 0; }
};

// The command object of a code, or null for a code without one.
CActiveCMDDealBase* TacMakeCommand(int cmd);

#endif
