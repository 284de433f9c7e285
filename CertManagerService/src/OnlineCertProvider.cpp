/*
 * Dispatches one JSON request to the class for its command and makes sure that an answer text is
 * built on every path. RequestHandle parses the input, creates the request object, runs it, takes
 * its answer and deletes it. Failures before an object exists get their answer from the error
 * table instead. The other methods serve the request classes: ids and timestamps, PEM trimming,
 * and reading the device's signing certificate.
 */
#include "OnlineCertProvider.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "HttpReqDoubleCertRevoke.h"
#include "HttpReqDoubleCertUpdate.h"

namespace {

const char* const kIssuePath = "/mobile-service/ca-api/v1.0/cert/issue/sign-enc";
const char* const kUpdatePath = "/mobile-service/ca-api/v1.0/cert/update/sign-enc";

struct SErrorText {
    int code;
    const char* text;
};

// The codes match the CERTPAIR_ constants of the header; a constant without an entry here would be
// shown as an undefined error number.
const SErrorText kErrorTable[] = {
    {0, "成功"},
    {-1001, "本次请求功能未实现"},
    {-1010, "参数错误：参数有NULL值"},
    {-1011, "参数错误：解析Josn失败"},
    {-1012, "参数错误：请求协议解析错误"},
    {-1013, "参数错误：请求参数解析错误"},
    {-1030, "返回错误：返回解析错误"},
    {-1031, "返回错误：返回的结果解析错误"},
    {-1050, "返回结果错误"},
    {-1060, "创建鉴权字段错误"},
    {-1071, "请求初始化错误"},
    {-1072, "连接证书服务器失败"},
    {-1073, "Base64错误"},
    {-1074, "服务器返回错误"},
    {-1080, "创建密钥对错误,请确认是否登录加密卡"},
    {-1081, "创建证书请求错误"},
    {-1082, "证书导入错误"},
    {-1083, "获取证书错误"},
    {-1084, "获取证书信息错误"},
    {-1108, "指纹认证获取当前用户信息失败"},
};

// An error answer keeps its texts whole; this bounds what a server's message
// or reply body can add to it.
const size_t kMaxErrorText = 900;

char* CopyOut(const std::string& text)
{
    // malloc is required because TvnCertManagerServiceSdkFree releases the text with free. When
    // memory runs out the caller finds a null pointer.
    char* out = static_cast<char*>(malloc(text.size() + 1));
    if (out != nullptr) memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Cut at a UTF-8 character boundary at most max bytes in.
std::string CutUtf8(const std::string& text, size_t max)
{
    if (text.size() <= max) return text;
    // text[end] is the first byte dropped. If it continues a character, end moves back to the lead
    // byte, so that character is dropped whole.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

OnlineCertProvider* OnlineCertProvider::Instance()
{
    // Built on first use; C++11 makes that initialisation thread-safe. The object lives until the
    // program ends and must not be deleted.
    static OnlineCertProvider provider;
    return &provider;
}

// The caller owns the returned object. Null means an unknown command, which becomes
// CERTPAIR_NOT_IMPLEMENTED.
HttpReqBase* OnlineCertProvider::CreateHttpReq(int reqCmd)
{
    switch (reqCmd) {
    case 1:
    case 2: {
        HttpReqBase* req = new HttpReqDoubleCertUpdate();
        req->SetReqCmd(reqCmd);
        req->SetUrlMethod(reqCmd == 1 ? kIssuePath : kUpdatePath);
        return req;
    }
    case 3:
        return new HttpDoubleCertReqRevoke();
    default:
        return nullptr;
    }
}

int OnlineCertProvider::RequestHandle(const char* pReqParams, char** ppRespResult)
{
    int code = 0;
    int reqCmd = 0;
    std::string answer;
    neb::CJsonObject request;
    if (pReqParams == nullptr || ppRespResult == nullptr) {
        code = CERTPAIR_NULL_PARAM;
    } else if (!request.Parse(pReqParams) || request.IsArray() || !request.Get("reqCmd", reqCmd)) {
        // An unreadable request is reported with command 0.
        reqCmd = 0;
        code = CERTPAIR_BAD_JSON;
    } else {
        HttpReqBase* req = CreateHttpReq(reqCmd);
        if (req == nullptr) {
            code = CERTPAIR_NOT_IMPLEMENTED;
        } else {
            code = req->RequestHandle(request);
            // The answer is a copy, so it outlives the object deleted on the next line.
            answer = req->GetRespResultJson();
            delete req;
        }
    }
    // Covers null input, bad JSON and unknown commands, where no request object could give an
    // answer or an id.
    if (answer.empty()) answer = ToErrorJsonString(code, nullptr, reqCmd, "");
    if (code == 0) {
        TvnWriteLog(V4LOG_INFO, "RequestHandle call ok, RespResult:%s", answer.c_str());
    } else {
        // The request text carries the App-Secret: only its command is logged.
        TvnWriteLog(V4LOG_ERROR, "RequestHandle call fail, iRet:%d\r\nreqCmd:%d\r\nRespResult:%s", code, reqCmd,
                    answer.c_str());
    }
    // A null pReqParams still yields an error answer here; only a missing output pointer leaves
    // the caller with the return code alone.
    if (ppRespResult != nullptr) *ppRespResult = CopyOut(answer);
    return code;
}

std::string OnlineCertProvider::GetErrorInfo(int errCode) const
{
    for (const auto& e : kErrorTable) {
        if (e.code == errCode) return e.text;
    }
    // Codes outside the table still get a text, so the error message is never empty.
    char text[128];
    snprintf(text, sizeof(text), "未定义错误号：%d", errCode);
    return text;
}

std::string OnlineCertProvider::ToErrorJsonString(int code, const char* errInfo, int reqCmd, const char* reqId) const
{
    std::string message = errInfo != nullptr && *errInfo != '\0' ? errInfo : GetErrorInfo(code);
    neb::CJsonObject answer;
    answer.Add("code", code);
    answer.Add("reqCmd", reqCmd);
    answer.Add("Respone-ID", CutUtf8(reqId != nullptr ? reqId : "", 64));
    // The 900-byte cut comes before the space is added, so the message is at most 901 bytes long.
    answer.Add("message", CutUtf8(message, kMaxErrorText) + " ");
    return answer.ToString();
}

std::string OnlineCertProvider::MakeRequestId()
{
    // Requests within one second still differ: the seven digits count.
    static std::atomic<unsigned long> counter{0};
    // The atomic step gives parallel callers different numbers. After 9999999 the digits start
    // again at 0000000, by which time the seconds part normally differs. A first request at second
    // 1700000000 gets "CertManager-1700000000-0000000".
    unsigned long n = counter.fetch_add(1) % 10000000ul;
    char id[64];
    snprintf(id, sizeof(id), "CertManager-%lu-%07lu", static_cast<unsigned long>(time(nullptr)), n);
    return id;
}

std::string OnlineCertProvider::GetCurTimestamp() const
{
    char text[32];
    // The zeros give the value the length of a millisecond time, though it advances in whole
    // seconds.
    snprintf(text, sizeof(text), "%lu000", static_cast<unsigned long>(time(nullptr)));
    return text;
}

std::string OnlineCertProvider::P10ToString(std::string& p10Str) const
{
    static const char kBegin[] = "-----BEGIN CERTIFICATE REQUEST-----";
    static const char kEnd[] = "-----END CERTIFICATE REQUEST-----";
    size_t begin = p10Str.find(kBegin);
    // The end marker is searched from the begin marker onwards, so the length computed below
    // cannot become negative.
    size_t end = begin == std::string::npos ? std::string::npos : p10Str.find(kEnd, begin);
    if (end == std::string::npos) {
        p10Str.clear();
        return p10Str;
    }
    // sizeof counts the closing zero, hence the - 1: the begin marker is 35 characters long and
    // the body starts 35 after it.
    std::string body = p10Str.substr(begin + sizeof(kBegin) - 1, end - begin - (sizeof(kBegin) - 1));
    // Trimming only removes characters, so the body's size plus the zero is always enough.
    std::vector<char> out(body.size() + 1);
    TrimStr(body.c_str(), out.data());
    p10Str = out.data();
    return p10Str;
}

char* OnlineCertProvider::TrimStr(const char* source, char* trimstr)
{
    // Both texts end in a zero and trimstr needs room for the whole source. "AB\r\nCD\n" becomes
    // "ABCD"; spaces are kept.
    char* w = trimstr;
    for (const char* r = source; *r != '\0'; ++r) {
        if (*r != '\r' && *r != '\n') *w++ = *r;
    }
    *w = '\0';
    return trimstr;
}

int OnlineCertProvider::GetSignCertInfo(QG_CertInfo* stCertInfo) const
{
    std::vector<char> cert(10240);
    int len = static_cast<int>(cert.size());
    // len goes in as the capacity and comes back as the certificate's length; it is range-checked
    // because the next call reads that many bytes.
    if (QGSM_GetSignCert(cert.data(), &len) != 0 || len <= 0 || len > static_cast<int>(cert.size())) {
        TvnWriteLog(V4LOG_ERROR, "GetSignCertInfo engine get cert fail!");
        return CERTPAIR_GET_CERT;
    }
    if (QGSM_GetCertInfo(cert.data(), static_cast<size_t>(len), stCertInfo) != 0) {
        TvnWriteLog(V4LOG_ERROR, "GetSignCertInfo engine get cert info fail!");
        return CERTPAIR_CERT_INFO;
    }
    return 0;
}

std::string OnlineCertProvider::GetSignCertSn() const
{
    QG_CertInfo info;
    memset(&info, 0, sizeof(info));
    // Both failure codes end as an empty serial, so a caller that needs the reason must use
    // GetSignCertInfo.
    if (GetSignCertInfo(&info) != 0) return "";
    // Forces an end within the array before it is read as a C string.
    info.szCertSerial[sizeof(info.szCertSerial) - 1] = '\0';
    return info.szCertSerial;
}
