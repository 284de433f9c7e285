// Certificates between PEM, DER, bare base64 and X509 objects, and chains.
#include <CertUtils.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool LooksPem(const void* data, int len)
{
    static const char kTag[] = "-----BEGIN";
    const char* p = static_cast<const char*>(data);
    const char* end = p + len;
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    return end - p >= static_cast<long>(sizeof(kTag) - 1) && memcmp(p, kTag, sizeof(kTag) - 1) == 0;
}

// Bare base64 of a DER certificate; empty when it is not base64.
std::string DecodeBase64(const void* data, int len)
{
    std::string clean;
    const char* p = static_cast<const char*>(data);
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\0') break;
        if (isspace(c)) continue;
        if (!isalnum(c) && c != '+' && c != '/' && c != '=') return std::string();
        clean.push_back(static_cast<char>(c));
    }
    if (clean.empty() || clean.size() % 4 != 0) return std::string();
    std::string out(clean.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return std::string();
    size_t pad = 0;
    if (clean[clean.size() - 1] == '=') ++pad;
    if (clean[clean.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Copies a memory BIO's content into a fresh NUL-ended malloc buffer.
int TakeText(BIO* bio, char** out, int* outLen)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || n >= INT_MAX) return -3;
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!copy) return -4;
    memcpy(copy, data, static_cast<size_t>(n));
    copy[n] = '\0';
    *out = copy;
    *outLen = static_cast<int>(n);
    return 0;
}

STACK_OF(X509)* Pkcs7Certs(PKCS7* p7)
{
    if (!p7) return nullptr;
    STACK_OF(X509)* certs = nullptr;
    int type = OBJ_obj2nid(p7->type);
    if (type == NID_pkcs7_signed && p7->d.sign)
        certs = p7->d.sign->cert;
    else if (type == NID_pkcs7_signedAndEnveloped && p7->d.signed_and_enveloped)
        certs = p7->d.signed_and_enveloped->cert;
    STACK_OF(X509)* out = nullptr;
    if (certs && sk_X509_num(certs) > 0) out = X509_chain_up_ref(certs);
    PKCS7_free(p7);
    return out;
}

}  // namespace

extern "C" {

X509* DerToX509(const void* der, int len)
{
    if (!der || len <= 0) return nullptr;
    const unsigned char* p = static_cast<const unsigned char*>(der);
    X509* x = d2i_X509(nullptr, &p, len);
    return x;
}

X509* PemToX509(const char* pem, int len)
{
    if (!pem || len <= 0) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem, len);
    X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return x;
}

X509* CertToX509(const void* cert, int len)
{
    if (!cert || len <= 0) return nullptr;
    if (LooksPem(cert, len)) return PemToX509(static_cast<const char*>(cert), len);
    X509* x = DerToX509(cert, len);
    if (x) return x;
    std::string der = DecodeBase64(cert, len);
    return der.empty() ? nullptr : DerToX509(der.data(), static_cast<int>(der.size()));
}

STACK_OF(X509)* CertToChain(const void* data, int len)
{
    if (!data || len <= 0) return nullptr;
    if (!LooksPem(data, len)) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        STACK_OF(X509)* certs = Pkcs7Certs(d2i_PKCS7(nullptr, &p, len));
        if (certs) return certs;
        X509* x = DerToX509(data, len);
        if (!x) return nullptr;
        certs = sk_X509_new_null();
        if (!certs || !sk_X509_push(certs, x)) {
            X509_free(x);
            sk_X509_free(certs);
            return nullptr;
        }
        return certs;
    }
    BIO* bio = BIO_new_mem_buf(data, len);
    if (!bio) return nullptr;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    STACK_OF(X509)* certs = sk_X509_new_null();
    for (int i = 0; infos && certs && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && sk_X509_push(certs, info->x509)) info->x509 = nullptr;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (certs && sk_X509_num(certs) == 0) {
        // A PEM PKCS#7 holds its certificates inside.
        sk_X509_free(certs);
        (void)BIO_reset(bio);
        certs = Pkcs7Certs(PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr));
    }
    BIO_free(bio);
    return certs;
}

int X509ToPEM(X509* x509, char** pem, int* pemLen)
{
    if (!x509 || !pem || !pemLen) return -1;
    *pem = nullptr;
    *pemLen = 0;
    BIO* bio = BIO_new(BIO_s_mem());
    int rc = (bio && PEM_write_bio_X509(bio, x509) == 1) ? TakeText(bio, pem, pemLen) : -2;
    BIO_free(bio);
    return rc;
}

int X509ToDer(X509* x509, unsigned char** der, int* derLen)
{
    if (!x509 || !der || !derLen) return -1;
    *der = nullptr;
    *derLen = 0;
    int n = i2d_X509(x509, nullptr);
    if (n <= 0) return -2;
    unsigned char* buf = static_cast<unsigned char*>(malloc(static_cast<size_t>(n)));
    if (!buf) return -4;
    unsigned char* p = buf;
    if (i2d_X509(x509, &p) != n) {
        free(buf);
        return -2;
    }
    *der = buf;
    *derLen = n;
    return 0;
}

int CertToPEM(const void* cert, int len, char** pem, int* pemLen)
{
    if (pem) *pem = nullptr;
    X509* x = CertToX509(cert, len);
    if (!x) return -2;
    int rc = X509ToPEM(x, pem, pemLen);
    X509_free(x);
    return rc;
}

int XChainToPEM(STACK_OF(X509)* chain, char** pem, int* pemLen)
{
    if (!chain || !pem || !pemLen) return -1;
    *pem = nullptr;
    *pemLen = 0;
    if (sk_X509_num(chain) == 0) return -2;
    BIO* bio = BIO_new(BIO_s_mem());
    int rc = bio ? 0 : -4;
    for (int i = 0; rc == 0 && i < sk_X509_num(chain); ++i)
        if (PEM_write_bio_X509(bio, sk_X509_value(chain, i)) != 1) rc = -2;
    if (rc == 0) rc = TakeText(bio, pem, pemLen);
    BIO_free(bio);
    return rc;
}

void FreeCFData(void* data, int type, int len)
{
    if (!data) return;
    if (len > 0) OPENSSL_cleanse(data, static_cast<size_t>(len));
    free(data);
}

}  // extern "C"
