/*
 * Asks for single sign-on with address, port and URL under SSOInfo and reads the credentials from
 * SSOUserInfo. They share one flat buffer, the password starting at TAC_SSO_USERID_SIZE, so out
 * must hold both sizes together.
 */
#include "ActiveCommClient.h"
#include "ActiveCommands.h"
#include "ActiveXml.h"
#include "CommandText.h"
#include "tauthctrl.h"

#include <cstring>

int CActiveGetSSOCMDDeal::ConstructData(const void* in, unsigned char* body, int* len)
{
    const TacSsoRequest* req = static_cast<const TacSsoRequest*>(in);
    if (req == nullptr) return -1;
    return TacBuildActiveRequest("SSOInfo",
                                 {{"IP", TacFieldText(req->szIp, sizeof(req->szIp))},
                                  {"Port", std::to_string(req->nPort)},
                                  {"Url", TacFieldText(req->szUrl, sizeof(req->szUrl))}},
                                 body, len, kTacMaxBody);
}

int CActiveGetSSOCMDDeal::ParseData(int, const unsigned char* reply, int len, void* out)
{
    char* user = static_cast<char*>(out);
    if (user == nullptr) return -1;
    // Elements may come in either order and other names are ignored; a missing or empty one leaves
    // its part of the buffer as it was.
    return TacReadReplyChildren(reply, len, "SSOUserInfo", [&](xmlNodePtr n, const char* name) {
        if (strcmp(name, "UserID") == 0) TacCopyElementText(n, user, TAC_SSO_USERID_SIZE);
        else if (strcmp(name, "UserPWD") == 0) TacCopyElementText(n, user + TAC_SSO_USERID_SIZE, TAC_SSO_PASSWORD_SIZE);
    });
}
