// Fetches the list of AD servers a gateway offers, keeps it for the caller
// and stores it as ADServerList.xml in the configuration folder.
#ifndef USERAUTH_GETADSERVICEADDR_H
#define USERAUTH_GETADSERVICEADDR_H

#include <memory>

class CChannelBase;
class IAuthServer;

class CGetADServiceAddr {
public:
    CGetADServiceAddr() = default;
    ~CGetADServiceAddr();

    void SetOwner(IAuthServer* ps) { m_pOwner = ps; }
    int GetDomainType() const { return 34; }
    // 0 (a list, or a refusal whose text is in GetError), -1 request not
    // sent, -2 answer not read.
    int ReadADServiceAddrList();
    const char* GetADList() const { return m_szADbuf; }
    const char* GetError() const { return m_szErr; }
    static int SaveADServerListxml(const char* xmlADAddr, int nXMLLen);
    int Close();

private:
    int Init();
    int RecvResponse();

    IAuthServer* m_pOwner = nullptr;
    std::unique_ptr<CChannelBase> m_pCommClient;
    char m_szErr[1024] = {0};
    char m_szADbuf[1024] = {0};
};

#endif
