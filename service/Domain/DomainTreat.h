// The domain handshake: which gateway session a new channel belongs to and
// what it is for. One object per channel Init.
#ifndef DOMAIN_DOMAINTREAT_H
#define DOMAIN_DOMAINTREAT_H

#include <string>

class CChannelBase;

class CDomainTreat {
public:
    enum { kRequestLen = 35, kBufferLen = 1024, kSessionIdLen = 32 };

    CDomainTreat(CChannelBase* channel, unsigned char domainType);
    ~CDomainTreat();
    CDomainTreat(const CDomainTreat&) = delete;
    CDomainTreat& operator=(const CDomainTreat&) = delete;

    // 0; -1 no channel, -2 request not built, -595 not sent in time, -3 short write.
    int SendDomainRequest();
    // 0 confirmed; -595 no whole reply within the channel's exchange; -591
    // no reply; else the mapped refusal.
    int RecvDomainResponse();
    std::string tostring() const;

private:
    int MakeDomainRequest();
    // Reads until a whole reply is in the buffer: its length, kReplyTimedOut
    // when the exchange ran out first, or what the last read returned (0 or less).
    int ReadReply();
    static const int kReplyTimedOut = -1000;

    CChannelBase* m_pChannelBase;
    unsigned char* m_pDomainRequest;
    unsigned char* m_pDomainResponse;
    int m_nDomainReqLen = 0;
    int m_nDomainRespLen = 0;
    // -422 or -415 when the gateway reset or closed the connection mid-reply.
    int m_nEndedBy = 0;
    char m_szSessionID[36];
    char m_szSvrIP[256];
    unsigned char m_nDomainType;
    bool m_bTreat = false;
};

#endif
