/*
 * Keeps certificates in memory, keyed by DN code, with the key pin worked out when each was added.
 * Adding and looking up both parse their input with GetCertFields, and input that does not parse
 * is neither stored nor matched.
 */
#include "TempTrustedSvrCertList.h"

#include <TvnLog.h>

#include <cstring>

#include "CertFields.h"
#include "LazyInstance.h"
#include "LockGuard.h"

CTempTrustedSvrCertList* CTempTrustedSvrCertList::Instance() { return LazyInstance<CTempTrustedSvrCertList>(); }

int CTempTrustedSvrCertList::AddCert(const char* cert, int len)
{
    V4Lock_Guard lock(m_mutex);
    SCertFields f;
    if (!GetCertFields(cert, len, f)) {
        TvnWriteLog(40000, "CTempTrustedSvrCertList::AddCert GetCertInfo failed!");
        return -1;
    }
    m_mapCertItem.emplace(f.dnCode, std::make_pair(std::string(cert, strnlen(cert, (size_t)len)), f.keyPin));
    return 0;
}

bool CTempTrustedSvrCertList::IsExistCert(const char* cert, int len)
{
    V4Lock_Guard lock(m_mutex);
    SCertFields f;
    if (!GetCertFields(cert, len, f)) {
        TvnWriteLog(40000, "CTempTrustedSvrCertList::IsExistCert GetCertInfo failed!");
        return false;
    }
    auto it = m_mapCertItem.find(f.dnCode);
    // The DN code only selects the entry; the pin decides. The stored text is not parsed again
    // here, as the pin was kept beside it.
    if (it == m_mapCertItem.end() || it->second.second != f.keyPin) {
        TvnWriteLog(40000, "CTempTrustedSvrCertList::IsExistCert map find failed!");
        return false;
    }
    return true;
}

int CTempTrustedSvrCertList::ClearCert()
{
    V4Lock_Guard lock(m_mutex);
    m_mapCertItem.clear();
    return 0;
}
