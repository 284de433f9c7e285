// What the certificate lists and the TLS contexts read from a certificate
// given as DER or PEM bytes. Conversions come from libCertUtils.
#ifndef USERAUTH_CERTFIELDS_H
#define USERAUTH_CERTFIELDS_H

#include <CertUtils.h>
#include <openssl/x509.h>
#include <time.h>

#include <string>

struct SCertFields {
    std::string subject;    // one-line subject name
    std::string issuer;     // one-line issuer name
    std::string dnCode;     // SHA-1 of the DER subject name, 40 hex digits
    std::string keyPin;     // SHA-256 of the DER public key, 64 hex digits
    time_t notBefore = 0;
    time_t notAfter = 0;
    std::string pem;
};

// The certificate as PEM text; empty on failure.
std::string X509PemText(X509* cert);
bool GetCertFields(X509* cert, SCertFields& out);
bool GetCertFields(const char* cert, int len, SCertFields& out);
// Local time as "%Y-%m-%d %H:%M:%S".
std::string FormatLocalTime(time_t t);

#endif
