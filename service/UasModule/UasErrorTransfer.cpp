/*
 * Maps identity-server codes to service error numbers through one table, which the reply readers
 * share, and shortens long server texts.
 */
#include "UasErrorTransfer.h"

#include <CJsonObject.hpp>

#include "v4_error.h"

namespace {

// Success is listed too: without the 0 entry a good reply would fall through to the common error.
const stErrorPair ErrorPairArray[] = {
    {1013, V4_E_GATEWAY_DEFAULT_PWD},
    {1011, V4_E_GATEWAY_PWD_ERROR},
    {1012, V4_E_GATEWAY_PWD_EXPIRED},
    {1001, V4_E_KEY_PIN_ERROR},
    {0, V4_E_SUCCESS},
};

}  // namespace

int UasErrorTransfer(int error)
{
    for (const stErrorPair& pair : ErrorPairArray) {
        if (pair.nSrc == error) return pair.nDest;
    }
    return V4_E_UAS_COMMON_ERROR;
}

int UasReplyError(const neb::CJsonObject& reply, int& errcode)
{
    int32 code = 0;
    errcode = 0;
    if (!reply.Get("errcode", code)) return V4_E_UAS_COMMON_ERROR;
    errcode = code;
    return UasErrorTransfer(code);
}

int UasReadReply(const char* text, neb::CJsonObject& reply, int& errcode, std::string& errMsg)
{
    if (text == nullptr || !reply.Parse(text)) reply.Clear();
    errMsg.clear();
    reply.Get("errMsg", errMsg);
    return UasReplyError(reply, errcode);
}

std::string UasErrorText(const std::string& text)
{
    if (text.size() <= kUasErrorTextMax) return text;
    // If a three-byte character occupies bytes 510 to 512, byte 511 is a continuation byte, so the
    // cut moves back to 510 and the whole character is left out.
    size_t end = kUasErrorTextMax;
    // Back to the first byte of the character the cut falls in.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}
