/*
 * Turns a password into the salted two-stage digest used for login, so that the password itself
 * need not be sent. FetchUserSalts fills the server's salts and login sid, MakeClientSalt produces
 * the client's random part, and MakePasswordCipher combines them. That order matters, because the
 * digest is computed from whatever the salts object holds at the time. HashHex does the hashing
 * for both stages and consumes its input.
 */
#include "PasswordCipher.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ExchangeSteps.h"
#include "HTTPProtocol.h"
#include "IdentityAuthent.h"
#include "TvnCryptoUtility.h"

namespace {

// The facade's digest of text as lower-case hex; empty when it fails.
std::string HashHex(std::string& text)
{
    unsigned char digest[64] = {0};
    int len = 32;
    int rc = CTvnCryptoUtility::Instance()->Hash(&text[0], static_cast<int>(text.size()),
                                                 reinterpret_cast<char*>(digest), &len);
    std::string hex;
    if (rc == 0 && len > 0) {
        // Two characters for each byte plus the terminator: 64 bytes need 129.
        char out[2 * sizeof(digest) + 1];
        if (BinToHexString(digest, len, out, sizeof(out)) > 0) hex = out;
        OPENSSL_cleanse(out, sizeof(out));
    }
    OPENSSL_cleanse(digest, sizeof(digest));
    // Wipes the caller's string through the reference, on failure too, so the text cannot be used
    // again after the call.
    WipeText(text);
    return hex;
}

}  // namespace

SPasswordSalts::~SPasswordSalts()
{
    WipeText(clientSalt);
    WipeText(cipher);
}

int FetchUserSalts(const std::string& serverUrl, const std::string& account, SPasswordSalts& salts, std::string& err)
{
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("GET");
    std::string url = serverUrl + "/webauth/pwdauth/getSalt?userLoginName=" + HttpEncodeText(account);
    int rc = RunExchange(url, request, response, body, nullptr, err);
    if (rc == 0) rc = StatusShortForm(response, err);
    if (rc != 0) return rc;
    std::string cookie = SetCookieOf(response);
    // Unlike the four salts, a cookie is optional: a reply without one keeps the cookie already in
    // salts.
    if (!cookie.empty()) salts.cookie = cookie;
    SReply reply;
    rc = ParseEnvelope(body, reply, -100, err);
    if (rc != 0) return rc;
    // Names and targets are matched by position, so both arrays must change together. A missing
    // member stops the loop with the earlier targets already overwritten.
    const char* names[] = {"salt1", "salt2", "userSalt", "sid"};
    std::string* targets[] = {&salts.salt1, &salts.salt2, &salts.userSalt, &salts.loginSid};
    for (int i = 0; i < 4; ++i) {
        const char* v = JsonString(reply.data, names[i]);
        if (v == nullptr) {
            err = std::string("服务器错误：服务器没有返回") + names[i];
            return -100;
        }
        *targets[i] = v;
    }
    return 0;
}

int MakeClientSalt(std::string& clientSalt, std::string& err)
{
    unsigned char random[16] = {0};
    RAND_bytes(random, sizeof(random));
    // The 16 random bytes become 24 Base64 characters, padding included; an empty text is the sign
    // that encoding failed.
    clientSalt = Base64Text(random, sizeof(random));
    OPENSSL_cleanse(random, sizeof(random));
    if (clientSalt.empty()) {
        err = "内部错误：BASE64编码客户端随机数失败.";
        return -20;
    }
    return 0;
}

std::string FirstStageHex(const SPasswordSalts& salts, const std::string& password)
{
    // The order is part of the digest: userSalt "u", password "p" and salt1 "s" hash the text
    // "ups".
    std::string first = salts.userSalt + password + salts.salt1;
    return HashHex(first);
}

int MakePasswordCipher(const std::string& account, const std::string& password, SPasswordSalts& salts,
                       std::string& err)
{
    if (account.empty() || password.empty()) {
        err = "参数错误：用户名或者密码不能为空.";
        return -1;
    }
    std::string firstHex = FirstStageHex(salts, password);
    // The second stage hashes the first digest's lower-case hex text, not its raw bytes, followed
    // by salt2 and then the client salt. A change in letter case or order gives a different
    // cipher.
    std::string second = firstHex + salts.salt2 + salts.clientSalt;
    WipeText(firstHex);
    salts.cipher = HashHex(second);
    if (salts.cipher.empty()) {
        err = "内部错误：计算口令摘要失败.";
        return -1;
    }
    return 0;
}
