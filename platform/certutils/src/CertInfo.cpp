// Certificate fields, distinguished names and public keys.
#include <CertUtils.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Bounded copy, always NUL-ended.
void Put(char* out, size_t size, const std::string& text)
{
    if (size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

// UTF-8 text into the local code page; the UTF-8 text when it has no GBK form.
std::string ToLocal(const std::string& utf8)
{
    std::string out(utf8.size() * 2 + 1, '\0');
    if (UTF8toStr(utf8.c_str(), &out[0], static_cast<int>(out.size())) != 0) return utf8;
    out.resize(strlen(out.c_str()));
    return out;
}

std::string EntryText(const X509_NAME_ENTRY* e)
{
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (n < 0) return std::string();
    std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return ToLocal(s);
}

std::string Part(const X509_NAME* name, int nid)
{
    int i = name ? X509_NAME_get_index_by_NID(name, nid, -1) : -1;
    return i < 0 ? std::string() : EntryText(X509_NAME_get_entry(name, i));
}

std::string OneLine(const X509_NAME* name)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return std::string();
    unsigned long flags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SPC_EQ) | ASN1_STRFLGS_UTF8_CONVERT;
    std::string s;
    if (X509_NAME_print_ex(bio, name, 0, flags) >= 0) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        if (n > 0) s.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return ToLocal(s);
}

std::string KeyName(const X509_NAME_ENTRY* e)
{
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) return OBJ_nid2sn(nid);
    char buf[128];
    OBJ_obj2txt(buf, sizeof(buf), obj, 1);
    return buf;
}

bool Time(const ASN1_TIME* t, time_t* out)
{
    struct tm tm;
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    *out = timegm(&tm);
    return true;
}

std::string Serial(const X509* x)
{
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* hex = bn ? BN_bn2hex(bn) : nullptr;
    std::string s = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
}

int WithCert(const void* cert, int len, X509** x)
{
    *x = CertToX509(cert, len);
    return *x ? 0 : -2;
}

}  // namespace

extern "C" {

EVP_PKEY* GetCertEvpPubKey(const void* cert, int len)
{
    X509* x = CertToX509(cert, len);
    if (!x) return nullptr;
    EVP_PKEY* key = X509_get_pubkey(x);
    X509_free(x);
    return key;
}

int PubKeyToBin(EVP_PKEY* key, unsigned char* out, int* len)
{
    if (!key || !out || !len || *len <= 0) return -1;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC || EVP_PKEY_is_a(key, "SM2")) {
        unsigned char point[133];
        size_t n = 0;
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof(point), &n) != 1 ||
            n < 3 || point[0] != 0x04)
            return -2;
        if (static_cast<int>(n - 1) > *len) return -3;
        memcpy(out, point + 1, n - 1);
        *len = static_cast<int>(n - 1);
        return 0;
    }
    int n = i2d_PublicKey(key, nullptr);
    if (n <= 0) return -2;
    if (n > *len) return -3;
    unsigned char* p = out;
    *len = i2d_PublicKey(key, &p);
    return *len == n ? 0 : -2;
}

int GetCertIssueInfo(const void* cert, int len, char* out, int outSize)
{
    if (!out || outSize <= 0) return -1;
    X509* x = nullptr;
    if (WithCert(cert, len, &x) != 0) return -2;
    const X509_NAME* issuer = X509_get_issuer_name(x);
    std::string cn = Part(issuer, NID_commonName);
    Put(out, static_cast<size_t>(outSize), cn.empty() ? OneLine(issuer) : cn);
    X509_free(x);
    return 0;
}

int GetCertInfoX(X509* x, SCertInfoV3* info, int infoSize, int kind)
{
    if (!x || !info || infoSize < static_cast<int>(sizeof(SCertInfoV3))) return -1;
    memset(info, 0, sizeof(*info));
    const X509_NAME* subject = X509_get_subject_name(x);
    const X509_NAME* issuer = X509_get_issuer_name(x);
    std::string cn = Part(subject, NID_commonName);
    Put(info->szUserName, sizeof(info->szUserName), cn);
    Put(info->szDisName, sizeof(info->szDisName), cn);
    Put(info->szUserID, sizeof(info->szUserID), Part(subject, NID_userId));
    char hash[16];
    snprintf(hash, sizeof(hash), "%08lx", X509_NAME_hash_ex(subject, nullptr, nullptr, nullptr));
    Put(info->szDNCode, sizeof(info->szDNCode), hash);
    EVP_PKEY* key = X509_get0_pubkey(x);
    info->nBits = key ? EVP_PKEY_get_bits(key) : 0;
    info->nVersion = static_cast<int>(X509_get_version(x)) + 1;
    Put(info->szDNStringAll, sizeof(info->szDNStringAll), OneLine(subject));
    Put(info->szIssuerDisName, sizeof(info->szIssuerDisName), Part(issuer, NID_commonName));
    Put(info->szIssuerDNStringAll, sizeof(info->szIssuerDNStringAll), OneLine(issuer));
    Put(info->szCertSerial, sizeof(info->szCertSerial), Serial(x));
    Put(info->szEMail, sizeof(info->szEMail), Part(subject, NID_pkcs9_emailAddress));
    Put(info->szOrg, sizeof(info->szOrg), Part(subject, NID_organizationName));
    Put(info->szOrgUnit, sizeof(info->szOrgUnit), Part(subject, NID_organizationalUnitName));
    Put(info->szCity, sizeof(info->szCity), Part(subject, NID_localityName));
    Put(info->szProvince, sizeof(info->szProvince), Part(subject, NID_stateOrProvinceName));
    Put(info->szState, sizeof(info->szState), Part(subject, NID_countryName));
    Put(info->szDescption, sizeof(info->szDescption), Part(subject, NID_description));
    Put(info->szUniqueId, sizeof(info->szUniqueId), Part(subject, NID_serialNumber));
    if (!Time(X509_get0_notBefore(x), &info->beginTime) || !Time(X509_get0_notAfter(x), &info->endTime)) return -3;
    return 0;
}

int GetCertInfo(const void* cert, int len, SCertInfoV3* info, int infoSize, int kind)
{
    X509* x = nullptr;
    if (WithCert(cert, len, &x) != 0) return -2;
    int rc = GetCertInfoX(x, info, infoSize, kind);
    X509_free(x);
    return rc;
}

int GetCertDNInfo(const void* cert, int len, const char* key, char* out, int outSize)
{
    if (!key || !out || outSize <= 0) return 0;
    out[0] = '\0';
    int nid = OBJ_txt2nid(key);
    if (nid == NID_undef) nid = OBJ_ln2nid(key);
    if (nid == NID_undef) return 0;
    X509* x = nullptr;
    if (WithCert(cert, len, &x) != 0) return 0;
    std::string value = Part(X509_get_subject_name(x), nid);
    X509_free(x);
    Put(out, static_cast<size_t>(outSize), value);
    return static_cast<int>(strlen(out));
}

int GetCertAllDNInfo(const void* cert, int len, SDNInfo* out, int* count)
{
    if (!count) return 0;
    X509* x = nullptr;
    if (WithCert(cert, len, &x) != 0) return 0;
    const X509_NAME* subject = X509_get_subject_name(x);
    int total = X509_NAME_entry_count(subject);
    if (out) {
        if (total > *count) total = *count;
        for (int i = 0; i < total; ++i) {
            const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
            Put(out[i].szDNkey, sizeof(out[i].szDNkey), KeyName(e));
            Put(out[i].szDNvalue, sizeof(out[i].szDNvalue), EntryText(e));
        }
    }
    *count = total;
    X509_free(x);
    return total;
}

}  // extern "C"
