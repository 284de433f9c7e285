/*
 * Looks up a gateway session and reports whether its user is logged in and under which names. The
 * same handler serves a numbered command, answered in XML, and a named action, answered in JSON; a
 * non-empty m_strAction selects the second. The session helpers here turn a default server into a
 * held reference, which the token handlers use too.
 */
#include "ActiveUserInfoHandler.h"

#include "ActiveDocument.h"
#include "ActiveKeyData.h"
#include "AuthClientService.h"
#include "v4_error.h"
#include "v4_util.h"

#include <CJsonObject.hpp>
#include <CertUtils.h>
#include <TvnLog.h>

#include <cstring>

namespace {

const int kUserCertRoom = 10240;
// The session's names are read up to this many bytes.
const size_t kNameMax = 254;

struct UserNames {
    std::string userId;    // UTF-8
    std::string userName;  // as stored
    std::string certUserId;
    std::string certUserName;
};

UserNames NamesOf(IAuthServer* ps)
{
    UserNames n;
    // Both names are cut to kNameMax bytes before the conversion to UTF-8, so the converted text
    // can be longer than that.
    std::string uuid = ps->getUserUUID().substr(0, kNameMax);
    n.userName = ps->getUserName().substr(0, kNameMax);
    n.userId = util::v4_strtoutf8(uuid.c_str());
    // Without a certificate login the certificate names simply repeat the session's own names.
    n.certUserId = n.userId;
    n.certUserName = util::v4_strtoutf8(n.userName.c_str());
    if (CAuthClientService::Instance()->GetAuthType() == 1) {
        // Zeroed first: if the certificate cannot be read, both certificate names are built from
        // empty fields and no longer from the session's names.
        SCertInfoV3 info = {};
        std::string cert;
        if (ReadKeyCert(kEncCertType, kUserCertRoom, cert) == 0) {
            GetCertInfo(cert.data(), static_cast<int>(cert.size()), &info, sizeof(info), 2);
        }
        std::string certId(info.szUserID, strnlen(info.szUserID, sizeof(info.szUserID)));
        std::string certName(info.szUserName, strnlen(info.szUserName, sizeof(info.szUserName)));
        n.certUserName = util::v4_strtoutf8(certName.c_str());
        // A certificate without a user id is identified by its name: with an empty id and the name
        // "abc", both certUserId and certUserName become "abc".
        n.certUserId = certId.empty() ? n.certUserName : certId;
    }
    return n;
}

}  // namespace

// The raw default pointer serves only to get the id; the lookup by id gives the reference that
// callers hold while they use the session. Callers must test it, since either step can come back
// empty.
CAuthServerRef DefaultSslSession()
{
    CAuthClientService* service = CAuthClientService::Instance();
    IAuthServer* def = service->GetDefaultSSLServer();
    return def != nullptr ? service->GetAuthServerRefByID(def->server_id()) : CAuthServerRef();
}

CAuthServerRef DefaultUasSession()
{
    CAuthClientService* service = CAuthClientService::Instance();
    IAuthServer* def = service->GetDefaultUasServer();
    return def != nullptr ? service->GetAuthServerRefByID(def->server_id()) : CAuthServerRef();
}

int CActiveGetUserInfoCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    CAuthClientService* service = CAuthClientService::Instance();
    bool byAction = !m_strAction.empty();
    int code = 0;
    CAuthServerRef ps;
    if (!service->m_bAuthed) {
        code = V4_E_NOT_AUTH_SUCCESS;
    } else {
        std::string id;
        // An action ignores its body and reads the default session, as does a command without a
        // body. A command with a body names its session in SvrId, and a failed lookup is then an
        // error with no fall back to the default.
        if (!byAction && data != nullptr && len > 0) {
            neb::CJsonObject req;
            ParseJsonRequest(data, len, 16384, req);
            req.Get("SvrId", id);
            ps = service->GetAuthServerRefByID(id);
        } else {
            ps = DefaultSslSession();
        }
        if (!ps) {
            TvnWriteLog(V4LOG_ERROR, "CActiveGetUserInfoCMDDeal:find server id\t%s\tfailed", id.c_str());
            code = V4_E_FIND_SERVER_FAILED;
        } else if (ps->GetProtocolType() != 1) {
            TvnWriteLog(V4LOG_ERROR, "CActiveGetUserInfoCMDDeal: server protocol is not SSL: %d", ps->GetProtocolType());
            code = V4_E_INNER_DATA_ERROR;
        }
    }
    if (code != 0) {
        return byAction ? SendActiveJson(*this, m_strAction, code, nullptr) : SendActiveError(*this, GetCMD(), code);
    }
    // Read once, so that the result flag and the presence of names agree within one reply. A
    // session that is not logged in is no error here: the reply carries 0 and leaves the names
    // out.
    bool authed = ps->IsAuthed();
    UserNames names;
    if (authed) names = NamesOf(ps.get());
    if (byAction) {
        neb::CJsonObject out;
        out.Add("authresult", authed ? 1 : 0);
        if (authed) {
            out.Add("userid", names.userId);
            out.Add("username", names.userName);
            out.Add("certuserid", names.certUserId);
            out.Add("certusername", names.certUserName);
        }
        return SendActiveJson(*this, m_strAction, 0, &out);
    }
    CActiveReplyDoc doc;
    xmlNodePtr info = xmlNewChild(doc.Root(), nullptr, BAD_CAST "UserInfo", nullptr);
    doc.AddText(info, "ServerUid", ps->server_id());
    doc.AddText(info, "AuthResult", authed ? "1" : "0");
    if (authed) {
        doc.AddText(info, "UserID", names.userId);
        doc.AddText(info, "UserName", names.userName);
        doc.AddText(info, "CertUserID", names.certUserId);
        doc.AddText(info, "CertUserName", names.certUserName);
    }
    if (info == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CActiveGetUserInfoCMDDeal:ConstructUserInfoXml failed!");
        return SendActiveError(*this, GetCMD(), V4_E_INNER_DATA_ERROR);
    }
    return SendActiveDoc(*this, GetCMD(), doc);
}
