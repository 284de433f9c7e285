/*
 * Fetches an identity token from the gateway and keeps it in memory for later readers.
 * GetIdentityToken runs Request, which opens a channel through Init and exchanges one request and
 * one reply; GetToken and ClearToken then work on the stored token alone. m_lock guards the token
 * and its length and is taken only once a reply is complete, so readers are not held up by the
 * network. ParserTokenXml and ParserTicketXml stand apart: they unpack a ticket given by the
 * caller and log the user it names.
 */
#include "IdentityToken.h"

#include <Base64.h>
#include <TvnLog.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>

#include "ChannelBase.h"
#include "CommFactory.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "SoftKey.h"

using namespace gwreply;

namespace {
const uint32_t kMaxToken = 102400;
const uint32_t kMaxErrorText = 64 * 1024;
}

CIdentityToken::~CIdentityToken()
{
    if (m_pCommClient) m_pCommClient->Close();
}

int CIdentityToken::Init()
{
    if (m_pOwner == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CGetADServiceAddr::Init auth server is null!");
        return -1;
    }
    ServerAddrPTR addr = m_pOwner->GetCurServer();
    if (!addr) {
        TvnWriteLog(V4LOG_ERROR, "CServerConfigStorage::Init server addr list is NULL!");
        return -1;
    }
    m_pCommClient.reset(CCommFactory::Instance()->Create(m_pOwner));
    if (!m_pCommClient) return -1;
    if (m_pCommClient->Init(addr->szIp, addr->nPort, GetDomainType(), false) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CLocalSocksProxy::ssl Init failed!");
        return -1;
    }
    return 0;
}

int CIdentityToken::GetIdentityToken()
{
    // Request returns from many places; closing here covers them all, including an Init that made
    // no channel.
    int ret = Request();
    if (m_pCommClient) m_pCommClient->Close();
    m_pCommClient.reset();
    return ret;
}

// The request is a row of 32-bit numbers: 1, then either 2, the key length and the key, or 1 and
// 0. Without a key that is 12 bytes, with a key of 300 bytes it is 312. The reply is a code and a
// length, followed by that many bytes of error text or token.
int CIdentityToken::Request()
{
    if (Init() != 0) {
        TvnWriteLog(V4LOG_ERROR, "GetIdentityToken::Init failed!NetErrorNO is:%d ",
                    m_pCommClient ? m_pCommClient->GetErrno() : 0);
        return -1;
    }
    std::string req;
    PutBe32(req, 1);
    const int type = m_pOwner->GetAuthType();
    if (type == 2 || type == 3 || type == 4) {
        if (CSoftKey::Instance()->GenKeyPair() != 0) {
            TvnWriteLog(V4LOG_ERROR, "CIdentityToken::GenKeyPair failed!");
            return -4;
        }
        std::vector<char> key(10240, 0);
        // One byte less than the zeroed buffer is offered, so a zero remains for strnlen to stop
        // at.
        if (CSoftKey::Instance()->GetPubKey(key.data(), (unsigned)key.size() - 1) != 0) {
            TvnWriteLog(V4LOG_ERROR, "CIdentityToken:: GetPubKey failed!");
            return -5;
        }
        size_t n = strnlen(key.data(), key.size());
        PutBe32(req, 2);
        PutBe32(req, (uint32_t)n);
        req.append(key.data(), n);
    } else {
        // Certificate and token logins (and any other) prove themselves without a key.
        PutBe32(req, 1);
        PutBe32(req, 0);
    }
    if (m_pCommClient->WriteNData(req.data(), (int)req.size()) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CIdentityToken::GetToken Write Req failed!NetErrorNO is:%d ", m_pCommClient->GetErrno());
        return -2;
    }
    uint32_t number = 0, len = 0;
    if (!ReadBe32(m_pCommClient.get(), number) || !ReadBe32(m_pCommClient.get(), len)) {
        TvnWriteLog(V4LOG_ERROR, "CIdentityToken::GetToken errorNO failed!NetErrorNO is:%d ", m_pCommClient->GetErrno());
        return -3;
    }
    if (number != 0) {
        char text[1024];
        // The length comes from the gateway, so it is bounded before ReadText allocates that much.
        if (len > kMaxErrorText || !ReadText(m_pCommClient.get(), len, text, sizeof(text))) {
            TvnWriteLog(V4LOG_ERROR, "CIdentityToken::GetToken errorinfo failed!error no:%0x NetErrorNO is:%d ", number,
                        m_pCommClient->GetErrno());
            return -4;
        }
        TvnWriteLog(V4LOG_ERROR, "CIdentityToken::GetToken failed!error no:%d errorinfo:%s", (int)number, text);
        return -7;
    }
    if (len < 1 || len > kMaxToken) {
        TvnWriteLog(V4LOG_ERROR, "CIdentityToken::GetToken Len is invalid! nTokenLen is :%d", (int)len);
        return -5;
    }
    std::vector<char> token(len + 1, 0);
    if (m_pCommClient->ReadNData(token.data(), (int)len) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CIdentityToken::Recv Token failed!Net ErrorNO:%d", m_pCommClient->GetErrno());
        return -6;
    }
    // A failed read leaves the token before it in place.
    std::lock_guard<std::mutex> g(m_lock);
    // The old bytes move into the local vector, which is freed after the lock is released. The
    // stored vector has one spare zero at its end, hence the separate length.
    m_pToken.swap(token);
    m_nTokenLen = len;
    return 0;
}

// Returns the number of bytes copied, with no zero byte added. A missing token is reported before
// a bad buffer, so it gives -2 even when pToken is null. A 100-byte token fits an nBufLen of 100
// and gives -1 at 99.
int CIdentityToken::GetToken(char* pToken, unsigned long nBufLen)
{
    std::lock_guard<std::mutex> g(m_lock);
    TvnWriteLog(V4LOG_DEBUG, "CIdentityToken::GetToken begin");
    int ret;
    if (m_pToken.empty() || m_nTokenLen == 0) {
        TvnWriteLog(V4LOG_ERROR, "CIdentityToken::GetToken m_pToken is null");
        ret = -2;
    } else if (pToken == nullptr || m_nTokenLen > nBufLen) {
        TvnWriteLog(V4LOG_ERROR, "CIdentityToken::GetToken pToken is null or nBufLen is illegal");
        ret = -1;
    } else {
        memcpy(pToken, m_pToken.data(), m_nTokenLen);
        ret = (int)m_nTokenLen;
    }
    TvnWriteLog(V4LOG_DEBUG, "CIdentityToken::GetToken end,nRet = %d", ret);
    return ret;
}

int CIdentityToken::ClearToken()
{
    std::lock_guard<std::mutex> g(m_lock);
    int ret = m_pToken.empty() ? -1 : 0;
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "CIdentityToken::ClearToken para is null");
    // The length alone makes GetToken answer -2; m_pToken keeps its size, so a second call returns
    // 0 as well.
    m_nTokenLen = 0;
    TvnWriteLog(V4LOG_INFO, "CIdentityToken::ClearToken end nRet = %d", ret);
    return ret;
}

namespace {

// Parses a document with the expected root; the root or a negative code.
int OpenDoc(const char* data, int len, const char* rootName, xmlDocPtr& doc, xmlNodePtr& root)
{
    if (data == nullptr || len <= 0) return -1;
    doc = xmlReadMemory(data, len, nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return -2;
    root = xmlDocGetRootElement(doc);
    // From here on doc is set even when a negative code is returned, so the caller frees it
    // whenever it is not null.
    if (root == nullptr) return -3;
    if (xmlStrcmp(root->name, BAD_CAST rootName) != 0) return -4;
    if (root->children == nullptr) return -5;
    return 0;
}

std::string Content(xmlNodePtr n)
{
    // The content comes as an allocated copy, to be freed once it is in s.
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = c ? (const char*)c : "";
    xmlFree(c);
    return s;
}

}  // namespace

// Expects an identityticket root with the user's fields as elements below userinfo. An empty
// userinfo gives -6 and ends the loop; a root with other children but no userinfo gives 0.
int CIdentityToken::ParserTicketXml(const char* pData, int nLen)
{
    TvnWriteLog(V4LOG_INFO, "CIdentityToken::ParserTicketXml begin");
    xmlDocPtr doc = nullptr;
    xmlNodePtr root = nullptr;
    int ret = OpenDoc(pData, nLen, "identityticket", doc, root);
    for (xmlNodePtr n = ret == 0 ? root->children : nullptr; n != nullptr && ret == 0; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "userinfo") != 0) continue;
        if (n->children == nullptr) ret = -6;
        for (xmlNodePtr u = n->children; u != nullptr; u = u->next) {
            if (u->type != XML_ELEMENT_NODE) continue;
            std::string name = (const char*)u->name;
            if (name == "uuid" || name == "account" || name == "name") {
                TvnWriteLog(V4LOG_INFO, "current user %s=%s", name.c_str(), Content(u).c_str());
            }
        }
    }
    if (doc) xmlFreeDoc(doc);
    TvnWriteLog(V4LOG_INFO, "CIdentityToken::ParserTicketXml end nRet=%d", ret);
    return ret;
}

// Two documents are nested: the ticket root holds ticketinfo, whose Base64 content decodes to the
// XML that ParserTicketXml reads. The return value covers the outer one only; a failed decoding or
// an inner error does not change it.
int CIdentityToken::ParserTokenXml(const char* pData, int nLen)
{
    TvnWriteLog(V4LOG_INFO, "CIdentityToken::ParserTokenXml begin");
    xmlDocPtr doc = nullptr;
    xmlNodePtr root = nullptr;
    int ret = OpenDoc(pData, nLen, "ticket", doc, root);
    std::string info;
    for (xmlNodePtr n = ret == 0 ? root->children : nullptr; n != nullptr; n = n->next) {
        // The last ticketinfo wins. The limit of 40960 characters is a multiple of 4, so unbroken
        // Base64 is cut between groups and decodes to at most 30720 bytes.
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "ticketinfo") == 0) info = Content(n).substr(0, 40960);
    }
    if (doc) xmlFreeDoc(doc);
    if (ret == 0 && !info.empty()) {
        std::vector<char> decoded(info.size() + 4, 0);
        int n = 0;
        if (DecodeBase64(info.c_str(), (int)info.size(), decoded.data(), (int)decoded.size(), &n) == 1) {
            ParserTicketXml(decoded.data(), n);
        }
    }
    TvnWriteLog(V4LOG_INFO, "CIdentityToken::ParserTokenXml end nRet=%d", ret);
    return ret;
}
