/*
 * Turns a certificate action of the UI into one JSON request for the certificate-pair library and
 * sends back the outcome. DealUIRequest checks the body, finds the gateway by its svrid and sets
 * m_AuthServer and m_ReqCmd; only then may a Make method run, because InitAuthServerInfo reads
 * both. On success the library's text goes out unchanged, otherwise an action response is built
 * from the code and m_strErrInfo.
 */
#include "UICertManagerHandle.h"

#include "AuthClientService.h"
#include "CertManagerAuthServer.h"
#include "ServerLibraries.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <strings.h>

namespace {

// An exclusive limit: a body of 16383 bytes is taken, one of 16384 is refused.
const int kCertPairRequestRoom = 16384;

enum { kReqCmdCreate = 1, kReqCmdUpdate = 2, kReqCmdRevoke = 3 };

const char* const kP10Members[] = {"Country", "Province", "City", "Organize", "Common", "Depart", "Email"};

// A missing member gives empty text, so the library request still carries each expected key.
std::string CertPairText(neb::CJsonObject& o, const char* key)
{
    std::string v;
    if (!o.Get(key, v)) v.clear();
    return v;
}

}  // namespace

UICertManagerHandle::UICertManagerHandle(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}

UICertManagerHandle::~UICertManagerHandle() = default;

int UICertManagerHandle::DealUIRequest(const unsigned char* data, int len)
{
    TvnWriteLog(V4LOG_INFO, "Cert Manager Recv UI Action Request, Action:%s", m_strAction.c_str());
    // Starts as a failure, so a branch that rejects the input needs to set only the error text.
    int code = V4_E_INNER_DATA_ERROR;
    std::string response;
    bool parseFailure = false;
    // Keeps the gateway referenced for the whole call, as m_AuthServer is only a raw pointer to
    // the same object.
    CAuthServerRef server;
    neb::CJsonObject request;
    std::string svrId;
    std::string libraryRequest;
    if (data == nullptr || len <= 0 || len >= kCertPairRequestRoom) {
        m_strErrInfo = "请求数据无效!";
        TvnWriteLog(V4LOG_ERROR, "Cert Manager Action %s Input Data InValid", m_strAction.c_str());
    } else if (!request.Parse(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)))) {
        m_strErrInfo = "请求数据无效! json解析错误";
        parseFailure = true;
    } else if (!request.Get("svrid", svrId)) {
        m_strErrInfo = "请求数据无效! 没有svrid信息：" + m_strAction;
        parseFailure = true;
    } else if (!(server = CAuthClientService::Instance()->GetAuthServerRefByID(svrId)) ||
               (m_AuthServer = dynamic_cast<CertManagerAuthServer*>(server.get())) == nullptr) {
        // Reached for an unknown svrid and also for a gateway of another type, whose dynamic_cast
        // gives null.
        m_strErrInfo = "获取证书管理服务失败 svrid：" + svrId;
    } else {
        m_strErrInfo.clear();
        if (strcasecmp(m_strAction.c_str(), "CMS_REQUEST_CERT") == 0) {
            m_ReqCmd = kReqCmdCreate;
            libraryRequest = MakeReqUpdateJson(request);
        } else if (strcasecmp(m_strAction.c_str(), "CMS_UPDATE_CERT") == 0) {
            m_ReqCmd = kReqCmdUpdate;
            libraryRequest = MakeReqUpdateJson(request);
        } else if (strcasecmp(m_strAction.c_str(), "CMS_REVOKE_CERT") == 0) {
            m_ReqCmd = kReqCmdRevoke;
            libraryRequest = MakeReqRevokeJson(request);
        } else {
            m_strErrInfo = "请求数据无效! 未处理请求命令：" + m_strAction;
            parseFailure = true;
        }
        // The Make methods return empty text when "params" is missing; that becomes a parse
        // failure here, before the library is called.
        if (!parseFailure && libraryRequest.empty()) {
            m_strErrInfo = "请求数据无效! json解析错误" + m_strAction;
            parseFailure = true;
        }
        if (!parseFailure) {
            char* result = nullptr;
            const SServerLibrary* lib = CertPairLibrary();
            code = lib->request(libraryRequest.c_str(), &result);
            // The result belongs to the library: it is copied, then handed back through the
            // release function of the same library.
            if (result != nullptr) {
                response = result;
                lib->release(result);
            }
            // A cancel outranks the library's own code, so the UI sees the cancel and not an error
            // that followed from it.
            if (code != 0 && ServerLibrariesCancelled()) {
                code = V4_E_REQUEST_CANCELLED;
                m_strErrInfo = v4_err_desp(code);
            } else if (code != 0) {
                // The answer's "message" is preferred; when the answer is not JSON or has no
                // message, its raw text becomes the error text.
                neb::CJsonObject parsed;
                if (parsed.Parse(response)) m_strErrInfo = CertPairText(parsed, "message");
                if (m_strErrInfo.empty()) m_strErrInfo = response;
            }
        }
    }
    if (parseFailure) {
        TvnWriteLog(V4LOG_ERROR, "Cert Manager json parse fail, Action %s Input Data InValid", m_strAction.c_str());
        code = V4_E_INNER_DATA_ERROR;
    }
    int sent = 0;
    std::string text;
    if (code == 0) {
        text = response;
    } else {
        // The request carries the user's token and the gateway's secret: only
        // the action, code and error text are logged.
        TvnWriteLog(V4LOG_ERROR, "Cert Manager Deal Action %s Fail, nRet:%d, ErrInfo:%s", m_strAction.c_str(), code,
                    m_strErrInfo.c_str());
        ConstructActionResponse(m_strAction.c_str(), nullptr, m_strErrInfo.c_str(), code, text);
    }
    sent = BuildDataPack(m_fd, 99, code, text.c_str(), static_cast<int>(text.size()));
    TvnWriteLog(V4LOG_INFO, "Cert Manager Response Action To UI End, Action:%s, nRet:%d", m_strAction.c_str(), sent);
    // The reference that kept the gateway alive ends with this method, so the raw pointer must not
    // outlast it.
    m_AuthServer = nullptr;
    // Tells whether the answer could be sent; the action's own code travels in the answer.
    return sent;
}

// Needs m_AuthServer to be set and m_ReqCmd to hold the current action's number, as DealUIRequest
// ensures before it calls a Make method.
int UICertManagerHandle::InitAuthServerInfo(neb::CJsonObject& out)
{
    out.Add("reqCmd", m_ReqCmd);
    out.Add("Auth-Type", 2);
    out.Add("reqUrl", m_AuthServer->GetUrlHost());
    out.Add("App-ID", m_AuthServer->GetApiId());
    out.Add("User-ID", m_AuthServer->GetUserId());
    out.Add("App-Secret", m_AuthServer->GetAppSecret());
    return 0;
}

std::string UICertManagerHandle::MakeReqUpdateJson(neb::CJsonObject& request)
{
    neb::CJsonObject params;
    if (!request.Get("params", params)) return std::string();
    neb::CJsonObject p10;
    // A missing "p10" is only logged: its seven members then go out as empty texts.
    if (!params.Get("p10", p10)) TvnWriteLog(V4LOG_INFO, "inJsonParams.Get, inJsonP10");
    neb::CJsonObject out;
    InitAuthServerInfo(out);
    neb::CJsonObject outP10;
    for (const char* key : kP10Members) outP10.Add(key, CertPairText(p10, key));
    neb::CJsonObject outParams;
    outParams.Add("p10", outP10);
    for (const char* key : {"notAfter", "notBefore", "token"}) outParams.Add(key, CertPairText(params, key));
    out.Add("params", outParams);
    return out.ToString();
}

// Takes just the reason from "params"; which gateway and which operation are meant comes from
// InitAuthServerInfo.
std::string UICertManagerHandle::MakeReqRevokeJson(neb::CJsonObject& request)
{
    neb::CJsonObject params;
    if (!request.Get("params", params)) {
        TvnWriteLog(V4LOG_ERROR, "MakeReqRevokeJson parse params fail");
        return std::string();
    }
    neb::CJsonObject out;
    InitAuthServerInfo(out);
    neb::CJsonObject outParams;
    outParams.Add("revokeReason", CertPairText(params, "revokeReason"));
    out.Add("params", outParams);
    return out.ToString();
}
