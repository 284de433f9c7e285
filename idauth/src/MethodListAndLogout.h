// "getAuthMethods" and "logout": the two operations that frame a session.
#ifndef IDAUTH_METHODLISTANDLOGOUT_H
#define IDAUTH_METHODLISTANDLOGOUT_H

#include <string>
#include <vector>

#include "IdentityAuthent.h"

class GetAuthIdentityMethod : public IdentityAuthent {
public:
    int parseParam(cJSON*) override { return 0; }
    int verify(IdentityAuthentResult& result) override { return getAuthMethod(result); }
    int getAuthMethod(IdentityAuthentResult& result);
    // The request and its reply, the session's sid left as it is.
    int fetchMethods(IdentityAuthentResult& result);
    // The "type" texts of the reply's list read so far, in order.
    const std::vector<std::string>& listedTypes() const { return m_listed; }

private:
    int readMethods(const std::string& body, IdentityAuthentResult& result);

    std::vector<std::string> m_listed;
};

class LogOutAuthentIdentify : public IdentityAuthent {
public:
    int parseParam(cJSON*) override { return 0; }
    int verify(IdentityAuthentResult& result) override { return LogOutAuthent(result); }
    int LogOutAuthent(IdentityAuthentResult& result);
};

#endif
