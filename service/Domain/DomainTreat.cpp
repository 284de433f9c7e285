/*
 * Tells the gateway which session a new channel belongs to and what the channel is for, then takes
 * the answer. SendDomainRequest builds the 35-byte request from the session id stored for the
 * server's IP and writes it; RecvDomainResponse must follow on the same object, because it
 * compares the reply with the id that was sent and files a new one under the same IP. ReadReply
 * gathers the reply from as many reads as it takes, within the channel's exchange time. The
 * channel is borrowed and must outlive the object.
 */
#include "DomainTreat.h"

#include <TvnLog.h>
#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "ChannelBase.h"
#include "DomainStatus.h"
#include "ServerErrorHandler.h"
#include "DomainType.h"
#include "IAuthServer.h"
#include "SSLSessionMg.h"
#include "SessionMgr.h"
#include "v4_error.h"

// Both buffers may be null after a failed allocation; this is found later, when the request is
// built or the reply received, not here.
CDomainTreat::CDomainTreat(CChannelBase* channel, unsigned char domainType)
    : m_pChannelBase(channel),
      m_pDomainRequest(new (std::nothrow) unsigned char[kBufferLen]()),
      m_pDomainResponse(new (std::nothrow) unsigned char[kBufferLen]()),
      m_nDomainType(domainType)
{
    memset(m_szSessionID, 0, sizeof(m_szSessionID));
    memset(m_szSvrIP, 0, sizeof(m_szSvrIP));
}

CDomainTreat::~CDomainTreat()
{
    delete[] m_pDomainRequest;
    delete[] m_pDomainResponse;
}

// Prefix for the log lines; it copes with a null channel or server by giving the type name alone.
std::string CDomainTreat::tostring() const
{
    std::string type = CDomainType::StrDomainType(m_nDomainType);
    IAuthServer* server = m_pChannelBase ? m_pChannelBase->m_authServer : nullptr;
    return server ? server->tostring() + "-" + type : type;
}

int CDomainTreat::MakeDomainRequest()
{
    if (m_pDomainRequest == nullptr || m_pDomainResponse == nullptr) {
        return -1;
    }
    // The IP is the key for the stored session, both here and when the reply is handled, so
    // without it no request is built.
    if (m_pChannelBase->GetServerIP(m_szSvrIP, sizeof(m_szSvrIP)) != 0 || m_szSvrIP[0] == '\0') {
        TvnWriteLog(40000, "%s DomainTreat get svr ip failed", tostring().c_str());
        return -1;
    }
    memset(m_szSessionID, 0, sizeof(m_szSessionID));
    if (CSessionMgr::Instance()->GetSession(m_szSvrIP, m_szSessionID, sizeof(m_szSessionID)) != 0) {
        // Having no stored session is not an error: the id field goes out as 32 zero bytes. The
        // buffer is cleared again in case the failed lookup wrote part of it.
        memset(m_szSessionID, 0, sizeof(m_szSessionID));
        TvnWriteLog(20000, "%s DomainTreat ip:%s current session is null", tostring().c_str(), m_szSvrIP);
    }
    // Request layout: two fixed bytes, the id in bytes 2 to 33 and the domain type in byte 34,
    // which makes 2 + 32 + 1 = 35 bytes.
    m_pDomainRequest[0] = 0x01;
    m_pDomainRequest[1] = 0x05;
    memcpy(m_pDomainRequest + 2, m_szSessionID, kSessionIdLen);
    m_pDomainRequest[34] = m_nDomainType;
    m_nDomainReqLen = kRequestLen;
    return 0;
}

int CDomainTreat::SendDomainRequest()
{
    if (m_pChannelBase == nullptr) {
        TvnWriteLog(40000, "Base Channel point is NULL");
        return -1;
    }
    if (MakeDomainRequest() != 0) {
        TvnWriteLog(40000, "MakeDomainRequest Failed!");
        return -2;
    }
    int n = m_pChannelBase->WriteData((const char*)m_pDomainRequest, m_nDomainReqLen);
    // Only a complete write counts; a short one is not continued but reported as an error.
    if (n == m_nDomainReqLen) {
        return 0;
    }
    // A write that could not go out in time is a time-out, never "try
    // again": the caller would take it for a login that waits.
    if (m_pChannelBase->GetErrno() == -5 || m_pChannelBase->ExchangeTimedOut()) {
        TvnWriteLog(40000, "%s: Send Domain Request timed out", tostring().c_str());
        return V4_E_DOMAIN_NEGOTIATION_TIMEOUT;
    }
    TvnWriteLog(40000, "Send Domain Request Failed!");
    return -3;
}

int CDomainTreat::ReadReply()
{
    // A reply may arrive in pieces: 6 header bytes, then the 32-byte id or
    // the error text that the header announces.
    int have = 0;
    for (;;) {
        int need = 6;
        if (have >= 6) {
            uint32_t status;
            // Status and length are in network byte order. Status 0 needs 6 + 32 = 38 bytes.
            // Otherwise the length decides: bytes 0x00 0x14 mean 20, so 26 in all. A negative
            // length counts as 0, and a total over 1024 is held to the buffer size.
            memcpy(&status, m_pDomainResponse, 4);
            int16_t len = (int16_t)((m_pDomainResponse[4] << 8) | m_pDomainResponse[5]);
            need = ntohl(status) == 0 ? 38 : 6 + (len > 0 ? len : 0);
            if (need > kBufferLen) {
                need = kBufferLen;
            }
        }
        if (have >= need) {
            return have;
        }
        // No more than the missing part is asked for, so bytes that follow the reply stay in the
        // channel for its next reader.
        int n = m_pChannelBase->ReadData((char*)m_pDomainResponse + have, need - have);
        if (n <= 0) {
            const int err = m_pChannelBase->GetErrno();
            if (err == V4_E_SSL_PEER_RESET || err == V4_E_SSL_PEER_CLOSE) {
                // The gateway ended the connection: nothing more can come.
                m_nEndedBy = err;
                // What has arrived so far is still returned, as 6 bytes are enough to tell a
                // refusal; the caller checks the length.
                return have > 0 ? have : n;
            }
            if (err != -5 && err != V4_E_SSL_CONNECTION_TIMEOUT) {
                return have > 0 ? have : n;
            }
            // A wait that ran out: waited again until the exchange's deadline.
            if (m_pChannelBase->ExchangeLeftMs() > 0) {
                continue;
            }
            return kReplyTimedOut;
        }
        have += n;
    }
}

int CDomainTreat::RecvDomainResponse()
{
    // A logout channel does not wait for a reply, and a handshake already confirmed is not read a
    // second time.
    if (m_nDomainType == CDomainType::DOMAIN_LOGOUT_AUTH || m_bTreat) {
        return 0;
    }
    if (m_pChannelBase == nullptr || m_pDomainResponse == nullptr) {
        return V4_E_DOMAIN_NEGOTIATION_FAILED;
    }
    int n = ReadReply();
    // Tested first, because kReplyTimedOut is negative too and would otherwise be reported as a
    // failed negotiation.
    if (n == kReplyTimedOut) {
        TvnWriteLog(40000, "%s: Recv Domain Response timed out", tostring().c_str());
        return V4_E_DOMAIN_NEGOTIATION_TIMEOUT;
    }
    // When the gateway hung up before a full header arrived, its reset or close code is returned
    // instead of the general failure. With 6 bytes or more the status is evaluated as usual.
    if ((n <= 0 || n < 6) && m_nEndedBy != 0) {
        TvnWriteLog(40000, "%s: Recv Domain Response Failed: connection %s by the gateway", tostring().c_str(),
                    m_nEndedBy == V4_E_SSL_PEER_RESET ? "reset" : "closed");
        return m_nEndedBy;
    }
    if (n <= 0 || n < 6) {
        TvnWriteLog(40000, "%s: Recv Domain  Response Failed!", tostring().c_str());
        return V4_E_DOMAIN_NEGOTIATION_FAILED;
    }
    m_nDomainRespLen = n;
    uint32_t status;
    memcpy(&status, m_pDomainResponse, 4);
    status = ntohl(status);
    int16_t len = (int16_t)((m_pDomainResponse[4] << 8) | m_pDomainResponse[5]);
    if (status == 0) {
        // Reached when the connection broke off inside the id: a success status with a partial id
        // must not be stored.
        if (n < 38) {
            TvnWriteLog(40000, "%s: Recv Domain  Response Failed!", tostring().c_str());
            return V4_E_DOMAIN_NEGOTIATION_FAILED;
        }
        // The id changes when the gateway did not take up the one offered, or when zeros were
        // sent. Storing the new one lets later channels to this IP join the same session.
        if (memcmp(m_pDomainResponse + 6, m_szSessionID, kSessionIdLen) != 0) {
            TvnWriteLog(10000, "old session id :%s Session len %d",
                        CSessionMgr::LogText(m_szSessionID, kSessionIdLen).c_str(), kSessionIdLen);
            memset(m_szSessionID, 0, sizeof(m_szSessionID));
            memcpy(m_szSessionID, m_pDomainResponse + 6, kSessionIdLen);
            // All 32 bytes: an id may hold zero bytes.
            CSessionMgr::Instance()->SetSession(m_szSvrIP, m_szSessionID, kSessionIdLen);
            TvnWriteLog(10000, "new session id :%s", CSessionMgr::LogText(m_szSessionID, kSessionIdLen).c_str());
        }
        m_bTreat = true;
        return 0;
    }
    if (len <= 0) {
        // A refusal without its text is still a refusal.
        TvnWriteLog(40000, "%s Domain Treat, Get Error info len failed!", tostring().c_str());
    }
    // The gateway's status is translated to a service error, which becomes the return value; the
    // raw status appears only in the log.
    int code = CServerErrorHandler::V4Error(status);
    TvnWriteLog(40000, "%s Recv Domain Response Failed, recv err:0x%x, loacl err:%d, errinfo:%s", tostring().c_str(),
                status, code, v4_err_desp(code).c_str());
    if (code == -581 || code == -571) {
        TvnWriteLog(40000, "%s Recv Domain Response Failed!, cur sessionid：%s", tostring().c_str(),
                    CSessionMgr::LogText(m_szSessionID, kSessionIdLen).c_str());
    }
    // The gateway no longer knows this session, so the stored id and the SSL session for this IP
    // are both dropped; otherwise the next channel would offer them again.
    if (status == kDomainStatusSessionTimeout) {
        TvnWriteLog(20000, "%s Recv Domain Response Failed!, Session timeout,Client DeleteSession", tostring().c_str());
        CSessionMgr::Instance()->DeleteSession(m_szSvrIP);
        CSSLSessionMg::Instance()->FreeSession(m_szSvrIP);
    }
    return code;
}
