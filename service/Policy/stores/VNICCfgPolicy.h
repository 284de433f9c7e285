// The virtual-interface address a gateway assigns: the document's parsing,
// the hash of the last accepted one and its cache file vniccfg.xml.
#ifndef POLICY_VNICCFGPOLICY_H
#define POLICY_VNICCFGPOLICY_H

#include <mutex>

#include "PolicyDocFile.h"
#include "VnicInfo.h"

// Fills vnic from the VNIC elements of a document (later ones overwrite
// earlier ones, absent attributes leave fields alone). 0; -1 no document,
// -2 not XML, -3 no root, -5 a text longer than its field (refused whole:
// vnic is left as it was).
int ParseVnicDocument(const char* doc, int len, VirtualNetInterfaceCardInfo* vnic);

class CVNICCfgPolicy {
public:
    static CVNICCfgPolicy* Instance();

    void GetHash(unsigned char* out) { m_hash.Get(out); }
    std::string GetHashText() { return m_hash.Text(); }
    void SetHash(const unsigned char* hash, bool save) { m_hash.Set(hash, save); }
    int SaveVNICCfgPolicy(const char* doc, int len);
    int LoadVNICCfgPolicy();
    // Applies a document to the store's record; with save it is cached.
    int Update(const char* doc, int len, bool save);
    void ClearVnicInfo();
    VirtualNetInterfaceCardInfo GetVnicInfo();

private:
    CPolicyHash m_hash;
    std::mutex m_lock;
    VirtualNetInterfaceCardInfo m_VNICInfo;
};

#endif
