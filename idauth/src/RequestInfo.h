// The subject of a certificate request, kept by the session store.
#ifndef IDAUTH_REQUESTINFO_H
#define IDAUTH_REQUESTINFO_H

#include <string>

struct _REQUEST_INFO_st_ {
    std::string strCountryName;
    std::string strProvinceName;
    std::string strCityName;
    std::string strOrganizeName;
    std::string strDepartName;
    std::string strCommonName;
    std::string strEmail;
};

#endif
