// The small one-shot requests a client sends a gateway on channels of their
// own: a device's fingerprint key (39) and its deletion (40) and the
// terminal report (41). The logout (10) is the gateway session's own
// (SSLAuthServer::LogoutAuth).
#ifndef POLICY_SIDEREQUESTS_H
#define POLICY_SIDEREQUESTS_H

#include <string>

class CChannelBase;
class IAuthServer;

// One channel to the session's gateway for one request.
class CSideRequest {
public:
    virtual ~CSideRequest();

protected:
    // 0, -104 without channel or address, else the channel's Init result.
    int Open(IAuthServer* ps, int domainType, const char* logName);
    // Writes the whole body: 0 or -703.
    int Write(const std::string& body);
    // Reads the 4-byte status and translates it: 0, the local number, or -704.
    int ReadStatus();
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
    char m_szKeyValue[256];
};

class CDeleteFingerPrintKey : public CSideRequest {
public:
    int DoDelete(IAuthServer* ps, const char* pDevID);
    int GetDomainType() const { return 40; }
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
    IAuthServer* m_ps;
};

#endif
