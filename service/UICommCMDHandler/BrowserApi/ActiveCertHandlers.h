// The certificate commands of the browser and plug-in family: the details
// of the key's certificates (214, action "UIGetCertInfo"), parts of the
// signing certificate's subject (213) and a certificate in base64 (206,
// action "UIGetUserCert").
#ifndef BROWSERAPI_ACTIVECERTHANDLERS_H
#define BROWSERAPI_ACTIVECERTHANDLERS_H

#include "UICommandBaseHandler.h"

#include <CertUtils.h>
#include <time.h>

#include <string>
#include <vector>

// Whole days from now to endTime: -2 before beginTime, -1 from endTime on.
int CertValidDays(time_t now, time_t beginTime, time_t endTime);

class CActiveGetUserCertInfoCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetUserCertInfoCMDDeal(int fd) : CUICommandBaseHandler(214, fd) {}
    CActiveGetUserCertInfoCMDDeal(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // 0, -110, -311 or -304.
    int GetUserCertInfo();

    SCertInfoV3 m_stUserCertInfo = {};
    SCertInfoV3 m_stSignCertInfo = {};

private:
    int SendCertInfoXml();
    int SendCertInfoJson(int code);
};

class CActiveGetDNInfoCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetDNInfoCMDDeal(int fd) : CUICommandBaseHandler(213, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // The last DNInfoKey child's text; 0, or -104 (a key longer than 255
    // bytes included).
    static int ParseDNInfoXml(const unsigned char* data, int len, std::string& key);
    // 0, -304 or -308; fills m_dnParts (key "ALL") or m_strValue.
    int GetALLDNInfo(const std::string& key);

    std::vector<SDNInfo> m_dnParts;
    std::string m_strValue;
};

class CActiveGetUserCertCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetUserCertCMDDeal(int fd) : CUICommandBaseHandler(206, fd) {}
    CActiveGetUserCertCMDDeal(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // Types 1 and 2 as given, any other the encryption certificate; 0,
    // -110 or -304. Fills m_strCert.
    int GetCert(int type);

    std::string m_strCert;
};

#endif
