// The host's named actions: each reads its members from the request, calls
// one function of the command client library and puts the results into
// "info". The result is the library's (0 for success).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "BridgeForward.h"
#include "DbgLog.h"
#include "WebHost.h"
#include "tauthctrl.h"

namespace {

// Texts from the page are cut to 254 characters.
void CopyText(char* dst, const std::string& src) {
    // The size of 255 includes the terminating null, so dst must have room for 255 bytes. A
    // 300-byte text keeps its first 254 bytes, and no error is reported. The cut counts bytes, so
    // it can fall inside a multi-byte UTF-8 character.
    snprintf(dst, 255, "%s", src.c_str());
}

// A member the page may send as a decimal text or as a number.
bool GetNumber(neb::CJsonObject& req, const char* key, int& value) {
    // The text form is tried first: "2" gives 2. atoi reports no errors, so a text such as "abc"
    // gives 0 and still counts as found.
    std::string text;
    if (req.Get(key, text)) {
        value = atoi(text.c_str());
        return true;
    }
    return req.Get(key, value);
}

// The application token a page passes; a missing one is logged and an
// empty token is passed on (which the library refuses).
std::string TokenOf(neb::CJsonObject& req, const char* action) {
    // Besides fetching the token, this initializes the library, which is why Logout,
    // QueryQuillgateStatus and HeartBeat make no TAC_Init call of their own. The action name
    // serves only the log line.
    std::string token;
    if (!req.Get("token", token)) {
        DbgLog("%s(), get token failed!", action);
    }
    ::TAC_Init();
    return token;
}

void PutErr(char* err, const char* text) {
    snprintf(err, QG_WEBHOST_ERR_SIZE, "%s", text);
}

}  // namespace

// The leading :: is needed in these handlers: the library functions share their names with the
// members, and an unqualified call would find the member. On failure nothing is added to info and
// the code goes back to DealRequest, which builds ret and errinfo from it.
int CWebHost::GetUserInfo(neb::CJsonObject& req, neb::CJsonObject& info, char* err) {
    ::TAC_Init();
    TAC_UserInfo user;
    memset(&user, 0, sizeof(user));
    int rc = ::GetUserInfo(&user);
    if (rc == 0) {
        info.Add("username", std::string(user.szUserName));
        info.Add("userid", std::string(user.szUserID));
        info.Add("certusername", std::string(user.szCertUserName));
        info.Add("certuserid", std::string(user.szCertUserID));
        info.Add("authresult", user.nAuthResult);
    }
    return rc;
}

int CWebHost::GetUASToken(neb::CJsonObject& req, neb::CJsonObject& info, char* err) {
    ::TAC_Init();
    // Held on the heap by a unique_ptr, so it is released on success and failure alike. The
    // results are copied into strings before that happens.
    std::unique_ptr<TAC_UASToken> token(new TAC_UASToken());
    int rc = ::GetUASToken(token.get());
    if (rc == 0) {
        info.Add("token", std::string(token->szToken));
        info.Add("expiredate", std::string(token->szExpireDate));
    }
    return rc;
}

int CWebHost::GetSignAndToken(neb::CJsonObject& req, neb::CJsonObject& info, char* err) {
    std::string data;
    // Checked before the library is initialized or called, so a request without data costs nothing
    // more than this -1 and its message.
    if (!req.Get("data", data)) {
        DbgLog("GetSignAndToken(), get random fail!");
        PutErr(err, "WebHost GetSignAndToken: Get random failed");
        return -1;
    }
    ::TAC_Init();
    std::unique_ptr<TAC_SignValAndToken> sign(new TAC_SignValAndToken());
    int rc = ::GetSignAndToken(data.c_str(), sign.get());
    if (rc == 0) {
        info.Add("signandtoken", std::string(sign->szSignValAndToken));
    }
    return rc;
}

int CWebHost::GetUserCertInfo(neb::CJsonObject& req, neb::CJsonObject& info, char* err) {
    ::TAC_Init();
    TAC_UserCertInfo cert;
    memset(&cert, 0, sizeof(cert));
    int rc = ::GetUserCertInfo(&cert);
    if (rc != 0) {
        return rc;
    }
    // Pairs each name the page sees with a text inside cert, so a further text field needs just
    // one more row. The rows hold pointers into cert, not copies, so cert has to stay alive and
    // unchanged until the loop below is done.
    const struct {
        const char* key;
        const char* value;
    } texts[] = {
        {"DNStringAll", cert.szDNStringAll}, {"UserID", cert.szUserID},
        {"UserName", cert.szUserName},       {"DNCode", cert.szDNCode},
        {"DisName", cert.szDisName},         {"UniqueId", cert.szUniqueId},
        {"IssuerDisName", cert.szIssuerDisName}, {"CertSerial", cert.szCertSerial},
        {"EMail", cert.szEMail},             {"Org", cert.szOrg},
        {"OrgUnit", cert.szOrgUnit},         {"City", cert.szCity},
        {"State", cert.szState},             {"Descption", cert.szDescption},
    };
    for (const auto& text : texts) {
        info.Add(text.key, std::string(text.value));
    }
    info.Add("Version", cert.nVersion);
    info.Add("BeginTime", std::string(cert.szBeginTime));
    info.Add("EndTime", std::string(cert.szEndTime));
    return 0;
}

// Missing members are treated in two ways. Token, authtype, svctype and gw_id only leave a message
// in err and the login goes on; a missing password, or a missing username for PWD_TYPE, ends it
// before the library is called. Each PutErr overwrites the one before, so without token and gw_id
// the gw_id message remains. It reaches the page only if the result is not 0.
int CWebHost::Login(neb::CJsonObject& req, neb::CJsonObject& info, char* err) {
    TAC_LoginInfo login;
    memset(&login, 0, sizeof(login));
    // Starting values, set before the page's own numbers are read further down.
    login.nAuthType = 1;
    login.nSvcType = 1;
    std::string text;
    if (req.Get("token", text)) {
        CopyText(login.szToken, text);
    } else {
        DbgLog("Login(), get token failed!");
        PutErr(err, "WebHost Login: Get token failed");
    }
    if (!GetNumber(req, "authtype", login.nAuthType)) {
        DbgLog("Login(), get authtype failed!");
        PutErr(err, "WebHost Login: Get authtype failed");
    }
    if (!GetNumber(req, "svctype", login.nSvcType)) {
        DbgLog("Login(), get svctype failed!");
        PutErr(err, "WebHost Login: Get svctype failed");
    }
    if (req.Get("gw_id", text)) {
        CopyText(login.szUid, text);
    } else {
        DbgLog("Login(), get gw_id failed!");
        PutErr(err, "WebHost Login: Get gw_id failed");
    }
    if (req.Get("username", text)) {
        CopyText(login.szUserName, text);
    } else {
        DbgLog("Login(), get username failed!");
        // Relies on nAuthType having been read above, so the authtype step must stay ahead of this
        // one. Other types go on without a user name, and szUserName stays empty from the memset.
        if (login.nAuthType == PWD_TYPE) {
            PutErr(err, "WebHost Login: Get username failed");
            return -1;
        }
    }
    if (!req.Get("password", text)) {
        DbgLog("Login(), get password failed!");
        PutErr(err, "WebHost Login: Get password failed");
        // -2 sets this case apart from the missing user name, which returns -1; DealRequest passes
        // either on as ret.
        return -2;
    }
    CopyText(login.szPassword, text);
    ::TAC_Init();
    int rc = ::Login(&login);
    memset(login.szPassword, 0, sizeof(login.szPassword));
    return rc;
}

int CWebHost::Logout(neb::CJsonObject& req, neb::CJsonObject& info, char* err) {
    std::string token = TokenOf(req, "Logout");
    // The library's result is the whole answer: nothing is added to info, so on success the page
    // gets only the ret of 1 that DealRequest supplies.
    return ::Logout(token.c_str());
}

int CWebHost::QueryQuillgateStatus(neb::CJsonObject& req, neb::CJsonObject& info, char* err) {
    std::string token = TokenOf(req, "QueryQuillGateStatus");
    TAC_QuillgateStatus status;
    memset(&status, 0, sizeof(status));
    int rc = ::QueryQuillGateStatus(token.c_str(), &status);
    if (rc == 0) {
        // Added only on success, so a page has to look at ret before it reads AuthEvent.
        info.Add("AuthEvent", status.nAuthEvent);
    }
    return rc;
}

int CWebHost::HeartBeat(neb::CJsonObject& req, neb::CJsonObject& info, char* err) {
    std::string token = TokenOf(req, "HeartBeat");
    return ::HeartBeat(token.c_str());
}

int CWebHost::GetWebServiceAddr(neb::CJsonObject& req, neb::CJsonObject& info, char* err) {
    ::TAC_Init();
    std::list<_st_TAC_GateWayIP> addrs;
    int rc = ::GetWebServiceAddr(&addrs);
    if (rc == 0) {
        info.Add("AddrNum", static_cast<int>(addrs.size()));
        // Created before the loop so that the member is there as an array even without addresses:
        // an empty list gives AddrNum 0 and an empty webserviceList. The loop then appends to this
        // same array through info.
        info.AddEmptySubArray("webserviceList");
        for (const _st_TAC_GateWayIP& addr : addrs) {
            info["webserviceList"].Add(std::string(addr.szIp));
        }
    }
    return rc;
}

int CWebHost::ChangeUKeyPin(neb::CJsonObject& req, neb::CJsonObject& info, char* err) {
    TAC_UKPINInfo pin;
    memset(&pin, 0, sizeof(pin));
    std::string text;
    // Both PINs must be present before the library is called. Each missing one gives -1, and the
    // message in err tells the page which it was.
    if (!req.Get("oldpin", text)) {
        DbgLog("ChangeUKeyPin(), get oldpin failed!");
        PutErr(err, "WebHost ChangeUKeyPin: Get oldpin failed");
        return -1;
    }
    CopyText(pin.szOldPwd, text);
    if (!req.Get("newpin", text)) {
        DbgLog("ChangeUKeyPin(), get newPin failed!");
        PutErr(err, "WebHost ChangeUKeyPin: Get newPin failed");
        memset(&pin, 0, sizeof(pin));
        return -1;
    }
    CopyText(pin.szNewPwd, text);
    ::TAC_Init();
    int rc = ::ChangeUKeyPin(&pin);
    memset(&pin, 0, sizeof(pin));
    if (rc != 0) {
        // This handler puts ret and errinfo into info itself, and DealRequest leaves them alone
        // once it finds ret there. A library result of 5 thus reaches the page as ret 5 with the
        // library's text. On success info stays empty and DealRequest adds ret 1.
        std::string libErr = LibraryErrorText();
        DbgLog("::ChangeUKeyPin error: %s", libErr.c_str());
        info.Add("ret", rc);
        info.Add("errinfo", libErr);
    }
    return rc;
}
