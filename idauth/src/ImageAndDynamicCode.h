// "getImageCode" and "getDynamicCode": the codes a login form shows.
#ifndef IDAUTH_IMAGEANDDYNAMICCODE_H
#define IDAUTH_IMAGEANDDYNAMICCODE_H

#include "IdentityAuthent.h"

// Serves the picture request, which needs no caller parameters: parseParam accepts even null, and
// verify goes straight to the exchange.
class GetImageCodeAuthent : public IdentityAuthent {
public:
    int parseParam(cJSON*) override { return 0; }
    int verify(IdentityAuthentResult& result) override { return getImageCode(result); }
    int getImageCode(IdentityAuthentResult& result);
};

class GetDynamicCode : public IdentityAuthent {
public:
    int parseParam(cJSON*) override { return 0; }
    int verify(IdentityAuthentResult& result) override { return GetCode(result); }
    int GetCode(IdentityAuthentResult& result);

private:
    // Expects the body of a successful exchange; the code 0 and the dynamic code are stored only
    // after every needed field was found.
    int readCode(const std::string& body, IdentityAuthentResult& result);
};

#endif
