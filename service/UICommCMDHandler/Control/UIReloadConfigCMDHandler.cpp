/*
 * Answers first, because the restart call ends the process and nothing placed after it could still
 * reply.
 */
#include "UIReloadConfigCMDHandler.h"

#include "UIServiceRestart.h"

#include <TvnLog.h>

int CUIReloadConfigCMDHandler::DealUIRequest(const unsigned char*, int)
{
    if (BuildDataPack(GetFd(), 29, 0, nullptr, 0) != 0)
        TvnWriteLog(V4LOG_ERROR, "CUIReloadConfigCMDHandler: Build success DataPack  failed!");
    RestartServiceForConfig(V4LOG_INFO);
    return 0;
}
