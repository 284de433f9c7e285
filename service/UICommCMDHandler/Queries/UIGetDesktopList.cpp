/*
 * Sends the desktop applications of one gateway to the client as an XML document under code 14.
 * DealUIRequest parses the request, finds the gateway by "svrid" and accepts protocol type 1 only.
 * ConstructSvcXml then filters the published applications, and ConstructSvcBaseInfo writes one
 * Item for each that remains. Failures share one path, which shows a notice and sends an error
 * packet without a body.
 */
#include "UIGetDesktopList.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <errno.h>
#include <libxml/tree.h>
#include <stdio.h>
#include <string.h>

#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "TerminalCfgLists.h"
#include "VnicInfo.h"
#include "v4_error.h"

namespace {



// Written as a text node: the client reads back the same characters.
void AddText(xmlNodePtr parent, const char* name, const std::string& value)
{
    // xmlNewChild would read an ampersand in its content as the start of an entity, which damages
    // a URL with a query such as "?a=1&b=2". xmlNewTextChild escapes it.
    xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST value.c_str());
}

}  // namespace

void CUIGetDesktopList::ConstructSvcBaseInfo(IAuthServer* gateway, xmlNodePtr item, const Desktop& d)
{
    const std::string url = FieldText(d.Url, sizeof(d.Url));
    AddText(item, "SvcName", FieldText(d.Description, sizeof(d.Description)));
    AddText(item, "SvcType", std::to_string(d.SvcType));
    AddText(item, "SvcUrl", url);
    // The members depend on the type: a web application carries its local port in SvcData, the
    // others carry SvcIp and SvcMask instead. BrowerType is left out for Android applications
    // only.
    if (d.SvcType == CDesktopList::SVC_TYPE_WEB_APP) {
        AddText(item, "SvcData", std::to_string(d.nLocalPort));
    } else {
        AddText(item, "SvcIp", FieldText(d.AppIp, sizeof(d.AppIp)));
        AddText(item, "SvcMask", FieldText(d.Mask, sizeof(d.Mask)));
    }
    if (d.SvcType != CDesktopList::SVC_TYPE_ANDROID_APP) AddText(item, "BrowerType", std::to_string(d.BrowerType));
    AddText(item, "DesktopID", FieldText(d.DesktopID, sizeof(d.DesktopID)));
    AddText(item, "IconId", FieldText(d.IconID, sizeof(d.IconID)));
    // Without a current server the buffer stays empty and IconUrl is still written, so an Item has
    // that member in either case. An address longer than 1023 bytes is cut.
    char icon[1024] = {0};
    ServerAddrPTR addr = gateway->GetCurServer();
    if (addr) {
        snprintf(icon, sizeof(icon), "http://%s:%d%s", addr->szIp, CBaseConfigStorage::Instance()->GetDownLoadPort(),
                 FieldText(d.IconDownloadPath, sizeof(d.IconDownloadPath)).c_str());
        TvnWriteLog(V4LOG_DEBUG, "GetDesktopList %s:%s", d.Description, addr->szIp);
    } else {
        TvnWriteLog(V4LOG_ERROR, "CUIGetDesktopList::ConstructSvcBaseInfo GetDefaultSSLServer CurServer failed");
    }
    AddText(item, "IconUrl", icon);
}

int CUIGetDesktopList::ConstructSvcXml(IAuthServer* gateway, unsigned char** out, int* length)
{
    // Read once for the whole list. When its Ip is empty, only web applications pass the filter
    // below.
    VirtualNetInterfaceCardInfo vnic;
    gateway->GetVnicInfo(&vnic);
    xmlDocPtr doc = nullptr;
    xmlNodePtr root = nullptr;
    int rc = NewReplyDoc("AuthTerminalUI", &doc, &root);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, rc == -1 ? "CUIGetDesktopList::ConstructSvcXml doc is null"
                                          : "CUIGetDesktopList::ConstructSvcXml root_node is null");
        return rc;
    }
    xmlNodePtr list = xmlNewChild(root, nullptr, BAD_CAST "DesktopList", nullptr);
    std::string id = gateway->server_id();
    xmlSetProp(list, BAD_CAST "svrid", BAD_CAST id.c_str());
    // A gateway with no applications is no error: the document then holds an empty DesktopList and
    // the result is 0.
    std::list<Desktop> desks;
    CDesktopList::Instance()->GetDesktopList(gateway, &desks);
    for (const Desktop& d : desks) {
        // The range check relies on the order of the SVC_TYPE values. A type added outside these
        // two bounds is logged and dropped until the bounds are moved.
        if (d.SvcType < CDesktopList::SVC_TYPE_WEB_APP || d.SvcType > CDesktopList::SVC_TYPE_WEB_DIRECT_APP) {
            TvnWriteLog(V4LOG_ERROR, "desktop app type is invalid!type is:%d", d.SvcType);
            continue;
        }
        // Applications behind the virtual interface need its address.
        if (d.SvcType != CDesktopList::SVC_TYPE_WEB_APP && vnic.Ip[0] == '\0') continue;
        // The Item node is created only after both filters, so a skipped application leaves no
        // empty element behind.
        ConstructSvcBaseInfo(gateway, xmlNewChild(list, nullptr, BAD_CAST "Item", nullptr), d);
    }
    xmlChar* text = nullptr;
    int size = 0;
    // The dump is a buffer separate from the tree, so the document can be freed at once. The
    // outputs are set only on success, and from then on the caller owns the buffer.
    xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
    xmlFreeDoc(doc);
    if (text == nullptr || size <= 0) {
        xmlFree(text);
        return -3;
    }
    *out = text;
    *length = size;
    return 0;
}

int CUIGetDesktopList::DealUIRequest(const unsigned char* data, int len)
{
    TvnWriteLog(V4LOG_DEBUG, "=========>GetDesktopList");
    int ret = 0;
    std::string notice, id;
    CAuthServerRef gateway;
    neb::CJsonObject req;
    if (data == nullptr || len <= 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIGetDesktopList::DealUIRequest:Request Data InValid!");
        ret = V4_E_INNER_DATA_ERROR;
        notice = "获取应用列表失败，请求数据无效!";
    } else if (ParseJsonRequest(data, len, CUICommandBaseHandler::kPlainRoom, req) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIGetProxysList::DealUIRequest:DecData Data failed!");
        ret = V4_E_INNER_DATA_ERROR;
        notice = "获取应用列表失败，数据解密错误";
    } else {
        // From here "gateway" holds the reference for the rest of the method, which the plain
        // pointer given to ConstructSvcXml depends on.
        req.Get("svrid", id);
        gateway = CAuthClientService::Instance()->GetAuthServerRefByID(id);
        if (!gateway) {
            TvnWriteLog(V4LOG_ERROR, "CUIGetDesktopList:DealUIRequest find server id  %s  failed", id.c_str());
            ret = V4_E_FIND_SERVER_FAILED;
            notice = "获取应用列表失败，未找到id为[" + CutBetweenCharacters(id, 512) + "]的服务器";
        } else if (gateway->GetProtocolType() != 1) {
            TvnWriteLog(V4LOG_ERROR, "CUIGetDesktopList:DealUIRequest server protocol is not SSL: %d",
                        gateway->GetProtocolType());
            ret = V4_E_INNER_DATA_ERROR;
        }
    }
    unsigned char* doc = nullptr;
    int size = 0;
    if (ret == 0 && ConstructSvcXml(gateway.get(), &doc, &size) != 0) {
        TvnWriteLog(V4LOG_ERROR, "GetDesktopList::DealUIRequest ConstructSvcXml() fail!!!");
        // The codes -1, -2 and -3 of ConstructSvcXml are folded into this one.
        ret = V4_E_CONNECT_FAILED;
    }
    if (ret == 0) {
        int sent = BuildDataPack(GetFd(), 14, 0, (const char*)doc, size);
        // Freed before the send result is tested, so both outcomes release it. On the other
        // failure paths "doc" is still null and nothing needs freeing.
        xmlFree(doc);
        if (sent == 0) return 0;
        TvnWriteLog(V4LOG_ERROR, "Send UI OK  Info failed! net error no is:%d", errno);
        ret = V4_E_SEND_TIMEOUT;
    }
    TvnWriteLog(V4LOG_ERROR, "GetDesktopList nRet=%d", ret);
    CAuthClientService::Instance()->ShowMsgNotify(notice.c_str());
    // The client receives this general code whatever went wrong; the specific one goes to the log
    // and to the caller. A failed send of the list also comes here and tries this smaller packet.
    if (BuildDataPack(GetFd(), 14, V4_E_GET_DESKTOP_FAIL, nullptr, 0) != 0) {
        TvnWriteLog(V4LOG_ERROR, "Send Error Info failed! net error no is:%d", errno);
    }
    return ret;
}
