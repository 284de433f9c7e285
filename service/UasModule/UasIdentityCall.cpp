/*
 * Carries one JSON request to the identity library and brings back a copy of its reply, and builds
 * the address text such a request names. Whether a reply came is kept apart from the library's
 * return value, so callers test received before they read the text.
 */
#include "UasIdentityCall.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstdio>

#include "ActiveKeyData.h"
#include "IAuthServer.h"
#include "ServerLibraries.h"
#include "v4_error.h"

SUasReply::~SUasReply() { WipeText(text); }

int UasIdentityCall(const neb::CJsonObject& request, SUasReply& reply)
{
    std::string text = request.ToString();
    char* result = nullptr;
    const SServerLibrary* lib = UasLibrary();
    int ret = lib->request(text.c_str(), &result);
    // Wiped only after the call, because the library reads this very buffer through c_str().
    WipeText(text);
    WipeText(reply.text);
    reply.received = result != nullptr;
    if (result != nullptr) {
        reply.text = result;
        lib->release(result);
    }
    return ret;
}

void AddUasTarget(neb::CJsonObject& request, const char* authType, const char* url)
{
    request.Add("authType", std::string(authType));
    request.Add("authUrl", std::string(url));
}

int MakeUasAuthUrl(IAuthServer* server, char* szUrl, int length, const char* logPrefix, std::string& connectText)
{
    // Checked before szUrl is touched, so -104 leaves both the buffer and connectText as they
    // were.
    if (szUrl == nullptr || server == nullptr || length <= 0) return V4_E_INNER_DATA_ERROR;
    ServerAddrPTR addr = server->GetCurServer();
    if (!addr) {
        TvnWriteLog(V4LOG_ERROR, "Get Server Addr Error");
        connectText = "连接服务器\"" + server->tostring() + "\"失败";
        return V4_E_CONNECT_GATEWAY_FAIL;
    }
    AuthServerInfo* info = server->GetServerInfo();
    // libcurl takes the scheme with its "//" only; the library turns to
    // HTTPS when the text names it.
    const char* scheme = info != nullptr && info->IsEnableHttps() ? "https://" : "";
    snprintf(szUrl, static_cast<size_t>(length), "%s%s:%d", scheme, addr->GetIp(), addr->nPort);
    TvnWriteLog(V4LOG_INFO, "%s Get Auth Url Addr %s", logPrefix, szUrl);
    return 0;
}
