// List of load-balancing servers read from an XML text ("info" root, one
// "Probe" per server with its "load" and its "Lan" and "Internet"
// addresses), kept ordered from the least loaded.
#ifndef USERAUTH_LOADSERVERLIST_H
#define USERAUTH_LOADSERVERLIST_H

#include <stdint.h>

#include <list>
#include <memory>

struct _st_LoadServerInfo {
    char szIntraIp[256];
    char szExtraIp[256];
    uint32_t nLoad;
    uint16_t nIntraPort;
    uint16_t nExtraPort;

    bool operator<(const _st_LoadServerInfo& other) const { return nLoad < other.nLoad; }
};

class CLoadServerList {
public:
    static CLoadServerList* Instance();

    // -1 for a null text; else keeps a copy of len bytes.
    int SetLoadServerXml(const char* xml, int len);
    // 0, -1 no text, -2 not XML, -3 the root is missing or not "info".
    int ParseData();
    int GetLoadServerList(std::list<_st_LoadServerInfo>& out);
    int GetLoadServerNum() const { return m_nLoadServerNum; }
    void SetServerLoadFlag(bool on) { m_bServerLoadFlag = on; }
    bool GetServerLoadFlag() const { return m_bServerLoadFlag; }
    void SetLastTime(long t) { m_nLastLoadTime = t; }
    long GetLastTime() const { return static_cast<long>(m_nLastLoadTime); }

    CLoadServerList() = default;

private:
    std::list<_st_LoadServerInfo> m_listLoadServerAddr;
    int m_nLoadServerNum = 0;
    bool m_bServerLoadFlag = false;
    int64_t m_nLastLoadTime = 0;
    std::unique_ptr<char[]> m_pLoadServerXml;
};

#endif
