/*
 * Accepts only a request without payload: one that carries bytes returns -1 before any reply is
 * built, an empty one is answered with status 0.
 */
#include "UIHeartBeatCMDHandler.h"

#include <TvnLog.h>

int CUIHeartBeatCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    if (data != nullptr && len > 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIHeartBeatCMDHandler::DealUIRequest pData error");
        return -1;
    }
    if (BuildDataPack(GetFd(), GetCMD(), 0, nullptr, 0) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIHeartBeatCMDHandler::DealUIRequest BuildDataPack error");
        return -2;
    }
    return 0;
}
