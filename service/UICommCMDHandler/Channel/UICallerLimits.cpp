/*
 * Limits what callers without permission can take up, per uid and in total. Admit applies a token
 * rate and then the counts of held places; Release gives a place back. The table of uids and the
 * total share m_lock, and the table's size is bounded too.
 */
#include "UICallerLimits.h"

#include <sys/resource.h>

#include <algorithm>

namespace {

int HeldByAllFromLimit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return CUICallerLimits::kHeldByAll;
    // A soft limit of 1024 gives at most 256 places; a limit of 3 gives 0, which is raised to 1.
    const rlim_t quarter = r.rlim_cur / 4;
    return static_cast<int>(std::max<rlim_t>(1, std::min<rlim_t>(quarter, CUICallerLimits::kHeldByAll)));
}

}  // namespace

CUICallerLimits* CUICallerLimits::Instance()
{
    static CUICallerLimits* self = new CUICallerLimits();
    return self;
}

// A positive argument sets the total directly; otherwise it comes from the process's descriptor
// limit.
CUICallerLimits::CUICallerLimits(int heldByAll) : m_maxHeldByAll(heldByAll > 0 ? heldByAll : HeldByAllFromLimit()) {}

void CUICallerLimits::Forget(int64_t nowMs)
{
    // A uid that holds nothing and whose rate has recovered needs no entry.
    for (auto it = m_uses.begin(); it != m_uses.end();) {
        // Works out the refill without storing it. The caller must hold m_lock. Entries with held
        // places stay, since Release needs them.
        const double refilled = it->second.tokens + (nowMs - it->second.lastMs) * kRatePerUid / 1000.0;
        if (it->second.held == 0 && refilled >= kBurstPerUid) it = m_uses.erase(it);
        else ++it;
    }
}

// The caller owes a Release exactly when counted comes back true; a permitted caller passes
// without being counted.
bool CUICallerLimits::Admit(uid_t uid, bool permitted, int64_t nowMs, bool* counted)
{
    *counted = false;
    if (permitted) return true;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_uses.find(uid);
    if (it == m_uses.end()) {
        if (m_uses.size() >= kMaxUids) Forget(nowMs);
        if (m_uses.size() >= kMaxUids) return false;
        it = m_uses.emplace(uid, CUse()).first;
        it->second.lastMs = nowMs;
    }
    CUse& use = it->second;
    // A time no later than the last one adds nothing, so the rate never runs backwards. Half a
    // second adds half of kRatePerUid, up to the burst.
    if (nowMs > use.lastMs) {
        use.tokens = std::min<double>(kBurstPerUid, use.tokens + (nowMs - use.lastMs) * kRatePerUid / 1000.0);
        use.lastMs = nowMs;
    }
    // A refused attempt spends from the rate too: a flood stays refused.
    if (use.tokens < 1) return false;
    use.tokens -= 1;
    if (use.held >= kHeldPerUid || m_heldByAll >= m_maxHeldByAll) return false;
    ++use.held;
    ++m_heldByAll;
    *counted = true;
    return true;
}

void CUICallerLimits::Release(uid_t uid)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_uses.find(uid);
    // A surplus Release changes nothing, so neither count drops below zero.
    if (it == m_uses.end() || it->second.held == 0) return;
    --it->second.held;
    --m_heldByAll;
}

int CUICallerLimits::HeldBy(uid_t uid)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_uses.find(uid);
    return it == m_uses.end() ? 0 : it->second.held;
}
