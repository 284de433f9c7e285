/*
 * Keeps parsed certificates and their SM2 points in two memos. ParseCertificate looks up the exact
 * bytes and, on a miss, parses them, sets the default signer identity and only then stores the
 * object, so a shared object is complete before another caller gets it. CertificatePoint matches
 * on the object's address, which works because ParseCertificate returns the same object for the
 * same bytes as long as it is remembered.
 */
#include "TlcpCertCache.h"

#include <cstring>
#include <vector>

#include "TlcpCrypto.h"
#include "TlcpMemo.h"

namespace qgtls {

namespace {

struct SParsed {
    std::vector<uint8_t> der;
    X509* cert = nullptr;
};

// Points of certificates by object; each entry holds a reference, so no
// other certificate can take a remembered address.
struct SPoint {
    X509* cert = nullptr;
    uint8_t point[65] = {};
};

// Both outlive exit handlers.
CMemo<SParsed, 16>& Parsed() {
    static auto* memo = new CMemo<SParsed, 16>;
    return *memo;
}

CMemo<SPoint, 16>& Points() {
    static auto* memo = new CMemo<SPoint, 16>;
    return *memo;
}

// Replaces the certificate an entry holds.
void Hold(X509** slot, X509* cert) {
    // Taking the new reference first keeps the certificate alive even when the slot already holds
    // the same one.
    X509_up_ref(cert);
    X509_free(*slot);
    *slot = cert;
}

} // namespace

bool CertificatePoint(X509* cert, uint8_t out[65]) {
    if (!cert)
        return false;
    if (Points().Find([cert](const SPoint& e) { return e.cert == cert; },
                      [out](const SPoint& e) { std::memcpy(out, e.point, 65); }))
        return true;
    if (!Sm2PublicPoint(X509_get0_pubkey(cert), out))
        return false;
    Points().Add([cert, out](SPoint& e) {
        Hold(&e.cert, cert);
        std::memcpy(e.point, out, 65);
    });
    return true;
}

void SetDefaultSm2Id(X509* cert) {
    if (X509_get0_distinguishing_id(cert))
        return;
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    if (id && ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"), 16))
        X509_set0_distinguishing_id(cert, id);
    else
        ASN1_OCTET_STRING_free(id);
}

X509* ParseCertificate(const uint8_t* der, size_t length) {
    X509* known = nullptr;
    if (Parsed().Find(
            [der, length](const SParsed& e) {
                return e.cert && e.der.size() == length && std::memcmp(e.der.data(), der, length) == 0;
            },
            [&known](const SParsed& e) {
                X509_up_ref(e.cert);
                known = e.cert;
            }))
        return known;
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, long(length));
    // d2i_X509 moves p past what it read, so bytes left over after the certificate make the input
    // invalid.
    if (!cert || p != der + length) {
        X509_free(cert);
        return nullptr;
    }
    SetDefaultSm2Id(cert);
    // The memo takes its own reference; the one from d2i_X509 goes to the caller.
    Parsed().Add([der, length, cert](SParsed& e) {
        Hold(&e.cert, cert);
        e.der.assign(der, der + length);
    });
    return cert;
}

} // namespace qgtls
