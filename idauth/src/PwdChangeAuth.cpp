/*
 * Changes a password in two ways, each parsing its JSON first and then running verify. A change
 * fetches the user's salts, hashes the old password with them as proof, and seals that proof and
 * the new password under one envelope key. A reset has no old password and relies on the session's
 * sid and cookie instead. Both need the server's public key already in the session store. The
 * server's code goes into the result, so a change that returns 0 means the reply was read, not
 * that the server agreed.
 */
#include "PwdChangeAuth.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"
#include "PasswordCipher.h"
#include "PasswordEnvelope.h"

namespace {

// The area the old-password proof's input had to fit.
const size_t kMaxProofInput = 4095;

// A JSON object of text members, in order, written by the JSON library so
// that a value holding a quote stays one value.
std::string JsonTexts(std::initializer_list<std::pair<const char*, const std::string*>> members)
{
    cJSON* root = cJSON_CreateObject();
    // cJSON_CreateString copies up to the first NUL, so the strings behind the pointers need to
    // live only for this call.
    for (const auto& m : members) cJSON_AddItemToObject(root, m.first, cJSON_CreateString(m.second->c_str()));
    char* text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "";
    if (text != nullptr) {
        // The printed text is a second copy of the members, so it is overwritten before free; the
        // returned string is left for the caller to wipe.
        OPENSSL_cleanse(text, strlen(text));
        free(text);
    }
    cJSON_Delete(root);
    return out;
}

// The server's public key from the session; text for an empty one.
int SessionPublicKey(std::string& key, const char* emptyText, std::string& err)
{
    key = IdentityAuthentFactory::Instance()->getPublicKey();
    if (!key.empty()) return 0;
    err = emptyText;
    return -1;
}

}  // namespace

ModifyLogInPwd::~ModifyLogInPwd()
{
    WipeText(m_oldPassword);
    WipeText(m_newPassword);
}

int ModifyLogInPwd::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* oldPassword = JsonString(authParam, "oldpassword");
    if (oldPassword == nullptr) return Fail(-1, "参数错误：没有找到用户名oldpassword");
    const char* newPassword = JsonString(authParam, "newpassword");
    if (newPassword == nullptr) return Fail(-1, "参数错误：没有找到用户名newpassword");
    const char* account = JsonString(authParam, "account");
    if (account == nullptr) return Fail(-1, "参数错误：没有找到用户名account");
    cJSON* serverType = JsonMember(authParam, "serverType");
    if (serverType == nullptr) return Fail(-1, "参数错误：没有找到用户名serverType");
    // Members are stored only after all four were found, so a failed parse leaves the object as it
    // was.
    m_oldPassword = oldPassword;
    m_newPassword = newPassword;
    m_account = account;
    m_serverType = static_cast<int>(static_cast<int64>(serverType->valueint));
    return 0;
}

int ModifyLogInPwd::verify(IdentityAuthentResult& result)
{
    // Checked before any request goes out. The limit counts bytes, not characters: a Chinese
    // character in UTF-8 usually takes three of the 495.
    if (m_newPassword.size() > CPasswordEnvelope::kMaxText) return Fail(-1, "参数错误：新密码过长");
    SPasswordSalts salts;
    int rc = FetchUserSalts(getServerUrl(), m_account, salts, m_error);
    if (rc != 0) return rc;
    std::string publicKey;
    rc = SessionPublicKey(publicKey, "获取服务端salt失败.", m_error);
    // Lives on the stack so that its destructor clears the key on every return below.
    CPasswordEnvelope envelope;
    if (rc == 0) rc = envelope.Open(publicKey, m_error);
    if (rc != 0) return rc;
    if (m_account.empty() || m_oldPassword.empty()) return Fail(-1, "参数错误：用户名或者密码不能为空.");
    // The sum covers exactly what the first stage hashes: salts of 32 bytes each leave 4095 - 64 =
    // 4031 bytes for the password.
    if (salts.userSalt.size() + m_oldPassword.size() + salts.salt1.size() > kMaxProofInput) {
        return Fail(-1, "参数错误：盐和密码过长");
    }
    std::string proof = FirstStageHex(salts, m_oldPassword);
    std::string c1, c2;
    // An empty proof means the digest failed; it must not be sealed, or the server would get a
    // well-formed cipher of nothing.
    rc = proof.empty() ? -1 : envelope.Seal(proof, c1);
    // Wiped before rc is looked at, so the failure path clears it too.
    WipeText(proof);
    if (rc != 0) return Fail(-1, "加密旧密码失败");
    if (envelope.Seal(m_newPassword, c2) != 0) return Fail(-1, "加密新密钥失败");
    // C1 and C2 were sealed under the same key, so the single cKey serves both.
    std::string body = JsonTexts({{"account", &m_account}, {"C1", &c1}, {"cKey", &envelope.CipherKey()}, {"C2", &c2}});
    rc = ModifyPwd(body, result, salts.cookie);
    WipeText(body);
    return rc;
}

int ModifyLogInPwd::ModifyPwd(const std::string& body, IdentityAuthentResult& result, const std::string& cookie)
{
    std::string url = getServerUrl() + "/webauth/modifypwd";
    SRequest spec{"POST", {{"Content-Type", "application/json"}}, body.c_str(), true};
    if (!cookie.empty()) spec.fields.emplace_back("Cookie", cookie);
    std::string reply;
    SReply parsed;
    int rc = SendRequest(url, spec, reply, &parsed, m_error);
    if (rc != 0) return rc;
    // Taken before the code is read, so the server's message reaches the result even when ReadCode
    // then fails.
    if (const char* msg = JsonString(parsed.root, "msg")) result.setAuthMessage(msg);
    int code = 0;
    rc = ReadCode(parsed.root, "code", code, -102, "服务器错误：服务器没有返回authState", m_error);
    if (rc != 0) return rc;
    // The server's verdict is the answer's, not the call's.
    result.SetErrCode(code);
    return 0;
}

ResetPwdAuthent::~ResetPwdAuthent() { WipeText(m_newPassword); }

int ResetPwdAuthent::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* password = JsonString(authParam, "password");
    if (password == nullptr) return Fail(-1, "参数错误：没有找到password");
    m_newPassword = password;
    return 0;
}

int ResetPwdAuthent::verify(IdentityAuthentResult& result)
{
    if (m_newPassword.size() > CPasswordEnvelope::kMaxText) return Fail(-1, "参数错误：新密码过长");
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    std::string publicKey;
    int rc = SessionPublicKey(publicKey, "获取公钥失败", m_error);
    CPasswordEnvelope envelope;
    if (rc == 0) rc = envelope.Open(publicKey, m_error);
    if (rc != 0) return rc;
    std::string c2;
    // Only C2 is sealed here, as a reset has no old password to prove.
    if (envelope.Seal(m_newPassword, c2) != 0) return Fail(-1, "加密新密钥失败");
    const std::string sid = store->getSid();
    const std::string isCheck = "true";
    std::string body = JsonTexts({{"sid", &sid}, {"cKey", &envelope.CipherKey()}, {"isCheck", &isCheck}, {"C2", &c2}});
    std::string reply;
    SReply parsed;
    // The sid goes out twice, percent-encoded in the query and as plain JSON text in the body, and
    // both come from the same local copy.
    rc = SendRequest(getServerUrl() + "/webauth/resetPwd?sid=" + HttpEncodeText(sid),
                     {"POST", {{"Content-Type", "application/json"}, {"Cookie", store->getSession()}}, body.c_str()},
                     reply, &parsed, m_error);
    WipeText(body);
    if (rc != 0) return rc;
    int value = 0;
    rc = ReadCode(parsed.root, "code", value, -100, "服务器错误：服务器没有返回code", m_error);
    if (rc != 0) return rc;
    result.SetErrCode(value);
    const char* msg = JsonString(parsed.root, "msg");
    if (msg == nullptr) return Fail(value, "服务器错误：服务器没有返回resultMsg");
    result.setAuthMessage(msg);
    return 0;
}
