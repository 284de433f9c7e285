// "onlineScanCode" and "offlineScanCode": answers to a scanned QR code. The
// online scan signs with a device login made earlier and posts to the URL
// it is given; the offline scan has the device decrypt the code.
#ifndef IDAUTH_SCANIDENTITYAUTH_H
#define IDAUTH_SCANIDENTITYAUTH_H

#include "IdentityAuthent.h"

class ScanIdentityAuth : public IdentityAuthent {
public:
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;
    int genClientSalt();
    int signData();
    int ExportCert();
    int OnlineScanVerify(IdentityAuthentResult& result);

private:
    std::string m_serverRandom;
    std::string m_clientRandom;
    std::string m_signature;
    std::string m_certificate;
    std::string m_sid;
    std::string m_operation;
};

class OffLineScanIdentityAuth : public IdentityAuthent {
public:
    ~OffLineScanIdentityAuth() override;
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override { return OffLineScanVerify(result); }
    int OffLineScanVerify(IdentityAuthentResult& result);

private:
    std::string m_encData;
};

#endif
