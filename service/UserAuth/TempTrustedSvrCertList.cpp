/*
 * Holds certificates in memory, each filed under the hash of its subject name together with its
 * bytes and the hash of its public key. AddCert and IsExistCert derive both hashes through
 * GetCertFields, so an entry is found by the same reading that filed it. Adding, lookup and
 * clearing share one lock.
 */
#include "TempTrustedSvrCertList.h"

#include <TvnLog.h>

#include <atomic>
#include <cstring>
#include <new>

#include "CertFields.h"
#include "LockGuard.h"

CTempTrustedSvrCertList* CTempTrustedSvrCertList::Instance()
{
    static std::atomic<CTempTrustedSvrCertList*> s_self{nullptr};
    static CMyMutex s_mutex;
    // The acquire load pairs with the release store, so a thread that skips the lock sees a fully
    // built object. A failed allocation stores null, and the next call tries again.
    CTempTrustedSvrCertList* p = s_self.load(std::memory_order_acquire);
    if (p == nullptr) {
        V4Lock_Guard lock(s_mutex);
        p = s_self.load(std::memory_order_relaxed);
        if (p == nullptr) {
            p = new (std::nothrow) CTempTrustedSvrCertList();
            s_self.store(p, std::memory_order_release);
        }
    }
    return p;
}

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
    // The subject alone is not enough: the same subject with another key is a miss, while a
    // reissued certificate with the same subject and key is a match.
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
