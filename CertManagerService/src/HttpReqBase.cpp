/*
 * Carries one signed JSON POST from the caller's parameters to a checked reply. ParseParam clears
 * the request state, lets the derived class fill its body record through InitHttpReqBody, then
 * loads the header values. The derived RequestHandle puts the body text into
 * m_httpReqProtal.szRequestData and calls CurlHttpHandle, which signs, sends and unwraps the
 * reply, and hands the "result" object back through InitHttpRespResult. The outcome must be stored
 * in m_nErrCode before AnswerFrom is called, because that code picks the success or the error
 * answer.
 */
#include "HttpReqBase.h"

#include <TvnLog.h>
#include <openssl/sha.h>

#include <cstdio>

#include "CUrlUtil.h"
#include "OnlineCertProvider.h"

namespace {

// Headers whose values are secrets: their values never reach the log.
bool IsSecretHeader(const std::string& name)
{
    // The comparison is case-sensitive, so these spellings must match the names in the field table
    // of CurlHttpHandle.
    return name == "Authorization" || name == "Signature" || name == "App-Secret";
}

}  // namespace

std::string JsonText(const neb::CJsonObject& obj, const char* name)
{
    std::string value;
    if (!obj.Get(name, value)) return "";
    return value;
}

bool JsonObjectMember(const neb::CJsonObject& obj, const char* name, neb::CJsonObject& out)
{
    if (!obj.Get(name, out)) return false;
    // The printed form tells the types apart: an object starts with a brace, while an array such
    // as [1,2] starts with a bracket and is refused.
    std::string text = out.ToString();
    return !text.empty() && text[0] == '{';
}

// The defaults succeed without doing anything. An empty GetRespResultJson makes the provider build
// the answer from the code alone.
int HttpReqBase::RequestHandle(neb::CJsonObject&) { return 0; }
std::string HttpReqBase::GetRespResultJson() { return ""; }
int HttpReqBase::InitHttpReqBody(neb::CJsonObject&) { return 0; }
int HttpReqBase::InitHttpRespResult(neb::CJsonObject&) { return 0; }

std::string HttpReqBase::GetParam(const std::string& name) const
{
    // A name that was never set gives an empty string. SetParam uses emplace, so the first value
    // stored under a name stays.
    auto it = m_lstParam.find(name);
    return it == m_lstParam.end() ? "" : it->second;
}

void HttpReqBase::SetUrlHost(const std::string& sSvrUrl)
{
    m_sUrlHost = sSvrUrl;
    m_bHttpsEnable = sSvrUrl.find("https") != std::string::npos;
}

void HttpReqBase::Reset()
{
    m_nErrCode = 0;
    m_sErrInfo.clear();
    m_sUrlHost.clear();
    // m_httpRespProtal is not cleared here; the provider creates a new request object for each
    // call, so it starts out empty.
    m_httpReqProtal.Reset();
    m_lstParam.clear();
}

int HttpReqBase::ParseParam(neb::CJsonObject& jsonObj)
{
    Reset();
    // The body comes first, so when it fails no header value has been read yet and the answer
    // carries an empty "Respone-ID".
    int rc = InitHttpReqBody(jsonObj);
    if (rc != 0) return rc;
    return InitHttpReqHead(jsonObj);
}

int HttpReqBase::InitHttpReqHead(neb::CJsonObject& jsonObj)
{
    _st_HttpReqProtal& p = m_httpReqProtal;
    jsonObj.Get("reqUrl", m_sUrlHost);
    jsonObj.Get("App-ID", p.szAppId);
    jsonObj.Get("User-ID", p.szUserId);
    jsonObj.Get("Request-ID", p.szRequestId);
    jsonObj.Get("App-Secret", p.szAppSecret);
    jsonObj.Get("Authorization", p.szAuthorization);
    jsonObj.Get("Auth-Type", p.szAuthType);
    // On this early return the caller's own "Request-ID" is still in the record and is echoed in
    // the error answer.
    if (p.szAppId.empty() || p.szUserId.empty() || p.szAppSecret.empty() || m_sUrlHost.empty()) {
        return CERTPAIR_BAD_PROTOCOL;
    }
    SetUrlHost(m_sUrlHost);
    // From here the caller's "Auth-Type" and "Request-ID" are overwritten. The id and timestamp
    // must be set before signing, since both go into the hash.
    p.szAuthType = "2";
    p.szContentType = "application/json";
    p.szRequestId = OnlineCertProvider::Instance()->MakeRequestId();
    p.szRequestTimestamp = OnlineCertProvider::Instance()->GetCurTimestamp();
    return 0;
}

std::string HttpReqBase::SHA256(const std::string& str)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, str.data(), str.size());
    SHA256_Final(digest, &ctx);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    // Each call writes two digits and a zero that the next pair overwrites, so byte 0x0a becomes
    // "0a". The last zero lands in hex[64], the extra byte of the array.
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 2 * SHA256_DIGEST_LENGTH);
}

int HttpReqBase::MakeHttpReqPotalSignature()
{
    _st_HttpReqProtal& p = m_httpReqProtal;
    // Secret, id, timestamp and body are joined in this order without separators. The last three
    // must reach the service unchanged, or its own hash would differ.
    p.szSignature = SHA256(p.szAppSecret + p.szRequestId + p.szRequestTimestamp + p.szRequestData);
    if (p.szSignature.empty()) return CERTPAIR_SIGNATURE;
    if (p.szAppSecret.empty()) return CERTPAIR_BAD_PROTOCOL;
    return 0;
}

int HttpReqBase::CurlHttpHandle(CHttpRequestHead& requestHead, CHttpResponseHead& respHead, std::string&)
{
    const _st_HttpReqProtal& p = m_httpReqProtal;
    // Plain concatenation: the method paths begin with a slash, so the host part should end
    // without one.
    std::string url = m_sUrlHost + m_sUrlMethod;
    int rc = 0;
    std::string reply;
    if (p.szRequestData.empty()) {
        rc = CERTPAIR_BAD_PARAMS;
    } else {
        rc = MakeHttpReqPotalSignature();
    }
    if (rc == 0) {
        requestHead.SetMethod("POST");
        const std::pair<const char*, const std::string*> fields[] = {
            {"Content-Type", &p.szContentType}, {"Auth-Type", &p.szAuthType},
            {"App-ID", &p.szAppId},             {"User-ID", &p.szUserId},
            {"Request-ID", &p.szRequestId},     {"Authorization", &p.szAuthorization},
            {"Request-Timestamp", &p.szRequestTimestamp}, {"Signature", &p.szSignature},
        };
        TvnWriteLog(V4LOG_DEBUG, "http request url:%s", url.c_str());
        TvnWriteLog(V4LOG_DEBUG, "http request postdata:%s", p.szRequestData.c_str());
        // The secret itself is not in this list; it takes part only through the signature. An
        // empty secret header is logged as empty instead of "***", which shows that it was
        // missing.
        for (const auto& f : fields) {
            requestHead.SetHeadField(f.first, f.second->c_str());
            TvnWriteLog(V4LOG_DEBUG, "http request field %s:%s", f.first,
                        IsSecretHeader(f.first) && !f.second->empty() ? "***" : f.second->c_str());
        }
        int curlCode = 0;
        // The transfer verifies the server whatever the scheme says.
        int sent = CUrlHTTPClient(url, requestHead, respHead, reply, p.szRequestData.c_str(), &curlCode);
        // -1 is kept apart as a set-up failure; for any other non-zero result the curl code goes
        // into the message.
        if (sent == -1) {
            rc = CERTPAIR_CURL_INIT;
        } else if (sent != 0) {
            char text[128];
            snprintf(text, sizeof(text), "HTTP错误码:%d", curlCode);
            m_httpRespProtal.message = text;
            rc = CERTPAIR_CONNECT;
        } else if (std::string(respHead.GetStatusCode()) != "200") {
            TvnWriteLog(V4LOG_ERROR, "http request resp data:%s", reply.c_str());
            // The whole reply body becomes the message here; ToErrorJsonString later limits its
            // length.
            m_httpRespProtal.message = reply;
            rc = CERTPAIR_HTTP_STATUS;
        } else {
            neb::CJsonObject answer;
            int code = 0;
            if (!answer.Parse(reply) || !answer.Get("code", code)) {
                rc = CERTPAIR_BAD_REPLY;
            } else if ((m_httpRespProtal.code = code) != 0) {
                answer.Get("message", m_httpRespProtal.message);
                rc = CERTPAIR_SERVER_REFUSED;
            } else {
                neb::CJsonObject result;
                // A reply with code 0 still fails without a "result" object, even for a derived
                // class that reads nothing from it.
                rc = JsonObjectMember(answer, "result", result) ? InitHttpRespResult(result) : CERTPAIR_BAD_RESULT;
            }
        }
    }
    // With no message m_sErrInfo stays empty and the answer falls back to the table text.
    // Otherwise both are joined, as in "连接证书服务器失败, HTTP错误码:28".
    if (rc != 0 && !m_httpRespProtal.message.empty()) {
        m_sErrInfo = OnlineCertProvider::Instance()->GetErrorInfo(rc) + ", " + m_httpRespProtal.message;
    }
    return rc;
}

std::string HttpReqBase::AnswerFrom(const _st_DoubleCertRespResult& result) const
{
    if (m_nErrCode == 0) return result.ToJsonString(m_nReqCmd, m_httpReqProtal.szRequestId.c_str());
    return OnlineCertProvider::Instance()->ToErrorJsonString(m_nErrCode, m_sErrInfo.c_str(), m_nReqCmd,
                                                             m_httpReqProtal.szRequestId.c_str());
}
