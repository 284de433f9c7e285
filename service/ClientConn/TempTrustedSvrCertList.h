// Server certificates trusted until the service stops, by DN code; a
// certificate counts as recorded only with the recorded public key.
#ifndef CLIENTCONN_TEMPTRUSTEDSVRCERTLIST_H
#define CLIENTCONN_TEMPTRUSTEDSVRCERTLIST_H

#include <qg_lock.h>

#include <map>
#include <string>

class CTempTrustedSvrCertList {
public:
    static CTempTrustedSvrCertList* Instance();
    int AddCert(const char* cert, int len);
    bool IsExistCert(const char* cert, int len);
    int ClearCert();

private:
    template <class T>
    friend T* LazyInstance();
    CTempTrustedSvrCertList() = default;
    // DN code to the certificate text as given and its key pin.
    std::map<std::string, std::pair<std::string, std::string>> m_mapCertItem;
    CMyMutex m_mutex;
};

#endif
