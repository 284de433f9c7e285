/*
 * Logs the service in to or out of the security device through the shared CEngineTcUtility object
 * and answers in JSON. DealUIRequest keeps the outcome in code and text: 0 yields a short success
 * object, anything else an error reply with that text.
 */
#include "UICipherDeviceLoginHandler.h"

#include "EngineTcUtility.h"
#include "v4_error.h"

#include <engutil/QGSMInterface.h>

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>

namespace {

const int kCipherDeviceRequestRoom = 4096;

}  // namespace

int CUICipherDeviceLoginHandler::DealUIRequest(const unsigned char* data, int len)
{
    int code = 0;
    std::string text;
    neb::CJsonObject request;
    if (data == nullptr || len <= 0 || ParseJsonRequest(data, len, kCipherDeviceRequestRoom, request) != 0) {
        text = "请求数据无效!";
        code = V4_E_INNER_DATA_ERROR;
    } else {
        std::string pin;
        std::string command;
        request.Get("pin", pin);
        request.Get("command", command);
        CEngineTcUtility* dev = CEngineTcUtility::Instance();
        if (command == "LOGIN") {
            code = dev->Login(pin.c_str(), static_cast<int>(pin.size()));
            if (code != 0) {
                char desp[512] = {0};
                // The description is fetched right after the failed login, before another call on
                // the shared device object follows here.
                dev->GetErrorDesp(desp, sizeof(desp));
                text = desp;
            }
        } else if (command == "LOGOUT") {
            // Logout yields no result here, so code stays 0.
            dev->Logout();
        }
        // The PIN is wiped on both success and failure, once Login no longer needs it.
        OPENSSL_cleanse(&pin[0], pin.size());
    }
    std::string reply;
    if (code == 0) {
        neb::CJsonObject ok;
        ok.Add("Action", m_strAction);
        ok.Add("errCode", 0);
        reply = ok.ToString();
    } else {
        TvnWriteLog(V4LOG_ERROR, "cipher device %s failed, ret %d", m_strAction.c_str(), code);
        ConstructActionResponse(m_strAction.c_str(), nullptr, text.c_str(), code, reply);
    }
    // The return value tells whether the packet was sent; the login's own code travels inside it.
    return BuildDataPack(m_fd, 99, code, reply.c_str(), static_cast<int>(reply.size()));
}
