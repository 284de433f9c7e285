/*
 * Handles the single sign-on, gateway list and control requests. Each handler checks its body,
 * looks at the client service's authentication flag and answers on its own socket with an XML
 * document or a bare status. A return of -1 or -2 means that the handler sent nothing, -3 that
 * sending failed. The control command is the one that changes shared state: it ends the sessions,
 * stops the session timeout and logs the key out.
 */
#include "ActiveSessionHandlers.h"

#include "ActiveDocument.h"
#include "ActiveKeyData.h"
#include "AuthClientService.h"
#include "ServerConfigStorage.h"
#include "SessionTimeoutTrigger.h"
#include "v4_error.h"

#include <TvnLog.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A gateway lists few addresses; the walk stops here whatever the store holds.
const int kMaxGatewayAddrs = 256;

// The element's text into a field of size bytes; false when it does not fit.
bool CopyField(xmlNodePtr node, char* field, size_t size)
{
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    if (content != nullptr) xmlFree(content);
    // The terminator needs a byte too, so a text as long as the field is refused: the 16 bytes of
    // szIP take at most 15 characters, just enough for 255.255.255.255. A text that does not fit
    // leaves the field untouched.
    if (text.size() >= size) return false;
    memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

int CActiveGetSSOInfoCMDDeal::ParseSSOInfoXml(const unsigned char* data, int len, _st_SSOInfo* info)
{
    // Elements missing from the request then read as empty texts and port 0.
    memset(info, 0, sizeof(*info));
    int err = 0;
    xmlDocPtr doc = ReadActiveRequest(data, len, &err);
    if (doc == nullptr) return err;
    // No search is made: SSOInfo must be the very first child node of the root.
    xmlNodePtr first = xmlDocGetRootElement(doc)->children;
    int ret = 0;
    if (first == nullptr) {
        ret = -4;
    } else if (xmlStrcmp(first->name, BAD_CAST "SSOInfo") != 0) {
        ret = -5;
    } else {
        // Stops at the first text that is too long. Unknown elements are passed over, and a
        // repeated one replaces the earlier value.
        for (xmlNodePtr n = first->children; n != nullptr && ret == 0; n = n->next) {
            if (xmlStrcmp(n->name, BAD_CAST "IP") == 0) {
                if (!CopyField(n, info->szIP, sizeof(info->szIP))) ret = -6;
            } else if (xmlStrcmp(n->name, BAD_CAST "Url") == 0) {
                if (!CopyField(n, info->szUrl, sizeof(info->szUrl))) ret = -6;
            } else if (xmlStrcmp(n->name, BAD_CAST "Port") == 0) {
                char port[16] = {0};
                if (!CopyField(n, port, sizeof(port))) ret = -6;
                // Text that is not a number gives port 0.
                info->nPort = static_cast<uint16_t>(strtol(port, nullptr, 10));
            }
        }
    }
    xmlFreeDoc(doc);
    return ret;
}

int CActiveGetSSOInfoCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    _st_SSOInfo info;
    int code = 0;
    // The document is judged before the login state, so a malformed request gets the data error
    // even when nobody is logged in.
    if (ParseSSOInfoXml(data, len, &info) != 0) {
        code = V4_E_INNER_DATA_ERROR;
    } else if (!CAuthClientService::Instance()->m_bAuthed) {
        code = V4_E_NOT_AUTH_SUCCESS;
    } else {
        // No per-application credentials are kept: answering made-up ones
        // would hand callers a fake account as if it were real.
        TvnWriteLog(V4LOG_WARN, "CActiveGetSSOInfoCMDDeal::DealUIRequest no application account is kept");
        code = V4_E_NOT_SUPPORT;
    }
    // Each branch above has set a non-zero code, so the reply is an ErrorInfo document in every
    // case.
    return SendActiveError(*this, GetCMD(), code);
}

int CActiveGetGateWayListCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data != nullptr && len > 0) return -1;
    if (!CAuthClientService::Instance()->m_bAuthed) {
        char* xml = nullptr;
        int xmlLen = 0;
        // When the error document cannot be built, the client still gets the status, without a
        // body.
        if (ConstructErrorInfoXml("身份认证状态为失败", &xml, &xmlLen, 1) != 0) {
            return BuildDataPack(GetFd(), GetCMD(), V4_E_NOT_AUTH_SUCCESS, nullptr, 0) == 0 ? 0 : -3;
        }
        int rc = BuildDataPack(GetFd(), GetCMD(), V4_E_NOT_AUTH_SUCCESS, xml, xmlLen);
        // The text belongs to this function once it is built; the send result is kept in rc so
        // that it can be freed before returning.
        xmlFree(xml);
        return rc == 0 ? 0 : -3;
    }
    CServerConfigStorage* store = CServerConfigStorage::Instance();
    // GetNextServerBaseInfo takes no position, so the store keeps the place of the walk and this
    // call has to come first.
    std::shared_ptr<ServerAddr> addr = store->GetFirstServerBaseInfo();
    if (!addr) {
        TvnWriteLog(V4LOG_ERROR, "GetServerAddr Failed!");
        return -2;
    }
    std::string list;
    for (int n = 0; addr && n < kMaxGatewayAddrs; ++n, addr = store->GetNextServerBaseInfo()) {
        list += addr->GetIp();
        list += ":" + std::to_string(addr->nPort) + ";";
    }
    CActiveReplyDoc doc;
    if (doc.AddText(doc.Root(), "GateWayList", list) == nullptr) return -2;
    return SendActiveDoc(*this, GetCMD(), doc);
}

int CActiveCtrlCommandCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    std::string text;
    int code = 0;
    if (ParseActiveFirstChild(data, len, 64, text) != 0) {
        code = V4_E_INNER_DATA_ERROR;
    } else {
        // Text that is not a number reads as 0 and is refused as unsupported.
        unsigned char command = static_cast<unsigned char>(strtol(text.c_str(), nullptr, 10));
        if (command != 1 && command != 2) code = V4_E_NOT_SUPPORT;
    }
    // Refusals leave here, before any session, timer or key has been touched.
    if (code != 0) return SendActiveError(*this, GetCMD(), code);
    CAuthClientService* service = CAuthClientService::Instance();
    // Only the service stop depends on the login state. The timeout and the key logout below run
    // regardless, so a key that is logged in without a gateway session is logged out too.
    if (service->m_bAuthed) service->Stop();
    CSessionTimeoutTrigger::Instance()->StopSessionTimeout(1);
    KeyLogout();
    return BuildDataPack(GetFd(), GetCMD(), 0, nullptr, 0) == 0 ? 0 : -3;
}
