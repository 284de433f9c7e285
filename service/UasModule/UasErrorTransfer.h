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

// A server's error text as the service passes it on: at most kUasErrorTextMax
// bytes, cut on a UTF-8 character boundary (a server may send megabytes).
const size_t kUasErrorTextMax = 511;
std::string UasErrorText(const std::string& text);

#endif
