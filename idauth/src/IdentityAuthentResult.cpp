/*
 * Turns the result of one operation into its JSON answer. toJsonString finds the operation's row
 * in a table, and Write builds an envelope of errcode and errMsg and adds an authResult object
 * shaped by the row's form. Rows of plain text members are pure data, pairs of a JSON key and a
 * pointer to member, so such an operation needs a row and no code. FailureAnswer yields the bare
 * envelope.
 */
#include "IdentityAuthentResult.h"

#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

using Member = std::string IdentityAuthentResult::*;

// One text member of "authResult": its key and where its value comes from.
struct SField {
    // Must point to text that outlives the table, which string literals do.
    const char* key;
    Member member;
};

// Takes over root and deletes it, so the caller must not touch the tree afterwards. A null root or
// a failed print gives an empty text.
std::string Print(cJSON* root)
{
    std::string text;
    char* printed = root ? cJSON_PrintUnformatted(root) : nullptr;
    if (printed != nullptr) text = printed;
    free(printed);
    cJSON_Delete(root);
    return text;
}

cJSON* Envelope(int code, const std::string& message)
{
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return nullptr;
    // Widened as signed first, so -12 stays a two's complement number in 64 bits, the form
    // JsonIntOf reads back. That function takes a value as negative only when the sign is -1 and
    // the number is below zero, so positive codes can carry the sign -1 too.
    cJSON_AddItemToObject(root, "errcode", cJSON_CreateInt(static_cast<uint64>(static_cast<int64>(code)), -1));
    cJSON_AddItemToObject(root, "errMsg", cJSON_CreateString(message.c_str()));
    return root;
}

// An empty list is written as an empty text, not as an empty array.
void AddList(cJSON* obj, const char* name, const std::vector<std::string>& values)
{
    // Readers have to accept both forms under one name: no values give "", while a single value
    // still gives an array of one.
    if (values.empty()) {
        cJSON_AddItemToObject(obj, name, cJSON_CreateString(""));
        return;
    }
    cJSON* array = cJSON_CreateArray();
    for (const auto& v : values) cJSON_AddItemToArray(array, cJSON_CreateString(v.c_str()));
    cJSON_AddItemToObject(obj, name, array);
}

// A fixed-width record text, whether or not it is NUL-terminated.
std::string RecordText(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

// The text is in the time zone of the process, not in UTC.
std::string LocalTime(time_t t)
{
    struct tm tmv;
    memset(&tmv, 0, sizeof(tmv));
    localtime_r(&t, &tmv);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return text;
}

}  // namespace

// The writers, in the order their names are matched.
struct SResultWriters {
    using R = IdentityAuthentResult;
    // Fields writes the members listed in the row and EnvelopeOnly adds no authResult. The other
    // forms are built in Write, and their rows leave the field list empty.
    enum Form { Fields, EnvelopeOnly, Sms, QueryCert, CertInfo, AuthMethods, AppList };
    struct SWriter {
        const char* authType;
        Form form;
        std::vector<SField> fields;
    };

    // The order of the list is the order of the members in the answer.
    static std::vector<SField> LoginFields()
    {
        return {{"uuid", &R::m_uuid},
                {"identifyToken", &R::m_idToken},
                {"lastLoginTime", &R::m_lastLoginTime},
                {"lastLoginIp", &R::m_lastLoginIp},
                {"lastLoginDevice", &R::m_lastLoginDevice},
                {"idTokenExpireTime", &R::m_expireTime}};
    }

    // Built once, on the first call. Each operation the factory offers needs a row here under the
    // same name, or toJsonString returns an empty text for it.
    static const std::vector<SWriter>& Table()
    {
        static const std::vector<SWriter> table = {
            {"pwdauth", Fields, LoginFields()},
            {"certauth", Fields, LoginFields()},
            {"smsauth", Sms, {}},
            {"faceRealNameAuth", EnvelopeOnly, {}},
            {"onlineScanCode", EnvelopeOnly, {}},
            {"offlineScanCode", Fields, {{"randCode", &R::m_encData}}},
            {"queryIdCertification", QueryCert, {}},
            {"queryHaveCert", Fields, {{"isHaveCert", &R::m_isHaveCert}}},
            {"changeKeyPassword", EnvelopeOnly, {}},
            {"onlineUpdateCert", Fields,
             {{"identifyToken", &R::m_idToken}, {"idTokenExpireTime", &R::m_expireTime},
              {"certEntityId", &R::m_certEntityId}, {"orgId", &R::m_orgId}}},
            {"getAuthMethods", AuthMethods, {}},
            {"queryCertInfo", CertInfo, {}},
            {"logout", EnvelopeOnly, {}},
            {"changePwd", EnvelopeOnly, {}},
            {"activeCodeAuth", Fields,
             {{"uuid", &R::m_uuid}, {"identifyToken", &R::m_idToken}, {"idTokenExpireTime", &R::m_expireTime}}},
            {"tokenAuth", EnvelopeOnly, {}},
            {"refreshToken", Fields, {{"identifyToken", &R::m_idToken}, {"idTokenExpireTime", &R::m_expireTime}}},
            {"sendCode", EnvelopeOnly, {}},
            {"resetPwd", EnvelopeOnly, {}},
            {"GetUserAPPList", AppList, {}},
            {"getUserInfo", Fields,
             {{"name", &R::m_name}, {"gender", &R::m_gender}, {"phone", &R::m_phoneNum}, {"title", &R::m_titles},
              {"titleRank", &R::m_rank}, {"secretLevel", &R::m_secretLevel},
              {"organization", &R::m_organizationName}, {"accountStatus", &R::m_accountStatus},
              {"account", &R::m_userAccount}, {"email", &R::m_email}}},
            {"getDynamicCode", Fields, {{"code", &R::m_dynamicCode}}},
            {"PwdWithCert", Fields, PwdWithCertFields()},
            {"PwdWithSms", Fields, PwdWithCertFields()},
            {"getImageCode", Fields, {{"imagecode", &R::m_imageCode}}},
            {"findPwd", Fields, {{"phone", &R::m_phoneNum}}},
            {"smsCodeAuth", EnvelopeOnly, {}},
            {"openDevice", EnvelopeOnly, {}},
            {"refreshJwtToken", Fields, {{"accessToken", &R::m_jwtToken}}},
            {"getCode", Fields, {{"code", &R::m_code}, {"state", &R::m_state}}},
        };
        return table;
    }

    // Serves PwdWithSms as well. Unlike LoginFields it has no uuid, and the token comes after the
    // login history.
    static std::vector<SField> PwdWithCertFields()
    {
        return {{"lastLoginTime", &R::m_lastLoginTime},
                {"lastLoginIp", &R::m_lastLoginIp},
                {"lastLoginDevice", &R::m_lastLoginDevice},
                {"identifyToken", &R::m_idToken},
                {"idTokenExpireTime", &R::m_expireTime}};
    }

    static cJSON* FieldsObject(const R& r, const std::vector<SField>& fields)
    {
        cJSON* obj = cJSON_CreateObject();
        // An empty member is written as "" and not left out, so the keys of an answer do not
        // depend on the values.
        for (const auto& f : fields) cJSON_AddItemToObject(obj, f.key, cJSON_CreateString((r.*f.member).c_str()));
        return obj;
    }

    static std::string Write(const R& r, const SWriter& w)
    {
        // This text is the complete answer, so errcode and errMsg are not added, not even for a
        // failed call; whoever fills m_appUserList has to supply a whole reply.
        if (w.form == AppList) return r.m_appUserList;
        cJSON* root = Envelope(r.m_errCode, r.m_authMessage);
        if (root == nullptr) return std::string();
        // Stays null for forms without details, and authResult is then left out altogether.
        cJSON* result = nullptr;
        switch (w.form) {
        case Fields: result = FieldsObject(r, w.fields); break;
        case Sms:
            // The first step answers with the bare envelope; the login data and the next method
            // follow in the second.
            if (!r.m_firstStep) {
                result = FieldsObject(r, {{"uuid", &R::m_uuid},
                                          {"lastLoginTime", &R::m_lastLoginTime},
                                          {"lastLoginIp", &R::m_lastLoginIp},
                                          {"lastLoginDevice", &R::m_lastLoginDevice},
                                          {"identifyToken", &R::m_idToken}});
                // The text "NULL", not a JSON null, says that no further method is needed. When
                // several are stored, just the first is reported.
                const char* next = r.m_nextAuthMethods.empty() ? "NULL" : r.m_nextAuthMethods.front().c_str();
                cJSON_AddItemToObject(result, "nextAuthType", cJSON_CreateString(next));
            }
            break;
        case QueryCert:
            result = FieldsObject(r, {{"shouldCertification", &R::m_showedCertification}});
            // Goes through AddList, so an empty selection appears as "" here.
            AddList(result, "certificationSelections", r.m_idCertifications);
            AddList(result, "imageCertificationSelections", r.m_idImageCertifications);
            break;
        case AuthMethods:
            result = cJSON_CreateObject();
            AddList(result, "suportAuthMethods", r.m_suportAuthMethods);
            break;
        case CertInfo:
            result = cJSON_CreateObject();
            cJSON_AddItemToObject(result, "userBegineTime", cJSON_CreateString(LocalTime(r.m_certInfo.beginTime).c_str()));
            cJSON_AddItemToObject(result, "userEndTime", cJSON_CreateString(LocalTime(r.m_certInfo.endTime).c_str()));
            // sizeof gives the width of the array inside the record, which bounds the read when no
            // NUL is present; it would be wrong for a pointer member.
            cJSON_AddItemToObject(result, "issuerDNString", cJSON_CreateString(RecordText(r.m_certInfo.szIssuerDNStringAll, sizeof(r.m_certInfo.szIssuerDNStringAll)).c_str()));
            cJSON_AddItemToObject(result, "userDNString", cJSON_CreateString(RecordText(r.m_certInfo.szDNStringAll, sizeof(r.m_certInfo.szDNStringAll)).c_str()));
            break;
        // EnvelopeOnly ends up here; AppList has already returned above.
        default: break;
        }
        // From here on root owns result, and Print deletes both together.
        if (result != nullptr) cJSON_AddItemToObject(root, "authResult", result);
        return Print(root);
    }
};

// The certificate record is plain data without a constructor. Zeroing it makes the DN texts empty
// and the times 0 until a query fills them.
IdentityAuthentResult::IdentityAuthentResult() { memset(&m_certInfo, 0, sizeof(m_certInfo)); }

// Appends to out and returns a copy of all of it: if out held "x", the returned text starts with
// "x" too. An unknown authType leaves out as it was and returns an empty text, so the two differ
// in that case.
std::string IdentityAuthentResult::toJsonString(std::string& out, const std::string& authType) const
{
    for (const auto& w : SResultWriters::Table()) {
        if (strcasecmp(w.authType, authType.c_str()) == 0) {
            out += SResultWriters::Write(*this, w);
            return out;
        }
    }
    return std::string();
}

// For a failure that has a code and a text but no result object; it has the same two members as
// the envelope in Write.
std::string FailureAnswer(int code, const std::string& text) { return Print(Envelope(code, text)); }
