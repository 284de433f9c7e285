#include "TlcpCertCache.h"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "TlcpCrypto.h"

namespace qgtls {

namespace {

class CCertCache {
public:
    X509* Find(const uint8_t* der, size_t length) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const SEntry& e : m_entries) {
            if (e.cert && e.der.size() == length && std::memcmp(e.der.data(), der, length) == 0) {
                X509_up_ref(e.cert);
                return e.cert;
            }
        }
        return nullptr;
    }
    void Add(const uint8_t* der, size_t length, X509* cert) {
        std::lock_guard<std::mutex> guard(m_lock);
        SEntry& e = m_entries[m_next];
        m_next = (m_next + 1) % m_entries.size();
        X509_free(e.cert);
        X509_up_ref(cert);
        e.cert = cert;
        e.der.assign(der, der + length);
    }

private:
    struct SEntry {
        std::vector<uint8_t> der;
        X509* cert = nullptr;
    };
    std::mutex m_lock;
    std::array<SEntry, 16> m_entries;
    size_t m_next = 0;
};

// Points of certificates by object; each entry holds a reference, so no
// other certificate can take a remembered address.
class CPointCache {
public:
    bool Find(X509* cert, uint8_t out[65]) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const SEntry& e : m_entries) {
            if (e.cert == cert) {
                std::memcpy(out, e.point, 65);
                return true;
            }
        }
        return false;
    }
    void Add(X509* cert, const uint8_t point[65]) {
        std::lock_guard<std::mutex> guard(m_lock);
        SEntry& e = m_entries[m_next];
        m_next = (m_next + 1) % m_entries.size();
        X509_free(e.cert);
        X509_up_ref(cert);
        e.cert = cert;
        std::memcpy(e.point, point, 65);
    }

private:
    struct SEntry {
        X509* cert = nullptr;
        uint8_t point[65] = {};
    };
    std::mutex m_lock;
    std::array<SEntry, 16> m_entries;
    size_t m_next = 0;
};

CPointCache& Points() {
    static CPointCache* cache = new CPointCache; // outlives exit handlers
    return *cache;
}

CCertCache& Cache() {
    static CCertCache* cache = new CCertCache; // outlives exit handlers
    return *cache;
}

} // namespace

bool CertificatePoint(X509* cert, uint8_t out[65]) {
    if (!cert)
        return false;
    if (Points().Find(cert, out))
        return true;
    if (!Sm2PublicPoint(X509_get0_pubkey(cert), out))
        return false;
    Points().Add(cert, out);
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
    if (X509* known = Cache().Find(der, length))
        return known;
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, long(length));
    if (!cert || p != der + length) {
        X509_free(cert);
        return nullptr;
    }
    SetDefaultSm2Id(cert);
    Cache().Add(der, length, cert);
    return cert;
}

} // namespace qgtls
