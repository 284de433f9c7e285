/*
 * Answers three certificate commands with data read from the key. Each handler reads a certificate
 * through ReadKeyCert, stores what it needs in its own members and builds the reply from those, so
 * reading must come before sending. An empty m_strAction selects the XML reply and a set one the
 * JSON reply, while the subject-part command answers in XML only. An XML failure goes out through
 * SendActiveError, a JSON failure as a code inside the object.
 */
#include "ActiveCertHandlers.h"

#include "ActiveDocument.h"
#include "ActiveKeyData.h"
#include "AuthClientService.h"
#include "CertFields.h"
#include "v4_error.h"
#include "v4_util.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstdlib>
#include <cstring>

namespace {

const int kCertInfoRoom = 16000;
const int kDnCertRoom = 10240;
const int kUserCertRoom = 16000;
// A certificate whose base64 text passes this does not fit the reply field.
const size_t kUserCertTextMax = 15999;
// The library lists a handful of subject parts; more is no certificate.
const int kMaxDnParts = 64;
const int kInfoKind = 2;

// A field filled to its last byte has no terminating zero, so the search for the end stops at the
// field's size.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// The member must be a char array: for a pointer, sizeof would give the pointer's size and cut the
// text.
#define CERT_TEXT(rec, member) Field((rec).member, sizeof((rec).member))

std::string Utf8(const std::string& text) { return util::v4_strtoutf8(text.c_str()); }

// A failed read and a failed parse return the same code, so the two log texts are what tells them
// apart.
int ReadCertInfo(int type, const char* readFail, const char* parseFail, SCertInfoV3& info)
{
    std::string cert;
    if (ReadKeyCert(type, kCertInfoRoom, cert) != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s", readFail);
        return V4_E_KEY_GET_CERT_FAIL;
    }
    if (GetCertInfo(cert.data(), static_cast<int>(cert.size()), &info, sizeof(info), kInfoKind) != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s", parseFail);
        return V4_E_KEY_GET_CERT_FAIL;
    }
    return 0;
}

}  // namespace

// The start is inclusive and the end exclusive. With 172799 seconds left the division by 86400
// gives 1, and during the last 24 hours it gives 0, which still means valid; only negative results
// mean outside the period.
int CertValidDays(time_t now, time_t beginTime, time_t endTime)
{
    if (now < beginTime) return -2;
    if (now >= endTime) return -1;
    return static_cast<int>((endTime - now) / 86400);
}

// Both certificates must be readable. The signing certificate is tried only after the encryption
// certificate succeeded, and its failure fails the whole command, even for the XML reply, which
// shows nothing of it.
int CActiveGetUserCertInfoCMDDeal::GetUserCertInfo()
{
    if (!KeyEngineLoaded()) return V4_E_AUTH_TYPE_ERROR;
    if (!KeyPresent()) {
        TvnWriteLog(V4LOG_ERROR, "open key failed");
        return V4_E_KEY_NOT_EXIST;
    }
    int rc = ReadCertInfo(kEncCertType, "Get EncCert Fail", "Get EncCert Info Fail", m_stUserCertInfo);
    if (rc == 0) rc = ReadCertInfo(kSignCertType, "Get SignCert Fail", "Get SignCert Info Fail", m_stSignCertInfo);
    return rc;
}

// Runs only after GetUserCertInfo returned 0. Names and other free text go in as CDATA at full
// length, while AddText cuts its values at 1023 bytes.
int CActiveGetUserCertInfoCMDDeal::SendCertInfoXml()
{
    const SCertInfoV3& c = m_stUserCertInfo;
    CActiveReplyDoc doc;
    // Without a root this gives null. The Add methods skip a null parent, and SendActiveDoc then
    // answers with no body.
    xmlNodePtr info = xmlNewChild(doc.Root(), nullptr, BAD_CAST "UserCertInfo", nullptr);
    doc.AddCData(info, "DNStringAll", Utf8(CERT_TEXT(c, szDNStringAll)));
    doc.AddText(info, "UserID", CERT_TEXT(c, szUserID));
    doc.AddCData(info, "UserName", Utf8(CERT_TEXT(c, szUserName)));
    doc.AddText(info, "DNCode", CERT_TEXT(c, szDNCode));
    doc.AddText(info, "AlgoBytes", std::to_string(c.nBits));
    doc.AddText(info, "Versions", std::to_string(c.nVersion));
    doc.AddCData(info, "DisName", Utf8(CERT_TEXT(c, szDisName)));
    doc.AddCData(info, "IssuerDisName", Utf8(CERT_TEXT(c, szIssuerDisName)));
    doc.AddText(info, "CertSerial", CERT_TEXT(c, szCertSerial));
    doc.AddText(info, "EMail", Utf8(CERT_TEXT(c, szEMail)));
    doc.AddCData(info, "Org", Utf8(CERT_TEXT(c, szOrg)));
    doc.AddCData(info, "OrgUnit", Utf8(CERT_TEXT(c, szOrgUnit)));
    doc.AddCData(info, "City", Utf8(CERT_TEXT(c, szCity)));
    doc.AddCData(info, "State", Utf8(CERT_TEXT(c, szState)));
    doc.AddCData(info, "Descption", Utf8(CERT_TEXT(c, szDescption)));
    doc.AddText(info, "UniqueId", CERT_TEXT(c, szUniqueId));
    doc.AddText(info, "beginTime", FormatLocalTime(c.beginTime));
    doc.AddText(info, "endTime", FormatLocalTime(c.endTime));
    return SendActiveDoc(*this, GetCMD(), doc);
}

int CActiveGetUserCertInfoCMDDeal::SendCertInfoJson(int code)
{
    if (code != 0) return SendActiveJson(*this, m_strAction, code, nullptr);
    const SCertInfoV3& c = m_stUserCertInfo;
    neb::CJsonObject data;
    data.Add("DNStringAll", Utf8(CERT_TEXT(c, szDNStringAll)));
    data.Add("UserID", Utf8(CERT_TEXT(c, szUserID)));
    data.Add("UserName", Utf8(CERT_TEXT(c, szUserName)));
    data.Add("DNCode", Utf8(CERT_TEXT(c, szDNCode)));
    data.Add("DisName", Utf8(CERT_TEXT(c, szDisName)));
    data.Add("UniqueId", Utf8(CERT_TEXT(c, szUniqueId)));
    data.Add("IssuerDisName", Utf8(CERT_TEXT(c, szIssuerDisName)));
    data.Add("EncCertSerial", Utf8(CERT_TEXT(c, szCertSerial)));
    data.Add("EMail", Utf8(CERT_TEXT(c, szEMail)));
    data.Add("Org", Utf8(CERT_TEXT(c, szOrg)));
    data.Add("OrgUnit", Utf8(CERT_TEXT(c, szOrgUnit)));
    data.Add("City", Utf8(CERT_TEXT(c, szCity)));
    data.Add("State", Utf8(CERT_TEXT(c, szState)));
    data.Add("Descption", Utf8(CERT_TEXT(c, szDescption)));
    data.Add("Version", std::to_string(c.nVersion));
    // The signing certificate gives only its serial number; every other field here comes from the
    // encryption certificate.
    data.Add("SignCertSerial", Utf8(CERT_TEXT(m_stSignCertInfo, szCertSerial)));
    data.Add("BeginTime", FormatLocalTime(c.beginTime));
    data.Add("EndTime", FormatLocalTime(c.endTime));
    // Counted when the reply is built. The markers -1 and -2 pass through unchanged, so an expired
    // certificate is still reported with code 0.
    data.Add("ValidDays", CertValidDays(time(nullptr), c.beginTime, c.endTime));
    return SendActiveJson(*this, m_strAction, 0, &data);
}

// The request body is not read, so unlike the other two commands this one also answers an empty
// request.
int CActiveGetUserCertInfoCMDDeal::DealUIRequest(const unsigned char*, int)
{
    int code = GetUserCertInfo();
    if (!m_strAction.empty()) return SendCertInfoJson(code);
    return code != 0 ? SendActiveError(*this, GetCMD(), code) : SendCertInfoXml();
}

// A request without DNInfoKey yields an empty key and 0, so that case is left to GetALLDNInfo.
// When the element occurs more than once, each one overwrites the one before.
int CActiveGetDNInfoCMDDeal::ParseDNInfoXml(const unsigned char* data, int len, std::string& key)
{
    key.clear();
    int err = 0;
    xmlDocPtr doc = ReadActiveRequest(data, len, &err);
    if (doc == nullptr) return V4_E_INNER_DATA_ERROR;
    int ret = 0;
    for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n != nullptr; n = n->next) {
        if (xmlStrcmp(n->name, BAD_CAST "DNInfoKey") != 0) continue;
        // libxml2 returns a copy here, which has to be released with xmlFree once it is in the
        // string.
        xmlChar* content = xmlNodeGetContent(n);
        key = content != nullptr ? reinterpret_cast<const char*>(content) : "";
        if (content != nullptr) xmlFree(content);
    }
    if (key.size() > 255) ret = V4_E_INNER_DATA_ERROR;
    xmlFreeDoc(doc);
    return ret;
}

int CActiveGetDNInfoCMDDeal::GetALLDNInfo(const std::string& key)
{
    // This changes the shared service object, not just this handler, and the change stays even
    // when the read below fails.
    CAuthClientService::Instance()->SetAuthType(1);
    std::string cert;
    if (ReadKeyCert(kSignCertType, kDnCertRoom, cert) != 0) return V4_E_KEY_GET_CERT_FAIL;
    int certLen = static_cast<int>(cert.size());
    if (key == "ALL") {
        int count = 0;
        // The first call has no buffer and asks only for the number of parts; the second fills the
        // array. Both report failure as 0, the opposite of GetCertInfo.
        if (GetCertAllDNInfo(cert.data(), certLen, nullptr, &count) == 0 || count <= 0) return VE_E_KEY_GET_DN_FAIL;
        // The cap bounds the allocation: a count of 70 becomes 64, and the second call is told 64.
        if (count > kMaxDnParts) count = kMaxDnParts;
        std::vector<SDNInfo> parts(static_cast<size_t>(count));
        memset(parts.data(), 0, parts.size() * sizeof(SDNInfo));
        int filled = GetCertAllDNInfo(cert.data(), certLen, parts.data(), &count);
        if (filled > 0) {
            // Shrinks to what was really filled, so that no zeroed entries reach the reply. With
            // nothing filled, m_dnParts stays as it was and the result is still 0.
            parts.resize(static_cast<size_t>(filled < count ? filled : count));
            m_dnParts.swap(parts);
        }
        return 0;
    }
    char value[256] = {0};
    if (GetCertDNInfo(cert.data(), certLen, key.c_str(), value, sizeof(value)) == 0) return VE_E_KEY_GET_DN_FAIL;
    m_strValue = Field(value, sizeof(value));
    return 0;
}

// An empty body returns -1 with no reply sent; every later failure is answered with an error
// document.
int CActiveGetDNInfoCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    std::string key;
    int code = ParseDNInfoXml(data, len, key);
    if (code == 0) code = GetALLDNInfo(key);
    if (code != 0) return SendActiveError(*this, GetCMD(), code);
    CActiveReplyDoc doc;
    if (key == "ALL") {
        for (const SDNInfo& part : m_dnParts) {
            std::string name = Field(part.szDNkey, sizeof(part.szDNkey));
            // A part the library names with no valid element name is left out.
            if (xmlValidateNCName(BAD_CAST name.c_str(), 0) != 0) continue;
            doc.AddText(doc.Root(), name.c_str(), Field(part.szDNvalue, sizeof(part.szDNvalue)));
        }
    } else {
        doc.AddText(doc.Root(), "DNInfoValue", m_strValue);
    }
    return SendActiveDoc(*this, GetCMD(), doc);
}

int CActiveGetUserCertCMDDeal::GetCert(int type)
{
    if (!KeyEngineLoaded()) return V4_E_AUTH_TYPE_ERROR;
    // Any unknown type falls back to the encryption certificate rather than being refused.
    int use = type == kSignCertType || type == kRootCertType ? type : kEncCertType;
    std::string cert;
    if (ReadKeyCert(use, kUserCertRoom, cert) != 0) return V4_E_KEY_GET_CERT_FAIL;
    m_strCert = EncodeBase64Text(cert.data(), cert.size(), kUserCertTextMax);
    // Empty text is the sign that encoding failed, so it must not be sent as a certificate.
    return m_strCert.empty() ? V4_E_KEY_GET_CERT_FAIL : 0;
}

int CActiveGetUserCertCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    int type = kEncCertType;
    int code = 0;
    if (!m_strAction.empty()) {
        neb::CJsonObject req;
        code = ParseJsonRequest(data, len, 16384, req);
        req.Get("certType", type);
    } else {
        std::string text;
        code = ParseActiveFirstChild(data, len, 64, text) == 0 ? 0 : V4_E_INNER_DATA_ERROR;
        // Text that is no number gives 0, which GetCert turns into the encryption certificate.
        type = static_cast<int>(strtol(text.c_str(), nullptr, 10));
    }
    if (code == 0) code = GetCert(type);
    if (!m_strAction.empty()) {
        neb::CJsonObject out;
        out.Add("userCert", m_strCert);
        // SendActiveJson drops the object when the code is not 0, so userCert appears only on
        // success. The certType sent back is the one requested, not the one GetCert fell back to:
        // a request for 7 gets 7.
        return SendActiveJson(*this, m_strAction, code, &out, "certType", type);
    }
    if (code != 0) return SendActiveError(*this, GetCMD(), code);
    CActiveReplyDoc doc;
    // AddText would cut the base64 text at 1023 bytes.
    doc.AddLongText(doc.Root(), "UserCert", m_strCert);
    return SendActiveDoc(*this, GetCMD(), doc);
}
