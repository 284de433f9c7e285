/*
 * Sends the empty answer before it stops the client service, and goes on with the stop even if
 * that answer fails.
 */
#include "UIExitCMDHandler.h"

#include "AuthClientService.h"

#include <TvnLog.h>

int CUIExitCMDHandler::DealUIRequest(const unsigned char*, int)
{
    TvnWriteLog(V4LOG_INFO, "Recv Exit QuillGate Program Request !");
    BuildDataPack(GetFd(), GetCMD(), 0, nullptr, 0);
    CAuthClientService::Instance()->Stop();
    TvnWriteLog(V4LOG_INFO, "Exit QuillGate Program end");
    return 0;
}
