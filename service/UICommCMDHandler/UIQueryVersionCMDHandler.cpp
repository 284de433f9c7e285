/*
 * Answers an empty request with a JSON object holding the client version; a request with a body
 * gets no reply and returns -1, and a failed send returns -2.
 */
#include "UIQueryVersionCMDHandler.h"

#include "ClientVersion.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

int CUIQueryVersionCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    TvnWriteLog(V4LOG_INFO, "Deal QueryVersion Request() start---");
    int ret = -1;
    if (data == nullptr || len <= 0) {
        neb::CJsonObject reply;
        reply.Add("version", std::string(QG_CLIENT_VERSION));
        std::string text = reply.ToString();
        ret = BuildDataPack(GetFd(), GetCMD(), 0, text.c_str(), static_cast<int>(text.size())) != 0 ? -2 : 0;
    }
    TvnWriteLog(V4LOG_INFO, "Deal QueryWorkInfo Request() end, nRet=%d---", ret);
    return ret;
}
