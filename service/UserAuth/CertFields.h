// What the certificate lists and the TLS contexts read from a certificate
// given as DER or PEM bytes.
#ifndef USERAUTH_CERTFIELDS_H
#define USERAUTH_CERTFIELDS_H

#include <openssl/x509.h>
#include <time.h>

#include <string>
#include <vector>

struct SCertFields {
    std::string subject;    // one-line subject name
    std::string issuer;     // one-line issuer name
    std::string dnCode;     // SHA-1 of the DER subject name, 40 hex digits
    std::string keyPin;     // SHA-256 of the DER public key, 64 hex digits
    time_t notBefore = 0;
    time_t notAfter = 0;
    std::string pem;
};

// The first certificate of DER or PEM bytes; null when unreadable (free it).
X509* CertToX509(const char* cert, int len);
// Every certificate of a PEM chain, or the one DER certificate (free each).
std::vector<X509*> CertToChain(const char* chain, int len);
std::string X509ToPEM(X509* cert);
bool GetCertFields(X509* cert, SCertFields& out);
bool GetCertFields(const char* cert, int len, SCertFields& out);
// Local time as "%Y-%m-%d %H:%M:%S".
std::string FormatLocalTime(time_t t);

#endif
