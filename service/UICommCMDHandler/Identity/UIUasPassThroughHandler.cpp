/*
 * Forwards a local client's request for one fixed identity-library operation and answers with a
 * status code and an error text. DealUIRequest parses the packet, CheckRequest builds a second
 * object from the accepted fields, and the library gets the text of that object, not the client's
 * own. GetAuthResult turns the library's JSON answer into m_ErrorNo and m_ErrorBuf, the state
 * every path leaves for the one BuildDataPack at the end. The derived classes differ only in their
 * command number and text table.
 */
#include "UIUasPassThroughHandler.h"

#include "AuthServerInfo.h"
#include "ServerConfigStorage.h"
#include "ServerLibraries.h"
#include "UasAuthServer.h"
#include "UasErrorTransfer.h"
#include "v4_error.h"
#include "v4_util.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <memory>

namespace {

// The work buffer of the request: a body that does not fit with its
// terminator is refused.
const int kPassThroughRoom = 16384;

// The port is always part of the comparison: an entry with port 8443 matches "host:8443" but not a
// bare "host". An entry's empty host or IP is skipped, otherwise ":8443" alone would match.
bool SameAddress(const ServerAddrList& list, const std::string& hostPort)
{
    for (const ServerAddrPTR& a : list) {
        if (!a) continue;
        std::string port = ":" + std::to_string(a->nPort);
        if ((a->szHost[0] != '\0' && hostPort == a->szHost + port) ||
            (a->szIp[0] != '\0' && hostPort == a->szIp + port))
            return true;
    }
    return false;
}

}  // namespace

bool IsIdentityGatewayUrl(const std::string& url)
{
    std::string rest = url;
    for (const char* scheme : {"https://", "http://"}) {
        if (strncasecmp(rest.c_str(), scheme, strlen(scheme)) == 0) {
            rest = rest.substr(strlen(scheme));
            break;
        }
    }
    // Path, query and fragment play no part: "host:8443/a?b" is compared as "host:8443". With none
    // of them present, find_first_of gives npos and the whole rest is kept.
    std::string hostPort = rest.substr(0, rest.find_first_of("/?#"));
    if (hostPort.empty()) return false;
    std::list<std::shared_ptr<AuthServerInfo>> configured;
    CServerConfigStorage::Instance()->CopyAllServerList(configured);
    for (const std::shared_ptr<AuthServerInfo>& info : configured) {
        if (!info || !info->isUAS()) continue;
        if (SameAddress(info->listServerAddr_Intranet, hostPort) || SameAddress(info->listServerAddr_Extranet, hostPort))
            return true;
    }
    return false;
}

// m_texts is kept as a reference, so the table passed in must outlive the handler; the two tables
// below have static storage.
CUIUasPassThroughHandler::CUIUasPassThroughHandler(int cmd, int fd, const SPassThroughTexts& texts)
    : CUICommandBaseHandler(cmd, fd), m_nCMD(cmd), m_texts(texts)
{
    m_fd = fd;
}

int CUIUasPassThroughHandler::CheckRequest(neb::CJsonObject& request, neb::CJsonObject& out)
{
    std::string authType;
    if (!request.Get("authType", authType) || strcasecmp(authType.c_str(), m_texts.authType) != 0) return -1;
    // Only what was checked goes on: a second spelling of a key the
    // library might pick instead never reaches it.
    out.Add("authType", authType);
    std::string url;
    // A request without "authUrl" is accepted and goes on without one; a URL that is given must
    // pass the gateway check.
    if (request.Get("authUrl", url)) {
        if (!IsIdentityGatewayUrl(url)) return -1;
        out.Add("authUrl", url);
    }
    neb::CJsonObject params;
    if (request.Get("authParam", params)) out.Add("authParam", params);
    return 0;
}

int CUIUasPassThroughHandler::DealUIRequest(const unsigned char* data, int len)
{
    neb::CJsonObject request;
    neb::CJsonObject checked;
    if (data == nullptr || len <= 0) {
        snprintf(m_ErrorBuf, sizeof(m_ErrorBuf), "%s", "请求数据无效!");
        TvnWriteLog(V4LOG_ERROR, "%s", m_texts.invalidLog);
        m_ErrorNo = V4_E_INNER_DATA_ERROR;
    } else if (ParseJsonRequest(data, len, kPassThroughRoom, request) != 0) {
        snprintf(m_ErrorBuf, sizeof(m_ErrorBuf), "%s", "数据解密错误");
        m_ErrorNo = V4_E_INNER_DATA_ERROR;
    } else if (CheckRequest(request, checked) != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s (operation or server refused)", m_texts.invalidLog);
        snprintf(m_ErrorBuf, sizeof(m_ErrorBuf), "%s", "请求数据无效!");
        m_ErrorNo = V4_E_INNER_DATA_ERROR;
    } else {
        std::string text = checked.ToString();
        char* result = nullptr;
        const SServerLibrary* lib = UasLibrary();
        int ret = lib->request(text.c_str(), &result);
        TvnWriteLog(m_texts.returnLogLevel, m_texts.returnLog, ret);
        if (result != nullptr) {
            // The answer is read before release, because result belongs to the library and must
            // not be used afterwards.
            GetAuthResult(ret, result);
            lib->release(result);
        }
        // Cancellation is tested first and replaces whatever code and text GetAuthResult took from
        // the answer.
        if (ret != 0 && ServerLibrariesCancelled()) {
            m_ErrorNo = V4_E_REQUEST_CANCELLED;
            snprintf(m_ErrorBuf, sizeof(m_ErrorBuf), "%s", v4_err_desp(m_ErrorNo).c_str());
        } else if (ret != 0 && m_ErrorNo == 0) {
            // A failed call whose answer holds no verdict is still a failure.
            m_ErrorNo = ret < 0 ? ret : V4_E_UAS_COMMON_ERROR;
            // A text already taken from the answer is kept; the error table fills in only when
            // there is none. With no verdict, a ret of -7 is reported as -7, while 5 becomes
            // V4_E_UAS_COMMON_ERROR.
            if (m_ErrorBuf[0] == '\0') snprintf(m_ErrorBuf, sizeof(m_ErrorBuf), "%s", v4_err_desp(m_ErrorNo).c_str());
        }
    }
    if (m_ErrorNo != 0) {
        std::string shown = m_texts.errorLogInUtf8 ? util::v4_strtoutf8(m_ErrorBuf) : std::string(m_ErrorBuf);
        TvnWriteLog(V4LOG_ERROR, m_texts.errorLog, m_ErrorNo, shown.c_str());
    }
    BuildDataPack(m_fd, m_nCMD, m_ErrorNo, m_ErrorBuf, static_cast<int>(strlen(m_ErrorBuf)));
    return 0;
}

void CUIUasPassThroughHandler::GetAuthResult(int ret, const char* result)
{
    neb::CJsonObject parsed;
    // An unreadable answer is treated as an empty object, so errcode falls back to 0 and the
    // caller's check of ret decides whether the call failed.
    if (!parsed.Parse(result)) parsed.Clear();
    int32 errcode = 0;
    if (!parsed.Get("errcode", errcode)) errcode = 0;
    TvnWriteLog(V4LOG_ERROR, m_texts.errcodeLog, errcode);
    m_ErrorNo = UasErrorTransfer(errcode);
    if (ret != 0) {
        std::string msg;
        parsed.Get("errMsg", msg);
        // Cut to the field, on a character boundary.
        snprintf(m_ErrorBuf, sizeof(m_ErrorBuf), "%s", UasErrorText(msg).c_str());
    }
}

namespace {

// The initializers are positional and must follow the member order of SPassThroughTexts. The
// return and errcode formats receive one int, the error format an int and then a string.
const CUIUasPassThroughHandler::SPassThroughTexts kQueryCertTexts = {
    "queryHaveCert",
    "CUIQueryCertCMDHandler::DealUIRequest Data InValid!",
    "CUIQueryCertCMDHandler::DealUIRequest ret :%d",
    V4LOG_ERROR,
    "Uas query cert fail, recv errcode:%d",
    "Uas query cert ret:%d, errinfo:%s",
    false,
};

const CUIUasPassThroughHandler::SPassThroughTexts kCertOnlineTexts = {
    "onlineUpdateCert",
    "CUICertOnline::DealUIRequest Data InValid!",
    "CUICertOnline  TvnUasIdentifyAuth ret: %d",
    V4LOG_INFO,
    "Uas cert online fail, recv errcode:%d",
    "Uas request cert ret:%d, errinfo:%s",
    true,
};

}  // namespace

CUIQueryCertCMDHandler::CUIQueryCertCMDHandler(int fd) : CUIUasPassThroughHandler(28, fd, kQueryCertTexts) {}

CUICertOnline::CUICertOnline(int fd) : CUIUasPassThroughHandler(27, fd, kCertOnlineTexts) {}
