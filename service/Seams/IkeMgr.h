// The IKE machinery the authentication core reaches (stand-in until the
// IPSec subsystem is built): no IKE server can be probed; the local address
// towards a peer is the system's own choice.
#ifndef SEAMS_IKEMGR_H
#define SEAMS_IKEMGR_H

#include <atomic>
#include <string>

class IkeMgr {
public:
    static IkeMgr* Inst();
    // 0 when an IKE server answered at remoteIp; -1 for a null remoteIp.
    int DetectServer(const char* localIp, const char* remoteIp);
    void Release();
    int ReleaseCount() const { return m_nReleases; }

private:
    IkeMgr() = default;
    std::atomic<int> m_nReleases{0};
};

class IkeUtil {
public:
    static IkeUtil* Inst();
    // The local IPv4 address the system uses towards remoteIp; empty when none.
    std::string GetLocIp(const char* remoteIp);
};

#endif
