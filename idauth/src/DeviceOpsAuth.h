// The four operations on the security device alone: open it with its PIN,
// change the PIN, ask for a signing certificate and read its fields.
#ifndef IDAUTH_DEVICEOPSAUTH_H
#define IDAUTH_DEVICEOPSAUTH_H

#include "IdentityAuthent.h"

// The device stays logged in after a success: the PIN change and the online
// scan rely on that login.
class OpenDeviceCertAuthent : public IdentityAuthent {
public:
    ~OpenDeviceCertAuthent() override;
    int parseParam(cJSON* param) override;
    int verify(IdentityAuthentResult& result) override;
    int OpenDevice(std::string& msg);

private:
    std::string m_strPin;
    int m_nServerType = 0;
};

class ModifyKeyPwd : public IdentityAuthent {
public:
    ~ModifyKeyPwd() override;
    int parseParam(cJSON* param) override;
    int verify(IdentityAuthentResult& result) override { return ModifyKey(result); }
    int ModifyKey(IdentityAuthentResult& result);

private:
    std::string m_strOldPin;
    std::string m_strNewPin;
    int m_nServerType = 0;
};

// Also leaves the signing certificate cached where "queryCertInfo" reads it.
class QueryWhetherHaveCert : public IdentityAuthent {
public:
    int parseParam(cJSON*) override { return 0; }
    int verify(IdentityAuthentResult& result) override { return QueryHaveCert(result); }
    int QueryHaveCert(IdentityAuthentResult& result);
};

class QueryCertInfo : public IdentityAuthent {
public:
    int parseParam(cJSON*) override { return 0; }
    int verify(IdentityAuthentResult& result) override { return PreaseCert(result); }
    int PreaseCert(IdentityAuthentResult& result);
};

#endif
