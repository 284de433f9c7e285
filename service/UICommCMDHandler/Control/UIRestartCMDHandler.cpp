/*
 * Answers in the form the request came in, an action reply or a bare command packet, then stops
 * the client service, waits half a second and stops the core service.
 */
#include "UIRestartCMDHandler.h"

#include "AuthClientService.h"
#include "VelMarCoreService.h"

#include <TvnLog.h>
#include <unistd.h>

namespace {

const useconds_t kSettleUsec = 500 * 1000;

}  // namespace

int CUIRestartCMDHandler::DealUIRequest(const unsigned char*, int)
{
    TvnWriteLog(V4LOG_INFO, "Recv Restart QuillGate Service Request!");
    if (!m_strAction.empty())
        ActionResponseToUI(0, std::string(), std::string());
    else
        BuildDataPack(GetFd(), GetCMD(), 0, nullptr, 0);
    CAuthClientService::Instance()->Stop();
    usleep(kSettleUsec);
    CVelMarCoreService::Instance()->Stop();
    return 0;
}
