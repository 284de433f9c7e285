/*
 * Answers two token requests over the handler's connection: one copies the gateway token of the
 * default SSL session, the other the token and expiry date of the default identity-server session.
 * Both first need a session reference that exists and is authenticated, then build an XML reply.
 * The first reports failures as an error document, the second as a bare header through
 * RefuseRequest.
 */
#include "ActiveTokenHandlers.h"

#include "ActiveDocument.h"
#include "ActiveKeyData.h"
#include "ActiveUserInfoHandler.h"
#include "AuthClientService.h"
#include "v4_error.h"

#include <TvnLog.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace {

const int kTokenRoom = 102400;
const int kExpireRoom = 256;

}  // namespace

int ReadSessionToken(IAuthServer* ps, int room, std::string& token)
{
    // The extra zero byte keeps a token that fills the whole room terminated; strnlen stops at
    // room in any case. On a negative result the caller's string stays as it was.
    std::vector<char> buf(static_cast<size_t>(room) + 1, 0);
    std::vector<char> expire(kExpireRoom, 0);
    int len = room;
    int expireLen = kExpireRoom;
    int rc = ps->GetToken(buf.data(), len, expire.data(), expireLen);
    if (rc >= 0) token.assign(buf.data(), strnlen(buf.data(), static_cast<size_t>(room)));
    OPENSSL_cleanse(buf.data(), buf.size());
    return rc < 0 ? rc : static_cast<int>(token.size());
}

// The token stays in the member from GetToken to the end of the handler, so it is wiped here.
CActiveGetTokenCMDDeal::~CActiveGetTokenCMDDeal() { WipeText(m_strToken); }

int CActiveGetTokenCMDDeal::GetToken()
{
    CAuthServerRef ps = DefaultSslSession();
    if (!ps) {
        TvnWriteLog(V4LOG_ERROR, "Get default ssl auth server failed");
        return V4_E_NOT_AUTH_SUCCESS;
    }
    if (!ps->IsAuthed()) return V4_E_NOT_AUTH_SUCCESS;
    int rc = ReadSessionToken(ps.get(), kTokenRoom, m_strToken);
    if (rc < 0) {
        TvnWriteLog(V4LOG_ERROR, "CActiveGetTokenCMDDeal::GetTicket Failed! ret %d", rc);
        return V4_E_GET_TOKEN_FAILED;
    }
    return 0;
}

int CActiveGetTokenCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    std::string number;
    // The request only has to parse: the number read from it is not used to choose a session.
    int code = ParseActiveFirstChild(data, len, 64, number) == 0 ? 0 : V4_E_INNER_DATA_ERROR;
    if (code == 0) code = GetToken();
    if (code != 0) return SendActiveError(*this, GetCMD(), code);
    CActiveReplyDoc doc;
    doc.AddLongText(doc.Root(), "Token", m_strToken);
    return SendActiveDoc(*this, GetCMD(), doc);
}

int CActiveGetUasTokenCMDDeal::RefuseRequest(int code)
{
    // Once the header is sent the refusal code itself is returned, so the caller still sees a
    // failure and not 0.
    return BuildDataPack(GetFd(), GetCMD(), code, nullptr, 0) == 0 ? code : V4_E_SEND_TIMEOUT;
}

int CActiveGetUasTokenCMDDeal::DealUIRequest(const unsigned char*, int)
{
    CAuthServerRef ps = DefaultUasSession();
    if (!ps) {
        TvnWriteLog(V4LOG_ERROR, "uas server is null");
        return RefuseRequest(V4_E_SERVER_EMPTY);
    }
    if (!ps->IsAuthed()) {
        TvnWriteLog(V4LOG_ERROR, "uas server is not auth success");
        return RefuseRequest(V4_E_NOT_AUTH_SUCCESS);
    }
    std::vector<char> token(kTokenRoom + 1, 0);
    std::vector<char> expire(kExpireRoom + 1, 0);
    int tokenLen = kTokenRoom;
    int expireLen = kExpireRoom;
    ps->GetToken(token.data(), tokenLen, expire.data(), expireLen);
    CActiveReplyDoc doc;
    xmlNodePtr node = xmlNewChild(doc.Root(), nullptr, BAD_CAST "UASToken", nullptr);
    doc.AddLongText(node, "Token", std::string(token.data(), strnlen(token.data(), kTokenRoom)));
    doc.AddText(node, "ExpireDate", std::string(expire.data(), strnlen(expire.data(), kExpireRoom)));
    // The document was given string copies, so the raw buffer can be wiped before the send.
    OPENSSL_cleanse(token.data(), token.size());
    int rc = SendActiveDoc(*this, GetCMD(), doc);
    if (rc != 0) TvnWriteLog(V4LOG_ERROR, "response uas token to ui fail");
    return rc;
}
