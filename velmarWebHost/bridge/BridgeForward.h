// Runs a page's JSON action through the command client library and turns
// the service's reply into the object the page receives.
#ifndef QG_BRIDGE_FORWARD_H
#define QG_BRIDGE_FORWARD_H

#include <string>

#include "CJsonObject.hpp"

// The library's last error text.
std::string LibraryErrorText();

// Sends request as a JSON action. Into result:
// - the library failed (no service, a transport fault, an error status):
//   "ret" the code and "errinfo" the library's text;
// - the reply's "errCode" is not 0 ("errCode" missing counts as
//   missingErrCode): "ret" that code and "errinfo" the reply's "errInfo";
// - otherwise the members of the reply's "data" object, then "ret" 1.
// replyAction receives the reply's "action" (empty when it has none).
// Returns the library's result.
int ForwardJsonAction(const std::string& request, int missingErrCode, neb::CJsonObject& result,
                      std::string& replyAction);

#endif
