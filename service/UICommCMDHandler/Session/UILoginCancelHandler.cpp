/*
 * Logs the cancel command and returns 0 without sending a reply.
 */
#include "UILoginCancelHandler.h"

#include <TvnLog.h>

int CUILoginCancelCMDHandler::DealUIRequest(const unsigned char*, int)
{
    TvnWriteLog(V4LOG_INFO, "Login  cancel cmd !current state is %d", -1);
    return 0;
}
