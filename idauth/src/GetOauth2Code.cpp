/*
 * Obtains an OAuth 2.0 authorization code for an application from a login that has already taken
 * place. verify checks that request_uri has the origin of the identity server, trades the stored
 * idToken for a JWT, and calls the authorize address with it. The code is not in a reply body but
 * in the Location header of a 302, next to the state. GetJwtToken has to run before GetOauthCode,
 * which takes the JWT from the factory.
 */
#include "GetOauth2Code.h"

#include <curl/curl.h>

#include <vector>

#include "CUrlUtil.h"
#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"
#include "TokenAuthent.h"

namespace {

const char* const kCodeFailed = "服务器错误：获取单点登录授权码错误.";

// Lower-case scheme and host and the port (the scheme's default when none).
// An address without a scheme is taken as the transfers take it (plain
// HTTP): the service names a plain identity server that way.
bool Origin(const std::string& url, std::string& origin)
{
    CURLU* h = curl_url();
    if (h == nullptr) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* user = nullptr;
    // The chain stops at the first part that cannot be read. The pointers start as null, and
    // curl_free accepts null, so the cleanup below serves success and failure alike.
    bool ok = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
              curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
              // Credentials in the authority would hide where the tokens go.
              curl_url_get(h, CURLUPART_USER, &user, 0) != CURLUE_OK;
    if (ok) {
        // The default port is filled in, so https without a port gives 443 and equals an address
        // that spells out 443. Path and query take no part in the comparison.
        origin = std::string(scheme) + "://" + host + ":" + port;
        for (char& c : origin) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(user);
    curl_url_cleanup(h);
    return ok;
}

}  // namespace

bool SameOrigin(const std::string& a, const std::string& b)
{
    std::string oa, ob;
    // Both addresses must parse. Without that, two unreadable ones would compare equal as two
    // empty texts.
    return Origin(a, oa) && Origin(b, ob) && oa == ob;
}

int GetOauth2Code::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* requestUri = JsonString(authParam, "request_uri");
    if (requestUri == nullptr) return Fail(-1, "参数错误：没有找到应用request_uri ");
    m_requestUri = requestUri;
    // The paths added later begin with a slash, so one at the end would be doubled. Only one is
    // removed, and "a//" becomes "a/".
    if (!m_requestUri.empty() && m_requestUri.back() == '/') m_requestUri.pop_back();
    const char* clientId = JsonString(authParam, "client_id");
    if (clientId == nullptr) return Fail(-1, "参数错误：没有找到应用client_id ");
    m_clientId = clientId;
    const char* redirectUri = JsonString(authParam, "redirect_uri");
    if (redirectUri == nullptr) return Fail(-1, "参数错误：没有找到应用redirect_uri ");
    m_redirectUri = redirectUri;
    const char* state = JsonString(authParam, "state");
    if (state == nullptr) return Fail(-1, "参数错误：没有找到应用state ");
    m_state = state;
    return 0;
}

int GetOauth2Code::verify(IdentityAuthentResult& result)
{
    if (getServerUrl().empty()) return Fail(-1, "参数错误：服务器URL不能为空.");
    // The idToken and the JWT go only to the configured identity server.
    if (!SameOrigin(m_requestUri, getServerUrl())) return Fail(-1, "参数错误：request_uri不是认证服务器地址");
    std::string idToken = IdentityAuthentFactory::Instance()->GetIdToken();
    if (idToken.empty()) return Fail(-3, "认证错误：未进行身份认证.");
    int rc = GetJwtToken(idToken);
    // Wiped before rc is checked, so the copy is cleared on failure too.
    WipeText(idToken);
    if (rc != 0) return rc;
    rc = GetOauthCode();
    // The result is filled on failure as well, with rc as its code. Failures before GetOauthCode
    // return earlier and leave the result untouched.
    result.SetErrCode(rc);
    result.SetCode(m_code);
    result.SetState(m_state);
    return rc;
}

int GetOauth2Code::GetJwtToken(std::string& idToken)
{
    std::string jwt;
    int rc = ExchangeForJwt(m_requestUri, idToken, nullptr, jwt, m_error);
    // Stored only on success; after a failed exchange the factory keeps its earlier JWT.
    if (rc == 0) IdentityAuthentFactory::Instance()->SetJwtToken(jwt);
    WipeText(jwt);
    return rc;
}

int GetOauth2Code::GetOauthCode()
{
    // Cleared first, so that a failed call cannot hand out the code of an earlier one.
    m_code.clear();
    std::string url = m_requestUri + "/oauth/authorize?client_id=" + HttpEncodeText(m_clientId) +
                      "&redirect_uri=" + HttpEncodeText(m_redirectUri) +
                      "&response_type=code&state=" + HttpEncodeText(m_state);
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("GET");
    request.SetHeadField("Authorization", IdentityAuthentFactory::Instance()->getJwtToken().c_str());
    // The transfer is called directly because SendRequest accepts only 200, while success here is
    // a 302. The redirect itself must come back unfollowed, since its Location holds the code.
    if (CUrlHTTPClient(url, request, response, body, nullptr) != 0) return Fail(-10, "服务器错误：连接服务器失败.");
    if (std::string(response.GetStatusCode()) != "302") return Fail(-111, kCodeFailed);
    const char* location = response.GetHeadField("Location");
    // A redirect that names no target carries no code.
    if (location == nullptr) return Fail(-111, kCodeFailed);
    m_code = FindStr(location, "code");
    if (m_code.empty()) return Fail(-111, kCodeFailed);
    // From here on m_state holds the server's value in place of the caller's, and verify copies it
    // to the result.
    m_state = FindStr(location, "state");
    if (m_state.empty()) return Fail(-111, "服务器错误：获取单点登录授权码错误, code= ." + m_code);
    return 0;
}

// Returns the decoded value of the first parameter called name, or empty. For
// "/cb?code=a%2Bb&state=7#x" and "code", the query is cut to "code=a%2Bb&state=7", the first pair
// matches, and "a+b" comes back.
std::string GetOauth2Code::FindStr(std::string text, std::string name)
{
    size_t query = text.find('?');
    if (query == std::string::npos) return std::string();
    size_t end = text.find('#', query);
    std::string params = text.substr(query + 1, end == std::string::npos ? std::string::npos : end - query - 1);
    size_t pos = 0;
    // pos may equal the size after a trailing "&"; that gives one empty pair without "=", and the
    // loop then ends.
    while (pos <= params.size()) {
        size_t amp = params.find('&', pos);
        std::string pair = params.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        // The whole name has to match, so "xcode=1" is not taken for "code".
        if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size()) {
            std::string raw = pair.substr(eq + 1);
            // Percent-decoding never lengthens a text, so the raw size plus a terminator is
            // enough.
            std::vector<char> out(raw.size() + 1, '\0');
            int n = HttpDecode(raw.data(), static_cast<int>(raw.size()), out.data(), static_cast<int>(out.size()));
            return n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : std::string();
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return std::string();
}
