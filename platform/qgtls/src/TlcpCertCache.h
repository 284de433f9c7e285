// Parsed gateway certificates by their exact DER bytes. libcrypto 3.0 spends
// most of a TLCP handshake decoding the SM2 keys of the gateway's
// certificates, which are the same on every connection to it: a certificate
// seen before is handed out again (as a new reference) instead of parsed.
#ifndef QGTLS_TLCPCERTCACHE_H
#define QGTLS_TLCPCERTCACHE_H

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

namespace qgtls {

/* The certificate of exactly these bytes (a new reference), or null when
 * they are not one DER certificate. It carries the default SM2 signer
 * identity when it has none, and is never changed once handed out. */
X509* ParseCertificate(const uint8_t* der, size_t length);

/* The uncompressed SM2 point (65 bytes) of a certificate's key; false when
 * it has none. Remembered per certificate object: reading a key's point
 * through libcrypto's parameter calls costs more than a signature check. */
bool CertificatePoint(X509* cert, uint8_t out[65]);

/* Sets the default SM2 signer identity on a certificate that has none:
 * libcrypto 3.0 checks an SM2 certificate signature only with an identity,
 * and national certificates use the default one. */
void SetDefaultSm2Id(X509* cert);

} // namespace qgtls

#endif
