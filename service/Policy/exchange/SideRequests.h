// The small one-shot requests a client sends a gateway on channels of their
// own: a device's fingerprint key (39) and its deletion (40) and the
// terminal report (41), and the logout (10), which the domain handshake
// alone carries.
#ifndef POLICY_SIDEREQUESTS_H
#define POLICY_SIDEREQUESTS_H

#include <cstdint>
#include <string>

class CChannelBase;
class IAuthServer;

// One channel to the session's gateway for one request.
class CSideRequest {
public:
    virtual ~CSideRequest();

protected:
    // 0, -104 without channel or address (each logged with its text), else
    // the channel's Init result.
    int Open(IAuthServer* ps, int domainType, const char* noChannel, const char* noAddress);
    // Writes the whole body: 0 or -703.
    int Write(const std::string& body);
    // Reads the 4-byte status (big-endian): 0, or -704.
    int ReadStatus(uint32_t* status);
    void Close();

    CChannelBase* m_pCommClient = nullptr;
};

class CRequestFingerPrintKey : public CSideRequest {
public:
    CRequestFingerPrintKey() { m_szKeyValue[0] = 0; }
    // 0 when the gateway returned a key; -180 missing argument or a body
    // that does not fit; -104, -703, -704 or the gateway's refusal.
    int DoRequest(IAuthServer* ps, const char* pDevName, const char* pDevID);
    int GetFingerPrintKey(char* pKeyValue, int nsize);
    int GetDomainType() const { return 39; }

private:
    // The two halves of the exchange: 0, -703 / -704 or the gateway's refusal.
    int SendRequest(const char* pDevName, const char* pDevID);
    int RecvResponse();

    char m_szKeyValue[256];
};

class CDeleteFingerPrintKey : public CSideRequest {
public:
    int DoDelete(IAuthServer* ps, const char* pDevID);
    int GetDomainType() const { return 40; }

private:
    // The channel of the session's gateway: 0, -104, or the channel's result.
    int Init(IAuthServer* ps);
    int SendRequest(const char* pDevID);
    int RecvResponse();
};

class CReportTerminalInfo : public CSideRequest {
public:
    explicit CReportTerminalInfo(IAuthServer* ps = nullptr) : m_ps(ps) {}
    // The report of the constructor's session.
    int DoRequest() { return DoRequest(m_ps); }
    // 0 when reported (also when the gateway does not know the request);
    // else the local number.
    int DoRequest(IAuthServer* ps);
    // The terminal description as compact JSON.
    static std::string MakeTernimalJsonStr();
    int GetDomainType() const { return 41; }

private:
    int SendRequest(const std::string& json);
    int RecvResponse();

    IAuthServer* m_ps;
};

class CLogoutAuth {
public:
    static CLogoutAuth* Instance();
    // Tells the session's gateway that the user left: 0; -1 without session
    // or channel, -2 when the gateway did not take it, -3 without address.
    int LogoutAuth(IAuthServer* ps);
    int GetDomainType() const { return 10; }
};

#endif
