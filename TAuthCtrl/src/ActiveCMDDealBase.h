// A command's request builder and reply reader, made by the dispatcher for
// one exchange.
#ifndef TAUTHCTRL_ACTIVECMDDEALBASE_H
#define TAUTHCTRL_ACTIVECMDDEALBASE_H

class CActiveCMDDealBase {
public:
    virtual ~CActiveCMDDealBase() {}
    // Writes the request body (at most 16372 bytes) and its length; 0 on success.
    virtual int ConstructData(const void* in, unsigned char* body, int* len) = 0;
    // Fills out from the reply body (followed by a NUL); 0 on success.
    virtual int ParseData(int cmd, const unsigned char* reply, int len, void* out) = 0;
};

// Commands with an empty request body.
class CActiveEmptyRequestDeal : public CActiveCMDDealBase {
public:
    int ConstructData(const void* in, unsigned char* body, int* len) override;
};

// Commands whose reply is not read.
class CActiveNoReplyDeal : public CActiveEmptyRequestDeal {
public:
    int ParseData(int cmd, const unsigned char* reply, int len, void* out) override { return 0; }
};

#endif
