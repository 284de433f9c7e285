// One policy exchange with a gateway: a 36-byte request on a fresh channel
// of the policy domain, a 40-byte reply header, then the body the header
// announces (the policy document, or the gateway's error document). Every
// downloader of a policy kind derives from CGetPolicy.
#ifndef POLICY_GETPOLICY_H
#define POLICY_GETPOLICY_H

#include <stdint.h>

#include <mutex>
#include <string>

class CChannelBase;
class IAuthServer;

class CPolicyCMD {
public:
    enum {
        HEART_BEAT = 1,
        GET_LOCAL_NET_CFG = 2,
        TERMINAL_CFG = 3,
        MESSAGE_LIST = 4,
        GET_TOKEN = 5,
        GET_VNIC_CFG = 6,
        GET_SYS_CFG = 7,
        GET_TERMINAL_SEC_CHECK_CFG = 8
    };
    static const char* tostring(int cmd);
};

struct RecvPolicyHeader {
    uint8_t nCMD;
    int nErrno;
    // 31 bytes and a terminating zero, so that it can be read as text.
    unsigned char Hash[32];
    int nPolicyLen;
};

enum { POLICY_HASH_LEN = 31, POLICY_REQUEST_LEN = 36, POLICY_REPLY_HEADER_LEN = 40 };

class CGetPolicy {
public:
    // Beyond this a body is refused before anything is allocated for it.
    static const int kMaxPolicyLen = 16 * 1024 * 1024;

    explicit CGetPolicy(IAuthServer* server);
    virtual ~CGetPolicy();

    // One exchange of the kind: 0 or a negative local number.
    virtual int GetPolicyInfo() = 0;
    // True when the failure count has passed the allowed number.
    virtual bool CheckErrorThreshold();

    IAuthServer* GetAuthServer() const { return m_pAuthServer; }
    CChannelBase* GetChannel() const { return m_pCommClient; }
    uint8_t GetPolicyType() const { return m_nPolicyType; }
    void SetPolicyType(uint8_t type) { m_nPolicyType = type; }
    void SetMaxErrorThreshold(int n) { m_nMaxErrorCount = n; }
    void IncreaseErrorCount() { m_nCount++; }
    void ResetCount() { m_nCount = 0; }
    unsigned char GetDomainType() const { return 2; }

    // A new channel to the session's current gateway, domain handshake done:
    // 0, -1 no channel, -2 no gateway address, else the channel's result.
    int Init();
    // Writes the request of nCMD with the 31 hash bytes: 0, or -2.
    int SendData(unsigned char nCMD, const unsigned char* pData);
    // Reads the 40 header bytes exactly (however the gateway splits them): 0 or -1.
    int ReadPolicyHeader(RecvPolicyHeader* header);
    // Reads exactly nLen bytes: 0 or -1.
    int ReadData(int nLen, char* pBuf);
    // Shows each ErrorInfo text of the gateway's error document as a notice.
    int DealErrInfo(const char* pData, int nLen);
    int Close();
    // Makes a read or write in progress on the channel fail at once (from
    // any thread); the exchange's own thread still closes the channel.
    void Abort();
    // Shared failure handling: a fatal number or too many failures end the session.
    void DealPolicyError(int nRet);
    // How the gateway ended the last exchange's connection (reset -422,
    // closed -415) when a read failed on that, else 0.
    int EndedBy() const { return m_endedBy; }

    // The whole exchange: request with hash, header, then the body into
    // body. A gateway error document is shown (gatewayError set) and the
    // body stays empty. 0, or -1..-6 as the table of local numbers says.
    // The channel stays open; the caller closes it.
    int Exchange(const unsigned char* hash, RecvPolicyHeader* header, std::string* body, bool* gatewayError);

    // The longest an exchange may take from Init to its last byte; the
    // default is 30 s (tests shorten it).
    static void SetExchangeTimeLimitMs(int ms);
    static int GetExchangeTimeLimitMs();

protected:
    // True (and logged) when a declared length is over kMaxPolicyLen.
    bool OverLimit(int len) const;

    CChannelBase* m_pCommClient = nullptr;
    char m_szErr[1024];
    uint8_t m_nPolicyType = 1;
    int m_nCount = 0;
    int m_nMaxErrorCount = 1;
    IAuthServer* m_pAuthServer;

private:
    CGetPolicy(const CGetPolicy&) = delete;
    CGetPolicy& operator=(const CGetPolicy&) = delete;

    // Guards m_pCommClient against Abort from another thread.
    std::mutex m_channelLock;
    long m_deadlineMs = 0;
    int m_endedBy = 0;
};

#endif
