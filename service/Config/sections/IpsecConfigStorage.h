// Settings of IPSec gateways (IPSecConf section): common IKE parameters and
// the manual virtual address, DNS and remote networks.
#ifndef CONFIG_IPSECCONFIGSTORAGE_H
#define CONFIG_IPSECCONFIGSTORAGE_H

#include <memory>
#include <string>

#include "qg_lock.h"
#include "IPSecConfInfo.h"

namespace neb {
// Declared by name only: the methods here take CJsonObject by reference, so the full JSON header
// is needed just where they are defined.
class CJsonObject;
}

// The initialisers make a default-built object complete, so GetIkeComConf has usable values even
// before UpdateDataJson has run. A new field needs its default here too.
typedef struct _tag_ike_com_config {
    int iIkeLogLevel = 3;
    int iVerifyCert = 0;
    int iAutoReconnect = 0;
    int iDpdEnable = 1;
    int iDpdInterval = 45;
    int iDpdTimeout = 3;
    int iNatKeepalive = 120;
    int iIkeLifeTime = 86400;
    int iChildLifeTime = 3600;
    int iEnablePhysicalIP = 1;
    std::string strIkeVersion = "GMv1";
    std::string strAlg = "sm4";
} ike_com_config;

class CIpsecConfigStorage {
public:
    static CIpsecConfigStorage* Instance();

    int UpdateDataJson(neb::CJsonObject& ipsecConf, bool bUpdate);
    int GetDPDTimeOutInterval();
    // Copies taken under the lock.
    ike_com_config GetIkeComConf();
    std::shared_ptr<IPSecConfInfo> GetIPSecManualConf();
    bool IsIpsecEnableModeConf();
    // Derived from the other switch rather than stored, so mode and manual configuration can't
    // both be reported on by the same state.
    bool IsIpsecEnableManualConf() { return !IsIpsecEnableModeConf(); }
    bool IsEnablePhysicalIp();
    std::string getIkeEncAlg();

private:
    CIpsecConfigStorage();
    int ReadManualConf(neb::CJsonObject& ipsecConf, IPSecConfInfo& conf);

    std::shared_ptr<IPSecConfInfo> m_gConf;
    ike_com_config m_gIkeComConf;
    CMyMutex m_mutex;
};

#endif
