// Whoever asked for a login and waits for its answer: the gateway's prompt
// for a further factor (an SMS code) and the final result of a login that
// went on after the request returned.
#ifndef USERAUTH_ILOGINREPLY_H
#define USERAUTH_ILOGINREPLY_H

class ILoginReply {
public:
    virtual ~ILoginReply() = default;
    // code: 0, an error, or the prompt's code; text: what the user reads.
    virtual int ResponseToUI(int code, const char* text) = 0;
};

#endif
