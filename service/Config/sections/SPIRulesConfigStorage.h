// The SPI rule list: destinations whose connections are captured and handed
// to the local SOCKS proxy, written out as net-capture rules.
#ifndef CONFIG_SPIRULESCONFIGSTORAGE_H
#define CONFIG_SPIRULESCONFIGSTORAGE_H

#include <stdint.h>

#include <list>

#include "qg_lock.h"
#include "Execve.h"

struct _xmlNode;
class SSLPolicy;

struct _st_SPIRulesItemInfo {
    char szIp[48];
    char szMask[48];
    char szIpV6[48];
    uint16_t nMaskIPv6Len;
    uint16_t nStartPort;
    uint16_t nEndPort;
};

struct _st_SPIRulesInfo {
    int32_t nIsUpdate = 0;
    std::list<_st_SPIRulesItemInfo> listRulesInfo;
};

class CSPIRulesConfigStorage {
public:
    static CSPIRulesConfigStorage* Instance();

    int UpdateData(_xmlNode* node, int checkUpdate);
    int Update(_xmlNode* node);
    int ConstructSPIRulesConfigXml(_xmlNode* parent);
    void AutoBuildSPIRule(const SSLPolicy* policy);
    void ClearList();
    // Iteration through a shared cursor: one iteration at a time.
    _st_SPIRulesItemInfo* GetFirstSPIRulesItemInfo();
    _st_SPIRulesItemInfo* GetNextSPIRulesItemInfo();
    void WriteSpiNetCatchFile();
    void WriteSpiFile();
    void WriteV3SocksCfg() {}

private:
    CSPIRulesConfigStorage() = default;

    _st_SPIRulesInfo m_stSPIRulesInfo;
    CMyMutex m_mutex;
    std::list<_st_SPIRulesItemInfo>::iterator m_it;
    bool m_itValid = false;
};

int netcapd_update_policy();

#endif
