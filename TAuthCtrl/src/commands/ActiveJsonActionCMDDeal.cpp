/*
 * Carries JSON text unread in both directions: the request text becomes the body, and the reply
 * bytes go to the caller's buffer.
 */
#include "ActiveCommClient.h"
#include "ActiveCommands.h"

#include <cstring>

int CActiveJsonActionCMDDeal::ConstructData(const void* in, unsigned char* body, int* len)
{
    const char* text = static_cast<const char*>(in);
    if (text == nullptr) return -1;
    size_t n = strnlen(text, static_cast<size_t>(kTacMaxBody) + 1);
    // Never past the request buffer.
    if (n > static_cast<size_t>(kTacMaxBody)) return -3;
    memcpy(body, text, n);
    *len = static_cast<int>(n);
    return 0;
}

int CActiveJsonActionCMDDeal::ParseData(int, const unsigned char* reply, int len, void* out)
{
    if (out == nullptr) return -1;
    // No NUL is added, and out must have room for len bytes.
    if (len > 0) memcpy(out, reply, static_cast<size_t>(len));
    return 0;
}
