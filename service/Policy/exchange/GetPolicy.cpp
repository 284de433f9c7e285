/*
 * Carries out one request and reply with a gateway for the policy downloaders. Init opens a
 * channel and starts the time limit, Exchange sends the request and reads header and body through
 * ReadData, and Close must follow on every path because Exchange leaves the channel open.
 * DealPolicyError decides afterwards whether a failure ends the session. The channel pointer is
 * shared with Abort, which another thread may call, so attaching, detaching and aborting take
 * m_channelLock; the exchange's own reads and writes use the pointer without it.
 */
#include "GetPolicy.h"

#include <TvnLog.h>
#include <errno.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "ChannelBase.h"
#include "CommFactory.h"
#include "IAuthServer.h"
#include "ServerErrorHandler.h"
#include "v4_error.h"
#include "v4_util.h"

namespace {

// Atomic because the limit may be changed while another thread runs an exchange. Init turns it
// into a deadline, so a change does not move the deadline of an exchange already begun.
std::atomic<int> s_exchangeLimitMs{30000};
// A single wait never outlasts this, so that a closed channel is noticed.
const int kReadSliceMs = 1000;

// The monotonic clock keeps deadlines right when the wall clock is set. For example, 12 s and
// 345678901 ns give 12345.
long MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Combines the bytes by shifting, independent of host byte order and alignment: 00 00 04 B0 gives
// 1200. The casts come first so that a high top byte is not shifted into the sign bit of an int.
uint32_t GetBe32(const unsigned char* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

}  // namespace

const char* CPolicyCMD::tostring(int cmd)
{
    switch (cmd) {
    case HEART_BEAT: return "HEART_BEAT";
    case GET_LOCAL_NET_CFG: return "GET_LOCAL_NET_CFG";
    case TERMINAL_CFG: return "TERMINAL_CFG";
    case MESSAGE_LIST: return "MESSAGE_LIST";
    case GET_TOKEN: return "GET_TOKEN";
    case GET_VNIC_CFG: return "GET_VNIC_CFG";
    case GET_SYS_CFG: return "GET_SYS_CFG";
    case GET_TERMINAL_SEC_CHECK_CFG: return "GET_TERMINAL_SEC_CHECK_CFG";
    default: return "Unknow Policy CMD";
    }
}

void CGetPolicy::SetExchangeTimeLimitMs(int ms) { s_exchangeLimitMs = ms; }
int CGetPolicy::GetExchangeTimeLimitMs() { return s_exchangeLimitMs; }

CGetPolicy::CGetPolicy(IAuthServer* server) : m_pAuthServer(server) { m_szErr[0] = 0; }

CGetPolicy::~CGetPolicy() { Close(); }

// The comparison is strict: with a maximum of 3, a count of 3 is still tolerated and 4 is over.
bool CGetPolicy::CheckErrorThreshold() { return m_nCount > m_nMaxErrorCount; }

// Closes any earlier channel first, so a downloader can be reused for exchange after exchange. The
// deadline is set before the channel is created, so time spent on the handshake is taken from what
// is left for reading.
int CGetPolicy::Init()
{
    Close();
    m_endedBy = 0;
    m_deadlineMs = MonotonicMs() + s_exchangeLimitMs;
    ServerAddrPTR addr = m_pAuthServer ? m_pAuthServer->GetCurServer() : ServerAddrPTR();
    CChannelBase* ch = m_pAuthServer ? CCommFactory::Instance()->Create(m_pAuthServer) : nullptr;
    if (ch == nullptr && m_pAuthServer != nullptr) {
        TvnWriteLog(V4LOG_ERROR, "GetPolicy Init error, create commclient failed!");
        return -1;
    }
    // Also catches a null session, for which ch is null and the delete does nothing. The channel
    // is not yet in m_pCommClient, so it has to be freed here.
    if (!addr) {
        delete ch;
        TvnWriteLog(V4LOG_ERROR, "GetPolicy Init error, server addr list is NULL!");
        return -2;
    }
    {
        // The channel is attached before its own Init runs, so after a failed handshake the
        // caller's Close still finds and frees it.
        std::lock_guard<std::mutex> g(m_channelLock);
        m_pCommClient = ch;
    }
    return ch->Init(addr->szIp, addr->nPort, GetDomainType(), false);
}

// Layout of the 36 bytes: 1, the command, two zeros, the hash at offsets 4 to 34 and a final zero.
// A null pData leaves the hash bytes zero.
int CGetPolicy::SendData(unsigned char nCMD, const unsigned char* pData)
{
    unsigned char req[POLICY_REQUEST_LEN] = {0};
    req[0] = 1;
    req[1] = nCMD;
    if (pData) memcpy(req + 4, pData, POLICY_HASH_LEN);
    if (m_pCommClient == nullptr) return -2;
    return m_pCommClient->WriteData((const char*)req, sizeof(req)) > 0 ? 0 : -2;
}

// Collects partial reads until nLen bytes are in. The deadline is absolute and checked before each
// read, so a gateway that trickles bytes cannot stretch the exchange. A length of 0 succeeds
// without touching the channel.
int CGetPolicy::ReadData(int nLen, char* pBuf)
{
    if (m_pCommClient == nullptr || nLen < 0 || (nLen > 0 && pBuf == nullptr)) return -1;
    int got = 0;
    while (got < nLen) {
        long left = m_deadlineMs - MonotonicMs();
        if (left <= 0) {
            TvnWriteLog(V4LOG_ERROR, "CGetPolicy::Read Data Fail! no reply within %d ms", (int)s_exchangeLimitMs);
            return -1;
        }
        int fd = m_pCommClient->GetFd();
        // With 2500 ms left the wait is 1000 ms, with 400 ms left it is 400 ms, so a read does not
        // wait past the deadline.
        if (fd >= 0) v4_fd_set_recvtimeout(fd, (int)(left < kReadSliceMs ? left : kReadSliceMs));
        // Cleared so that a stale EAGAIN from an earlier call is not taken for a timeout of this
        // read.
        errno = 0;
        int r = m_pCommClient->ReadData(pBuf + got, nLen - got);
        if (r > 0) {
            got += r;
            continue;
        }
        // Only a slice that ran out is waited again until the exchange's
        // limit (the channel's verdict first; errno only from a channel that
        // keeps none): a reset, an end of file or any other error ends the
        // exchange now.
        const int err = m_pCommClient->GetErrno();
        if (r < 0 && (err == -5 || (err == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
        if (err == V4_E_SSL_PEER_RESET || err == V4_E_SSL_PEER_CLOSE) m_endedBy = err;
        TvnWriteLog(V4LOG_ERROR, "CGetPolicy %s: read failed (%d, %s)", CPolicyCMD::tostring(m_nPolicyType), err,
                    m_endedBy == V4_E_SSL_PEER_RESET   ? "connection reset by the gateway"
                    : m_endedBy == V4_E_SSL_PEER_CLOSE ? "connection closed by the gateway"
                                                       : "channel error");
        return -1;
    }
    return 0;
}

// Header layout: command at 0, error number at 1 to 4, hash at 5 to 35, body length at 36 to 39.
// The numbers are big-endian and become signed, so a length with the top bit set turns negative.
int CGetPolicy::ReadPolicyHeader(RecvPolicyHeader* header)
{
    unsigned char buf[POLICY_REPLY_HEADER_LEN];
    if (header == nullptr || ReadData(sizeof(buf), (char*)buf) != 0) return -1;
    memset(header, 0, sizeof(*header));
    header->nCMD = buf[0];
    header->nErrno = (int)GetBe32(buf + 1);
    memcpy(header->Hash, buf + 5, POLICY_HASH_LEN);
    header->nPolicyLen = (int)GetBe32(buf + 36);
    return 0;
}

// Looks at direct children of the root only. Texts over 1023 characters are cut, and m_szErr ends
// up with the last one. Returns -1 for no data, -2 for unreadable XML and -3 for a missing root.
int CGetPolicy::DealErrInfo(const char* pData, int nLen)
{
    if (pData == nullptr || nLen <= 0) return -1;
    xmlDocPtr doc = xmlReadMemory(pData, nLen, nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return -2;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return -3;
    }
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "ErrorInfo") != 0) continue;
        // xmlNodeGetContent returns an allocated copy, which is why it is freed in each round.
        xmlChar* text = xmlNodeGetContent(n);
        snprintf(m_szErr, sizeof(m_szErr), "%s", text ? (const char*)text : "");
        xmlFree(text);
        CAuthClientService::Instance()->ShowMsgNotifyEx(m_pAuthServer, m_szErr);
        TvnWriteLog(V4LOG_ERROR, "Get Policy Err : %s", m_szErr);
    }
    xmlFreeDoc(doc);
    return 0;
}

// Detaches the pointer under the lock and frees the channel outside it. An Abort that comes later
// finds null, and one already running finishes before the channel goes away. Calling Close again
// is harmless.
int CGetPolicy::Close()
{
    CChannelBase* ch;
    {
        std::lock_guard<std::mutex> g(m_channelLock);
        ch = m_pCommClient;
        m_pCommClient = nullptr;
    }
    if (ch) {
        ch->Close();
        delete ch;
    }
    return 0;
}

void CGetPolicy::Abort()
{
    std::lock_guard<std::mutex> g(m_channelLock);
    // Shutting the socket down wakes the exchange's read; closing the channel
    // here would free what that read still uses.
    int fd = m_pCommClient ? m_pCommClient->GetFd() : -1;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

int CGetPolicy::Exchange(const unsigned char* hash, RecvPolicyHeader* header, std::string* body, bool* gatewayError)
{
    static const unsigned char kNoHash[POLICY_HASH_LEN] = {0};
    if (body) body->clear();
    if (gatewayError) *gatewayError = false;
    if (SendData(m_nPolicyType, hash ? hash : kNoHash) != 0) return -2;
    if (ReadPolicyHeader(header) != 0) return -3;
    // The return value is 0 if the error document was read, even if DealErrInfo could not parse
    // it; callers must look at gatewayError to tell this from a policy. An error number without a
    // document gives -5.
    if (header->nErrno != 0) {
        if (gatewayError) *gatewayError = true;
        if (header->nPolicyLen < 1) return -5;
        if (OverLimit(header->nPolicyLen)) return -4;
        std::vector<char> doc(header->nPolicyLen + 1, 0);
        if (ReadData(header->nPolicyLen, doc.data()) != 0) return -4;
        DealErrInfo(doc.data(), header->nPolicyLen);
        return 0;
    }
    // With a null body, as the heartbeat passes, an announced body stays unread on the channel,
    // which the caller then closes.
    if (header->nPolicyLen <= 0 || body == nullptr) return 0;
    if (OverLimit(header->nPolicyLen)) return -6;
    body->resize(header->nPolicyLen);
    if (ReadData(header->nPolicyLen, &(*body)[0]) != 0) {
        // A partly read document is dropped, so the caller sees either the full length or nothing.
        body->clear();
        return -6;
    }
    return 0;
}

// The limit itself passes: 16777216 bytes are accepted, 16777217 are not.
bool CGetPolicy::OverLimit(int len) const
{
    if (len <= kMaxPolicyLen) return false;
    TvnWriteLog(V4LOG_ERROR, "CGetPolicy %s: policy length %d over the limit", CPolicyCMD::tostring(m_nPolicyType), len);
    return true;
}

void CGetPolicy::DealPolicyError(int nRet)
{
    switch (m_nPolicyType) {
    case CPolicyCMD::HEART_BEAT: TvnWriteLog(V4LOG_ERROR, "CGetPolicy::DealPolicyError HEART_BEAT error"); break;
    case CPolicyCMD::MESSAGE_LIST: TvnWriteLog(V4LOG_ERROR, "CGetPolicy::DealPolicyError GET_MESSAGE_LIST error"); break;
    case CPolicyCMD::GET_SYS_CFG: TvnWriteLog(V4LOG_ERROR, "CGetPolicy::DealPolicyError GET_SYS_CFG error"); break;
    case CPolicyCMD::GET_LOCAL_NET_CFG:
    case CPolicyCMD::TERMINAL_CFG:
    case CPolicyCMD::GET_VNIC_CFG: break;
    default: TvnWriteLog(V4LOG_ERROR, "CGetPolicy::DealPolicyError default error"); break;
    }
    if (m_nPolicyType == CPolicyCMD::HEART_BEAT && !CBaseConfigStorage::Instance()->IsDisableWarnHint() &&
        m_nCount <= 1) {
        TvnWriteLog(V4LOG_ERROR, "GetHeartbeat erorr, not notify UI,count=%d", m_nCount);
    }
    // Fatal numbers end the session at once, whatever the count. The return keeps ErrHandle from
    // being called a second time by the threshold check.
    if (CServerErrorHandler::IsFatalError(nRet)) {
        CAuthClientService::Instance()->ErrHandle(m_pAuthServer, nRet);
        return;
    }
    // CheckErrorThreshold is virtual: kinds that override it to return false do not end the
    // session by repeated failures. The count must be raised before this method is called.
    if (CheckErrorThreshold()) {
        TvnWriteLog(V4LOG_ERROR, "Get Policy %s error count exceed max error threshold [%d], stop quillgate service",
                    CPolicyCMD::tostring(m_nPolicyType), m_nMaxErrorCount);
        CAuthClientService::Instance()->ErrHandle(m_pAuthServer, V4_E_HEART_BEAT_FAILED);
    }
}
