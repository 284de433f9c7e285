// Keys and certificates the engine tests make with OpenSSL itself, never
// through an engine under test.
#ifndef QG_TESTING_TESTCERTIFICATES_H
#define QG_TESTING_TESTCERTIFICATES_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace qgtest {

struct SCertSpec {
    const char* subjectCn;
    const char* issuerCn;
    long serial;
    long notBefore;  // seconds from now
    long notAfter;
    const char* organisation = nullptr;  // an "O" entry before the CN of both names
};

inline X509_NAME* TestCertName(const char* organisation, const char* cn)
{
    X509_NAME* n = X509_NAME_new();
    if (organisation)
        X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(organisation), -1,
                                   -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return n;
}

// A v3 certificate for key's public half, signed by caKey with md.
inline X509* IssueCert(EVP_PKEY* key, EVP_PKEY* caKey, const EVP_MD* md, const SCertSpec& spec)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
    X509_gmtime_adj(X509_getm_notBefore(x), spec.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfter);
    X509_NAME* subject = TestCertName(spec.organisation, spec.subjectCn);
    X509_NAME* issuer = TestCertName(spec.organisation, spec.issuerCn);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_set_pubkey(x, key);
    if (X509_sign(x, caKey, md) <= 0) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

inline std::string CertPem(X509* cert)
{
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string pem(data, n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(b);
    return pem;
}

// Takes an encoder's output (freed here) as bytes; empty on failure.
inline std::string TakeDer(unsigned char* der, int n)
{
    std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

inline std::string CertDer(X509* cert)
{
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    return TakeDer(der, n);
}

// A private key in its own type's DER form (i2d_PrivateKey).
inline std::string PrivateKeyDer(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    return TakeDer(der, n);
}

}  // namespace qgtest

#endif
