/*
 * Logs in with a password and a signature from a security device. verify first builds the password
 * cipher, then logs in to the device with the PIN, exports the signing certificate and signs the
 * client salt joined with salt2. The request carries cipher, signature, certificate and client
 * salt together, all from one run. Each step needs the one before it, and the first failure ends
 * the login before the request is sent.
 */
#include "PwdWithCertIdentityAuth.h"

#include <vector>

#include "CertIdentityAuth.h"
#include "DeviceLoginMessage.h"
#include "ExchangeSteps.h"
#include "PwdIdentityAuth.h"
#include "TvnCryptoUtility.h"

PwdWithCertIdentityAuth::~PwdWithCertIdentityAuth() { WipeText(m_pin); }

int PwdWithCertIdentityAuth::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* account = JsonString(authParam, "account");
    if (account == nullptr) return Fail(-1, "参数错误：没有找到用户名account");
    const char* password = JsonString(authParam, "password");
    if (password == nullptr) return Fail(-1, "参数错误：没有找到密码password");
    cJSON* serverType = JsonMember(authParam, "serverType");
    if (serverType == nullptr) return Fail(-1, "参数错误：没有找到密码serverType");
    const char* pin = JsonString(authParam, "pin");
    if (pin == nullptr) return Fail(-1, "参数错误：没有找到密码pin");
    setParam("Account", account);
    setParam("Password", password);
    m_serverType = static_cast<int>(static_cast<int64>(serverType->valueint));
    m_pin = pin;
    return 0;
}

int PwdWithCertIdentityAuth::verify(IdentityAuthentResult& result)
{
    int rc = PreparePasswordLogin(*this, m_salts, m_error);
    if (rc != 0) return rc;
    std::string text;
    // The text explains the device's refusal and is passed on; the signing failure further down
    // replaces its text with a fixed message.
    if (DevLogin(m_pin, text) != 0) return Fail(-1, text);
    if (ExportSignCert(m_cert) != 0) return Fail(-1, "设备登录失败.");
    // The order of the joined parts matters: the client salt comes first, then salt2, with no
    // separator. It is the same client salt that went into the cipher and is sent below, so making
    // a new one in between would break the match.
    if (GetCertSign(m_salts.clientSalt + m_salts.salt2, m_certSign, text) != 0) return Fail(-1, "证书签名失败.");
    return pwdWithCertVerify(result);
}

int PwdWithCertIdentityAuth::DevLogin(const std::string& pin, std::string& errText)
{
    int retries = 0;
    int rc = CTvnCryptoUtility::Instance()->Login(m_serverType, pin.data(), static_cast<int>(pin.size()), retries);
    if (rc == 0) return 0;
    // The device's own code and the remaining tries survive only in this text, as the method
    // returns -1 for every failure.
    errText = DeviceLoginText(rc, retries);
    return -1;
}

int PwdWithCertIdentityAuth::GetCertSign(const std::string& data, std::string& signature, std::string& errText)
{
    std::vector<char> sig(2048, '\0');
    // Passed in as the buffer's size and read back as the signature's length.
    int sigLen = static_cast<int>(sig.size());
    if (CTvnCryptoUtility::Instance()->GetSign(data.data(), static_cast<int>(data.size()), sig.data(), &sigLen) != 0) {
        errText = "本地签名失败！";
        return -1;
    }
    // Line breaks are removed here, so that they do not become %0D%0A inside the query value.
    signature = TrimCrLf(std::string(sig.data(), static_cast<size_t>(sigLen)));
    return 0;
}

int PwdWithCertIdentityAuth::pwdWithCertVerify(IdentityAuthentResult& result)
{
    // The server takes every value in the query of this POST.
    std::string url = getServerUrl() + "/appAuth/uias/comBinaAuthByCertAndPwd?sid=" + HttpEncodeText(m_salts.loginSid) +
                      "&authType=pwdcert&userAccount=" + HttpEncodeText(getParam("Account")) +
                      "&signdata=" + HttpEncodeText(m_salts.cipher) + "&certSigndata=" + HttpEncodeText(m_certSign) +
                      "&clientSalt=" + HttpEncodeText(m_salts.clientSalt) + "&clientCert=" + HttpEncodeText(m_cert);
    CHttpRequestHead request;
    CHttpResponseHead response;
    request.SetMethod("POST");
    request.SetHeadField("Content-Type", "application/json");
    if (!m_salts.cookie.empty()) request.SetHeadField("Cookie", m_salts.cookie.c_str());
    request.SetHeadField("user-agent", kUserIdentity);
    request.SetHeadField("X-Real-IP", getServerUrl().c_str());
    request.SetHeadField("authEntityType", "app");
    if (!m_salts.cookie.empty()) request.SetHeadField("Cookie", m_salts.cookie.c_str());
    std::string body;
    int rc = RunExchange(url, request, response, body, "", m_error);
    if (rc == 0) rc = StatusLongForm(url, response, body, m_error);
    // The URL holds the cipher and the signature. It is wiped only now because StatusLongForm
    // still takes it, and before rc is tested so that failures clear it as well.
    WipeText(url);
    if (rc != 0) return rc;
    static const SLoginReplyForm kForm = {-100, "服务器错误：服务器没有返回message",
                                          "服务器错误：服务器没有返回 idToken", false, false};
    return ReadLoginReply(body, response, getServerUrl(), result, kForm, m_error);
}
