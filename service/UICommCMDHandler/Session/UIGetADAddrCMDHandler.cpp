/*
 * Looks up the gateway named by "svrid", has it read its AD server list and sends that list under
 * code 11. Any failure on the way leaves its code in ret and ends in the one reply without a body
 * at the bottom.
 */
#include "UIGetADAddrCMDHandler.h"

#include "AuthClientService.h"
#include "ChannelBase.h"
#include "GetADServiceAddr.h"
#include "IAuthServer.h"
#include "v4_error.h"

#include <CJsonObject.hpp>

#include <cstring>

namespace {

const size_t kListRoom = 1024;

}  // namespace

int CUIGetADAddrCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    neb::CJsonObject req;
    int ret = ParseJsonRequest(data, len, CUICommandBaseHandler::kPlainRoom, req);
    std::string id;
    if (ret == 0) req.Get("svrid", id);
    CAuthServerRef ps;
    if (ret == 0 && !id.empty()) ps = CAuthClientService::Instance()->GetAuthServerRefByID(id);
    // A request without an id never reaches the lookup, so it gets the same refusal as an unknown
    // id.
    if (ret == 0 && !ps) ret = V4_E_FIND_SERVER_FAILED;
    if (ret == 0) {
        CGetADServiceAddr request;
        request.SetOwner(ps.get());
        if (request.ReadADServiceAddrList() != 0) {
            ret = V4_E_GET_ADSERVER_FAIL;
        } else {
            char list[kListRoom] = {0};
            // Copies at most 1023 bytes, so the zeroed last byte still ends the string. The reply
            // includes that terminator: an empty list is sent as one byte.
            memcpy(list, request.GetADList(), strnlen(request.GetADList(), kListRoom - 1));
            if (BuildDataPack(GetFd(), 11, 0, list, static_cast<int>(strlen(list)) + 1) == 0) return 0;
            // The list could not be sent: the error reply below is tried instead, and if that
            // fails too the result is V4_E_SEND_TIMEOUT.
            ret = V4_E_SERVICE_NOT_RUNNING;
        }
    }
    return BuildDataPack(GetFd(), 11, ret, nullptr, 0) == 0 ? ret : V4_E_SEND_TIMEOUT;
}
