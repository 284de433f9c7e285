/*
 * Answers JSON requests that name an action, and reports errors inside the JSON body rather than
 * in the packet's own code. DealUIRequest reads the action, lets ConstructSSLAddrListJson fill the
 * result for "GetGateWayAddrList", and sends one reply under code 99. The address list needs an
 * authenticated service and an authenticated default gateway of protocol type 1. Any other action
 * name is echoed with errCode 0 and an empty "data" object.
 */
#include "UIActiveActionHandler.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <string.h>

#include "AuthClientService.h"
#include "GateWayProxyList.h"
#include "v4_error.h"

namespace {

// An empty list adds neither the count nor the array, so the client has to read a missing count as
// zero.
void AddList(neb::CJsonObject& data, const char* count, const char* name, const std::list<GateWayIP>& list)
{
    if (list.empty()) return;
    data.Add(count, (int32)list.size());
    data.AddEmptySubArray(name);
    for (const GateWayIP& ip : list) data[name].Add(std::string(ip.szIp, strnlen(ip.szIp, sizeof(ip.szIp))));
}

}  // namespace

int CActiveActionHandler::ConstructSSLAddrListJson(neb::CJsonObject& data)
{
    CAuthClientService* service = CAuthClientService::Instance();
    if (!service->m_bAuthed) {
        TvnWriteLog(V4LOG_ERROR, "CActiveActionHandler::ConstructGateWayAddrListJson not auth success");
        return V4_E_NOT_AUTH_SUCCESS;
    }
    // The default server comes as a plain pointer, so it is looked up again by id to obtain a
    // CAuthServerRef for the calls below. No default server and an unknown id end in the same
    // error.
    IAuthServer* def = service->GetDefaultSSLServer();
    CAuthServerRef gateway = def ? service->GetAuthServerRefByID(def->server_id()) : CAuthServerRef();
    if (!gateway) return V4_E_FIND_SERVER_FAILED;
    if (gateway->GetProtocolType() != 1) return V4_E_INNER_DATA_ERROR;
    if (!gateway->IsAuthed()) {
        TvnWriteLog(V4LOG_ERROR, "CActiveActionHandler::DealUIRequest: %s is not auth succeed", gateway->tostring().c_str());
        return V4_E_NOT_AUTH_SUCCESS;
    }
    std::list<GateWayIP> web, gw;
    CGateWayProxyList::Instance()->GetWebServiceAddrList(gateway.get(), web);
    CGateWayProxyList::Instance()->GetGatewayAddrList(gateway.get(), gw);
    AddList(data, "wbaddrNum", "webserviceList", web);
    AddList(data, "gwaddrNum", "gatewayaddrList", gw);
    TvnWriteLog(V4LOG_DEBUG, "CActiveActionHandler::ConstructSSLAddrListJson nWbAddrNum=%d, nGwAddrNum=%d", (int)web.size(),
                (int)gw.size());
    // One filled list is enough for success; the error is returned only when both are empty.
    return web.empty() && gw.empty() ? V4_E_GWADDRLIST_EMPTY : 0;
}

int CActiveActionHandler::DealUIRequest(const unsigned char* data, int len)
{
    int ret = 0;
    neb::CJsonObject reply, result;
    std::string action;
    if (data == nullptr || len < 0) {
        TvnWriteLog(V4LOG_ERROR, "CActiveActionHandler::DealUIRequest: invalid para");
        ret = V4_E_PARAMETER_INVALID;
    } else {
        neb::CJsonObject req;
        // The text ends at the first zero byte or at "len", whichever comes first. A length of 0
        // gives an empty text, which has no action and ends in -1.
        std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), len));
        if (!req.Parse(text)) req.Clear();
        TvnWriteLog(V4LOG_DEBUG, "CActiveActionHandler::DealUIRequest strInJson: %s", text.c_str());
        if (!req.Get("action", action)) ret = -1;
    }
    if (ret == 0) {
        reply.Add("action", action);
        if (action == "GetGateWayAddrList") {
            ret = ConstructSSLAddrListJson(result);
            if (ret != 0) TvnWriteLog(V4LOG_ERROR, "CActiveActionHandler::DealUIRequest: ConstructGateWayAddrListJson failed");
        }
    }
    reply.Add("errCode", ret);
    if (ret != 0) {
        // An empty address list has its own message; other codes take theirs from v4_err_desp.
        reply.Add("errInfo", std::string(ret == V4_E_GWADDRLIST_EMPTY ? "网关下发地址列表为空" : v4_err_desp(ret)));
    } else if (result.IsEmpty()) {
        reply.AddEmptySubObject("data");
    } else {
        reply.Add("data", result);
    }
    std::string out = reply.ToString();
    int sent = BuildDataPack(GetFd(), 99, 0, out.c_str(), (int)out.size());
    TvnWriteLog(V4LOG_DEBUG, "CActiveActionHandler DealUIRequest end, nRet =%d", ret);
    // A failed send hides the result of the action, since the client has not received it.
    return sent == 0 ? ret : V4_E_SEND_TIMEOUT;
}
