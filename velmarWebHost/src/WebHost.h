// The browser's native-messaging host: one request read from standard input,
// answered by one call of the command client library, one response written
// to standard output.
#ifndef QG_WEBHOST_WEBHOST_H
#define QG_WEBHOST_WEBHOST_H

#include <string>

#include "BridgeSettings.h"
#include "CJsonObject.hpp"

class CWebHost {
public:
    static CWebHost& Inst();

    void SetSettings(const CBridgeSettings& settings) { m_settings = settings; }

    // Reads and answers one request; oversized, late or unreadable requests
    // get no response.
    void DoRecvMsg();
    // fromPage: the request came from the browser, so actions it has
    // forwarded to the service must pass the allow-list.
    void DealRequest(neb::CJsonObject& req, bool fromPage);
    int SendMsg(const std::string& text);
    // The built-in requests of "-test n" (0 runs all four).
    void Test(int which);

    int GetUserInfo(neb::CJsonObject& req, neb::CJsonObject& info, char* err);
    int GetUASToken(neb::CJsonObject& req, neb::CJsonObject& info, char* err);
    int GetSignAndToken(neb::CJsonObject& req, neb::CJsonObject& info, char* err);
    int GetUserCertInfo(neb::CJsonObject& req, neb::CJsonObject& info, char* err);
    int Login(neb::CJsonObject& req, neb::CJsonObject& info, char* err);
    int Logout(neb::CJsonObject& req, neb::CJsonObject& info, char* err);
    int QueryQuillgateStatus(neb::CJsonObject& req, neb::CJsonObject& info, char* err);
    int HeartBeat(neb::CJsonObject& req, neb::CJsonObject& info, char* err);
    int GetWebServiceAddr(neb::CJsonObject& req, neb::CJsonObject& info, char* err);
    int ChangeUKeyPin(neb::CJsonObject& req, neb::CJsonObject& info, char* err);
    // Forwards the request as a JSON action; fills info itself.
    void JsonActionDeal(neb::CJsonObject& req, neb::CJsonObject& info, bool fromPage);
    // The request into the debug log, masked and cut.
    void LogRequest(neb::CJsonObject& req);

private:
    CWebHost() = default;

    CBridgeSettings m_settings;
};

// Size of the error-text buffers of the handlers.
#define QG_WEBHOST_ERR_SIZE 1024

#endif
