/*
 * Sends a fixed, empty report to the session's current gateway on a channel of its own, then turns
 * the four-byte status reply into a local result.
 */
#include "PolicyStandIn.h"

#include <memory>

#include "ChannelBase.h"
#include "CommFactory.h"
#include "ServerErrorHandler.h"
#include "IAuthServer.h"

int CReportTerminalInfo::DoRequest()
{
    ServerAddrPTR addr = m_server->GetCurServer();
    std::unique_ptr<CChannelBase> ch(CCommFactory::Instance()->Create(m_server));
    if (!addr || !ch) return -104;
    int ret = ch->Init(addr->szIp, addr->nPort, 41, false);
    if (ret != 0) return ret == -103 ? -104 : ret;
    // The length 3 counts both braces and the closing zero byte.
    static const char report[] = {0, 0, 0, 3, '{', '}', 0};
    unsigned char status[4];
    if (ch->WriteNData(report, sizeof(report)) != 1) ret = -703;
    else if (ch->ReadNData((char*)status, 4) != 1) ret = -704;
    else {
        // Big-endian: bytes 0, 0, 1, 2 give 258.
        uint32_t number = ((uint32_t)status[0] << 24) | (status[1] << 16) | (status[2] << 8) | status[3];
        ret = number ? CServerErrorHandler::V4Error(number) : 0;
    }
    ch->Close();
    return ret;
}
