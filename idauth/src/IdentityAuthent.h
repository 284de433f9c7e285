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
// How a number member of a server's reply reads as a 32-bit integer:
// missing when absent or not a number; malformed when a number that is no
// integer of that range (0.5, 1e400, 4294967296), which must never read as
// a code.
enum class EJsonInt { kOk, kMissing, kMalformed };
EJsonInt JsonIntOf(cJSON* object, const char* name, int& value);
// Whether the member exists; its value when a 32-bit integer, else 0.
bool JsonInt(cJSON* object, const char* name, int& value);
// The error of a reply whose number is malformed (-12).
extern const char* const kTextBadNumber;
constexpr int kBadNumberCode = -12;
// A reply's code member: 0 with code; missingCode with missingText in err
// when it is absent or no number; kBadNumberCode with kTextBadNumber when
// malformed.
int ReadCode(cJSON* object, const char* name, int& code, int missingCode, const char* missingText, std::string& err);
// Wipes a secret text in place, then empties it.
void WipeText(std::string& text);

#endif
