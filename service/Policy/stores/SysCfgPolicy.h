// The gateway's system configuration: the hash of the last accepted
// document, its cache file syscfg.xml, and the administrators it names.
#ifndef POLICY_SYSCFGPOLICY_H
#define POLICY_SYSCFGPOLICY_H

#include <libxml/tree.h>

#include <mutex>
#include <string>
#include <vector>

#include "PolicyDocFile.h"

struct AdminInfo {
    std::string szName;
    std::string szContact;
};

class CSysCfgPolicy {
public:
    static CSysCfgPolicy* Instance();

    void GetHash(unsigned char* out) { m_hash.Get(out); }
    std::string GetHashText() { return m_hash.Text(); }
    void SetHash(const unsigned char* hash, bool save) { m_hash.Set(hash, save); }
    int SaveSysPolicyCfg(const char* doc, int len);
    int LoadSysPolicyCfg();
    // The cached document as the gateway sent it: 0, or policyfile::Load's failure.
    int LoadCached(std::string* doc);
    // Applies a document to the settings (portal, upgrade address,
    // administrators): 0; -1 no document, -2 not XML, -3 no root, -4 an
    // empty SystemCfg. With save it is cached.
    int Update(const char* doc, int len, bool save);
    // Rebuilds the administrator list from first and its siblings.
    int UpdateAdminNode(xmlNodePtr first);
    std::vector<AdminInfo> GetAdmins();

private:
    void Apply(xmlNodePtr item);

    CPolicyHash m_hash;
    std::mutex m_lock;
    std::vector<AdminInfo> m_lstAdmininfo;
};

#endif
