// Gateway policy records the authentication core reads (stand-ins until the
// gateway policies are built): the control configuration's work mode and
// the session time-out policy, at their defaults.
#ifndef SEAMS_POLICYSTANDIN_H
#define SEAMS_POLICYSTANDIN_H

#include <atomic>

class CControlCfg {
public:
    static CControlCfg* Instance();
    std::atomic<unsigned char> nWorkMode{0};
    // How the desktop program sets the system proxy (0: leave it).
    std::atomic<unsigned char> setIEProxyType{0};
};

class CSessionTimeout {
public:
    static CSessionTimeout* Instance();
    std::atomic<int> m_enable{0};
    std::atomic<int> m_nTime{1800};
};

#endif
