/*
 * Makes operation providers by name and fills the process-wide session store from the server. A
 * provider name is looked up in a fixed table whose maker function creates the object.
 * getServerSalt and getAuthMethod both build on the stored server URL, so it has to be set before
 * either is called; what they fetch stays in members that later operations read through the
 * getters.
 */
#include "IdentityAuthentFactory.h"

#include <qg_lock.h>

#include <strings.h>

#include "CertIdentityAuth.h"
#include "CUrlUtil.h"
#include "DeviceOpsAuth.h"
#include "ExchangeSteps.h"
#include "FindPwdAuth.h"
#include "GetOauth2Code.h"
#include "IdentityAuthentResult.h"
#include "ImageAndDynamicCode.h"
#include "LogInWithActiveCode.h"
#include "MethodListAndLogout.h"
#include "OnlineIdentityAuth.h"
#include "PwdChangeAuth.h"
#include "PwdIdentityAuth.h"
#include "PwdWithCertIdentityAuth.h"
#include "PwdWithSmsIdentityAuth.h"
#include "RealNameAuth.h"
#include "ScanIdentityAuth.h"
#include "SmsIdentityAuth.h"
#include "TokenAuthent.h"
#include "UserPortalAuth.h"

IdentityAuthentFactory* IdentityAuthentFactory::m_pThis = nullptr;

namespace {

using Maker = IdentityAuthent* (*)();

// Gives each provider class a plain function of the same type, so the table can hold them side by
// side. The caller owns the new object.
template <class T>
IdentityAuthent* Make()
{
    return new T();
}

// Every operation name, in matching order; a null maker is an operation
// this build does not offer yet.
struct SOperation {
    const char* authType;
    Maker make;
};

// Names are compared without regard to letter case and the first match wins, so two entries must
// differ in more than case.
const SOperation kOperations[] = {
    {"pwdauth", Make<PwdIdentityAuth>},
    {"certauth", Make<CertIdentityAuth>},
    {"smsauth", Make<SmsIdentityAuth>},
    {"faceRealNameAuth", Make<RealNameIdentityAuth>},
    {"onlineUpdateCert", Make<OnlineIdentityAuth>},
    {"onlineScanCode", Make<ScanIdentityAuth>},
    {"offlineScanCode", Make<OffLineScanIdentityAuth>},
    {"queryIdCertification", Make<QueryIdentityAuth>},
    {"queryHaveCert", Make<QueryWhetherHaveCert>},
    {"changeKeyPassword", Make<ModifyKeyPwd>},
    {"getAuthMethods", Make<GetAuthIdentityMethod>},
    {"queryCertInfo", Make<QueryCertInfo>},
    {"logout", Make<LogOutAuthentIdentify>},
    {"changePwd", Make<ModifyLogInPwd>},
    {"activeCodeAuth", Make<LogInWithActiveCode>},
    {"tokenAuth", Make<TokenVerifyAuthent>},
    {"refreshToken", Make<RefreshTokenAuthent>},
    {"sendCode", Make<FindPwdAuthent>},
    {"resetPwd", Make<ResetPwdAuthent>},
    {"GetUserAPPList", Make<GetAppUserList>},
    {"getUserInfo", Make<GetUserInfo>},
    {"getDynamicCode", Make<GetDynamicCode>},
    {"PwdWithCert", Make<PwdWithCertIdentityAuth>},
    {"PwdWithSms", Make<PwdWithSmsIdentityAuth>},
    {"getImageCode", Make<GetImageCodeAuthent>},
    {"findPwd", Make<FindPwdAuth>},
    {"smsCodeAuth", Make<SmsCodeAuthent>},
    {"refreshJwtToken", Make<RefreshJwtTokenAuthent>},
    {"openDevice", Make<OpenDeviceCertAuthent>},
    {"getCode", Make<GetOauth2Code>},
};

}  // namespace

IdentityAuthentFactory* IdentityAuthentFactory::Instance()
{
    static CMyMutex mutex;
    if (m_pThis == nullptr) {
        mutex.Lock();
        if (m_pThis == nullptr) m_pThis = new IdentityAuthentFactory();
        mutex.UnLock();
    }
    return m_pThis;
}

IdentityAuthent* IdentityAuthentFactory::createIdentityAuthentProvider(std::string authType)
{
    for (const auto& op : kOperations) {
        if (strcasecmp(op.authType, authType.c_str()) == 0) return op.make ? op.make() : nullptr;
    }
    return nullptr;
}

// Exact letter case counts here, unlike in createIdentityAuthentProvider: a method listed as
// "pwdauth" is not found as "PwdAuth".
bool IdentityAuthentFactory::isSupportAuthMethod(std::string name)
{
    auto it = m_supportMethods.find(name);
    return it != m_supportMethods.end() && it->second == "true";
}

int IdentityAuthentFactory::getAuthMethod()
{
    GetAuthIdentityMethod list;
    list.setServerUrl(m_serverUrl);
    IdentityAuthentResult result;
    int rc = list.fetchMethods(result);
    // Types that were listed are entered even when rc reports an error, and they add to those of
    // earlier calls; Reset empties the table.
    for (const auto& type : list.listedTypes()) m_supportMethods[type] = "true";
    if (rc != 0) m_error = list.getError();
    return rc;
}

int IdentityAuthentFactory::getServerSalt()
{
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("GET");
    SReply reply;
    // A chain in which each step runs only while rc is 0: the exchange itself, then the HTTP
    // status, then the envelope of the body. The first failure is returned with the code of its
    // step.
    int rc = RunExchange(m_serverUrl + "/webauth/pwdauth/getSalt", request, response, body, nullptr, m_error);
    if (rc == 0) rc = StatusShortForm(response, m_error);
    if (rc == 0) rc = ParseEnvelope(body, reply, -100, m_error);
    if (rc != 0) return rc;
    // names and targets run in parallel, so the same index must mean the same item in both.
    const char* names[] = {"salt1", "salt2", "sid", "publicKey"};
    std::string* targets[] = {&m_salt1, &m_salt2, &m_sid, &m_publicKey};
    for (int i = 0; i < 4; ++i) {
        const char* v = JsonString(reply.data, names[i]);
        // Null stands for a member that is absent or no string; an empty string is accepted. The
        // members are stored one by one, so a reply without "sid" has already replaced both salts
        // when -100 is returned.
        if (v == nullptr) {
            m_error = std::string("服务器错误：服务器没有返回") + names[i];
            return -100;
        }
        *targets[i] = v;
    }
    return 0;
}

void IdentityAuthentFactory::Reset()
{
    // Assigns over the existing object instead of creating a new one, so pointers obtained from
    // Instance stay valid.
    IdentityAuthentFactory fresh;
    *this = fresh;
}
