/*
 * Logs a user in to one gateway and makes sure the UI gets its answer. DealUIRequest turns the
 * request into a credential, Login finds the session and claims it, and RunLogin attaches this
 * handler to the login method and starts it. If the login finishes during the call, DealUIRequest
 * sends the answer; if it returns V4_E_WOULD_BOLCK, the answer comes later through ResponseToUI.
 * m_bAnswered keeps the two from both sending a final answer, and m_nOwnership settles which side
 * deletes the handler, so after V4_E_WOULD_BOLCK the object must not be touched.
 */
#include "UILoginCMDHandler.h"

#include "AuthClientService.h"
#include "AutoAuthTrigger.h"
#include "NetController.h"
#include "SessionTimeoutTrigger.h"
#include "UISmsCodeWait.h"
#include "UserCredential.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const int kLoginTextRoom = 2048;
const size_t kLaterTextRoom = 512;
const char kSmsTaken[] = "另一个登录正在等待短信验证码，本次登录已取消";
// A fingerprint feature longer than its field.
const int kFeatureTooLong = V4_E_PARAMETER_INVALID;

// Copies a member that may be cut: at most room - 1 bytes go into a field zeroed beforehand, so it
// always ends in a zero byte. With a room of 64, a value of 70 bytes keeps its first 63. A missing
// member leaves the field empty. The local copy is wiped because the password passes through here
// too.
void CopyText(const neb::CJsonObject& req, const char* key, char* field, size_t room)
{
    std::string value;
    memset(field, 0, room);
    if (req.Get(key, value)) memcpy(field, value.data(), std::min(value.size(), room - 1));
    OPENSSL_cleanse(&value[0], value.size());
}

// The gateway id: the refusals name it, so it is cut between characters.
void CopyId(const neb::CJsonObject& req, const char* key, char* field, size_t room)
{
    std::string value;
    memset(field, 0, room);
    if (req.Get(key, value)) {
        // The memcpy below has no limit of its own: it relies on the cut leaving room for the
        // terminator.
        value = CUICommandBaseHandler::CutBetweenCharacters(value, room);
        memcpy(field, value.data(), value.size());
    }
}

// Copies a member that must arrive whole: false, and the field left empty,
// when it does not fit.
bool CopyWhole(const neb::CJsonObject& req, const char* key, char* field, size_t room)
{
    std::string value;
    memset(field, 0, room);
    bool fits = true;
    if (req.Get(key, value)) {
        // Strictly less, because one byte is needed for the terminator: a 64-byte field takes 63
        // bytes and refuses 64.
        fits = value.size() < room;
        if (fits) memcpy(field, value.data(), value.size());
    }
    OPENSSL_cleanse(&value[0], value.size());
    return fits;
}

// The refusal of a request whose input does not fit its field.
std::string RefusalText(int code)
{
    if (code == V4_E_KEY_PIN_LEN_ERROR) return "PIN码长度超过63字节";
    if (code == kFeatureTooLong) return "指纹特征数据超过2047字节";
    return v4_err_desp(code);
}

// Clears secrets once the login has taken what it needs. szUid is left alone, because the replies
// built after the wipe still name the gateway.
void Wipe(_st_UserCredential* cred)
{
    OPENSSL_cleanse(cred->szPassword, sizeof(cred->szPassword));
    OPENSSL_cleanse(cred->szPin, sizeof(cred->szPin));
    OPENSSL_cleanse(cred->szSmsCode, sizeof(cred->szSmsCode));
    OPENSSL_cleanse(cred->szFingerprintData, sizeof(cred->szFingerprintData));
    if (!cred->strToken.empty()) OPENSSL_cleanse(&cred->strToken[0], cred->strToken.size());
}

void TouchIdleTime() { CSessionTimeoutTrigger::Instance()->SetProxyTime(time(nullptr)); }

}  // namespace

// Runs when the last shared_ptr to the handler goes. If the state was RETURNED, the command
// channel has already let go and the handler is deleted here. If it was RUNNING, the object is
// kept: RunLogin is still using it, and the RELEASED left behind tells it that the login is
// finished.
void CUILoginCMDHandler::CLastOwner::operator()(CUILoginCMDHandler* h) const
{
    if (h->m_nOwnership.exchange(RELEASED) == RETURNED) delete h;
}

int CUILoginCMDHandler::ParseLoginInfoJson(const unsigned char* data, int len, _st_UserCredential* cred)
{
    neb::CJsonObject req;
    const char* text = reinterpret_cast<const char*>(data);
    // Ends at the first zero byte or at len, whichever comes first, so the body may arrive with or
    // without a terminator.
    std::string body(text, strnlen(text, static_cast<size_t>(len)));
    // A body that does not parse becomes an empty object: the text fields come out empty, the
    // result is 0, and the request goes on to the gateway lookup with an empty id.
    if (!req.Parse(body)) req.Clear();
    OPENSSL_cleanse(&body[0], body.size());
    CopyId(req, "SvrId", cred->szUid, sizeof(cred->szUid));
    CopyText(req, "UserName", cred->szUserName, sizeof(cred->szUserName));
    CopyText(req, "PassWord", cred->szPassword, sizeof(cred->szPassword));
    // A PIN or feature cut short would only fail, a PIN at the cost of a try
    // of the key: refused instead.
    int ret = 0;
    if (!CopyWhole(req, "PinCode", cred->szPin, sizeof(cred->szPin))) ret = V4_E_KEY_PIN_LEN_ERROR;
    CopyText(req, "SmsCode", cred->szSmsCode, sizeof(cred->szSmsCode));
    CopyText(req, "ADServer", cred->szAdServer, sizeof(cred->szAdServer));
    CopyText(req, "FingerKey", cred->szFingerKey, sizeof(cred->szFingerKey));
    CopyText(req, "UserUUID", cred->szUserUUID, sizeof(cred->szUserUUID));
    CopyText(req, "DeviceID", cred->szDeviceID, sizeof(cred->szDeviceID));
    // Checked after the PIN and written to the same ret, so if both are too long the refusal names
    // the feature.
    if (!CopyWhole(req, "FingerprintFeature", cred->szFingerprintData, sizeof(cred->szFingerprintData)))
        ret = kFeatureTooLong;
    CopyText(req, "SystemUserName", cred->szSystemUserName, sizeof(cred->szSystemUserName));
    cred->strToken.clear();
    req.Get("UasToken", cred->strToken);
    int authType = 0;
    // Without "AuthType" the credential keeps the value it came with.
    if (req.Get("AuthType", authType)) cred->nAuthType = authType;
    bool master = false;
    cred->nMasterAuthServer = req.Get("IsMaster", master) && master ? 1 : 0;
    return ret;
}

std::string CUILoginCMDHandler::GatewayOf(const unsigned char* data, int len)
{
    // Goes through the virtual ParseRequest, so a command with another body format still yields
    // its gateway. The parse result is ignored on purpose: ParseLoginInfoJson fills in the id even
    // when it refuses the PIN.
    if (data == nullptr || len <= 0) return std::string();
    _st_UserCredential cred;
    ParseRequest(data, len, &cred);
    std::string id(cred.szUid, strnlen(cred.szUid, sizeof(cred.szUid)));
    Wipe(&cred);
    return id;
}

int CUILoginCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    _st_UserCredential cred;
    char text[kLoginTextRoom] = {0};
    int ret = 0;
    if (data == nullptr || len <= 0) {
        snprintf(text, sizeof(text), "%s", "登录请求数据无效!");
        ret = V4_E_INNER_DATA_ERROR;
    } else {
        ret = ParseRequest(data, len, &cred);
        TouchIdleTime();
        if (ret != 0) {
            TvnWriteLog(V4LOG_ERROR, "login request for %s refused before the login: %d", cred.szUid, ret);
            snprintf(text, sizeof(text), "%s", RefusalText(ret).c_str());
        } else {
            ret = Login(&cred, text, sizeof(text));
        }
        Wipe(&cred);
        // The login answers later, and may have been deleted already.
        if (ret == V4_E_WOULD_BOLCK) return ret;
    }
    // ResponseToUI has sent the final answer already; going on would send a second one.
    if (m_bAnswered) return ret;
    std::string reply;
    int status = ret;
    const char* errText = nullptr;
    // Being logged in already counts as success for the UI: status 0 and no error text.
    if (ret == 0 || ret == V4_E_QUILLGATE_HAS_LOGINED) {
        status = 0;
        if (cred.nSvcType == SVC_UAS)
            ConstructUasResponse(m_strAction.c_str(), cred.szUid, text, reply);
        else
            ConstructActionResponse(m_strAction.c_str(), cred.szUid, nullptr, 0, reply);
    } else {
        ConstructActionResponse(m_strAction.c_str(), cred.szUid, text, ret, reply);
        errText = text;
    }
    // From here the result is that of the send: a refused login whose answer went out does not
    // return its own code.
    int sent = SendAnswer(status, errText, reply);
    TouchIdleTime();
    return sent;
}

// The failure text is unused here because json already contains it; it is passed for overrides
// that answer in another form.
int CUILoginCMDHandler::SendAnswer(int status, const char*, const std::string& json)
{
    return BuildDataPack(GetFd(), 99, status, json.c_str(), static_cast<int>(json.size()));
}

int CUILoginCMDHandler::Login(_st_UserCredential* cred, char* text, int size)
{
    CAuthClientService* svc = CAuthClientService::Instance();
    CAuthServerRef ps = svc->GetAuthServerRefByID(cred->szUid);
    if (!ps) {
        snprintf(text, size, "认证失败，不存在ID为[%s]的认证服务器", cred->szUid);
        return V4_E_FIND_SERVER_FAILED;
    }
    // Tested before the claim: a session that is already logged in needs no new login, and its
    // settings stay as they are.
    if (ps->m_AuthStatus == E_SVR_AS_AUTHED) {
        snprintf(text, size, "%s 已认证成功", ps->tostring().c_str());
        svc->NotifyStateChange(ps.get(), 0, "认证服务器已登录");
        return V4_E_QUILLGATE_HAS_LOGINED;
    }
    // Taken before the session's settings below change: they are this
    // login's alone.
    CLoginClaim claim(ps.get());
    if (!claim.Held()) {
        TvnWriteLog(V4LOG_INFO, "%s: a login runs already, another refused", ps->tostring().c_str());
        snprintf(text, size, "%s:%s", ps->server_name().c_str(), v4_err_desp(V4_E_LOGIN_BUSY).c_str());
        return V4_E_LOGIN_BUSY;
    }
    svc->PrepareUserLogin(ps.get(), cred);
    m_strUid = cred->szUid;
    return RunLogin(ps.get(), claim, cred, text, size);
}

int CUILoginCMDHandler::RunLogin(IAuthServer* ps, CLoginClaim& claim, _st_UserCredential* cred, char* text,
                                 int size)
{
    CAuthClientService* svc = CAuthClientService::Instance();
    IAuthMethodPTR method = svc->MakeAuthMethod(cred);
    if (!method) {
        text[0] = '\0';
        return V4_E_PARAMETER_INVALID;
    }
    m_pServer = ps;
    m_server = CAuthServerRef(ps);
    // Attached before the login starts: the gateway's SMS prompt reaches
    // this handler during the login.
    std::shared_ptr<CUILoginCMDHandler> self(this, CLastOwner());
    // Only a weak reference, since a shared one held by the object itself would keep it alive
    // forever. ResponseToUI locks it to give the SMS wait a share of the handler.
    m_self = self;
    method->m_pReply = self;
    method->m_nTicket = m_nTicket;
    int ret = claim.Login(method);
    // The gateway asked for a code, but ResponseToUI could not get the waiting place and only set
    // the flag. The login is ended here, once claim.Login has returned. Abandoning it may already
    // have produced the answer, hence the check of m_bAnswered.
    if (ret == V4_E_WOULD_BOLCK && m_bSmsRefused) {
        ps->AbandonMessageCode(V4_E_LOGIN_CANCELLED, kSmsTaken);
        if (!m_bAnswered) ResponseToUI(V4_E_LOGIN_CANCELLED, kSmsTaken);
        ret = V4_E_LOGIN_CANCELLED;
    }
    if (ret != V4_E_WOULD_BOLCK) {
        // The login is over, so both shares are dropped while the state is still RUNNING:
        // CLastOwner then leaves the object alone and the members may be used below.
        method->m_pReply.reset();
        self.reset();
    } else {
        // From here on the login owns the handler; this call must not touch
        // it after letting go unless the login finished meanwhile.
        self.reset();
        // Finding RELEASED means the login ended in the meantime and left the object to this call,
        // so m_bAnswered can still be read. Otherwise the state is now RETURNED and the login may
        // delete the handler at any moment, so the next return reads no member.
        if (m_nOwnership.exchange(RETURNED) == RELEASED) return m_bAnswered ? 0 : V4_E_INNER_DATA_ERROR;
        return V4_E_WOULD_BOLCK;
    }
    if (ret == 0) {
        if (ps->GetProtocolType() == SVC_UAS) {
            char token[kLoginTextRoom] = {0};
            char expiry[256] = {0};
            int tokenLen = sizeof(token);
            int expiryLen = sizeof(expiry);
            // A token is passed on whole or not at all: if it does not fit, text stays as it was.
            if (ps->GetToken(token, tokenLen, expiry, expiryLen) == 0 && strnlen(token, sizeof(token)) < (size_t)size)
                snprintf(text, size, "%s", token);
        }
        return 0;
    }
    // The final answer has gone out through ResponseToUI, so no text has to be built and the steps
    // below are skipped.
    if (m_bAnswered) return ret;
    // Refused before it began: the session's state and text belong to the
    // login that runs, or to the stop.
    if (ret == V4_E_LOGIN_CANCELLED && IAuthServer::LoginsClosed()) {
        snprintf(text, size, "%s:%s", ps->server_name().c_str(), IAuthServer::CancelledText(true));
        return ret;
    }
    char gatewayText[sizeof(ps->m_ErrorBuf)];
    ps->getErrorInfo(gatewayText, sizeof(gatewayText));
    snprintf(text, size, "%s:%s", ps->server_name().c_str(), gatewayText);
    // Already logged in: the gateway stays as it was.
    if (ret == V4_E_QUILLGATE_HAS_LOGINED) {
        svc->NotifyStateChange(ps, 0, "认证服务器已登录");
        return ret;
    }
    ps->UpdateAuthEvent(AS_AUTH_FAIL, "登录失败");
    svc->NotifyStateChange(ps, AS_IDLE, text);
    return ret;
}

int CUILoginCMDHandler::ResponseToUI(int code, const char* text)
{
    // The first prompt must win the waiting place before it is shown. A later prompt of the same
    // login finds m_bWaitsForCode set, skips both branches and is simply sent. A prompt is not a
    // final answer, so m_bAnswered stays false.
    if (code == V4_E_GATEWAY_NEED_MOBILE_MESSAGE_AUTH && !m_bWaitsForCode) {
        std::shared_ptr<CUILoginCMDHandler> self = m_self.lock();
        if (!self || !CUISmsCodeWait::Instance()->Claim(m_server.get(), self)) {
            TvnWriteLog(V4LOG_ERROR, "login of %s needs an SMS code while another login waits for one",
                        m_strUid.c_str());
            // Nothing is sent now: RunLogin sees the flag when the login call returns and ends the
            // login with its own text.
            m_bSmsRefused = true;
            return 0;
        }
        m_bWaitsForCode = true;
    } else if (code != V4_E_GATEWAY_NEED_MOBILE_MESSAGE_AUTH) {
        // Set before the send, so an answer that could not be delivered still counts as given and
        // is not repeated.
        m_bAnswered = true;
    }
    std::string reply;
    std::string shown;
    if (code == 0) {
        reply = MakeResponseData(m_strAction.c_str(), m_strUid.c_str(), 0, nullptr);
    } else {
        // A text of two bytes or fewer, such as "-1", counts as none and the code's description is
        // shown instead.
        shown = CutBetweenCharacters(text != nullptr && strlen(text) > 2 ? text : v4_err_desp(code), kLaterTextRoom);
        reply = MakeResponseData(m_strAction.c_str(), m_strUid.c_str(), code, shown.c_str());
    }
    return SendAnswer(code, code != 0 ? shown.c_str() : nullptr, reply);
}

int CUILoginCMDHandler::ConstructUasResponse(const char* action, const char* svrId, const char* token,
                                             std::string& out)
{
    neb::CJsonObject json;
    if (action != nullptr) json.Add("Action", action);
    // Without a gateway id the token is left out as well.
    if (svrId != nullptr) {
        json.Add("SvrId", svrId);
        json.Add("UasToken", token != nullptr ? token : "");
    }
    out = json.ToString();
    return 0;
}
