/*
 * Fills a TAC_UserCertInfo from a UserCertInfo element. A table maps element names to text fields,
 * and the callback looks each child up in it; names not found are skipped.
 */
#include "ActiveCommands.h"
#include "ActiveXml.h"
#include "tauthctrl.h"

#include <cstring>

namespace {

struct CertField {
    const char* name;
    size_t offset;
    size_t size;
};

// Keeps a field's offset and size together, so the copy cannot use another field's length. sizeof
// does not evaluate its operand, so the null pointer is never read.
#define TAC_CERT_FIELD(name, member) \
    {name, offsetof(TAC_UserCertInfo, member), sizeof(static_cast<TAC_UserCertInfo*>(nullptr)->member)}

const CertField kCertFields[] = {
    TAC_CERT_FIELD("UserName", szUserName),       TAC_CERT_FIELD("UserID", szUserID),
    TAC_CERT_FIELD("DNCode", szDNCode),           TAC_CERT_FIELD("DisName", szDisName),
    TAC_CERT_FIELD("UniqueId", szUniqueId),       TAC_CERT_FIELD("IssuerDisName", szIssuerDisName),
    TAC_CERT_FIELD("CertSerial", szCertSerial),   TAC_CERT_FIELD("EMail", szEMail),
    TAC_CERT_FIELD("Org", szOrg),                 TAC_CERT_FIELD("OrgUnit", szOrgUnit),
    TAC_CERT_FIELD("City", szCity),               TAC_CERT_FIELD("State", szState),
    TAC_CERT_FIELD("Descption", szDescption),     TAC_CERT_FIELD("beginTime", szBeginTime),
    TAC_CERT_FIELD("endTime", szEndTime),         TAC_CERT_FIELD("DNStringAll", szDNStringAll),
};

}  // namespace

int CUserCertCMD::ParseData(int, const unsigned char* reply, int len, void* out)
{
    TAC_UserCertInfo* info = static_cast<TAC_UserCertInfo*>(out);
    if (info == nullptr) return -1;
    return TacReadReplyChildren(reply, len, "UserCertInfo", [&](xmlNodePtr n, const char* name) {
        // The version is a number, so it is handled apart from the table, whose fields are all
        // text.
        if (strcmp(name, "Versions") == 0) {
            TacReadElementInt(n, &info->nVersion);
            return;
        }
        for (const CertField& f : kCertFields) {
            if (strcmp(name, f.name) == 0) {
                // The offset counts bytes, hence the char pointer before adding it.
                TacCopyElementText(n, reinterpret_cast<char*>(info) + f.offset, f.size);
                return;
            }
        }
    });
}
