#include "UIQueryStatusCMDHandler.h"

#include "AuthClientService.h"
#include "ConfigFile.h"
#include "v4_error.h"

#include <CJsonObject.hpp>

namespace {

// The status action answers every gateway in one reply, up to this size
// (about 100,000 gateways); a longer list is refused with a reason.
const size_t kMaxStatusReply = 16u << 20;

}  // namespace

int UIStatusQueryCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    CAuthServerRef named;
    if (data != nullptr && len > 0) {
        neb::CJsonObject req;
        if (ParseJsonRequest(data, len, CUICommandBaseHandler::kPlainRoom, req) != 0) return V4_E_INNER_DATA_ERROR;
        std::string id;
        req.Get("svrid", id);
        if (!id.empty()) {
            named = CAuthClientService::Instance()->GetAuthServerRefByID(id);
            if (!named) return V4_E_FIND_SERVER_FAILED;
        }
    }
    CAuthClientService* svc = CAuthClientService::Instance();
    if (!m_strAction.empty()) {
        std::string text = svc->QueryServerStatus(named.get());
        neb::CJsonObject state;
        if (text.size() > kMaxStatusReply || !state.Parse(text)) return RefuseRequest(V4_E_BUFFER_INSUFFICIENT);
        neb::CJsonObject reply;
        reply.Add("Action", m_strAction);
        reply.Add("errCode", 0);
        reply.Add("data", state);
        CConfigFile::Instance()->AddSetAsideNotice(reply);
        text = reply.ToString();
        BuildDataPack(GetFd(), 99, 0, text.c_str(), static_cast<int>(text.size()));
        return 0;
    }
    int rc = svc->RequstStateInfo(named.get());
    if (rc != 0) return RefuseRequest(rc);
    return BuildDataPack(GetFd(), 17, 0, nullptr, 0) != 0 ? -2 : 0;
}
