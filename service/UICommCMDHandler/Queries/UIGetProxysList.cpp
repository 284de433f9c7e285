/*
 * Lists the application rules as JSON under code 16, for one gateway or for all. DealUIRequest
 * settles which gateway is meant, and ConstructProxysListJson turns the matching rules into
 * "appserver_list". A null gateway stands for all of them, so a failed lookup must stop before the
 * list is built.
 */
#include "UIGetProxysList.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <errno.h>

#include "AuthClientService.h"
#include "PolicyManager.h"
#include "SSLPolicy.h"
#include "v4_error.h"

namespace {
}

int CUIGetProxysList::ConstructProxysListJson(IAuthServer* gateway, std::string& out)
{
    std::list<IPolicyPTR> rules;
    if (gateway) PolicyManager::Instance()->GetPolicyByAuthServer(gateway, rules);
    else PolicyManager::Instance()->GetAllPolicy(rules);
    if (rules.empty()) {
        TvnWriteLog(V4LOG_ERROR, "CUIGetProxysList::GetProxyList is empty");
        return -1;
    }
    neb::CJsonObject doc;
    doc.AddEmptySubArray("appserver_list");
    for (const IPolicyPTR& rule : rules) {
        // The cast gives null both for a null rule and for one of another class, which is why the
        // log line tests "rule" again.
        auto ssl = std::dynamic_pointer_cast<SSLPolicy>(rule);
        if (!ssl) {
            TvnWriteLog(V4LOG_DEBUG, "CUIGetProxysList: %s is no application rule", rule ? rule->tostring().c_str() : "");
            continue;
        }
        // Mappings are skipped after the empty check above, so rules that are all mappings give an
        // empty array and the result 0, not -1.
        if (ssl->GetPolicyType() == REVERSE_PROXY) continue;
        neb::CJsonObject item;
        // A rule without an owner is still listed, only without its "svrid".
        if (ssl->Owner()) item.Add("svrid", ssl->Owner()->server_id());
        else TvnWriteLog(V4LOG_DEBUG, "CUIGetProxysList: %s has no gateway", ssl->AppID);
        item.Add("name", std::string(ssl->AppName));
        item.Add("id", std::string(ssl->AppID));
        item.Add("proxy_type", std::string(ProxyTypeName(ssl->ProxyType)));
        item.Add("ip", std::string(ssl->AppIp));
        item.Add("port_start", (int32)ssl->AppStartPort);
        item.Add("port_end", (int32)ssl->AppEndPort);
        item.Add("mask", std::string(ssl->Mask));
        item.Add("protocol", std::string(SSLPolicy::StrProtocol(ssl->protocol)));
        doc["appserver_list"].Add(item);
    }
    out = doc.ToString();
    return 0;
}

int CUIGetProxysList::DealUIRequest(const unsigned char* data, int len)
{
    int ret = 0;
    CAuthServerRef gateway;
    // An absent body is allowed and means all gateways, like a request with no "svrid". A body
    // that is present must parse.
    if (data != nullptr && len > 0) {
        neb::CJsonObject req;
        ret = ParseJsonRequest(data, len, CUICommandBaseHandler::kPlainRoom, req);
        if (ret != 0) TvnWriteLog(V4LOG_ERROR, "CUIGetProxysList::DealUIRequest:DecData failed!");
        std::string id;
        if (ret == 0) req.Get("svrid", id);
        if (ret == 0 && !id.empty()) {
            gateway = CAuthClientService::Instance()->GetAuthServerRefByID(id);
            if (!gateway) {
                TvnWriteLog(V4LOG_ERROR, "CUIGetProxysList:find server id\t%s\tfailed", id.c_str());
                // The non-zero code keeps the null gateway from being taken as a wish for the full
                // list.
                ret = V4_E_FIND_SERVER_FAILED;
            }
        }
    }
    std::string json;
    if (ret == 0) ret = ConstructProxysListJson(gateway.get(), json);
    if (ret == 0) {
        if (BuildDataPack(GetFd(), 16, 0, json.c_str(), (int)json.size()) == 0) return 0;
        TvnWriteLog(V4LOG_ERROR, "CUIGetProxysList:Send UI OK  Info failed! net error no is:%d", errno);
        ret = V4_E_SEND_TIMEOUT;
    }
    BuildDataPack(GetFd(), 16, V4_E_GET_PROXY_LIST_FAIL, nullptr, 0);
    return ret;
}
