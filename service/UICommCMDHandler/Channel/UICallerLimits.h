// How much of the command port one local user may take: root and the
// desktop user are never counted; any other uid holds at most a few
// connections and opens them at a bounded rate, and all such uids together
// hold a bounded share of the service's descriptors, so that a flood from
// another account never keeps the desktop user's and root's requests out.
#ifndef UICALLERLIMITS_H
#define UICALLERLIMITS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>

class CUICallerLimits {
public:
    // Connections one counted uid may hold.
    static const int kHeldPerUid = 32;
    // Connections one counted uid may open at once, then per second.
    static const int kBurstPerUid = 64;
    static const int kRatePerUid = 32;
    // Connections all counted uids together may hold, at most (a quarter
    // of the descriptor limit when that is lower).
    static const int kHeldByAll = 256;
    // Counted uids remembered at once: beyond, a new one is refused.
    static const size_t kMaxUids = 4096;

    static CUICallerLimits* Instance();
    // heldByAll: the bound on all counted uids together (0: from the
    // descriptor limit).
    explicit CUICallerLimits(int heldByAll = 0);

    // Whether a connection of uid (-1: not known) may be served now;
    // *counted: it was counted, and Release() must follow its end. nowMs:
    // a monotonic clock in milliseconds.
    bool Admit(uid_t uid, bool permitted, int64_t nowMs, bool* counted);
    void Release(uid_t uid);
    int HeldBy(uid_t uid);

private:
    struct CUse {
        int held = 0;
        double tokens = kBurstPerUid;
        int64_t lastMs = 0;
    };
    void Forget(int64_t nowMs);

    std::mutex m_lock;
    std::map<uid_t, CUse> m_uses;
    int m_heldByAll = 0;
    int m_maxHeldByAll;
};

#endif
