/*
 * Checks and parses the request, then hands its address, port and flag to the network controller,
 * but only while the service works in isolation mode. A malformed request is turned away before
 * the mode is looked at.
 */
#include "UINetRulePassAddHandler.h"

#include "AuthServiceState.h"
#include "NetController.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

namespace {


}  // namespace

int CUINetRulePassAddHandler::DealUIRequest(const unsigned char* data, int len)
{
    TvnWriteLog(V4LOG_DEBUG, "UINetRulePassAddHandler handle net rule begin!");
    neb::CJsonObject req;
    if (data == nullptr || len <= 0 || ParseJsonRequest(data, len, CUICommandBaseHandler::kPlainRoom, req) != 0) {
        TvnWriteLog(V4LOG_ERROR, "Request Data InValid!");
        return V4_E_INNER_DATA_ERROR;
    }
    // Outside isolation mode the call ends with 0 before any rule is touched.
    if (!CAuthServiceState::Instance()->IsWorkModeNetIsolation()) {
        TvnWriteLog(V4LOG_INFO, "CUINetRulePassAddHandler::DealUIRequest is not isolated, need not handle");
        return 0;
    }
    std::string addr;
    // These defaults stand for members the request leaves out: without "passflag", AddNetRule
    // receives false.
    int32 port = 0;
    bool pass = false;
    req.Get("addr", addr);
    req.Get("port", port);
    req.Get("passflag", pass);
    CNetController::AddNetRule(addr.c_str(), port, pass);
    neb::CJsonObject reply;
    reply.Add("action", m_strAction);
    reply.Add("errCode", 0);
    std::string text = reply.ToString();
    BuildDataPack(GetFd(), 99, 0, text.c_str(), static_cast<int>(text.size()));
    TvnWriteLog(V4LOG_DEBUG, "UINetRulePassAddHandler handle net rule end!");
    return 0;
}
