/*
 * Issues a certificate pair online and imports it, as five steps run in a fixed order by verify.
 * The profile becomes the certificate subject, the CA type chooses the request format and address,
 * the device makes the key pair and request, the server returns the certificates, and the last
 * step imports them. Steps pass data through members and through the shared factory, which must
 * already hold a sid, a uuid and the login tokens. The first non-zero return ends the run, so each
 * step can rely on the ones before it.
 */
#include "OnlineIdentityAuth.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"
#include "TvnCryptoUtility.h"
#include "UserPortalAuth.h"

namespace {

const char* const kRequestBegin = "-----BEGIN CERTIFICATE REQUEST-----";
const char* const kRequestEnd = "-----END CERTIFICATE REQUEST-----";

// The Base64 body between the PEM markers, without line breaks; empty when
// a marker is missing.
std::string RequestBody(const std::string& pem)
{
    size_t begin = pem.find(kRequestBegin);
    size_t end = pem.find(kRequestEnd);
    if (begin == std::string::npos || end == std::string::npos) return std::string();
    begin += strlen(kRequestBegin);
    // Here begin is already past the first marker, so an end marker that comes earlier in the
    // text, or directly after it, gives an empty body and no underflowing length.
    return end > begin ? TrimCrLf(pem.substr(begin, end - begin)) : std::string();
}

}  // namespace

// Wipes the PIN and the key material; the certificates, the public key and the request are left to
// the ordinary string destructors.
OnlineIdentityAuth::~OnlineIdentityAuth()
{
    WipeText(m_strPin);
    WipeText(m_strEncKey);
    WipeText(m_strWorkKey);
}

int OnlineIdentityAuth::parseParam(cJSON* param)
{
    if (param == nullptr) return Fail(-1, "参数错误：解析认证参数失败.");
    const char* pin = JsonString(param, "pin");
    if (pin == nullptr) return Fail(-1, "参数错误：没有找到 pin 参数.");
    if (!JsonInt(param, "serverType", m_nServerType)) return Fail(-1, "参数错误：没有找到 serverType 参数.");
    const char* appId = JsonString(param, "appId");
    if (appId == nullptr) return Fail(-1, "参数错误：没有找到 appId 参数.");
    const char* deviceType = JsonString(param, "deviceType");
    if (deviceType == nullptr) return Fail(-1, "参数错误：没有找到 deviceType 参数.");
    // The texts are copied only after every parameter was found, and the copies are needed because
    // the pointers refer to strings inside the caller's JSON tree.
    m_strPin = pin;
    m_strAppId = appId;
    m_strDeviceType = deviceType;
    return 0;
}

int OnlineIdentityAuth::verify(IdentityAuthentResult& result)
{
    if (getServerUrl().empty()) return Fail(-1, "参数错误：服务器URL不能为空.");
    // Only the failing step's text reaches the answer.
    const std::pair<std::function<int()>, const char*> steps[] = {
        {[this] { return GetUserInformation(); }, "在线发证获取用户信息失败"},
        {[this] { return GetCaType(); }, "在线发证获取CA类型失败"},
        {[this] { return GetPublicKey(); }, "在线发证获取公钥失败"},
        {[&] { return OnlineVerify(result); }, "在线发证失败"},
        {[this] { return ImportCert(); }, "在线发证导入证书失败"},
    };
    // Stops at the first failure and passes on that step's own number: if GetCaType returns -100,
    // verify fails with -100 and no key pair is made.
    for (const auto& step : steps) {
        int rc = step.first();
        if (rc != 0) return Fail(rc, step.second);
    }
    return 0;
}

int OnlineIdentityAuth::GetUserInformation()
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    std::string sid = store->getSid();
    // Without a sid the profile cannot be requested, so this ends before any traffic.
    if (sid.empty()) return -1;
    std::string body;
    SReply reply;
    // The profile is the user's own data: never printed or logged.
    int rc = SendRequest(store->getOnlineCertUrl() + "/portal/getUserInfo?sid=" + sid,
                         {"GET", {{"Authorization", store->getJwtToken()}}}, body, &reply, m_error);
    if (rc != 0) return rc;
    if (JsonMember(reply.root, "errCode") == nullptr) return -102;
    _REQUEST_INFO_st_ subject;
    rc = ProfileSubject(reply.root, subject, m_error);
    // Shared through the factory, where GetPublicKey picks it up; a profile that fails to convert
    // leaves the stored subject untouched.
    if (rc == 0) store->SetRequestInfo(subject);
    return rc;
}

int OnlineIdentityAuth::GetCaType()
{
    std::string body;
    SReply reply;
    int rc = SendRequest(getServerUrl() + "/webauth/applycert/getCaName", {"GET", {}}, body, &reply, m_error);
    if (rc != 0) return rc;
    int code = 0;
    const char* data = JsonString(reply.root, "data");
    // All of msg, a numeric code of 0 and data must be present; a code of "0" written as text is
    // judged by JsonIntOf, not here.
    if (JsonString(reply.root, "msg") == nullptr || JsonIntOf(reply.root, "code", code) != EJsonInt::kOk || code != 0 || data == nullptr) {
        return -100;
    }
    // A substring match, so the name may stand anywhere in data; every other text, even an empty
    // one, selects type 1. The value decides the request format, the address and the import below.
    m_nCaType = strstr(data, "talvern") != nullptr ? 0 : 1;
    IdentityAuthentFactory::Instance()->setCaType(m_nCaType);
    return 0;
}

int OnlineIdentityAuth::GetPublicKey()
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    if (store->GetUuid().empty()) return -1;
    _REQUEST_INFO_st_ subject = store->GetRequestInfo();
    // An empty city is taken as a sign that no usable subject is stored, and is refused before the
    // device is asked to make keys.
    if (subject.strCityName.empty()) return -1;
    std::string request;
    int rc = CTvnCryptoUtility::Instance()->OnlineUpdateCert(subject, m_nCaType, 0, m_strPin, m_strPubKey, request);
    if (rc != 0) return rc;
    // Found by its markers, whatever the line ends around them.
    m_strP10 = RequestBody(request);
    return m_strP10.empty() ? -1 : 0;
}

int OnlineIdentityAuth::OnlineVerify(IdentityAuthentResult& result)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    const bool koal = m_nCaType == 1;
    // Written by the JSON writer: an appId holding a quote stays one value.
    cJSON* root = cJSON_CreateObject();
    cJSON_AddItemToObject(root, "appId", cJSON_CreateString(m_strAppId.c_str()));
    cJSON_AddItemToObject(root, "deviceType", cJSON_CreateString(m_strDeviceType.c_str()));
    // Type 1 sends the PKCS#10 body and type 0 the bare public key, each under its own member
    // name.
    cJSON_AddItemToObject(root, koal ? "pkcs10Key" : "publicKey",
                          cJSON_CreateString(HttpEncodeText(koal ? m_strP10 : m_strPubKey).c_str()));
    char* printed = cJSON_PrintUnformatted(root);
    // The writer returns null when it cannot print; constructing a string from null would be
    // undefined, so an empty form is used. The printed text belongs to this method and is freed
    // once copied.
    std::string form = printed != nullptr ? printed : "";
    free(printed);
    cJSON_Delete(root);

    const std::string path = koal ? "/webauth/applycert/newMakeCertByKoal" : "/webauth/applycert/makeCertByTvn";
    std::string body;
    SReply reply;
    int rc = SendRequest(getServerUrl() + path,
                         {"POST", {{"Content-Type", "application/json"}, {"idToken", store->GetIdToken()}}, form.c_str()},
                         body, &reply, m_error);
    // The parsed reply keeps its own texts, so the raw body can go before the outcome is checked.
    WipeText(body);
    if (rc != 0) return rc;
    int code = 0;
    if (JsonIntOf(reply.root, "errorCode", code) != EJsonInt::kOk || code != 0) return -100;
    // Type 1 has five names; type 0 has four, and the null in the last place ends the loop below
    // after index 3.
    const char* names[] = {"signedCert", "encryptedCert", "encPrivateKey", koal ? "certEntityId" : "workKey",
                           koal ? "orgId" : nullptr};
    std::string values[5];
    for (int i = 0; i < 5 && names[i] != nullptr; ++i) {
        const char* v = JsonString(reply.root, names[i]);
        // Nothing has been copied to the members or the result yet, so a missing field leaves both
        // unchanged.
        if (v == nullptr) return -100;
        values[i] = v;
    }
    m_strSignCert = values[0];
    m_strEncCert = values[1];
    m_strEncKey = values[2];
    if (koal) {
        // What the server named the issue by goes back to the caller.
        result.setCertEntityId(values[3]);
        result.setOrgId(values[4]);
    } else {
        m_strWorkKey = values[3];
    }
    // These are second copies of the values, key material included; the members now hold what
    // ImportCert needs.
    for (auto& v : values) WipeText(v);
    // The reply's texts wiped in place: the envelope holds the private key.
    cJSON* key = JsonMember(reply.root, "encPrivateKey");
    if (key != nullptr && key->valuestring != nullptr) OPENSSL_cleanse(key->valuestring, strlen(key->valuestring));
    // The token and its expiry come from the earlier login, not from this reply, so the answer
    // repeats the session's current values.
    result.setIdToken(store->GetIdToken());
    result.setExpireTime(store->getTokenExpireTime());
    result.SetErrCode(0);
    result.setAuthMessage("success");
    return 0;
}

int OnlineIdentityAuth::ImportCert()
{
    // The work key is not required, since only type 0 receives one.
    if (m_strSignCert.empty() || m_strEncCert.empty() || m_strEncKey.empty()) return -1;
    int rc = CTvnCryptoUtility::Instance()->ImportCertAndKey(
        m_nCaType, 0, m_strSignCert.data(), static_cast<int>(m_strSignCert.size()), m_strEncCert.data(),
        static_cast<int>(m_strEncCert.size()), m_strEncKey.data(), static_cast<int>(m_strEncKey.size()),
        m_strWorkKey.empty() ? nullptr : m_strWorkKey.data(), static_cast<int>(m_strWorkKey.size()));
    return rc == 0 ? 0 : -1;
}
