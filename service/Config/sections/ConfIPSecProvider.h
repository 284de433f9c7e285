// Reader of ipsec.conf.xml, the XML form of the IKE configuration.
#ifndef CONFIG_CONFIPSECPROVIDER_H
#define CONFIG_CONFIPSECPROVIDER_H

#include <stdint.h>

#include "qg_lock.h"

// The forward declaration lets users include this header without libxml's own.
struct _xmlNode;

// Keep this struct and the two below free of members with constructors: the provider zeroes the
// whole record with memset.
struct _tag_ike_config_phase1 {
    char enc_alg[32];
    char auth_alg[32];
    char auth[32];
    char password[32];
    char cert_name[128];
    // Holds the configured figure times 60, as does the phase 2 lifetime; lifebytes is stored
    // unscaled.
    uint64_t lifetime;
    uint16_t group;
    uint8_t natt_enable;
    uint8_t natt_force;
    uint8_t nat_keepalive;
    uint8_t dpd_enable;
    uint16_t dpd_timeout;
    uint16_t dpd_interval;
    uint16_t dpd_retry;
};

struct _tag_ike_config_phase2 {
    uint8_t local_net_len;
    uint8_t remote_net_len;
    uint16_t group;
    uint64_t lifetime;
    uint64_t lifebytes;
    char enc_alg[32];
    char auth_alg[32];
    char encap_mode[32];
    char policy_active[32];
    char ipsec_reqlevel[32];
    char encap_proto[32];
};

struct _tag_ike_config {
    _tag_ike_config_phase1 cfg_ph1;
    _tag_ike_config_phase2 cfg_ph2;
    int nIkeType;
    unsigned int mtu;
    int iVerifyCertFlag;
    int iNetBufLogFlag;
    int iAlwaysReauth;
    int iTestFlag;
};

class ConfIPSecProvider {
public:
    ConfIPSecProvider();
    static ConfIPSecProvider& Inst() { return _inst; }

    int LoadConf();
    int UpdateDataAll(_xmlNode* ipsecConf);
    int UpdateDataState(_xmlNode* ipsecConf);
    int UpdateData(_xmlNode*, int) { return 0; }
    // A reference to the live record, not a snapshot: a later successful LoadConf can change what
    // the holder reads.
    const _tag_ike_config& Conf() const { return mIkeConf; }

private:
    static ConfIPSecProvider _inst;
    _tag_ike_config mIkeConf;
    CMyMutex m_mutex;
};

#endif
