// The identity library's session store (what the server handed out and what
// one operation leaves for the next) and the provider factory.
#ifndef IDAUTH_IDENTITYAUTHENTFACTORY_H
#define IDAUTH_IDENTITYAUTHENTFACTORY_H

#include <map>
#include <string>

#include "RequestInfo.h"

// A forward declaration is enough because only pointers to the class appear here; users of the
// store need not include the providers' base.
class IdentityAuthent;


// The values one operation leaves for the next, such as sid, salts and tokens, live in the one
// object Instance returns. The string getters return copies, so the store changes through its
// setters, the two exchanges and Reset.
class IdentityAuthentFactory {
public:
    // Creates the object on the first call and returns the same one afterwards; the caller must
    // not delete it.
    static IdentityAuthentFactory* Instance();

    virtual ~IdentityAuthentFactory() = default;
    // The provider of authType (letter case ignored), or null.
    virtual IdentityAuthent* createIdentityAuthentProvider(std::string authType);
    // False for every name until getAuthMethod has filled the table.
    virtual bool isSupportAuthMethod(std::string name);
    // The pointer leads into m_error and is good until that text next changes; copy it to keep it.
    virtual const char* getError() { return m_error.c_str(); }
    virtual std::string getSid() { return m_sid; }
    virtual std::string getPublicKey() { return m_publicKey; }
    virtual void setSid(std::string v) { m_sid = std::move(v); }
    virtual void setPhoneNum(std::string v) { m_phoneNum = std::move(v); }
    virtual std::string getPhoneNum() { return m_phoneNum; }
    virtual void setOnlineCertUrl(std::string v) { m_onlineCertUrl = std::move(v); }
    virtual std::string getOnlineCertUrl() { return m_onlineCertUrl; }
    virtual void setHttps(bool v) { m_https = v; }
    virtual bool getHttps() { return m_https; }
    virtual void setCaType(int v) { m_caType = v; }
    virtual int getCaType() { return m_caType; }

    // The server salt exchange: sid, salts and public key of the session.
    int getServerSalt();
    // The server's method list into the table isSupportAuthMethod reads.
    int getAuthMethod();

    // Stored as given. getServerSalt appends a path that starts with a slash, so a value ending in
    // one would give two in a row.
    void SetServerUrl(std::string v) { m_serverUrl = std::move(v); }
    std::string GetServerUrl() { return m_serverUrl; }
    void SetSessionStr(std::string v) { m_session = std::move(v); }
    std::string getSession() { return m_session; }
    void SetTokenExpireTime(std::string v) { m_tokenExpireTime = std::move(v); }
    std::string getTokenExpireTime() { return m_tokenExpireTime; }
    void SetJwtToken(std::string v) { m_jwtToken = std::move(v); }
    std::string getJwtToken() { return m_jwtToken; }
    void SetSalt1(std::string v) { m_salt1 = std::move(v); }
    std::string GetSalt1() { return m_salt1; }
    void SetSalt2(std::string v) { m_salt2 = std::move(v); }
    std::string GetSalt2() { return m_salt2; }
    void SetRequestInfo(const _REQUEST_INFO_st_& v) { m_requestInfo = v; }
    // Returns a copy; changes to it reach the store through SetRequestInfo.
    _REQUEST_INFO_st_ GetRequestInfo() { return m_requestInfo; }
    void SetUuid(std::string v) { m_uuid = std::move(v); }
    std::string GetUuid() { return m_uuid; }
    void setSmsSid(std::string v) { m_smsSid = std::move(v); }
    std::string getSmsSid() { return m_smsSid; }
    void setClientSalt(std::string v) { m_clientSalt = std::move(v); }
    std::string getClientSalt() { return m_clientSalt; }
    void setSignData(std::string v) { m_signData = std::move(v); }
    std::string getSignData() { return m_signData; }
    void SetIdToken(std::string v) { m_idToken = std::move(v); }
    std::string GetIdToken() { return m_idToken; }

    // Back to the state after creation (tests; a new process starts so).
    void Reset();

private:
    // Private, so that outside code goes through Instance and does not start a second, empty
    // store.
    IdentityAuthentFactory() = default;
    static IdentityAuthentFactory* m_pThis;

    // Read it after a non-zero return: getAuthMethod does not clear an older text when it
    // succeeds.
    std::string m_error;
    std::string m_serverUrl;
    // Replaced by getServerSalt together with both salts and the public key, since the four come
    // from one reply.
    std::string m_sid;
    std::string m_uuid;
    std::string m_idToken;
    std::string m_salt1;
    std::string m_salt2;
    // Separate from m_sid, so a new salt exchange leaves it alone.
    std::string m_smsSid;
    _REQUEST_INFO_st_ m_requestInfo;
    std::string m_clientSalt;
    std::string m_signData;
    std::string m_session;
    std::string m_publicKey;
    std::string m_phoneNum;
    std::string m_onlineCertUrl;
    std::string m_tokenExpireTime;
    std::string m_jwtToken;
    // Reset copies a default-built object over the store, so the initialisers of this and the next
    // member are also their values after a reset.
    bool m_https = false;
    int m_caType = 0;
    // Method name to "true"; a name that is absent counts as unsupported.
    std::map<std::string, std::string> m_supportMethods;
};

#endif
