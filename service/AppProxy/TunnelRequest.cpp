/*
 * Asks the gateway for one destination and turns its answer into a TUNNEL_ code.
 * TunnelRequestExchange puts a time limit on the channel's socket, lets Exchange write the request
 * and read the reply step by step, then checks whether the limit ran out meanwhile. A refusal is
 * longer than a success: an error number, a text length and the text follow the reply.
 */
#include "TunnelRequest.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <vector>

#include "ChannelBase.h"
#include "SetupTimeLimit.h"

namespace {

int Exchange(CChannelBase* ch, const SSocksReq& req, int maxTextLen, STunnelRefusal& refusal, const char* logPrefix)
{
    uint8_t request[22];
    int n = req.BuildTunnelRequest(request);
    if (ch->WriteData(reinterpret_cast<const char*>(request), n) != n) {
        TvnWriteLog(V4LOG_ERROR, "%s send %s server req failed!Error no is:%d", logPrefix,
                    req.bySocksVer == 4 ? "socks 4" : (n == 22 ? "SOCKS5_IPV6ADDR" : "SOCKS5_IPV4ADDR"), errno);
        return TUNNEL_E_SEND;
    }
    uint8_t reply[10];
    if (ch->ReadNData(reinterpret_cast<char*>(reply), sizeof(reply)) <= 0) {
        TvnWriteLog(V4LOG_ERROR, "%s recv server resp failed!Error no is:%d", logPrefix, errno);
        return TUNNEL_E_REPLY;
    }
    // Two bytes decide, but all ten are read first, so that on success the next byte on the
    // channel is relay data.
    if (reply[0] == 5 && reply[1] == 0) {
        TvnWriteLog(V4LOG_INFO, "%s SocksServerTreat OK!", logPrefix);
        return TUNNEL_OK;
    }
    uint32_t errNo = 0;
    if (ch->ReadNData(reinterpret_cast<char*>(&errNo), 4) <= 0) {
        TvnWriteLog(V4LOG_ERROR, "%s::SocksServerTreat Read ErrorNo failed!", logPrefix);
        return TUNNEL_E_SEND;
    }
    uint16_t len = 0;
    if (ch->ReadNData(reinterpret_cast<char*>(&len), 2) <= 0) {
        TvnWriteLog(V4LOG_ERROR, "%s::SocksServerTreat Read ErrorInfo Len  failed!", logPrefix);
        return TUNNEL_E_REPLY;
    }
    // Set before the length check, so the caller has the number even when the text is not
    // accepted; refusal.text is then left as it was.
    refusal.errorNo = ntohl(errNo);
    int textLen = ntohs(len);
    // The length comes from the peer and sizes the buffer below. With a limit of 512, a length of
    // 513 ends here with the text unread.
    if (textLen == 0 || textLen > maxTextLen) {
        TvnWriteLog(V4LOG_ERROR, "%s::SocksServerTreat ErrorInfo Len is invalid:%d", logPrefix, textLen);
        return TUNNEL_E_TEXT_LEN;
    }
    // The channel may hand back the whole converted text: room for all of it.
    std::vector<char> text(textLen + 1, 0);
    if (ch->ReadErrInfo(text.data(), textLen) == -2) {
        TvnWriteLog(V4LOG_ERROR, "%s::SocksServerTreat Read ErrorInfo Failed", logPrefix);
        return TUNNEL_E_TEXT;
    }
    // Stops at the first zero byte, or at textLen when there is none.
    refusal.text.assign(text.data(), strnlen(text.data(), textLen));
    TvnWriteLog(V4LOG_ERROR, "%s::SocksServerTreat ErrorNo:%d ErrorInfo:%s", logPrefix, (int)refusal.errorNo,
                refusal.text.c_str());
    return TUNNEL_E_REFUSED;
}

}  // namespace

int TunnelRequestExchange(CChannelBase* ch, const SSocksReq& req, int maxTextLen, STunnelRefusal& refusal,
                          const char* logPrefix)
{
    CSetupTimeLimit limit(ch->GetFd(), TunnelReplyLimitMs());
    int r = Exchange(ch, req, maxTextLen, refusal, logPrefix);
    // A refusal read in full stands even if the time has run out, since its number and text are
    // complete.
    if (r != TUNNEL_E_REFUSED && limit.Expired()) {
        r = r == TUNNEL_OK ? TUNNEL_E_REPLY : r;  // the socket is shut down: nothing to relay on
        TvnWriteLog(V4LOG_ERROR, "%s [%s] gateway reply not complete within %d ms, connection given up", logPrefix,
                    req.tostring().c_str(), TunnelReplyLimitMs());
    }
    return r;
}
