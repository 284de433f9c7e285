/*
 * Fills a TAC_UserInfo from the children of a UserInfo element, in whatever order they come.
 */
#include "ActiveCommands.h"
#include "ActiveXml.h"
#include "tauthctrl.h"

#include <cstring>

int CActiveGetUserInfoCMDDeal::ParseData(int, const unsigned char* reply, int len, void* out)
{
    TAC_UserInfo* info = static_cast<TAC_UserInfo*>(out);
    if (info == nullptr) return -1;
    // The record is not cleared here: a field whose element is missing keeps what the caller left
    // in it, so GetUserInfo zeroes the record before the command runs.
    return TacReadReplyChildren(reply, len, "UserInfo", [&](xmlNodePtr n, const char* name) {
        if (strcmp(name, "AuthResult") == 0) TacReadElementInt(n, &info->nAuthResult);
        else if (strcmp(name, "UserID") == 0) TacCopyElementText(n, info->szUserID, sizeof(info->szUserID));
        else if (strcmp(name, "UserName") == 0) TacCopyElementText(n, info->szUserName, sizeof(info->szUserName));
        else if (strcmp(name, "CertUserID") == 0) TacCopyElementText(n, info->szCertUserID, sizeof(info->szCertUserID));
        else if (strcmp(name, "CertUserName") == 0)
            TacCopyElementText(n, info->szCertUserName, sizeof(info->szCertUserName));
    });
}
