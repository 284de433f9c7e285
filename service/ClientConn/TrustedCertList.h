// Server certificates the user chose to trust, kept in TrustedCerts.data.
// An entry pins its certificate's public key: a certificate with the same
// DN code but another key is not trusted.
#ifndef CLIENTCONN_TRUSTEDCERTLIST_H
#define CLIENTCONN_TRUSTEDCERTLIST_H

#include <CertUtils.h>
#include <qg_lock.h>

#include <list>

struct SCertItem {
    char szCN[1024];
    char szDNCode[64];
    char szIssuer[1024];
    char szBeginTime[1024];
    char szEndTime[1024];
    char szCert[10240];
};

struct CStateInfo {
    CStateInfo() : AuthState(0) {}
    int AuthState;
};

struct SCertFields;

class CTrustedCertList {
public:
    static CTrustedCertList* Instance();

    int Init();
    int InitList(const char* xml, int size);
    int AddTrustedCert(const char* cert, int len, enum_CER_KIND kind);
    int Add(const SCertItem* item);
    int Save();
    // 1 when an entry has the certificate's DN code and public key.
    int IsExistCert(const char* cert, int len, enum_CER_KIND kind);
    int IsExist(const char* dnCode);
    int IsExist(const char* dnCode, const char* beginTime, const char* endTime);
    int IsExist(const char* dnCode, long beginTime, long endTime);
    int FindByDNCode(const char* dnCode, SCertItem& out);
    int DeleteByDNCode(const char* dnCode);
    int GetAllItem(std::list<SCertItem>& out);
    int GetSize();
    int Clear();

    // Reloads from path (tests; the service uses the configuration folder).
    int Reload(const char* path);

private:
    template <class T>
    friend T* LazyInstance();
    CTrustedCertList();
    static bool MakeItem(const SCertFields& f, SCertItem& item);

    CMyMutex m_mutex;
    std::list<SCertItem> m_lstTrustedCert;
    char m_szFilePath[1024];
    bool m_bLoaded = false;
};

#endif
