/*
 * Sets up our client for a suite, makes handshakes with it and times the first one of a process. A
 * context carries the cipher list, the CA and, for ECDHE, the client's certificates; each
 * connection is then made from it on a new socket. The caller owns both: it deletes the
 * connection, closes the descriptor and releases the context last.
 */
#include "OurClient.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "TlsPkiFiles.h"

using namespace qgtls;
using namespace qgtls_test;

namespace tlcpbench {

const SSuite kEcc = {"ECC-SM4-CBC-SM3", "TLS_ECC_SM4_CBC_SM3", "ECC-SM4-CBC-SM3", PEER_ECC_CBC, false};
const SSuite kEcdhe = {"ECDHE-SM4-CBC-SM3", "TLS_ECDHE_SM4_CBC_SM3", "ECDHE-SM4-CBC-SM3", PEER_ECDHE_CBC, true};
const SSuite kGcm = {"ECC-SM4-GCM-SM3", "TLS_ECC_SM4_GCM_SM3", "ECC-SM4-GCM-SM3", PEER_ECC_GCM, false};

const SSuite* FirstSuite(int index) {
    // kGcm is not offered here. Index 2 gives null, which also ends a loop that counts up through
    // the suites.
    const SSuite* suites[] = {&kEcc, &kEcdhe};
    return index >= 0 && index < 2 ? suites[index] : nullptr;
}

double CpuSeconds() {
    timespec t{};
    // The thread clock stands still while the thread sleeps, so waiting for the server adds
    // nothing.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

CTlsConnection* OurConnect(CTlsContext* ctx, int port, int* fd) {
    *fd = ConnectTcp(port);
    CTlsConnection* c = CTlsConnection::New(ctx);
    c->SetFd(*fd);
    // On failure the socket is already closed although *fd still holds its number, so callers must
    // go by the returned pointer.
    if (c->Connect() != 1) {
        delete c;
        close(*fd);
        return nullptr;
    }
    return c;
}

CTlsContext* OurContext(const SSuite& s, const std::string& pki) {
    CTlsContext* ctx = CTlsContext::New(GM_SSL_client_method());
    ctx->SetCipherList(s.ours);
    AddCa(ctx, pki + "/ca.pem");
    // Only the ECDHE suite presents a client certificate, and it takes two pairs, one for signing
    // and one for encryption.
    if (s.ecdhe) {
        X509* sign = LoadCert(pki + "/cli_sign.pem");
        X509* enc = LoadCert(pki + "/cli_enc.pem");
        EVP_PKEY* signKey = LoadKey(pki + "/cli_sign.key");
        EVP_PKEY* encKey = LoadKey(pki + "/cli_enc.key");
        SSL_CTX_use_certificate_sig(ctx, sign);
        SSL_CTX_use_certificate_enc(ctx, enc);
        SSL_CTX_use_PrivateKey_sig(ctx, signKey);
        SSL_CTX_use_PrivateKey_enc(ctx, encKey);
        X509_free(sign);
        X509_free(enc);
        EVP_PKEY_free(signKey);
        EVP_PKEY_free(encKey);
    }
    return ctx;
}

std::string PartsFile(const std::string& pki) { return pki + "/first_handshake_parts"; }

int FirstHandshakeOfProcess(const SSuite& s, int port, const std::string& pki) {
    double start = CpuSeconds();
    CTlsContext* ctx = OurContext(s, pki);
    double made = CpuSeconds();
    int fd = -1;
    CTlsConnection* c = OurConnect(ctx, port, &fd);
    double shaken = CpuSeconds();
    // Written before the shutdown below, so neither figure includes closing. A failed handshake
    // leaves its times here too; the exit code tells the difference.
    if (FILE* f = fopen(PartsFile(pki).c_str(), "w")) {
        fprintf(f, "%.9f %.9f\n", made - start, shaken - made);
        fclose(f);
    }
    if (c) {
        c->Shutdown();
        delete c;
        close(fd);
    }
    ctx->Release();
    return c ? 0 : 1;
}

} // namespace tlcpbench
