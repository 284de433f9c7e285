/*
 * Passes a request to the client library and builds the page's result from a library error, a
 * service error or the reply's data, checked in that order.
 */
#include "BridgeForward.h"

#include <memory>

#include "tauthctrl.h"

std::string LibraryErrorText() {
    char text[TAC_ERROR_TEXT_SIZE] = {0};
    ::GetErrInfo(text, sizeof(text));
    return text;
}

int ForwardJsonAction(const std::string& request, int missingErrCode, neb::CJsonObject& result,
                      std::string& replyAction) {
    replyAction.clear();
    ::TAC_Init();
    // One byte more than the library fills, so the reply is always ended.
    std::unique_ptr<char[]> reply(new char[TAC_REPLY_BUFFER_SIZE + 1]());
    int rc = ::JsonActionDeal(request.c_str(), reply.get());
    if (rc != 0) {
        result.Add("ret", rc);
        result.Add("errinfo", LibraryErrorText());
        return rc;
    }
    neb::CJsonObject replyObj;
    replyObj.Parse(reply.get());
    replyObj.Get("action", replyAction);
    int errCode = missingErrCode;
    replyObj.Get("errCode", errCode);
    if (errCode != 0) {
        std::string errInfo;
        result.Add("ret", errCode);
        if (replyObj.Get("errInfo", errInfo)) {
            result.Add("errinfo", errInfo);
        }
        // rc is 0 here although the service reported an error, so a caller has to look at "ret"
        // for the outcome.
        return rc;
    }
    neb::CJsonObject data;
    if (replyObj.Get("data", data) && !data.IsArray()) {
        result = data;
    }
    // Comes after the assignment, which replaces the whole object and would drop it.
    result.Add("ret", 1);
    return rc;
}
