/*
 * Builds the login request from a TAC_LoginInfo, turning numbers to text and reading each
 * character field within its array size.
 */
#include "ActiveCommands.h"
#include "ActiveCommClient.h"
#include "ActiveXml.h"
#include "CommandText.h"
#include "tauthctrl.h"

#include <string.h>

#include <string>

int CActiveLoginCMDDeal::ConstructData(const void* in, unsigned char* body, int* len)
{
    const TAC_LoginInfo* info = static_cast<const TAC_LoginInfo*>(in);
    if (info == nullptr) return -1;
    // The application token stays here; the password is wiped after use.
    std::string password = TacFieldText(info->szPassword, sizeof(info->szPassword));
    int ret = TacBuildActiveRequest(nullptr,
                                    {{"AuthType", std::to_string(info->nAuthType)},
                                     {"UserName", TacFieldText(info->szUserName, sizeof(info->szUserName))},
                                     {"Password", password},
                                     {"ServerUid", TacFieldText(info->szUid, sizeof(info->szUid))},
                                     {"SvcType", std::to_string(info->nSvcType)}},
                                    body, len, kTacMaxBody);
    // explicit_bzero is kept by the compiler, while a plain memset just before the string is
    // destroyed could be dropped. It runs before the return whether or not the build succeeded.
    if (!password.empty()) explicit_bzero(&password[0], password.size());
    return ret;
}
