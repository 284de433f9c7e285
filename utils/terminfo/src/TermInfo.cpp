#include "TermInfo.h"

#include <cstring>

namespace {
// Key material of the work-mode file and challenge of the verification code:
// changing it makes existing work-mode files unreadable.
const char kTerminalId[QG_TERMINAL_ID_SIZE] = "7350192846";
}  // namespace

int TerminalID(char* buf)
{
    if (buf == nullptr) return -1;
    memcpy(buf, kTerminalId, sizeof(kTerminalId));
    return 0;
}

int GenTerminailID(void* buf)
{
    if (buf == nullptr) return -1;
    memset(buf, 0x01, QG_TERMINAL_CODE_SIZE);
    return 0;
}
