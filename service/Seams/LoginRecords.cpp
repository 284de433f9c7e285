// Gateway records of the certificate login method.
#include <cstring>

#include "AuthMethods.h"
#include "ChannelBase.h"
#include "IAuthServer.h"
#include "v4_error.h"

namespace {
const char kServerGone[] = "服务器断开";
}

int CCertAuthMethod::DoAuth(IAuthServer* server)
{
    CChannelBasePTR ch = server ? server->GetAuthChannel() : CChannelBasePTR();
    // A null server and a server without a channel both end here.
    if (!ch) return V4_E_INNER_DATA_ERROR;
    static const char request[6] = {1, 1, 0, 0, 0, 0};
    // WriteNData signals success with 1, not a byte count, so any other result is treated as a
    // lost connection.
    if (ch->WriteNData(request, sizeof(request)) != 1) return Fail(V4_E_SEND_DATA_FAILED, kServerGone);
    SAuthResponseHeader resp;
    return ReadFinalReply(ch.get(), V4_E_GATEWAY_CERT_AUTH_FAILED, resp);
}
