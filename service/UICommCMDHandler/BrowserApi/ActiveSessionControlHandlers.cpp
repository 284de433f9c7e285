/*
 * Answers login, logout and the web-service address query. Login screens the document for
 * readability and then leaves the flow to its base class; the overrides supply the XML side,
 * ParseRequest filling the credential and SendAnswer and RefuseRequest turning a status into a
 * reply. Logout and the address query work directly on the client service singleton and write
 * their own reply to the socket.
 */
#include "ActiveSessionControlHandlers.h"

#include "ActiveDocument.h"
#include "ActiveUserInfoHandler.h"
#include "AuthClientService.h"
#include "GateWayProxyList.h"
#include "UserCredential.h"
#include "v4_error.h"

#include <TvnLog.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

const char kBadLoginRequest[] = "登录请求数据无效!";

// The element's text into a field, cut to fit; the copy is wiped. False
// when it was cut.
bool CopyElement(xmlNodePtr node, char* field, size_t room)
{
    xmlChar* text = xmlNodeGetContent(node);
    // Zeroing the field and copying at most room - 1 bytes keeps it terminated: 70 bytes of text
    // for a 64-byte field leave 63 bytes and a zero, and the result is false. An element without
    // content counts as an empty text that fitted.
    memset(field, 0, room);
    if (text == nullptr) return true;
    size_t n = strlen(reinterpret_cast<const char*>(text));
    memcpy(field, text, std::min(n, room - 1));
    OPENSSL_cleanse(text, n);
    xmlFree(text);
    return n < room;
}

int ElementInt(xmlNodePtr node)
{
    xmlChar* text = xmlNodeGetContent(node);
    // Missing content and text that does not start with a number both give 0.
    int value = text != nullptr ? atoi(reinterpret_cast<const char*>(text)) : 0;
    if (text != nullptr) xmlFree(text);
    return value;
}

}  // namespace

int CActiveLoginCMDHandler::ParseRequest(const unsigned char* data, int len, _st_UserCredential* cred)
{
    int err = 0;
    xmlDocPtr doc = ReadActiveRequest(data, len, &err);
    if (doc == nullptr) return err;
    // The secret waits in a local buffer until the walk is over, because AuthType decides which
    // field receives it and may come after Password in the document.
    char secret[sizeof(cred->szPassword)] = {0};
    // Starts true so that a request without a Password element is not taken for one that was cut.
    bool whole = true;
    // The root can be used unchecked: a document without one has already come back as null.
    for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const char* name = reinterpret_cast<const char*>(n->name);
        if (strcmp(name, "AuthType") == 0) cred->nAuthType = ElementInt(n);
        else if (strcmp(name, "UserName") == 0) CopyElement(n, cred->szUserName, sizeof(cred->szUserName));
        else if (strcmp(name, "Password") == 0) whole = CopyElement(n, secret, sizeof(secret));
        else if (strcmp(name, "ServerUid") == 0) CopyElement(n, cred->szUid, sizeof(cred->szUid));
    }
    xmlFreeDoc(doc);
    // One field carries the password or, for a certificate login, the PIN.
    // A PIN cut short would only fail, at the cost of a try of the key:
    // refused as the command socket's login refuses it.
    int ret = 0;
    if (cred->nAuthType == 1) {
        // The strict comparison leaves a byte for the terminator: a PIN of exactly sizeof(szPin)
        // bytes is refused, one byte less is taken. The copy itself brings no zero, so the rest of
        // szPin must be zero when the credential comes in.
        if (whole && strlen(secret) < sizeof(cred->szPin))
            memcpy(cred->szPin, secret, strlen(secret));
        else
            ret = V4_E_KEY_PIN_LEN_ERROR;
    } else {
        // The buffer is as large as szPassword and zero-filled, so this copy also clears what
        // followed a shorter password.
        memcpy(cred->szPassword, secret, sizeof(cred->szPassword) - 1);
    }
    // Both branches come through here, so the refused PIN is wiped as well.
    OPENSSL_cleanse(secret, sizeof(secret));
    // The caller's selected gateway.
    cred->nMasterAuthServer = 1;
    return ret;
}

int CActiveLoginCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    int err = 0;
    // This first parse is only a test: an unreadable document gets its own error text here, and
    // the base class is given the raw bytes of readable ones.
    xmlDocPtr doc = ReadActiveRequest(data, len, &err);
    if (doc == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CActiveLoginCMDHandler::DealUIRequest login document not readable: %d", err);
        return SendActiveError(*this, GetCMD(), V4_E_INNER_DATA_ERROR, kBadLoginRequest);
    }
    xmlFreeDoc(doc);
    return CUILoginCMDHandler::DealUIRequest(data, len);
}

int CActiveLoginCMDHandler::SendAnswer(int status, const char* errText, const std::string&)
{
    if (status == 0) return BuildDataPack(GetFd(), GetCMD(), 0, nullptr, 0);
    return SendActiveError(*this, GetCMD(), status, errText);
}

int CActiveLoginCMDHandler::RefuseRequest(int code) { return SendActiveError(*this, GetCMD(), code); }

int CActiveLogoutCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    if (data != nullptr && len > 0) return SendActiveError(*this, GetCMD(), V4_E_INNER_DATA_ERROR);
    // Every gateway, as the logout action without a gateway id.
    CAuthClientService::Instance()->Stop();
    // The sessions have been told to stop by now; the result speaks only of the reply.
    return BuildDataPack(GetFd(), GetCMD(), 0, nullptr, 0) == 0 ? 0 : V4_E_SEND_TIMEOUT;
}

int CActiveLogoutCMDHandler::RefuseRequest(int code) { return SendActiveError(*this, GetCMD(), code); }

int CActiveGetWebServiceCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    CAuthClientService* service = CAuthClientService::Instance();
    // The service's flag and the default session's own state are both checked, since the addresses
    // are read from that one session.
    if (!service->m_bAuthed) return SendActiveError(*this, GetCMD(), V4_E_NOT_AUTH_SUCCESS);
    CAuthServerRef ps = DefaultSslSession();
    if (!ps) return SendActiveError(*this, GetCMD(), V4_E_FIND_SERVER_FAILED);
    if (!ps->IsAuthed()) return SendActiveError(*this, GetCMD(), V4_E_NOT_AUTH_SUCCESS);
    std::list<GateWayIP> web;
    CGateWayProxyList::Instance()->GetWebServiceAddrList(ps.get(), web);
    CActiveReplyDoc doc;
    // xmlNewChild gives null for a null parent, so the check below also covers a reply document
    // that has no root. A gateway without addresses yields an empty WebServiceList, not an error.
    xmlNodePtr list = xmlNewChild(doc.Root(), nullptr, BAD_CAST "WebServiceList", nullptr);
    if (list == nullptr) return SendActiveError(*this, GetCMD(), V4_E_INNER_DATA_ERROR);
    // strnlen keeps the read inside szIp even when the address fills the array without a
    // terminator.
    for (const GateWayIP& ip : web) doc.AddText(list, "IP", std::string(ip.szIp, strnlen(ip.szIp, sizeof(ip.szIp))));
    return SendActiveDoc(*this, GetCMD(), doc);
}
