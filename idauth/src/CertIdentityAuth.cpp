/*
 * Logs a user in by letting the security device sign a challenge of the server. verify runs a
 * fixed chain: the salt request brings a sid and perhaps a cookie, the device is logged in with
 * the PIN, a client random and the sid fetch the challenge, the device signs it, and a form post
 * returns the login reply. The steps hand values on through m_loginSid, m_cookie and
 * m_clientRandom, so their order cannot change. A step that fails ends the chain, and the later
 * requests are not sent.
 */
#include "CertIdentityAuth.h"

#include <cstdio>
#include <vector>

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"
#include "TvnCryptoUtility.h"

int ExportSignCert(std::string& certificate)
{
    std::vector<char> cert(10240, '\0');
    int len = static_cast<int>(cert.size());
    // len goes in as the capacity (10,240) and comes back as the number of bytes used. The string
    // below is cut by that length, not by a terminator. On failure the facade's code is passed on
    // and certificate keeps its old value.
    int rc = CTvnCryptoUtility::Instance()->GetCert(1, cert.data(), &len);
    if (rc != 0) return rc;
    certificate = TrimCrLf(std::string(cert.data(), static_cast<size_t>(len)));
    return 0;
}

CertIdentityAuth::~CertIdentityAuth() { WipeText(m_clientRandom); }

// Both members are looked up before either is stored, so a failed parse leaves the earlier PIN and
// m_serverType in place. An empty PIN passes here and is refused by verify.
int CertIdentityAuth::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* pin = JsonString(authParam, "pin");
    if (pin == nullptr) return Fail(-1, "参数错误：没有找到pin 码");
    cJSON* serverType = JsonMember(authParam, "serverType");
    if (serverType == nullptr) return Fail(-1, "参数错误：没有找到serverType");
    setParam("pin", pin);
    m_serverType = static_cast<int>(static_cast<int64>(serverType->valueint));
    return 0;
}

int CertIdentityAuth::verify(IdentityAuthentResult& result)
{
    if (getServerUrl().empty()) return Fail(-1, "参数错误：服务器URL不能为空.");
    if (getParam("pin").empty()) return Fail(-1, "参数错误：pin 码不能为空");
    // Both checks above come before any traffic, so a call without a URL or PIN neither reaches
    // the server nor costs a try on the device.
    int rc = getServerSalt();
    return rc != 0 ? rc : certVerify(result);
}

int CertIdentityAuth::getServerSalt()
{
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("GET");
    int rc = RunExchange(getServerUrl() + "/webauth/pwdauth/getSalt", request, response, body, nullptr, m_error);
    if (rc == 0) rc = StatusShortForm(response, m_error);
    if (rc != 0) return rc;
    std::string cookie = SetCookieOf(response);
    // A reply without Set-Cookie must not erase a cookie received earlier; CertAuthVerifyResponse
    // sends whichever came last.
    if (!cookie.empty()) m_cookie = cookie;
    SReply reply;
    // The salt exchange reports its refusals as -100, whatever number the server gave; the
    // server's own text is kept in m_error.
    rc = ParseEnvelope(body, reply, -100, m_error);
    if (rc != 0) return rc;
    const char* names[] = {"salt1", "salt2", "sid"};
    // Runs parallel to names: entry i of one belongs to entry i of the other, so a new member
    // needs a line in both and a new loop limit.
    std::string* targets[] = {&m_salt1, &m_salt2, &m_loginSid};
    for (int i = 0; i < 3; ++i) {
        const char* v = JsonString(reply.data, names[i]);
        if (v == nullptr) return Fail(-100, std::string("服务器错误：服务器没有返回") + names[i]);
        *targets[i] = v;
    }
    return 0;
}

int CertIdentityAuth::certVerify(IdentityAuthentResult& result)
{
    std::string text;
    std::string pin = getParam("pin");
    int rc = DevLogin(pin, text);
    // The copy is wiped before rc is looked at, so the failure path leaves no PIN behind in this
    // variable either.
    WipeText(pin);
    if (rc != 0) return Fail(-2, text);
    char random[256] = {0};
    int randomLen = sizeof(random);
    // The random is read as zero-terminated text, so an answer that starts with a zero byte gives
    // an empty value and ends in the -3 below.
    if (CTvnCryptoUtility::Instance()->GetRand(random, &randomLen) == 0) m_clientRandom = random;
    if (m_clientRandom.empty()) return Fail(-3, "客户端产生随机数失败");
    std::string serverCert, serverRnd, serverRootCert, serverSignData;
    rc = CertAuthSignResponse(serverCert, serverRnd, serverRootCert, serverSignData);
    if (rc != 0) return rc;
    std::string signature, certificate;
    if (GetSignAndCert(serverRnd, signature, certificate, text) != 0) return Fail(-1, text);
    std::string form =
        "clientCert=" + HttpEncodeText(certificate) + "&clientSignData=" + HttpEncodeText(signature) + "&type=cert";
    return CertAuthVerifyResponse(form, result);
}

// Turns the facade's code into a text for the user and returns -1 for each failure; certVerify
// then reports -2. The original code survives only in the choice of text.
int CertIdentityAuth::DevLogin(const std::string& pin, std::string& errText)
{
    int retries = 0;
    int rc = CTvnCryptoUtility::Instance()->Login(m_serverType, pin.data(), static_cast<int>(pin.size()), retries);
    if (rc == 0) return 0;
    char text[1024];
    // The count is quoted only when it is above zero: 134 with 3 tries left names the 3, while 134
    // with 0 falls to the next branch, which mentions no number.
    if (rc == 134 && retries > 0) {
        snprintf(text, sizeof(text), "用户PIN码错误，剩余尝试次数%d次！", retries);
    } else if (rc == 134) {
        snprintf(text, sizeof(text), "用户PIN码错误！");
    } else if (rc == 135) {
        snprintf(text, sizeof(text), "用户KEY已被锁死！");
    } else {
        snprintf(text, sizeof(text), "登录用户KEY失败，请确认用户KEY的驱动已正确安装！");
    }
    errText = text;
    return -1;
}

int CertIdentityAuth::CertAuthSignResponse(std::string& serverCert, std::string& serverRnd,
                                           std::string& serverRootCert, std::string& serverSignData)
{
    std::string url = getServerUrl() + "/webauth/certauth/getchallenge?clientrnd=" + HttpEncodeText(m_clientRandom) +
                      "&sid=" + m_loginSid;
    std::string body;
    CHttpResponseHead response;
    // No reply object is passed, so the body is parsed further down. That way the cookie is taken
    // even when the body turns out not to be a JSON object.
    int rc = SendRequest(url, {"GET", {}}, body, nullptr, m_error, &response);
    if (rc != 0) return rc;
    std::string cookie = SetCookieOf(response);
    if (!cookie.empty()) m_cookie = cookie;
    SReply reply;
    rc = ParseObject(body, reply, m_error);
    if (rc != 0) return rc;
    const char* msg = JsonString(reply.root, "msg");
    if (msg == nullptr) return Fail(-100, "服务器没有返回 msg");
    int code = 0;
    // Only a malformed code is refused at this point. A missing one is no error in itself, unlike
    // in ParseEnvelope.
    if (JsonIntOf(reply.root, "code", code) == EJsonInt::kMalformed) return Fail(kBadNumberCode, kTextBadNumber);
    if (code != 0) return Fail(-100, msg);
    cJSON* data = JsonMember(reply.root, "data");
    if (data == nullptr) return Fail(-100, "服务器没有返回 data");
    const char* sid = JsonString(data, "sid");
    if (sid == nullptr) return Fail(-100, "服务器没有返回sid");
    // The sid of the challenge replaces the one from the salt reply, and the final post must carry
    // this newer one. The factory gets it as well, for operations outside this object.
    m_loginSid = sid;
    IdentityAuthentFactory::Instance()->setSid(sid);
    const char* names[] = {"serverCert", "serverRnd", "serverRootCert", "serverSignData"};
    std::string* targets[] = {&serverCert, &serverRnd, &serverRootCert, &serverSignData};
    for (int i = 0; i < 4; ++i) {
        const char* v = JsonString(data, names[i]);
        // An empty text counts as missing here, unlike in the salt reply. Outputs before the
        // failing one are already filled, so the caller may use them only after a 0.
        if (v == nullptr || *v == '\0') return Fail(-100, msg);
        *targets[i] = v;
    }
    return 0;
}

// Signs serverRnd first and exports the certificate second. If the export fails, signature is
// already set, so both outputs count only after a 0.
int CertIdentityAuth::GetSignAndCert(const std::string& serverRnd, std::string& signature, std::string& certificate,
                                     std::string& errText)
{
    std::vector<char> sig(2048, '\0');
    // Capacity on the way in, signature length on the way out, as with the certificate buffer.
    int sigLen = static_cast<int>(sig.size());
    if (CTvnCryptoUtility::Instance()->GetBlendSign(serverRnd.data(), static_cast<int>(serverRnd.size()), sig.data(),
                                                    &sigLen) != 0) {
        errText = "本地签名失败！";
        return -1;
    }
    signature = TrimCrLf(std::string(sig.data(), static_cast<size_t>(sigLen)));
    if (ExportSignCert(certificate) != 0) {
        errText = "获取安全设备证书失败！";
        return -1;
    }
    return 0;
}

int CertIdentityAuth::CertAuthVerifyResponse(const std::string& formBody, IdentityAuthentResult& result)
{
    std::string url = getServerUrl() + "/webauth/uaslogin";
    CHttpRequestHead request;
    CHttpResponseHead response;
    request.SetMethod("POST");
    request.SetHeadField("Content-Type", "application/x-www-form-urlencoded");
    request.SetHeadField("authEntityType", "app");
    if (!m_cookie.empty()) request.SetHeadField("Cookie", m_cookie.c_str());
    // The sid is added here rather than in certVerify, because the challenge reply may have
    // changed it just before.
    std::string form = formBody + "&sid=" + m_loginSid;
    std::string body;
    int rc = RunExchange(url, request, response, body, form.c_str(), m_error);
    if (rc == 0) rc = StatusLongForm(url, response, body, m_error);
    if (rc != 0) return rc;
    // A missing member gives -102. The token's expiry goes into the session too, but the server
    // URL is not recorded as the online certificate address.
    static const SLoginReplyForm kForm = {-102, "服务器错误：服务器没有返回authMsg",
                                          "服务器错误：服务器没有返回idToken", true, false};
    return ReadLoginReply(body, response, getServerUrl(), result, kForm, m_error);
}
