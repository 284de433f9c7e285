// Capture rules: a nat chain of our own, hooked at the head of the nat
// OUTPUT chain, holding one DNAT rule per captured destination read from
// the capture rule file; a rebuild thread refills it on request.
#ifndef TNFE_NETCAPRULEMGR_H
#define TNFE_NETCAPRULEMGR_H

#include "TnfeTask.h"

#include <qg_export.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>

QG_EXPORT extern const char* NetCapRuleChain;

// One captured destination: a line of the capture rule file.
struct QG_EXPORT CNetRuleConf {
    std::string kind;
    std::string proxyHost;
    unsigned short proxyPort = 0;
    std::string address;
    std::string mask;
    unsigned short firstPort = 0;
    unsigned short lastPort = 0;
};

class QG_EXPORT CNetCapRuleMgr : public CTask {
public:
    static CNetCapRuleMgr* Instance();
    static const char* RuleFilePath();

    // Cleans what an earlier run left, creates and hooks the chain, keeps
    // port when it is 1..65535 and starts (or wakes) the rebuild thread.
    int StartCap(int port);
    // Removes the hook, the rules and the chain: 0 once they are gone.
    int StopCap();
    // The rebuild loop on the first call after StartCap; later calls
    // (and calls before StartCap) only request a pass and return.
    int Svc() override;
    // Returns once no pass runs and none is requested.
    void WaitRebuilt();

    int RefreshConf();
    int SetNetCapRule(const CNetRuleConf& rule, int add);
    int CleanNatRules();
    int InitIptBaseRule();
    int CleanIptRule();
    int CheckIptBaseRule();
    int CheckDefaultGw();
    int SetDefaultGw();

    int SetFowardAddr(std::string address, short port);
    std::string GetSocksProxyHost();
    unsigned short GetSocksPoxyPort();
    unsigned short ForwardPort() const { return m_forwardPort; }
    // The iptables program the capture commands run.
    std::string IptablesPath() const;

private:
    CNetCapRuleMgr();
    void RunPass();

    std::mutex m_fieldLock;  // forward address and SOCKS fields
    std::string m_forwardAddr = "127.0.0.1";
    std::atomic<unsigned short> m_forwardPort{1081};
    std::string m_socksHost = "127.0.0.1";
    unsigned short m_socksPort = 1080;
    std::list<CNetRuleConf> m_rules;
    std::string m_cmdFolder;
    // One chain change at a time: a pass, a start or a stop.
    std::mutex m_cmdLock;
};

#endif
