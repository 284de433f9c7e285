/*
 * Sends one request to a gateway over a channel opened for it and turns the answer into a return
 * code and an error text. A password change goes as length-prefixed XML, a key PIN report as a
 * short binary record; both connect through InitEx and end in Exchange, which writes, reads the
 * reply and drops the channel, so the next command has to connect again. Init connects to the
 * master address instead, and ReadData and ReadErrBuffer read from whichever channel is open.
 * Channel and error text are state of the singleton; the lock covers only the text.
 */
#include "TerminalCMD.h"

#include <TvnLog.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <poll.h>

#include <chrono>
#include <cstring>

#include "AuthClientService.h"
#include "ChannelBase.h"
#include "CommFactory.h"
#include "ServerErrorHandler.h"
#include "GatewayReply.h"
#include "v4_error.h"

using namespace gwreply;

namespace {

const char kConnectFailed[] = "密码修改失败：连接服务器地址失败";
const char kDisconnect[] = "Change pwd failed：server disconnect";
// The send buffer's room for the XML after the length field.
const size_t kMaxXml = 15996;
// A whole read of ReadData, however the gateway spreads it out.
const int kReadLimitMs = 30000;

// OPENSSL_cleanse is a wipe the compiler cannot drop as a dead store, even right before the string
// is destroyed. The string keeps its length.
void Wipe(std::string& s)
{
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
}

// The change request; user text goes in as escaped text nodes.
std::string ChangePwdXml(const stChangePwd& p)
{
    // An empty string is the failure signal, which SendTerminalCMD turns into
    // V4_E_INNER_DATA_ERROR.
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (doc == nullptr) return std::string();
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "AuthTerminalCMDRequest", nullptr);
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return std::string();
    }
    // From here the document owns root, so the single xmlFreeDoc below releases the whole tree.
    xmlDocSetRootElement(doc, root);
    xmlNewTextChild(root, nullptr, BAD_CAST "CMDType", BAD_CAST "1");
    // A field may fill its array without a terminator, so strnlen bounds the copy; the std::string
    // then supplies the terminator libxml2 relies on.
    std::string name(p.szName, strnlen(p.szName, sizeof(p.szName)));
    std::string newPwd(p.szNewPwd, strnlen(p.szNewPwd, sizeof(p.szNewPwd)));
    std::string oldPwd(p.szOldPwd, strnlen(p.szOldPwd, sizeof(p.szOldPwd)));
    xmlNewTextChild(root, nullptr, BAD_CAST "UserName", BAD_CAST name.c_str());
    xmlNewTextChild(root, nullptr, BAD_CAST "NewPassword", BAD_CAST newPwd.c_str());
    xmlNewTextChild(root, nullptr, BAD_CAST "OldPassword", BAD_CAST oldPwd.c_str());
    xmlChar* mem = nullptr;
    int size = 0;
    // The dump is a buffer of its own, not part of doc: it needs a separate xmlFree, and it stays
    // null when the dump fails.
    xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
    std::string xml = mem ? std::string((const char*)mem, size) : std::string();
    if (mem) {
        memset(mem, 0, size);
        xmlFree(mem);
    }
    xmlFreeDoc(doc);
    return xml;
}

}  // namespace

CTerminalCMD* CTerminalCMD::Instance()
{
    // Created once on first use, which C++11 makes thread-safe, and never deleted, so the
    // destructor does not run at program exit.
    static CTerminalCMD* self = new CTerminalCMD(12);
    return self;
}

CKeyPinChangeCMD* CKeyPinChangeCMD::Instance()
{
    static CKeyPinChangeCMD* self = new CKeyPinChangeCMD();
    return self;
}

CTerminalCMD::~CTerminalCMD()
{
    // Defined in this file because the header only forward-declares CChannelBase, and the
    // unique_ptr needs the full type to delete it.
    if (m_pCommClient) m_pCommClient->Close();
}

void CTerminalCMD::SetErrorInfo(const char* text)
{
    std::lock_guard<std::mutex> g(m_textLock);
    CopyCut(text, m_szErrorInfo, sizeof(m_szErrorInfo));
}

std::string CTerminalCMD::GetErrorInfo()
{
    // The returned string is copied under the lock, so a later command cannot change the text
    // while the caller uses it.
    std::lock_guard<std::mutex> g(m_textLock);
    return m_szErrorInfo;
}

int CTerminalCMD::InitEx(unsigned char ucDomainType, const char* uuid, int nType)
{
    CAuthServerRef ps = CAuthClientService::Instance()->GetAuthServerRefByID(uuid ? uuid : "");
    if (!ps) {
        TvnWriteLog(V4LOG_ERROR, "CTerminalCMD::InitEx:find server id  %s  failed", uuid ? uuid : "");
        // Callers tell -101 apart from the other failures: for an unknown server they do not set
        // the connect-failed text.
        return -101;
    }
    ps->SetAuthType(nType);
    // Any channel left from an earlier command is closed before its replacement is created, so at
    // most one is held.
    if (m_pCommClient) m_pCommClient->Close();
    m_pCommClient.reset(CCommFactory::Instance()->Create(ps.get()));
    if (!m_pCommClient) {
        TvnWriteLog(V4LOG_ERROR, "CTerminalCMD:m_pCommClient is NULL.");
        return V4_E_INNER_DATA_ERROR;
    }
    ServerAddrPTR addr = ps->GetCurServer();
    if (!addr) {
        TvnWriteLog(V4LOG_ERROR, "CTerminalCMD:pServerBaseInfo is NULL.");
        return V4_E_INNER_DATA_ERROR;
    }
    int ret = m_pCommClient->Init(addr->szIp, addr->nPort, ucDomainType, false);
    TvnWriteLog(ret == 0 ? V4LOG_INFO : V4LOG_ERROR, "CTerminalCMD::Change pwd init:connect server [%s:%d] %s", addr->szIp,
                addr->nPort, ret == 0 ? "success" : "failed");
    return ret;
}

int CTerminalCMD::RecvResponse()
{
    uint32_t status = 0;
    if (!ReadBe32(m_pCommClient.get(), status)) {
        SetErrorInfo(kDisconnect);
        return V4_E_RECV_DATA_FAILED;
    }
    // Status 0 is the whole reply. Any other status is followed by a 16-bit length and the error
    // text.
    if (status == 0) {
        TvnWriteLog(V4LOG_INFO, "Change Password Succeed!");
        return 0;
    }
    TvnWriteLog(V4LOG_ERROR, "CTerminalCMD::RecvResponse nErrorNO=%0x", status);
    int code = CServerErrorHandler::V4Error(status);
    unsigned len = 0;
    char text[1024];
    // The code mapped from the status is returned only if the text arrives too; a reply broken off
    // here counts as a receive failure.
    if (!ReadBe16(m_pCommClient.get(), len) || !ReadText(m_pCommClient.get(), len, text, sizeof(text))) {
        SetErrorInfo(kDisconnect);
        return V4_E_RECV_DATA_FAILED;
    }
    SetErrorInfo(text);
    TvnWriteLog(V4LOG_ERROR, "%s", text);
    return code;
}

int CTerminalCMD::Exchange(const std::string& frame, const char* who)
{
    TvnWriteLog(V4LOG_INFO, "%s:build data ok", who);
    // Needs an open channel: SendTerminalCMD gets it from InitEx, SendReport checks for it. Only a
    // return of 1 counts as fully written; otherwise no reply is awaited.
    const bool sent = m_pCommClient->WriteNData(frame.data(), (int)frame.size()) == 1;
    if (!sent) TvnWriteLog(V4LOG_ERROR, "%s：WriteData failed!NetErrorNO:%d", who, m_pCommClient->GetErrno());
    const int ret = sent ? RecvResponse() : V4_E_SEND_DATA_FAILED;
    // Nothing more comes on this channel. It goes whole: a certificate
    // channel holds the key's engine, which must not outlive the exchange
    // (an engine reloaded later would find this one with stale handles).
    m_pCommClient->Close();
    m_pCommClient.reset();
    if (sent && ret != 0) TvnWriteLog(V4LOG_ERROR, "%s：RecvResponse failed, nRet:%d!", who, ret);
    return ret;
}

int CTerminalCMD::SendTerminalCMD(int nCMD, void* param)
{
    const stChangePwd* p = static_cast<const stChangePwd*>(param);
    // Commands 1 and 2 build the same request; nCMD itself does not reach the XML.
    if (p == nullptr || (nCMD != 1 && nCMD != 2)) return V4_E_PARAMETER_INVALID;
    int ret = InitEx(m_nDomainType, p->szServerUid, p->nLoginType);
    if (ret != 0) {
        if (ret != -101) SetErrorInfo(kConnectFailed);
        TvnWriteLog(V4LOG_ERROR, "Change pwd:connect local server failed");
        return ret;
    }
    std::string xml = ChangePwdXml(*p);
    if (xml.empty()) return V4_E_INNER_DATA_ERROR;
    if (xml.size() > kMaxXml) {
        SetErrorInfo("密码修改失败：请求过长");
        return V4_E_PARAMETER_INVALID;
    }
    std::string frame;
    // The length counts the XML alone, not its own four bytes: 300 bytes of XML make a frame of
    // 304.
    PutBe32(frame, (uint32_t)xml.size());
    frame += xml;
    ret = Exchange(frame, "Change pwd");
    // Both strings hold the passwords, and the frame can be wiped only once Exchange has finished
    // sending it.
    Wipe(frame);
    Wipe(xml);
    return ret;
}

int CKeyPinChangeCMD::SendTerminalCMD(int nCMD, void* pChangepwd, void* pResult)
{
    const sTerminalCMDChangePwd* p = static_cast<const sTerminalCMDChangePwd*>(pChangepwd);
    const ST_KeyChangePinResult* r = static_cast<const ST_KeyChangePinResult*>(pResult);
    if (nCMD != 3 || p == nullptr || r == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CKeyPinChangeCMD: invalid cmd");
        return V4_E_PARAMETER_INVALID;
    }
    int ret = Connect(*p);
    // The report goes out only on a channel that Connect has just opened; a connect error is
    // returned unchanged.
    return ret != 0 ? ret : SendReport(*r);
}

int CKeyPinChangeCMD::Connect(const sTerminalCMDChangePwd& who)
{
    int ret = InitEx(m_nDomainType, who.szServerUid, who.nLoginType);
    if (ret != 0) {
        if (ret != -101) SetErrorInfo(kConnectFailed);
        TvnWriteLog(V4LOG_ERROR, "Change pwd:connect local server failed");
    }
    return ret;
}

int CKeyPinChangeCMD::SendReport(const ST_KeyChangePinResult& r)
{
    // Catches a call without a successful Connect, and also a second report after one Connect,
    // since Exchange has dropped the channel by then.
    if (!m_pCommClient) return V4_E_INNER_DATA_ERROR;
    // nErrorLen is signed and set by the caller, so it is forced into 0 to 512: -1 becomes 0 and
    // 600 becomes 512, which keeps the append inside sError.
    int errLen = r.nErrorLen > 0 ? r.nErrorLen : 0;
    if (errLen > (int)sizeof(r.sError)) errLen = sizeof(r.sError);
    std::string frame;
    // The extra 4 covers the two 16-bit fields after the length. With 10 bytes of text the length
    // says 14 and the frame has 18 bytes; with no text it says 4.
    PutBe32(frame, (uint32_t)errLen + 4);
    PutBe16(frame, (uint16_t)r.nResult);
    PutBe16(frame, 0);
    frame.append(r.sError, errLen);
    return Exchange(frame, "CKeyPinChangeCMD");
}

bool CTerminalCMD::NewMasterChannel()
{
    if (m_pCommClient) m_pCommClient->Close();
    m_pCommClient.reset(CCommFactory::Instance()->Create(nullptr));
    if (!m_pCommClient) TvnWriteLog(V4LOG_ERROR, "New CommFactory failed ,new object is NULL.");
    return m_pCommClient != nullptr;
}

int CTerminalCMD::Init()
{
    if (!NewMasterChannel()) return -1;
    // The record may come from outside: its texts need not be terminated.
    const _st_ServerGatewayAddr& a = m_stMasterSvrAddr;
    std::string intra(a.szIntraIp, strnlen(a.szIntraIp, sizeof(a.szIntraIp)));
    std::string extra(a.szExtraIp, strnlen(a.szExtraIp, sizeof(a.szExtraIp)));
    // An address without a port, or a port without an address, counts as unset.
    const bool hasIntra = !intra.empty() && a.nIntraPort != 0;
    const bool hasExtra = !extra.empty() && a.nExtraPort != 0;
    if (!hasIntra && !hasExtra) {
        SetErrorInfo("密码修改：主服务器地址为空，即将从服务器拉取主服务器地址");
        TvnWriteLog(V4LOG_ERROR, "Change pwd:master addr is null");
        return -2;
    }
    // With only the extranet address set, the first block is skipped and the channel made at the
    // top is used for it.
    int ret = -1;
    if (hasIntra) {
        ret = m_pCommClient->Init(intra.c_str(), a.nIntraPort, m_nDomainType, false);
        if (ret == 0) {
            TvnWriteLog(V4LOG_INFO, "Change pwd:connect master Intra addr succeed!ip：%s port:%d", intra.c_str(),
                        a.nIntraPort);
            return 0;
        }
        // The failed attempt's channel is not used again.
        if (hasExtra && !NewMasterChannel()) return -1;
    }
    if (hasExtra) {
        ret = m_pCommClient->Init(extra.c_str(), a.nExtraPort, m_nDomainType, false);
        if (ret == 0) {
            TvnWriteLog(V4LOG_INFO, "Change pwd:connect master Extra addr succeed!ip：%s port:%d", extra.c_str(),
                        a.nExtraPort);
        }
    }
    // On failure this is the result of the last address tried, so with both set the extranet error
    // hides the intranet one, which is not logged here.
    return ret;
}

int CTerminalCMD::ReadData(char* pBuf, int nLen)
{
    if (!m_pCommClient || pBuf == nullptr || nLen < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
    int got = 0;
    // A length of 0 skips the loop and succeeds without touching the channel.
    while (got < nLen) {
        int r = m_pCommClient->ReadData(pBuf + got, nLen - got);
        if (r > 0) {
            got += r;
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // -5 is the one error that leads to another try. Any other, or less than a millisecond
        // left, which the cast rounds down to 0, ends the read.
        if (m_pCommClient->GetErrno() != -5 || left.count() <= 0) break;
        // Would block: wait for the socket rather than spin on it.
        pollfd p = {m_pCommClient->GetFd(), POLLIN, 0};
        // The result is not needed: after data, a timeout or a signal the loop reads again and
        // works out the time left anew, so early wake-ups do not extend the deadline.
        poll(&p, 1, (int)left.count());
    }
    if (got == nLen) return 0;
    TvnWriteLog(V4LOG_ERROR, "CTerminalCMD::Read Data Failed!");
    return -1;
}

int CTerminalCMD::ReadErrBuffer()
{
    unsigned char lenField[2];
    if (ReadData((char*)lenField, 2) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CTerminalCMD::Read ErrLenth Failed!");
        return -1;
    }
    // High byte first: 0x01 0x2C gives 300. Two bytes cannot exceed 65535, which bounds the
    // allocation below.
    const int len = (lenField[0] << 8) | lenField[1];
    // The whole text leaves the channel; what the buffer holds is kept.
    std::string text(len, '\0');
    if (ReadData(&text[0], len) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CTerminalCMD::Read szErrBuf Failed!");
        return -2;
    }
    SetErrorInfo(text.c_str());
    return 0;
}
