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
        std::string state = svc->QueryServerStatus(named.get());
        if (state.size() > kMaxStatusReply) return RefuseRequest(V4_E_BUFFER_INSUFFICIENT);
        // The state goes in as printed: parsed and copied into the reply, a
        // long list would be printed and parsed twice more.
        neb::CJsonObject head;
        head.Add("Action", m_strAction);
        head.Add("errCode", 0);
        neb::CJsonObject notice;
        CConfigFile::Instance()->AddSetAsideNotice(notice);
        std::string text = head.ToString();
        text.pop_back();  // the closing brace
        text += ",\"data\":" + state;
        std::string rest = notice.ToString();
        text += rest.empty() ? "}" : "," + rest.substr(1);
        BuildDataPack(GetFd(), 99, 0, text.c_str(), static_cast<int>(text.size()));
        return 0;
    }
    int rc = svc->RequstStateInfo(named.get());
    if (rc != 0) return RefuseRequest(rc);
    return BuildDataPack(GetFd(), 17, 0, nullptr, 0) != 0 ? -2 : 0;
}
