/*
 * Obtains a new certificate pair and installs it in the device. The subject comes from the caller
 * for an issue and from the present signing certificate for an update. RequestHandle then makes a
 * key pair and a PKCS#10 request in the device, posts the request, decodes the three returned
 * items and imports them together. Each stage runs only while rc is still 0, and m_ReqData and
 * m_RespResult carry the data between the stages.
 */
#include "HttpReqDoubleCertUpdate.h"

#include <Base64.h>
#include <TvnLog.h>

#include <cstring>

#include "OnlineCertProvider.h"

namespace {

// The enveloped-key type of the device's pair import.
const int kKeyTypeDigitalEnvelope = 1;
// Room a subject field of the request record keeps for its text.
const size_t kSubjectFieldText = 126;
// The device's request text and public key.
const size_t kP10Room = 10240;
const size_t kPubKeyRoom = 1024;

}  // namespace

int HttpReqDoubleCertUpdate::InitHttpReqBody(neb::CJsonObject& jsonObj)
{
    m_ReqData.Reset();
    // Every command other than 1 takes the update branch; the provider creates this class for 1
    // and 2 only.
    const bool issue = GetReqCmd() == 1;
    neb::CJsonObject params;
    neb::CJsonObject p10;
    if (!JsonObjectMember(jsonObj, "params", params)) return CERTPAIR_BAD_PARAMS;
    if (issue && !JsonObjectMember(params, "p10", p10)) return CERTPAIR_BAD_PARAMS;
    _st_DoubleCertReqData& d = m_ReqData;
    d.notAfter = JsonText(params, "notAfter");
    d.notBefore = JsonText(params, "notBefore");
    // This value does not reach the service: RequestHandle replaces it with the request made in
    // the device.
    d.p10Data = JsonText(params, "p10Data");
    if (issue) {
        d.PinCode = JsonText(p10, "PinCode");
        d.Country = JsonText(p10, "Country");
        d.Province = JsonText(p10, "Province");
        d.City = JsonText(p10, "City");
        d.Organize = JsonText(p10, "Organize");
        d.Common = JsonText(p10, "Common");
        d.Depart = JsonText(p10, "Depart");
        d.Email = JsonText(p10, "Email");
    } else {
        QG_CertInfo info;
        memset(&info, 0, sizeof(info));
        // The codes for an unreadable certificate and for unreadable certificate details are
        // passed on unchanged.
        int rc = OnlineCertProvider::Instance()->GetSignCertInfo(&info);
        if (rc != 0) return rc;
        // strnlen stops at the field size, so a field filled to its last byte without a zero is
        // not read past its end.
        auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
        d.sn = text(info.szCertSerial, sizeof(info.szCertSerial));
        // The names differ between the records: Country is taken from szState and, below, Common
        // from szDisName.
        d.Country = text(info.szState, sizeof(info.szState));
        d.Province = text(info.szProvince, sizeof(info.szProvince));
        d.City = text(info.szCity, sizeof(info.szCity));
        d.Depart = text(info.szOrgUnit, sizeof(info.szOrgUnit));
        d.Organize = text(info.szOrg, sizeof(info.szOrg));
        d.Common = text(info.szDisName, sizeof(info.szDisName));
        d.Email = text(info.szEMail, sizeof(info.szEMail));
        // notBefore is mandatory for an update only; an issue may send it empty.
        if (d.sn.empty() || d.notBefore.empty()) return CERTPAIR_BAD_PARAMS;
    }
    // Both commands need these fields, so an update fails when the present certificate lacks one
    // of them, for example an e-mail address.
    for (const std::string* field : {&d.notAfter, &d.Common, &d.Email, &d.Country, &d.Province, &d.City,
                                     &d.Organize, &d.Depart}) {
        if (field->empty()) return CERTPAIR_BAD_PARAMS;
    }
    return 0;
}

void HttpReqDoubleCertUpdate::CopySubjectField(char* field, size_t size, const std::string& text)
{
    // Two bytes of the field stay free and the text never exceeds 126 bytes: a field of 128 gives
    // 126, one of 64 gives 62. size must be at least 2, because the subtraction is unsigned.
    size_t room = size - 2 < kSubjectFieldText ? size - 2 : kSubjectFieldText;
    size_t n = text.size() <= room ? text.size() : room;
    if (n < text.size()) {
        // Back up to the lead byte of a cut character.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

int HttpReqDoubleCertUpdate::InitP10Data(PKCS10Req* data)
{
    // Zeroing first gives members that are not filled below a defined value when the record goes
    // to the device.
    memset(data, 0, sizeof(*data));
    CopySubjectField(data->szCountryName, sizeof(data->szCountryName), m_ReqData.Country);
    CopySubjectField(data->szProvinceName, sizeof(data->szProvinceName), m_ReqData.Province);
    CopySubjectField(data->szCityName, sizeof(data->szCityName), m_ReqData.City);
    CopySubjectField(data->szOrganizeName, sizeof(data->szOrganizeName), m_ReqData.Organize);
    CopySubjectField(data->szCommonName, sizeof(data->szCommonName), m_ReqData.Common);
    CopySubjectField(data->szDepartName, sizeof(data->szDepartName), m_ReqData.Depart);
    CopySubjectField(data->szEmail, sizeof(data->szEmail), m_ReqData.Email);
    return 0;
}

bool HttpReqDoubleCertUpdate::DecodeItem(const std::string& text, std::vector<char>& out)
{
    // The limit of 16777216 characters keeps both sizes well within int for the casts below.
    if (text.empty() || text.size() > (1u << 24)) return false;
    // Sized from the text: three bytes per four characters, and the zero.
    out.assign(text.size() / 4 * 3 + 4, 0);
    int n = 0;
    if (DecodeBase64(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()), &n) != 1 ||
        n <= 0) {
        return false;
    }
    // Dropping the spare bytes matters, because the import takes its lengths from out.size().
    out.resize(static_cast<size_t>(n));
    return true;
}

int HttpReqDoubleCertUpdate::RequestHandle(neb::CJsonObject& jsonObj)
{
    int rc = ParseParam(jsonObj);
    std::vector<char> envelopedKey;
    std::vector<char> signCert;
    std::vector<char> encCert;
    if (rc == 0) {
        PKCS10Req subject;
        InitP10Data(&subject);
        std::vector<char> pubKey(kPubKeyRoom);
        std::vector<char> p10(kP10Room);
        int pubLen = static_cast<int>(pubKey.size());
        // One byte less than the buffer is offered, so the terminator written at p10.back() cannot
        // overwrite request text.
        int p10Len = static_cast<int>(p10.size()) - 1;
        // The container is set up before the key pair, and the key pair before the request built
        // on it; the first failure ends the chain. A container failure shares its code with a
        // failed request.
        if (QGSM_CreateAppAndContainer(nullptr, nullptr) != 0) {
            TvnWriteLog(V4LOG_ERROR, "create app and container fail!");
            rc = CERTPAIR_CREATE_P10;
        } else if (QGSM_GenKeyPair(pubKey.data(), &pubLen) != 0) {
            rc = CERTPAIR_GEN_KEY;
        } else if (QGSM_CreatePKCS10(&subject, p10.data(), &p10Len) != 0) {
            rc = CERTPAIR_CREATE_P10;
        } else {
            p10.back() = '\0';
            m_ReqData.p10Data = p10.data();
            // Edits the string in place, leaving the bare Base64 body. Missing PEM markers empty
            // it, which the next check turns into an error.
            OnlineCertProvider::Instance()->P10ToString(m_ReqData.p10Data);
            if (m_ReqData.p10Data.empty()) rc = CERTPAIR_CREATE_P10;
        }
    }
    if (rc == 0) {
        // The body is a snapshot of the record, so p10Data must be final by now.
        m_httpReqProtal.szRequestData = m_ReqData.ToJsonString();
        std::string unused;
        rc = CurlHttpHandle(m_httpReqHead, m_httpRespHead, unused);
    }
    if (rc == 0) {
        const struct {
            const std::string& text;
            std::vector<char>& out;
            const char* failure;
        } items[] = {{m_RespResult.envelopedKey, envelopedKey, "DecodeBase64 envelopedKey fail!"},
                     {m_RespResult.signCert, signCert, "DecodeBase64 signCert fail!"},
                     {m_RespResult.encCert, encCert, "DecodeBase64 encCert fail!"}};
        // All three items are decoded before the device is touched, so one bad item prevents the
        // import altogether.
        for (const auto& item : items) {
            if (!DecodeItem(item.text, item.out)) {
                TvnWriteLog(V4LOG_ERROR, "%s", item.failure);
                rc = CERTPAIR_IMPORT;
                break;
            }
        }
    }
    if (rc == 0) {
        TvnWriteLog(V4LOG_INFO, "QGSM_ImportDoubleCert  sign cert  \n%s", m_RespResult.signCert.c_str());
        TvnWriteLog(V4LOG_INFO, "QGSM_ImportDoubleCert  enc cert  \n%s", m_RespResult.encCert.c_str());
        // The enveloped key goes in last, after the signing and the encryption certificate, each
        // with its decoded length.
        if (QGSM_ImportDoubleCert(kKeyTypeDigitalEnvelope, signCert.data(), static_cast<int>(signCert.size()),
                                  encCert.data(), static_cast<int>(encCert.size()), envelopedKey.data(),
                                  static_cast<int>(envelopedKey.size()), nullptr, 0) != 0) {
            rc = CERTPAIR_IMPORT;
        }
    }
    // GetRespResultJson reads this member, so it has to be set on failure as well.
    m_nErrCode = rc;
    return rc;
}

int HttpReqDoubleCertUpdate::InitHttpRespResult(neb::CJsonObject& jsonObj)
{
    m_RespResult.Reset();
    m_RespResult.encCert = JsonText(jsonObj, "encCert");
    m_RespResult.envelopedKey = JsonText(jsonObj, "envelopedKey");
    m_RespResult.encSn = JsonText(jsonObj, "encSn");
    m_RespResult.signCert = JsonText(jsonObj, "signCert");
    m_RespResult.signSn = JsonText(jsonObj, "signSn");
    // A single empty item rejects the whole result, so CurlHttpHandle fails and no import is
    // tried.
    for (const std::string* field : {&m_RespResult.encCert, &m_RespResult.envelopedKey, &m_RespResult.encSn,
                                     &m_RespResult.signCert, &m_RespResult.signSn}) {
        if (field->empty()) return CERTPAIR_BAD_RESULT;
    }
    return 0;
}

std::string HttpReqDoubleCertUpdate::GetRespResultJson() { return AnswerFrom(m_RespResult); }
