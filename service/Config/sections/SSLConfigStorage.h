// SSL gateway settings (policy refresh time, portal address, upstream
// proxy) and the upstream-proxy record of the SecondProxy XML element.
#ifndef CONFIG_SSLCONFIGSTORAGE_H
#define CONFIG_SSLCONFIGSTORAGE_H

#include <stdint.h>

#include <list>

#include "qg_lock.h"
#include "LocalProxyConfigStorage.h"
#include "ServerConfigStorage.h"

// Only pointers to libxml2's node type are used here, so a forward declaration is enough and files
// that include this header do not pull in the libxml2 headers.
struct _xmlNode;

// Each field has an initial value, so a fresh record holds zeros and empty strings. The 201-byte
// arrays take at most 200 characters and the closing zero, so a writer must cut longer text.
struct _st_SecondProxyInfo {
    int nIsUpdate = 0;
    int nType = 0;
    char szIp[256] = {0};
    uint16_t nPort = 0;
    char szUserName[201] = {0};
    char szPassword[201] = {0};
};

struct _st_SSLbaseInfo {
    int nPolicyTime = 7200000;
    char szAppUrl[256] = {0};
};

struct _st_SSLResourceInfo {
    char szUrl[260] = {0};
    char szIconPath[260] = {0};
    char szName[260] = {0};
};

struct _st_SSLResourceList {
    int nIsUpdate = 0;
    std::list<_st_SSLResourceInfo> lstResourse;
};

// Holds its parts by value: a copy takes the resource list along, and the pointers handed out by
// CSSLConfigStorage lead into this one record.
struct _st_SSLConfInfo {
    int nIsUpdate = 0;
    _st_SSLbaseInfo stSSLbaseinfo;
    _st_SSLResourceList stResourceList;
    _st_SrvInfo stSSLSrvInfo;
    _st_LocalProxyInfo stLocalProxyInfo;
    _st_SecondProxyInfo stSecondProxyInfo;
};

class CSSLConfigStorage {
public:
    static CSSLConfigStorage* Instance();

    _st_SSLbaseInfo* GetSSLbaseInfo() { return &m_stSSLconfInfo.stSSLbaseinfo; }
    _st_SecondProxyInfo* GetSecondProxyInfo() { return &m_stSSLconfInfo.stSecondProxyInfo; }
    _st_SSLResourceList* GetSSLResourceInfo() { return &m_stSSLconfInfo.stResourceList; }
    _st_SSLConfInfo* GetSSLConfInfo() { return &m_stSSLconfInfo; }
    // Locked copies and setters for threads running beside an update.
    _st_SSLbaseInfo SSLbaseInfoCopy();
    _st_SecondProxyInfo SecondProxyInfoCopy();
    void SetAppUrl(const char* url);
    void setSSLConfUpdateFlag(bool on);
    int UpdateData(_xmlNode* node);
    int UpdateBaseData(_xmlNode* node);
    int UpdateResourceListData(_xmlNode*) { return 0; }
    int UpdateSecondProxyData(_xmlNode*) { return 0; }

private:
    CSSLConfigStorage() = default;

    _st_SSLConfInfo m_stSSLconfInfo;
    CMyMutex m_mutex;
};

// Keeps its own _st_SecondProxyInfo under its own mutex, apart from the one inside
// CSSLConfigStorage, so a change to one record does not show in the other.
class CSecondProxyConfigStorage {
public:
    static CSecondProxyConfigStorage* Instance();

    int UpdateData(_xmlNode* node, int bCheckUpdate);
    int ConstructSecondProxyConfigXml(_xmlNode* parent);
    _st_SecondProxyInfo* GetSecondProxyInfo() { return &m_stSecondProxyInfo; }

private:
    CSecondProxyConfigStorage() = default;

    _st_SecondProxyInfo m_stSecondProxyInfo;
    CMyMutex m_mutex;
};

#endif
