/*
 * Answers a scanned QR code in two ways. The online path reads the server random, sid and
 * operation from JSON; for the operation "doQrLogin" it makes a client random, signs the joined
 * texts and exports the certificate, then posts to the server URL. The offline path has the device
 * decrypt a code and puts its first characters in the result, with no request of its own.
 * parseParam has to run before verify, which works on the members it filled.
 */
#include "ScanIdentityAuth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <strings.h>

#include <cstring>
#include <utility>
#include <vector>

#include "ExchangeSteps.h"
#include "TvnCryptoUtility.h"

namespace {

// The decoded server random and encrypted code fit these, with their ends.
const int kRandomBuffer = 128;
const int kEncDataBuffer = 256;
// Signed data beyond this is refused, never cut.
const size_t kMaxSignedData = 1024;

// Percent-decodes text into at most size - 1 bytes; false when it does not fit.
bool Decode(const char* text, int size, std::string& out)
{
    // The count HttpDecode returns sets the length of out, so no terminator is needed. On a
    // negative count out keeps its old text.
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    int n = HttpDecode(text, static_cast<int>(strlen(text)), buffer.data(), size);
    if (n < 0) return false;
    out.assign(buffer.data(), static_cast<size_t>(n));
    return true;
}

}  // namespace

int ScanIdentityAuth::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* rand = JsonString(authParam, "rand");
    if (rand == nullptr) return Fail(-1, "参数错误：没有找到服务端随机数 ServerRnd ");
    // Kept in decoded form, because signData signs the plain text and not the percent-encoded one.
    if (!Decode(rand, kRandomBuffer, m_serverRandom)) return Fail(-1, "参数错误：服务端随机数过长");
    const char* sid = JsonString(authParam, "sid");
    if (sid == nullptr) return Fail(-1, "参数错误：没有找到服务端随机数 sid ");
    const char* operation = JsonString(authParam, "operation");
    if (operation == nullptr) return Fail(-1, "参数错误：没有找到服务端随机数 operation ");
    m_sid = sid;
    m_operation = operation;
    return 0;
}

int ScanIdentityAuth::verify(IdentityAuthentResult& result)
{
    if (getServerUrl().empty()) return Fail(-1, "参数错误：服务器URL不能为空.");
    // Case does not matter, so "DOQRLOGIN" signs too. Other operations skip the device.
    // OnlineScanVerify repeats this test and the two must agree, or the body would carry members
    // that were not filled.
    if (strcasecmp(m_operation.c_str(), "doQrLogin") == 0) {
        int rc = genClientSalt();
        // The client random has to exist before signData, which signs it. The first failure stops
        // the later steps through rc.
        if (rc == 0) rc = signData();
        if (rc == 0) rc = ExportCert();
        if (rc != 0) return rc;
    }
    return OnlineScanVerify(result);
}

int ScanIdentityAuth::genClientSalt()
{
    unsigned char random[16];
    // The Base64 text, not the sixteen raw bytes, is what gets signed and sent.
    if (RAND_bytes(random, sizeof(random)) == 1) m_clientRandom = Base64Text(random, sizeof(random));
    OPENSSL_cleanse(random, sizeof(random));
    if (m_clientRandom.empty()) return Fail(-20, "内部错误：BASE64编码客户端随机数失败.");
    return 0;
}

int ScanIdentityAuth::signData()
{
    // Joined in this order with no separator. The signature covers exactly these bytes, so a
    // verifier has to rebuild the same string.
    std::string data = m_serverRandom + m_clientRandom + m_sid;
    if (data.size() > kMaxSignedData) return Fail(-1, "参数错误：签名数据过长");
    std::vector<char> sig(1024, '\0');
    // The room in sig on entry, the signature's length afterwards.
    int len = static_cast<int>(sig.size());
    if (CTvnCryptoUtility::Instance()->GetSign(data.data(), static_cast<int>(data.size()), sig.data(), &len) != 0) {
        return Fail(-1, "签名失败");
    }
    m_signature = TrimCrLf(std::string(sig.data(), static_cast<size_t>(len)));
    return 0;
}

int ScanIdentityAuth::ExportCert()
{
    std::vector<char> cert(4096, '\0');
    int len = static_cast<int>(cert.size());
    if (CTvnCryptoUtility::Instance()->GetCert(1, cert.data(), &len) != 0) return Fail(-1, "获取客户端证书失败");
    m_certificate = TrimCrLf(std::string(cert.data(), static_cast<size_t>(len)));
    return 0;
}

int ScanIdentityAuth::OnlineScanVerify(IdentityAuthentResult& result)
{
    // Holds pointers to the members, not copies. The order here is the order in the JSON text.
    std::vector<std::pair<const char*, const std::string*>> members;
    if (strcasecmp(m_operation.c_str(), "doQrLogin") == 0) {
        members = {{"clientCert", &m_certificate}, {"clientRnd", &m_clientRandom}, {"signData", &m_signature}};
    }
    members.emplace_back("sid", &m_sid);
    members.emplace_back("operation", &m_operation);
    // Encoded values hold letters, digits and "%" only: the text is JSON.
    std::string body = "{";
    for (const auto& m : members) {
        // A body longer than the opening brace already has a member, so the comma is left out
        // before the first.
        if (body.size() > 1) body += ",";
        body += std::string("\"") + m.first + "\":\"" + HttpEncodeText(*m.second) + "\"";
    }
    body += "}";

    std::string reply;
    SReply parsed;
    int rc = SendRequest(getServerUrl(), {"POST", {{"Content-Type", "application/json"}}, body.c_str()}, reply, &parsed,
                         m_error);
    if (rc != 0) return rc;
    cJSON* msg = JsonMember(parsed.root, "msg");
    if (msg == nullptr) return Fail(-102, "服务器错误：服务器没有返回authMsg");
    // An empty or non-text msg is accepted, but then the result gets no message.
    if (const char* text = JsonString(parsed.root, "msg")) {
        if (*text != '\0') result.setAuthMessage(text);
    }
    int code = 0;
    rc = ReadCode(parsed.root, "code", code, -102, "服务器错误：服务器没有返回errCode", m_error);
    if (rc != 0) return rc;
    // 10 to 12 are the server's words for a scan taken.
    if (code >= 10 && code <= 12) code = 0;
    // A code of 11 has become 0 here, while 13 stays 13. The return value 0 only says that the
    // exchange worked; the server's verdict is in result.
    result.SetErrCode(code);
    return 0;
}

OffLineScanIdentityAuth::~OffLineScanIdentityAuth() { WipeText(m_encData); }

int OffLineScanIdentityAuth::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* encData = JsonString(authParam, "encData");
    if (encData == nullptr) return Fail(-1, "参数错误：没有找到服务端随机数 encData ");
    if (!Decode(encData, kEncDataBuffer, m_encData)) return Fail(-1, "参数错误：加密数据过长");
    // Trimmed after decoding, since line breaks can arrive encoded, as in "%0D%0A".
    m_encData = TrimCrLf(m_encData);
    return 0;
}

// Fills result on failure too, with the error code, the message and an empty text.
int OffLineScanIdentityAuth::OffLineScanVerify(IdentityAuthentResult& result)
{
    unsigned char plain[128] = {0};
    int len = sizeof(plain);
    int rc = 0;
    std::string code;
    if (CTvnCryptoUtility::Instance()->PrivateKeyCalc(m_encData.data(), static_cast<int>(m_encData.size()), plain,
                                                      &len) != 0) {
        rc = Fail(-1, "解密失败");
    } else {
        // The first six bytes, ending early at a zero byte.
        code.assign(reinterpret_cast<char*>(plain), strnlen(reinterpret_cast<char*>(plain), 6));
    }
    // code already holds its own copy, so the plaintext can be wiped on both paths.
    OPENSSL_cleanse(plain, sizeof(plain));
    result.SetErrCode(rc);
    result.setAuthMessage(m_error);
    result.setEncData(code);
    return rc;
}
