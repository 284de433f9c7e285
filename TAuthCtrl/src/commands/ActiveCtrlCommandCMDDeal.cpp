/*
 * Sends the first input byte as a decimal number in a CtrlCommand element: the byte 0x0A becomes
 * "10".
 */
#include "ActiveCommClient.h"
#include "ActiveCommands.h"
#include "ActiveXml.h"

#include <string>

int CActiveCtrlCommandCMDDeal::ConstructData(const void* in, unsigned char* body, int* len)
{
    const unsigned char* command = static_cast<const unsigned char*>(in);
    if (command == nullptr) return -1;
    return TacBuildActiveRequest(nullptr, {{"CtrlCommand", std::to_string(command[0])}}, body, len, kTacMaxBody);
}
