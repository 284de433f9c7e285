#include "TlcpCertCache.h"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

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

CCertCache& Cache() {
    static CCertCache* cache = new CCertCache; // outlives exit handlers
    return *cache;
}

} // namespace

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
