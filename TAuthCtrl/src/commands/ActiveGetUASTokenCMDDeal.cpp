/*
 * Fills a TAC_UASToken from the children of a UASToken element, matching each by name and passing
 * over names it does not know; errors from TacReadReplyChildren go back unchanged.
 */
#include "ActiveCommands.h"
#include "ActiveXml.h"
#include "tauthctrl.h"

#include <cstring>

int CActiveGetUASTokenCMDDeal::ParseData(int, const unsigned char* reply, int len, void* out)
{
    TAC_UASToken* token = static_cast<TAC_UASToken*>(out);
    if (token == nullptr) return -1;
    return TacReadReplyChildren(reply, len, "UASToken", [&](xmlNodePtr n, const char* name) {
        if (strcmp(name, "Token") == 0) TacCopyElementText(n, token->szToken, sizeof(token->szToken));
        else if (strcmp(name, "ExpireDate") == 0) TacCopyElementText(n, token->szExpireDate, sizeof(token->szExpireDate));
    });
}
