/*
 * Returns the terminal identifier as text, empty when TerminalID fails.
 */
#include "WorkModeCode.h"

#include <TermInfo.h>

std::string get_device_uuid()
{
    char id[256] = {0};
    if (TerminalID(id) != 0) return "";
    return id;
}
