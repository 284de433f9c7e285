// The test PKI's files and a loopback connection, without the test
// framework: shared by the TLS layer's tests and by the small client program
// of the TLCP benchmark.
#ifndef QGTLS_TESTS_TLSPKIFILES_H
#define QGTLS_TESTS_TLSPKIFILES_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qgtls/QgTls.h"

namespace qgtls_test {

inline X509* LoadCert(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

inline EVP_PKEY* LoadKey(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

inline int ConnectTcp(int port, const char* addr = "127.0.0.1") {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    // A peer that stops answering must fail the test, not hang it.
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return s;
}

inline bool AddCa(qgtls::CTlsContext* ctx, const std::string& path) {
    X509* ca = LoadCert(path);
    bool ok = ca && X509_STORE_add_cert(ctx->GetCertStore(), ca) == 1;
    X509_free(ca);
    return ok;
}

} // namespace qgtls_test

#endif
