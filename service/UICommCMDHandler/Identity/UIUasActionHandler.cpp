/*
 * Serves the identity-server actions from tables. FindUasAction picks the row of the action,
 * MakeJsonByAction builds the library request from that row and the UI's body, the library carries
 * it out, and AnalyseUasResult turns the answer into a reply or an error code. Both URL builders
 * rely on FindServerAddr to resolve the server id. The step that fails leaves its text in
 * m_strErrInfo, which DealUIRequest puts into the error answer.
 */
#include "UIUasActionHandler.h"

#include "AuthClientService.h"
#include "ServerLibraries.h"
#include "UasAuthServer.h"
#include "UasErrorTransfer.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <strings.h>

#include <cstdio>

namespace {

const int kUrlRoom = 256;
const char* const kScanAddressRefused = "请求数据无效! 扫码地址不是认证服务器上的路径";
// The command channel reads bodies of any length; a request for the
// identity server is a few short texts.

// One member of the library's "authParam": a text copied from the request's
// key, or the fixed integer when the key is null.
struct SUasParam {
    const char* libraryKey;
    const char* requestKey;
    int number;
};

// Chooses what "authUrl" holds: the server's address, its form for certificate requests, the
// address followed by the request's "Address", or nothing, in which case "SvrId" is not read
// either.
enum EUasUrl { kIdentityUrl, kCertificateUrl, kIdentityUrlWithAddress, kNoUrl };

// One row of the action table. Slots of params left out are zeroed, so a null libraryKey ends the
// list; a row that fills all five is ended by the array bound instead.
struct SUasAction {
    const char* action;
    const char* authType;
    EUasUrl url;
    SUasParam params[5];
};

// For example, TAC_UAS_GET_SMS_CODE with UserName "u" and PassWord "p" gives authType "PwdWithSms"
// and an authParam with account "u", password "p" and userType 1, the last being the fixed number
// because its requestKey is null.
const SUasAction kUasActions[] = {
    {"TAC_UAS_GET_AUTH_METHODS", "getAuthMethods", kIdentityUrl, {}},
    {"TAC_UAS_ACTIVE_CODE_AUTH", "activeCodeAuth", kIdentityUrl,
     {{"phone", "Phone", 0}, {"activeCode", "ActiveCode", 0}}},
    {"TAC_UAS_GET_SMS_CODE", "PwdWithSms", kIdentityUrl,
     {{"account", "UserName", 0}, {"password", "PassWord", 0}, {"userType", nullptr, 1}}},
    {"TAC_UAS_REQUEST_CERT", "onlineUpdateCert", kCertificateUrl,
     {{"pin", "PinCode", 0}, {"appId", "AppId", 0}, {"deviceType", "DeviceType", 0}, {"caType", nullptr, 1},
      {"serverType", nullptr, 1}}},
    {"TAC_UAS_ONLINE_SCAN_CODE", "onlineScanCode", kIdentityUrlWithAddress,
     {{"rand", "SvrRand", 0}, {"sid", "Sid", 0}, {"operation", "Operation", 0}}},
    {"TAC_UAS_OFFLINE_SCAN_CODE", "offlineScanCode", kNoUrl, {{"encData", "EncData", 0}}},
    {"TAC_UAS_GET_IMG_CODE", "getImageCode", kIdentityUrl, {}},
    {"TAC_UAS_FIND_PWD", "findPwd", kIdentityUrl, {{"account", "UserName", 0}, {"imageCode", "ImageCode", 0}}},
    {"TAC_UAS_SEND_CODE", "sendCode", kIdentityUrl, {{"phone", "Phone", 0}}},
    {"TAC_UAS_SMS_CODE_AUTH", "smsCodeAuth", kIdentityUrl,
     {{"userType", "UserType", 0}, {"phoneCode", "SmsCode", 0}}},
    {"TAC_UAS_RESET_PWD", "resetPwd", kIdentityUrl, {{"account", "UserName", 0}, {"password", "PassWord", 0}}},
};

// Matches without regard to case and gives null for a name that has no row.
const SUasAction* FindUasAction(const std::string& name)
{
    for (const SUasAction& a : kUasActions) {
        if (strcasecmp(a.action, name.c_str()) == 0) return &a;
    }
    return nullptr;
}

// The actions whose reply is one member of the result, renamed.
struct SUasReplyMember {
    const char* action;
    const char* replyKey;
    const char* resultKey;
};

// An action without a row here gets the whole "authResult" as its reply. TAC_UAS_FIND_PWD has one,
// so a result member "phone" reaches the UI as "Phone" and the other members are dropped.
const SUasReplyMember kUasReplyMembers[] = {
    {"TAC_UAS_ACTIVE_CODE_AUTH", "UasToken", "identifyToken"},
    {"TAC_UAS_OFFLINE_SCAN_CODE", "RandCode", "randCode"},
    {"TAC_UAS_GET_IMG_CODE", "ImageCode", "imagecode"},
    {"TAC_UAS_FIND_PWD", "Phone", "phone"},
};

// A missing member gives empty text, so it is passed on as an empty value and not left out.
std::string TextOf(neb::CJsonObject& o, const char* key)
{
    std::string v;
    if (!o.Get(key, v)) v.clear();
    return v;
}

}  // namespace

CUIUasActionHandler::CUIUasActionHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}

CUIUasActionHandler::~CUIUasActionHandler() = default;

int CUIUasActionHandler::DealUIRequest(const unsigned char* data, int len)
{
    TvnWriteLog(V4LOG_INFO, "Uas Recv UI Action Request, Action:%s", m_strAction.c_str());
    int code = 0;
    std::string reply;
    if (data == nullptr || len <= 0 || len >= CUICommandBaseHandler::kPlainRoom) {
        m_strErrInfo = "请求数据无效!";
        TvnWriteLog(V4LOG_ERROR, "Uas Action %s Input Data InValid", m_strAction.c_str());
        code = V4_E_INNER_DATA_ERROR;
    } else {
        neb::CJsonObject request;
        code = MakeJsonByAction(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)), request);
        if (code != 0) {
            TvnWriteLog(V4LOG_ERROR, "Uas Action %s Make Json Fail", m_strAction.c_str());
        } else {
            // The request carries passwords and PINs: it is never logged.
            std::string text = request.ToString();
            char* result = nullptr;
            const SServerLibrary* lib = UasLibrary();
            int ret = lib->request(text.c_str(), &result);
            code = ret;
            if (result != nullptr) {
                // The verdict in the answer replaces the call's return value, since it comes with
                // the matching error text; the return value counts again below when the answer
                // reports no error.
                code = AnalyseUasResult(m_strAction.c_str(), result, reply);
                lib->release(result);
            }
            // A failed call whose answer holds no verdict is still a failure.
            if (code == 0 && ret != 0) code = ret < 0 ? ret : V4_E_UAS_COMMON_ERROR;
            // A cancel replaces whatever failure the call ended with, while a request that had
            // already succeeded keeps its reply.
            if (code != 0 && ServerLibrariesCancelled()) {
                code = V4_E_REQUEST_CANCELLED;
                m_strErrInfo = v4_err_desp(code);
            }
        }
    }
    int sent = 0;
    if (code == 0) {
        sent = BuildDataPack(m_fd, 99, 0, reply.c_str(), static_cast<int>(reply.size()));
    } else {
        TvnWriteLog(V4LOG_ERROR, "Uas Deal Action %s Fail, nRet:%d, ErrInfo:%s", m_strAction.c_str(), code,
                    m_strErrInfo.c_str());
        std::string text;
        ConstructActionResponse(m_strAction.c_str(), nullptr, m_strErrInfo.c_str(), code, text);
        sent = BuildDataPack(m_fd, 99, code, text.c_str(), static_cast<int>(text.size()));
    }
    TvnWriteLog(V4LOG_INFO, "Uas Response Action To UI End, Action:%s, nRet:%d", m_strAction.c_str(), sent);
    // Tells whether the answer could be sent; the action's own code travels in the answer.
    return sent;
}

int CUIUasActionHandler::MakeJsonByAction(const std::string& body, neb::CJsonObject& out)
{
    const SUasAction* action = FindUasAction(m_strAction);
    if (action == nullptr) return 0;
    neb::CJsonObject request;
    // A body that does not parse counts as an object without members, so an action that needs a
    // URL then looks up an empty "SvrId".
    if (!request.Parse(body)) request.Clear();
    char url[kUrlRoom] = {0};
    // Resolved before anything is added to out, so a failed lookup leaves the library request
    // untouched and returns the code with m_strErrInfo already set.
    if (action->url != kNoUrl) {
        std::string svrId = TextOf(request, "SvrId");
        int rc = action->url == kCertificateUrl ? GetRequestCertUrlBySvrId(svrId, url, sizeof(url))
                                                 : GetAuthUrlBySvrId(svrId, url, sizeof(url));
        if (rc != 0) return rc;
    }
    // "authParam" is left out altogether for an action without parameters, such as
    // TAC_UAS_GET_IMG_CODE.
    if (action->params[0].libraryKey != nullptr) {
        neb::CJsonObject params;
        for (const SUasParam& p : action->params) {
            if (p.libraryKey == nullptr) break;
            if (p.requestKey != nullptr) {
                params.Add(p.libraryKey, TextOf(request, p.requestKey));
            } else {
                params.Add(p.libraryKey, p.number);
            }
        }
        out.Add("authParam", params);
    }
    out.Add("authType", std::string(action->authType));
    if (action->url != kNoUrl) {
        std::string target = url;
        if (action->url == kIdentityUrlWithAddress) {
            // Appended to the server's address, the text may only name a path
            // (or a query) there: "@host" or ":port" would send the key's
            // signature to another server.
            std::string address = TextOf(request, "Address");
            if (!address.empty() && address[0] != '/' && address[0] != '?') {
                m_strErrInfo = kScanAddressRefused;
                return V4_E_INNER_DATA_ERROR;
            }
            // An address ending in host:443 followed by "/scan" gives host:443/scan; an empty
            // "Address" leaves the server's address as it is.
            target += address;
        }
        out.Add("authUrl", target);
    }
    return 0;
}

// Resolves svrId to the server and its current address. Both outputs may be used only after a
// return of 0; on failure m_strErrInfo holds the text for the UI. The caller owns the server
// reference, so the object stays alive while the URL is built. notFoundLog is a format string and
// must take exactly one text argument.
int CUIUasActionHandler::FindServerAddr(const std::string& svrId, const char* notFoundLog, CAuthServerRef& server,
                                        ServerAddrPTR& addr)
{
    server = CAuthClientService::Instance()->GetAuthServerRefByID(svrId);
    if (!server || server->GetServerInfo() == nullptr) {
        if (!server) {
            TvnWriteLog(V4LOG_ERROR, notFoundLog, svrId.c_str());
        } else {
            TvnWriteLog(V4LOG_ERROR, "CUIUasActionHandler Get Server Info Error");
        }
        char text[256];
        // snprintf cuts the message to 255 bytes, so an id of any length from the request fits the
        // buffer.
        snprintf(text, sizeof(text), "不存在ID为[%s]的认证服务器", svrId.c_str());
        m_strErrInfo = text;
        return V4_E_FIND_SERVER_FAILED;
    }
    // A configured server can still have no current address; this is reported as a failed
    // connection, apart from the unknown id above.
    addr = server->GetCurServer();
    if (!addr) {
        TvnWriteLog(V4LOG_ERROR, "CUIUasActionHandler Get Server Addr Error");
        char text[256];
        snprintf(text, sizeof(text), "连接服务器\"%s\"失败", server->tostring().c_str());
        m_strErrInfo = text;
        return V4_E_CONNECT_GATEWAY_FAIL;
    }
    return 0;
}

// Writes the address from szIp with the port. With HTTPS on and port 8443 the result is the https
// scheme, the address and :8443; with HTTPS off it is the address and port without any scheme. url
// stays unchanged on failure.
int CUIUasActionHandler::GetAuthUrlBySvrId(const std::string& svrId, char* url, int size)
{
    CAuthServerRef server;
    ServerAddrPTR addr;
    int rc = FindServerAddr(svrId, "CUIUasActionHandler:find server id  %s  failed", server, addr);
    if (rc != 0) return rc;
    // A URL the HTTP client takes: the scheme with its slashes.
    bool https = server->GetServerInfo()->IsEnableHttps();
    snprintf(url, static_cast<size_t>(size), "%s%s:%d", https ? "https://" : "", addr->szIp, addr->nPort);
    return 0;
}

// Differs from GetAuthUrlBySvrId in two ways: the address comes from szHost, and the scheme is
// written with HTTPS off as well.
int CUIUasActionHandler::GetRequestCertUrlBySvrId(const std::string& svrId, char* url, int size)
{
    CAuthServerRef server;
    ServerAddrPTR addr;
    int rc = FindServerAddr(svrId, "CUIUasActionHandler:find server id\t%s\tfailed", server, addr);
    if (rc != 0) return rc;
    bool https = server->GetServerInfo()->IsEnableHttps();
    snprintf(url, static_cast<size_t>(size), "%s://%s:%d", https ? "https" : "http", addr->szHost, addr->nPort);
    TvnWriteLog(V4LOG_DEBUG, "RequestCertUrl :%s", url);
    return 0;
}

// Turns the library's answer into the UI's reply in out, or returns an error code with the text in
// m_strErrInfo and leaves out unchanged.
int CUIUasActionHandler::AnalyseUasResult(const char* action, const char* result, std::string& out)
{
    if (action == nullptr || result == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "Uas Return Result Is InValid");
        return V4_E_UAS_COMMON_ERROR;
    }
    neb::CJsonObject parsed;
    if (!parsed.Parse(result)) parsed.Clear();
    // An answer that is not JSON or has no "errcode" counts as 0 here; DealUIRequest then falls
    // back on the return value of the library call.
    int32 errcode = 0;
    if (!parsed.Get("errcode", errcode)) errcode = 0;
    if (errcode != 0) {
        m_strErrInfo = UasErrorText(TextOf(parsed, "errMsg"));
        TvnWriteLog(V4LOG_ERROR, "Uas Error, ErrNo:%d, Errinfo:%s", errcode, m_strErrInfo.c_str());
        // The UI gets the translated code, while the log entry above keeps the number as the
        // library gave it.
        return UasErrorTransfer(errcode);
    }
    neb::CJsonObject authResult;
    if (!parsed.Get("authResult", authResult)) authResult.Clear();
    neb::CJsonObject reply;
    bool renamed = false;
    for (const SUasReplyMember& m : kUasReplyMembers) {
        if (strcasecmp(m.action, m_strAction.c_str()) != 0) continue;
        reply.Add(m.replyKey, TextOf(authResult, m.resultKey));
        renamed = true;
        break;
    }
    // Has to come before "Action" is added, because the assignment replaces the whole reply.
    if (!renamed) reply = authResult;
    reply.Add("Action", std::string(action));
    out = reply.ToString();
    return 0;
}
