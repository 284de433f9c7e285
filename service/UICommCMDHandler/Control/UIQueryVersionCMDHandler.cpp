#include "UIQueryVersionCMDHandler.h"

#include "ClientVersion.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

int CUIQueryVersionCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    // Asked on every start of the desktop program and by probes: the
    // received command is logged at INFO already, the rest only on a failure.
    TvnWriteLog(V4LOG_DEBUG, "Deal QueryVersion Request() start---");
    int ret = -1;
    if (data == nullptr || len <= 0) {
        neb::CJsonObject reply;
        reply.Add("version", std::string(QG_CLIENT_VERSION));
        std::string text = reply.ToString();
        ret = BuildDataPack(GetFd(), GetCMD(), 0, text.c_str(), static_cast<int>(text.size())) != 0 ? -2 : 0;
    }
    TvnWriteLog(ret == 0 ? V4LOG_DEBUG : V4LOG_ERROR, "Deal QueryWorkInfo Request() end, nRet=%d---", ret);
    return ret;
}
