#include "ChannelBase.h"

#include <cstring>

int CChannelBase::CopyServerIp(const char* kept, char* out, int outLen)
{
    int len = (int)strlen(kept);
    if (out != nullptr && outLen > len) {
        memcpy(out, kept, len);
        out[len] = '\0';
    }
    return 0;
}
