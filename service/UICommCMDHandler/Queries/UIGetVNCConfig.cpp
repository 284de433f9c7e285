/*
 * Sends the virtual interface settings and tunnel routes of one gateway to the client as XML under
 * code 7. DealUIRequest finds the gateway by "svrid", ConstructSvcXml builds the document, and the
 * buffer it returns is freed after the send. A gateway without a virtual address still gets a
 * successful reply, but its document holds the bare root element.
 */
#include "UIGetVNCConfig.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <errno.h>
#include <libxml/tree.h>
#include <string.h>

#include "AuthClientService.h"
#include "PolicyManager.h"
#include "VnicInfo.h"
#include "v4_error.h"

namespace {


// Takes the array with its size, so reading stops at the array's end even if the text fills it
// without a terminating zero.
void AddText(xmlNodePtr parent, const char* name, const char* text, size_t size)
{
    std::string value(text, strnlen(text, size));
    xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST value.c_str());
}

}  // namespace

int CUIGetVNCConfig::ConstructSvcXml(IAuthServer* gateway, unsigned char** out, int* length)
{
    xmlDocPtr doc = nullptr;
    xmlNodePtr root = nullptr;
    int rc = NewReplyDoc("AuthTerminalUI", &doc, &root);
    if (rc != 0) return rc;
    VirtualNetInterfaceCardInfo vnic;
    // If this fails, or the address is empty, no child is added and the method still goes on to
    // return 0. The client has to look for VnicLocalAddr and not rely on the code; only the empty
    // address also raises a notice for the user.
    if (gateway->GetVnicInfo(&vnic)) {
        TvnWriteLog(V4LOG_DEBUG, "CUIGetVNCConfig srvid:%s, vnicInfo: ip:%s, mask:%s, gw:%s, dns:%s",
                    gateway->server_id().c_str(), vnic.Ip, vnic.Mask, vnic.Gateway, vnic.DNS);
        if (vnic.Ip[0] == '\0') {
            TvnWriteLog(V4LOG_ERROR, "vnic config is empty! mobile app be available depens on vnic configed");
            CAuthClientService::Instance()->ShowMsgNotify("获取虚拟地址失败，不能使用隧道应用，请重新登录再试!");
        } else {
            std::string id = gateway->server_id();
            xmlNewTextChild(root, nullptr, BAD_CAST "SvrID", BAD_CAST id.c_str());
            AddText(root, "VnicLocalAddr", vnic.Ip, sizeof(vnic.Ip));
            AddText(root, "VnicLocalAddrMask", vnic.Mask, sizeof(vnic.Mask));
            AddText(root, "VnicLocalAddrGateway", vnic.Gateway, sizeof(vnic.Gateway));
            AddText(root, "VnicLocalDns", vnic.DNS, sizeof(vnic.DNS));
            // Created even when there are no tunnel rules, so a document with an address always
            // has a Route element, possibly empty.
            xmlNodePtr route = xmlNewChild(root, nullptr, BAD_CAST "Route", nullptr);
            std::list<IPolicyPTR> rules;
            PolicyManager::Instance()->GetTunPolicyByAuthServer(gateway, rules);
            for (const IPolicyPTR& r : rules) {
                const PolicyInfo& info = r->getPolicyInfo();
                xmlNodePtr item = xmlNewChild(route, nullptr, BAD_CAST "RouteItem", nullptr);
                // Only the IPv4 address and mask of a rule are written; its address type is not
                // consulted.
                AddText(item, "IP", info.ipv4Addr, sizeof(info.ipv4Addr));
                AddText(item, "Mask", info.dstMaskAddr, sizeof(info.dstMaskAddr));
            }
        }
    }
    xmlChar* text = nullptr;
    int size = 0;
    // Produces a buffer of its own, so the tree can be freed before the result is checked.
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

int CUIGetVNCConfig::DealUIRequest(const unsigned char* data, int len)
{
    neb::CJsonObject req;
    int ret = ParseJsonRequest(data, len, CUICommandBaseHandler::kPlainRoom, req);
    std::string id;
    CAuthServerRef gateway;
    if (ret == 0) {
        req.Get("svrid", id);
        gateway = CAuthClientService::Instance()->GetAuthServerRefByID(id);
        if (!gateway) {
            TvnWriteLog(V4LOG_ERROR, "CUIGetVNCConfig:DealUIRequest find server id  %s  failed", id.c_str());
            ret = V4_E_FIND_SERVER_FAILED;
        }
    }
    unsigned char* doc = nullptr;
    int size = 0;
    // Runs only with a gateway that was found, since ConstructSvcXml uses the pointer without a
    // test.
    if (ret == 0) ret = ConstructSvcXml(gateway.get(), &doc, &size);
    if (ret == 0) {
        int sent = BuildDataPack(GetFd(), 7, 0, (const char*)doc, size);
        // Released before the result is looked at, so a failed send does not leak the document.
        xmlFree(doc);
        if (sent == 0) return 0;
        TvnWriteLog(V4LOG_ERROR, "CUIGetVNCConfig:Send UI OK Info failed! net error no is:%d", errno);
        ret = V4_E_SEND_TIMEOUT;
    }
    // The same error code as in the desktop list's reply; the command number 7 tells the two
    // apart.
    if (BuildDataPack(GetFd(), 7, V4_E_GET_DESKTOP_FAIL, nullptr, 0) != 0) {
        TvnWriteLog(V4LOG_ERROR, "Send Error Info failed! net error no is:%d", errno);
    }
    return ret;
}
