// Runs one command: builds the request with the command's class, exchanges
// it with the service and reads the reply; maps transport failures and the
// service's error replies to a status and an error text.
#ifndef TAUTHCTRL_ACTIVECOMMANDDISPENSE_H
#define TAUTHCTRL_ACTIVECOMMANDDISPENSE_H

// Error-text buffers of every caller hold this many bytes.
const int kTacErrorTextSize = 1024;

class CActiveCommandDispense {
public:
    CActiveCommandDispense() {}
    ~CActiveCommandDispense() {}
    CActiveCommandDispense* StartupProcess() { return this; }

    // 0 when the exchange ran (the outcome in *status: the service's status
    // or -2001 to -2005), -1 unknown command, -2 request not built, -3 reply
    // of a successful command not readable. errText: kTacErrorTextSize bytes.
    int CommandDeal(int cmd, const void* in, int* status, char* errText, void* out);
    int CommunicateDeal(int cmd, const unsigned char* body, int len, int* cmdOut, int* status, char* errText,
                        unsigned char* reply, int* replyLen, int replyRoom = 16384);
    // A JSON action whose reply may be longer than one frame buffer: reply
    // holds replyRoom bytes and receives the body and a NUL. Returns as
    // CommandDeal.
    int JsonActionDeal(const char* request, int* status, char* errText, char* reply, int replyRoom);
    // The text of the root's first child of an XML error document: 0, -1 not
    // XML, -2 no root, -3 root not "AuthTerminalActive", -4 no child.
    int ParseErrorInfo(const unsigned char* body, int len, char* errText);
    // The member "errinfo" (any letter case) of a JSON error reply; empty
    // when missing. 0, or -1 for a null argument.
    int ParseErrorInfoJson(const unsigned char* body, int len, char* errText);
};

#endif
