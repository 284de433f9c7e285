/*
 * Turns the old and new PIN into a JSON object with the members oldpin and newpin and copies it
 * into the request without a closing NUL.
 */
#include "ActiveCommClient.h"
#include "ActiveCommands.h"
#include "CommandText.h"
#include "tauthctrl.h"

#include <CJsonObject.hpp>
#include <string.h>

#include <cstring>

int CActiveChangeUKPinCMDDeal::ConstructData(const void* in, unsigned char* body, int* len)
{
    if (body == nullptr) return -1;
    const TAC_UKPINInfo* pin = static_cast<const TAC_UKPINInfo*>(in);
    if (pin == nullptr) return -2;
    neb::CJsonObject req;
    req.Add("oldpin", TacFieldText(pin->szOldPwd, sizeof(pin->szOldPwd)));
    req.Add("newpin", TacFieldText(pin->szNewPwd, sizeof(pin->szNewPwd)));
    std::string text = req.ToString();
    int ret = -3;
    if (text.size() <= static_cast<size_t>(kTacMaxBody)) {
        memcpy(body, text.data(), text.size());
        *len = static_cast<int>(text.size());
        ret = 0;
    }
    // Runs for a text that was too long as well; CommandDeal clears the request buffer itself.
    if (!text.empty()) explicit_bzero(&text[0], text.size());
    return ret;
}
