// Identity-server error codes as the service's error numbers, and the
// reading of a reply's code.
#ifndef UASMODULE_UASERRORTRANSFER_H
#define UASMODULE_UASERRORTRANSFER_H

#include <string>

namespace neb {
class CJsonObject;
}

struct stErrorPair {
    int nSrc;
    int nDest;
};

// The service error number of an identity-server code; -251 for any code
// the table does not list.
int UasErrorTransfer(int error);

// The service error number of a parsed reply, with the raw "errcode" in
// errcode. A reply without an integer "errcode" proves nothing and is a
// failure (-251), errcode then 0.
int UasReplyError(const neb::CJsonObject& reply, int& errcode);

// Parses a reply text into reply (empty when it is not JSON) and reads its
// code and "errMsg" (empty when absent); the mapped error number.
int UasReadReply(const char* text, neb::CJsonObject& reply, int& errcode, std::string& errMsg);

#endif
