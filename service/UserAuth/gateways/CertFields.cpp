/*
 * Turns an OpenSSL certificate into plain strings and times: names as text, digests over DER
 * encodings, and the whole as PEM. The overload for raw bytes converts them first and hands the
 * result to the X509 one, which does the work and rejects a null certificate.
 */
#include "CertFields.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include "v4_util.h"

std::string X509PemText(X509* cert)
{
    char* pem = nullptr;
    int len = 0;
    std::string s;
    if (X509ToPEM(cert, &pem, &len) == 0) s.assign(pem, len);
    FreeCFData(pem, 0, 0);
    return s;
}

namespace {

std::string NameText(const X509_NAME* name)
{
    char buf[1024] = {0};
    X509_NAME_oneline(name, buf, sizeof(buf));
    return buf;
}

time_t AsnTime(const ASN1_TIME* t)
{
    // 0 stands for a missing or unreadable time. ASN.1 times convert to GMT, hence timegm and not
    // mktime.
    struct tm tm {};
    return t && ASN1_TIME_to_tm(t, &tm) ? timegm(&tm) : 0;
}

std::string DigestHex(const EVP_MD* md, const unsigned char* data, int len)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The i2d functions report failure as a length of zero or less, so a failed encoding ends as
    // an empty digest.
    if (len <= 0 || !EVP_Digest(data, len, out, &n, md, nullptr)) {
        return std::string();
    }
    return util::qg_bintohex(out, n);
}

}  // namespace

bool GetCertFields(X509* cert, SCertFields& out)
{
    if (cert == nullptr) {
        return false;
    }
    out.subject = NameText(X509_get_subject_name(cert));
    out.issuer = NameText(X509_get_issuer_name(cert));
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(X509_get_subject_name(cert), &der);
    out.dnCode = DigestHex(EVP_sha1(), der, n);
    OPENSSL_free(der);
    // Must be null again: i2d allocates only then, and would otherwise write into the freed
    // buffer.
    der = nullptr;
    n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    out.keyPin = DigestHex(EVP_sha256(), der, n);
    OPENSSL_free(der);
    out.notBefore = AsnTime(X509_get0_notBefore(cert));
    out.notAfter = AsnTime(X509_get0_notAfter(cert));
    out.pem = X509PemText(cert);
    // The times do not count here, and on false the fields read so far stay in out.
    return !out.dnCode.empty() && !out.keyPin.empty() && !out.pem.empty();
}

bool GetCertFields(const char* cert, int len, SCertFields& out)
{
    X509* x = CertToX509(cert, len);
    bool ok = GetCertFields(x, out);
    X509_free(x);
    return ok;
}

std::string FormatLocalTime(time_t t)
{
    struct tm tm {};
    char buf[32] = {0};
    localtime_r(&t, &tm);
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}
