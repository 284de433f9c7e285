// Base of the operation providers: one provider lives for one call.
#ifndef IDAUTH_IDENTITYAUTHENT_H
#define IDAUTH_IDENTITYAUTHENT_H

#include <cJSON.h>

#include <map>
#include <string>

#include "IdentityAuthentResult.h"

class IdentityAuthent {
public:
    virtual ~IdentityAuthent();
    virtual int parseParam(cJSON* authParam) = 0;
    // Keeps an existing value.
    virtual void setParam(std::string key, std::string value);
    virtual std::string getParam(std::string key);
    virtual int verify(IdentityAuthentResult& result) = 0;
    virtual std::string getServerUrl() { return m_serverUrl; }
    virtual void setServerUrl(std::string url) { m_serverUrl = std::move(url); }
    virtual const char* getError() { return m_error.c_str(); }

protected:
    int Fail(int code, std::string text)
    {
        m_error = std::move(text);
        return code;
    }

    std::string m_error;
    std::string m_serverUrl;
    std::map<std::string, std::string> m_params;
};

// JSON reading shared by the providers (member names ignore letter case).
cJSON* JsonMember(cJSON* object, const char* name);
// The member when it is a JSON string, else null.
const char* JsonString(cJSON* object, const char* name);
// Whether the member exists; its 32-bit value, 0 when it is not a number.
bool JsonInt(cJSON* object, const char* name, int& value);
// Wipes a secret text in place, then empties it.
void WipeText(std::string& text);

#endif
