// One exchange with the identity server through the identity library, and
// the server address text the library is given.
#ifndef UASMODULE_UASIDENTITYCALL_H
#define UASMODULE_UASIDENTITYCALL_H

#include <string>

namespace neb {
class CJsonObject;
}
class IAuthServer;

// Room of the address text; every caller's buffer has it.
const int kUasUrlRoom = 256;

// The reply of one exchange. Replies carry tokens: the text is wiped when
// the object goes.
struct SUasReply {
    SUasReply() = default;
    SUasReply(const SUasReply&) = delete;
    SUasReply& operator=(const SUasReply&) = delete;
    ~SUasReply();
    bool received = false;
    std::string text;
};

// Sends request (written compact) and returns the library's result; the
// reply text, when one came, is copied into reply and released at once.
// Requests carry passwords, PINs and tokens: the request text is wiped
// after the call and never logged.
int UasIdentityCall(const neb::CJsonObject& request, SUasReply& reply);

// Appends the members that follow "authParam": "authType" and "authUrl".
void AddUasTarget(neb::CJsonObject& request, const char* authType, const char* url);

// Writes the identity-server address text of server's address in use into
// szUrl: "https://ip:port" for a server with HTTPS on, else "ip:port".
// 0; -104 for a null buffer or session; -103 when the server has no address,
// with connectText set to the text a caller shows. logPrefix names the
// caller in the success log line.
int MakeUasAuthUrl(IAuthServer* server, char* szUrl, int length, const char* logPrefix, std::string& connectText);

#endif
