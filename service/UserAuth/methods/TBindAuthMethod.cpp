/*
 * Sends the terminal's bind code to the gateway in a single record and takes the final reply as
 * the result. DoAuth fetches the session's channel, runs the two steps and releases the channel
 * again whether they succeed or not. SendAuthRequest and RecvResponse use that channel without
 * testing it, so they rely on DoAuth having set it.
 */
#include "TBindAuthMethod.h"

#include <TermInfo.h>
#include <TvnLog.h>

#include <cstring>
#include <string>

#include "ChannelBase.h"
#include "GatewayReply.h"
#include "HardwareId.h"
#include "IAuthServer.h"
#include "v4_error.h"

using namespace gwreply;

int CTBindAuthMethod::GetBindCode(char* pszBindCode, int nBindBuffLen)
{
    if (pszBindCode == nullptr || nBindBuffLen <= 0) return -1;
    memset(pszBindCode, 0, (size_t)nBindBuffLen);
    // A successful call that yields an empty serial counts as no serial, and the terminal
    // identifier is tried next.
    if (get_diskid(pszBindCode, nBindBuffLen) == 0 && pszBindCode[0] != '\0') return 0;
    char id[QG_TERMINAL_ID_SIZE] = {0};
    // An identifier needs room for its zero: a 256-byte buffer takes up to 255 characters. A
    // longer one is refused, because a shortened code would no longer be the terminal's own.
    if (TerminalID(id) != 0 || id[0] == '\0' || (int)strlen(id) >= nBindBuffLen) {
        memset(pszBindCode, 0, (size_t)nBindBuffLen);
        return -1;
    }
    memcpy(pszBindCode, id, strlen(id) + 1);
    return 0;
}

int CTBindAuthMethod::SendAuthRequest()
{
    char code[256];
    if (GetBindCode(code, sizeof(code)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CTBindAuthMethod: no bind code (disk serial or terminal id) can be read");
        return Fail(V4_E_INNER_DATA_ERROR, "无法读取终端绑定码");
    }
    const size_t n = strlen(code);
    std::string record = {1, 17};
    // The outer length adds the 2-byte inner length and the zero: a code of 8 characters gives 11
    // here and 9 in the next field.
    PutBe32(record, (uint32_t)(n + 3));
    PutBe16(record, (unsigned)(n + 1));
    record.append(code, n + 1);
    if (m_pSSLChannel->WriteNData(record.data(), (int)record.size()) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CTBindAuthMethod TvnTlsClient Write Data failed!");
        return V4_E_SEND_REQUEST_FAILED;
    }
    return 0;
}

int CTBindAuthMethod::RecvResponse()
{
    return ReadFinalReply(m_pSSLChannel.get(),
                          SReplyRules{V4_E_GATEWAY_TERMINALBIND_AUTH_FAILED, V4_E_INNER_DATA_ERROR, false, true}, m_sResponse);
}

int CTBindAuthMethod::DoAuth(IAuthServer* server)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CTBindAuthMethod::DoAuth server is null!");
        return V4_E_PARAMETER_INVALID;
    }
    m_pSSLChannel = server->GetAuthChannel();
    int ret = 0;
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CTBindAuthMethod GetAuthChannel failed!");
        ret = V4_E_PARAMETER_INVALID;
    } else if ((ret = SendAuthRequest()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CTBindAuthMethod::DoAuth Send AuthRequest Failed!");
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CTBindAuthMethod:DoAuth Auth Response Failed!");
    }
    m_pSSLChannel.reset();
    return ret;
}
