/*
 * Reports the policies of one gateway or of all gateways as JSON under code 99. DealUIRequest
 * takes the optional "svrid", and ConstructPoliciesJson collects the gateways and skips those that
 * are not authenticated or have no rules. For each of the others, GetSession, GetVnic and
 * GetPolicy add their part to one entry of "data". Failures are sent as a packet with an error
 * code and no body.
 */
#include "UIGetPoliciesCMDHandler.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <string.h>

#include "AuthClientService.h"
#include "PolicyManager.h"
#include "SessionMgr.h"
#include "VnicInfo.h"
#include "v4_error.h"

void CUIGetPoliciesCMDHandler::GetSession(IAuthServer* gateway, bool permitted, neb::CJsonObject& entry)
{
    // The id alone opens a channel of the session: only a permitted caller
    // reads it; anyone else gets the member empty.
    char session[64] = {0};
    // Without permission or a current server the buffer stays zeroed, so "userSession" is present
    // but empty and the shape of the entry does not change.
    ServerAddrPTR addr = gateway->GetCurServer();
    if (permitted && addr) CSessionMgr::Instance()->GetSession(addr->szIp, session, sizeof(session));
    entry.Add("userSession", FieldText(session, sizeof(session)));
    // Clears the stack copy once the value is in the entry.
    OPENSSL_cleanse(session, sizeof(session));
}

void CUIGetPoliciesCMDHandler::GetVnic(IAuthServer* gateway, neb::CJsonObject& entry)
{
    VirtualNetInterfaceCardInfo vnic;
    gateway->GetVnicInfo(&vnic);
    neb::CJsonObject o;
    o.Add("dns", FieldText(vnic.DNS, sizeof(vnic.DNS)));
    o.Add("mask", FieldText(vnic.Mask, sizeof(vnic.Mask)));
    o.Add("vip", FieldText(vnic.Ip, sizeof(vnic.Ip)));
    o.Add("gw", FieldText(vnic.Gateway, sizeof(vnic.Gateway)));
    entry.Add("vnic", o);
}

void CUIGetPoliciesCMDHandler::GetPolicy(const std::list<IPolicyPTR>& rules, neb::CJsonObject& entry)
{
    // Added before the loop, so the array exists for the appends below and is still present when
    // no rule yields an item.
    entry.AddEmptySubArray("appPolicyList");
    for (const IPolicyPTR& rule : rules) {
        if (!rule) continue;
        // "rule" is the policy from the list and "described" the one whose name, address and ports
        // are shown. They differ only for a reverse proxy mapping.
        IPolicyPTR described = rule;
        int type = rule->GetPolicyType();
        // For a mapping with LocalPort 8080 and ServiceMapport 9090 whose application uses port
        // 80, the item has startPort 80, endPort 80, localProxyPort 8080 and serviceMapPort 9090.
        // For other rules the last two are 0.
        uint16_t local = 0, mapped = 0;
        if (type == REVERSE_PROXY) {
            // A mapping is shown as the application it publishes.
            described = PolicyManager::Instance()->GetPolicyInfoByKey(rule->getPolicyKey());
            // A mapping whose application is not found has nothing to describe it and is left out.
            if (!described) continue;
            local = rule->getPolicyInfo().LocalPort;
            mapped = rule->getPolicyInfo().ServiceMapport;
        }
        const PolicyInfo& info = described->getPolicyInfo();
        neb::CJsonObject item;
        item.Add("id", FieldText(info.key, sizeof(info.key)));
        item.Add("name", FieldText(info.AppName, sizeof(info.AppName)));
        // Type 4 takes the IPv4 text, type 6 the IPv6 text, and any other type gives an empty
        // address.
        item.Add("destNet", info.ipAddrType == 4   ? FieldText(info.ipv4Addr, sizeof(info.ipv4Addr))
                            : info.ipAddrType == 6 ? FieldText(info.ipv6Addr, sizeof(info.ipv6Addr))
                                                   : std::string());
        // The two families express the mask differently: IPv4 fills destMask and reports
        // destMaskLen 0, while IPv6 leaves destMask empty and gives the length.
        item.Add("destMask", info.ipAddrType == 4 ? FieldText(info.dstMaskAddr, sizeof(info.dstMaskAddr)) : std::string());
        item.Add("destMaskLen", (int32)(info.ipAddrType == 6 ? info.nMaskIPv6Len : 0));
        item.Add("startPort", (int32)info.startPort);
        item.Add("endPort", (int32)info.endPort);
        item.Add("protocol", (int32)info.proto);
        // Taken from the rule's own type for a mapping, because "info" then describes the
        // application and its proxyType would hide that this is a mapping.
        item.Add("transProtocol", type == REVERSE_PROXY ? (int32)REVERSE_PROXY : (int32)info.proxyType);
        item.Add("addrType", (int32)info.ipAddrType);
        item.Add("localProxyPort", (int32)local);
        item.Add("serviceMapPort", (int32)mapped);
        entry["appPolicyList"].Add(item);
    }
}

int CUIGetPoliciesCMDHandler::ConstructPoliciesJson(const std::string& id, std::string& out)
{
    std::list<CAuthServerRef> gateways;
    // An empty id means all gateways, and having none is an error. A given id that is unknown
    // fails as well and does not fall back to the full list.
    if (id.empty()) {
        CAuthClientService::Instance()->GetAllServerRefs(gateways);
        if (gateways.empty()) {
            TvnWriteLog(V4LOG_ERROR, "CUIGetPolicies server list is empty");
            return -1;
        }
    } else {
        TvnWriteLog(V4LOG_DEBUG, "CUIGetPolicies:ConstructPoliciesJson server id\t%s", id.c_str());
        CAuthServerRef gw = CAuthClientService::Instance()->GetAuthServerRefByID(id);
        if (!gw) {
            TvnWriteLog(V4LOG_ERROR, "CUIGetPolicies:find server id\t%s\tfailed", id.c_str());
            return V4_E_FIND_SERVER_FAILED;
        }
        gateways.push_back(gw);
    }
    // Asked once before the loop, so all entries of a reply follow the same answer.
    const bool permitted = CallerPermitted();
    neb::CJsonObject doc;
    doc.Add("action", m_strAction);
    doc.Add("errCode", 0);
    doc.AddEmptySubArray("data");
    for (const CAuthServerRef& gw : gateways) {
        // Applies to a gateway named by id too: if it is not authenticated, the reply is a success
        // with an empty "data" array.
        if (!gw->IsAuthed()) continue;
        std::list<IPolicyPTR> rules;
        PolicyManager::Instance()->GetPolicyByAuthServer(gw.get(), rules);
        if (rules.empty()) continue;
        neb::CJsonObject entry;
        entry.Add("svrID", gw->server_id());
        GetSession(gw.get(), permitted, entry);
        GetVnic(gw.get(), entry);
        GetPolicy(rules, entry);
        doc["data"].Add(entry);
    }
    out = doc.ToString();
    return 0;
}

int CUIGetPoliciesCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    TvnWriteLog(V4LOG_DEBUG, "=========>CUIGetPolicies");
    int ret = 0;
    std::string id, json;
    if (data == nullptr || len <= 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIGetPoliciesCMDHandler:Request Data InValid!");
        ret = V4_E_INNER_DATA_ERROR;
    } else {
        neb::CJsonObject req;
        // A request without "svrid" is valid: the id stays empty and selects all gateways.
        ret = ParseJsonRequest(data, len, CUICommandBaseHandler::kPlainRoom, req);
        if (ret != 0) TvnWriteLog(V4LOG_ERROR, "CUIGetPolicies::DealUIRequest:DecData failed!");
        else req.Get("svrid", id);
    }
    if (ret == 0) {
        ret = ConstructPoliciesJson(id, json);
        if (ret != 0) TvnWriteLog(V4LOG_ERROR, "CUIGetPolicies:DealUIRequest ConstructProxysListJson failed");
    }
    if (ret == 0) {
        if (BuildDataPack(GetFd(), 99, 0, json.c_str(), (int)json.size()) == 0) return 0;
        TvnWriteLog(V4LOG_ERROR, "CUIGetPolicies:Send UI OK  Info failed! net error no is:%d", errno);
        ret = V4_E_SEND_TIMEOUT;
    }
    // Reached by bad requests, failed lookups and a failed send alike. The client sees one general
    // code, while the specific code is returned to the caller.
    if (BuildDataPack(GetFd(), 99, V4_E_GET_POLICY_FAILED, nullptr, 0) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIGetPolicies:Send Error Info failed! net error no is:%d", errno);
    }
    return ret;
}
