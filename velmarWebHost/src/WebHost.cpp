/*
 * Turns one JSON request into one JSON response. DoRecvMsg reads and parses the request, and
 * DealRequest either runs a handler from the table of named actions or passes it to JsonActionDeal
 * for forwarding. Both routes fill the same "info" object, which DealRequest wraps with the
 * request's logid and action and sends through SendMsg. SetSettings should come before the first
 * request, since the read timeout and the allow-list are taken from m_settings.
 */
#include "WebHost.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "BridgeForward.h"
#include "BridgeLog.h"
#include "DbgLog.h"
#include "StdioFrame.h"
#include "tauthctrl.h"

namespace {

// Requests and replies may be large: the log keeps the start of each.
const size_t kLoggedBytes = 1024;

typedef int (CWebHost::*NamedHandler)(neb::CJsonObject&, neb::CJsonObject&, char*);

// Ties an action name to a member function of CWebHost. An entry here is reachable by web pages
// without the allow-list, which is consulted only for forwarded actions.
struct NamedAction {
    const char* name;
    NamedHandler handler;
};

// Compared exactly, letter case included: "getuserinfo" is no named action.
const NamedAction kNamedActions[] = {
    {"GetUserInfo", &CWebHost::GetUserInfo},
    {"GetUASToken", &CWebHost::GetUASToken},
    {"GetSignAndToken", &CWebHost::GetSignAndToken},
    {"GetUserCertInfo", &CWebHost::GetUserCertInfo},
    {"Login", &CWebHost::Login},
    {"Logout", &CWebHost::Logout},
    {"QueryQuillGateStatus", &CWebHost::QueryQuillgateStatus},
    {"HeartBeat", &CWebHost::HeartBeat},
    {"GetWebServiceAddr", &CWebHost::GetWebServiceAddr},
    {"ChangeUKeyPin", &CWebHost::ChangeUKeyPin},
};

// The position counts, not the logid: Test(n) runs entry n - 1. All four name actions of the table
// above, so none is forwarded.
const char* const kTestRequests[] = {
    "{\"logid\":\"1\",\"action\":\"GetUserInfo\",\"data\":\"\"}",
    "{\"logid\":\"2\",\"action\":\"GetSignAndToken\",\"data\":\"asfsadfsadfsadfasfsadf\"}",
    "{\"logid\":\"3\",\"action\":\"GetUserCertInfo\",\"data\":\"\"}",
    "{\"logid\":\"4\",\"action\":\"GetUASToken\",\"data\":\"\"}",
};

const int kWriteTimeoutMs = 10000;

}  // namespace

CWebHost& CWebHost::Inst() {
    static CWebHost host;
    return host;
}

void CWebHost::DoRecvMsg() {
    std::string text;
    uint32_t announced = 0;
    int rc = ReadRequestFrame(STDIN_FILENO, m_settings.ReadTimeoutMs(), text, announced);
    // Kept apart from the other failures because only here does announced hold a length worth
    // logging.
    if (rc == -3) {
        DbgLog("read the buflen error, buflen: %u", announced);
        return;
    }
    if (rc != 0) {
        DbgLog("read the request failed: %d", rc);
        return;
    }
    neb::CJsonObject req;
    if (!req.Parse(text) || req.IsArray()) {
        DbgLog("reqObj.Parse() error, str: %s", LoggedPart(text, kLoggedBytes).c_str());
        return;
    }
    DealRequest(req, true);
}

// A missing logid does not stop the request; the response then simply carries none. A missing
// action does, with result -1.
void CWebHost::DealRequest(neb::CJsonObject& req, bool fromPage) {
    neb::CJsonObject info;
    char err[QG_WEBHOST_ERR_SIZE] = {0};
    int result = 0;

    std::string logid;
    bool hasLogid = req.Get("logid", logid);
    if (!hasLogid) {
        DbgLog("DealRequest(), get callid fail!");
        snprintf(err, sizeof(err), "%s", "get logid failed");
    }
    std::string action;
    bool hasAction = req.Get("action", action);
    bool forwarded = false;
    if (!hasAction) {
        DbgLog("DealRequest(), get action fail!");
        snprintf(err, sizeof(err), "%s", "get action failed");
        result = -1;
    } else {
        NamedHandler handler = nullptr;
        for (const NamedAction& named : kNamedActions) {
            if (action == named.name) {
                handler = named.handler;
                break;
            }
        }
        if (handler != nullptr) {
            LogRequest(req);
            // A handler reports through three channels: its return value, the members it adds to
            // info, and an optional text in err.
            result = (this->*handler)(req, info, err);
        } else {
            JsonActionDeal(req, info, fromPage);
            forwarded = true;
        }
    }

    int handlerRet = 0;
    // A handler may set "ret" itself, as ChangeUKeyPin does on failure, and that value is kept.
    // Otherwise a result of 0 becomes ret 1, and a result of -2 becomes ret -2 with an errinfo. A
    // forwarded request is left out because JsonActionDeal has already seen to info.
    if (!forwarded && !info.Get("ret", handlerRet)) {
        if (result == 0) {
            info.Add("ret", 1);
        } else {
            info.Add("ret", result);
            // Text in err takes precedence; the library's own error text is used only when err is
            // empty.
            info.Add("errinfo", err[0] != '\0' ? std::string(err) : LibraryErrorText());
        }
    }

    neb::CJsonObject rsp;
    rsp.Add("info", info);
    if (hasLogid) {
        rsp.Add("logid", logid);
    }
    if (hasAction) {
        rsp.Add("action", action);
    }
    std::string text = rsp.ToString();
    DbgLog("DealRequest(), response: %s", LoggedPart(text, kLoggedBytes).c_str());
    SendMsg(text);
}

void CWebHost::JsonActionDeal(neb::CJsonObject& req, neb::CJsonObject& info, bool fromPage) {
    // The same serialized text is checked and then forwarded, so the service receives exactly what
    // CheckForward examined. A refusal goes back to the page as ret -1 with the reason in errinfo.
    std::string text = req.ToString();
    std::string refusal;
    if (fromPage && m_settings.CheckForward(text, refusal) != 0) {
        DbgLog("JsonActionDeal(), refused: %s", refusal.c_str());
        info.Add("ret", -1);
        info.Add("errinfo", refusal);
        return;
    }
    // Only a request that may be forwarded gets into the log.
    LogRequest(req);
    // Not used after the call: DealRequest answers with the action name from the request.
    std::string replyAction;
    int rc = ForwardJsonAction(text, 0, info, replyAction);
    DbgLog("JsonActionDeal(), result: %d", rc);
}

void CWebHost::LogRequest(neb::CJsonObject& req) {
    DbgLog("DealRequest(), request: %s", LoggedPart(req.ToString(), kLoggedBytes).c_str());
}

int CWebHost::SendMsg(const std::string& text) {
    return WriteResponseFrame(STDOUT_FILENO, text, kWriteTimeoutMs);
}

void CWebHost::Test(int which) {
    const int count = static_cast<int>(sizeof(kTestRequests) / sizeof(kTestRequests[0]));
    for (int i = 0; i < count; ++i) {
        // 0 runs each entry, 2 runs only the second (GetSignAndToken), and a number above the
        // count runs none.
        if (which == 0 || which == i + 1) {
            neb::CJsonObject req;
            req.Parse(kTestRequests[i]);
            DealRequest(req, true);
        }
    }
}
