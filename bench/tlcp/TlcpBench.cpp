// Client CPU time per full TLCP handshake (ECC, ECDHE) and bulk throughput
// (CBC, GCM) of our client and of the peer's library as a client, against
// the same peer server in the same run. Prints our figures, the peer's and
// the ratio (above 1: we are faster). Runs itself in a private network
// namespace, as the peer's server binds every address.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

extern "C" {
#include <gmssl/tls.h>
}

#include "TlsTestSupport.h"

using namespace qgtls;
using namespace qgtls_test;

namespace {

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct SSuite {
    const char* label;
    const char* peerName;
    const char* ours;
    int peerId;
    bool ecdhe;
};

/* Our connection on a fresh socket, handshaken; null on failure. */
CTlsConnection* OurConnect(CTlsContext* ctx, int port, int* fd) {
    *fd = ConnectTcp(port);
    CTlsConnection* c = CTlsConnection::New(ctx);
    c->SetFd(*fd);
    if (c->Connect() != 1) {
        delete c;
        close(*fd);
        return nullptr;
    }
    return c;
}

class CPeerClient {
public:
    // The peer's structures change size with its build options, which its
    // header does not carry: give them room enough and touch no field.
    static constexpr size_t kRoom = 1 << 20;

    explicit CPeerClient(const SSuite& s) : m_ctx(static_cast<TLS_CTX*>(calloc(1, kRoom))) {
        int suites[] = {s.peerId};
        m_ok = tls_ctx_init(m_ctx, TLS_protocol_tlcp, TLS_client_mode) == 1 &&
               tls_ctx_set_cipher_suites(m_ctx, suites, 1) == 1 &&
               tls_ctx_set_ca_certificates(m_ctx, Pki("ca.pem").c_str(), 5) == 1 &&
               (!s.ecdhe || tls_ctx_set_tlcp_client_certificate_and_keys(m_ctx, Pki("client_certs.pem").c_str(),
                                                                          Pki("client_keys.pem").c_str(),
                                                                          "P@ssw0rd") == 1);
    }
    ~CPeerClient() {
        tls_ctx_cleanup(m_ctx);
        free(m_ctx);
    }
    bool Ok() const { return m_ok; }

    /* A handshaken connection (caller frees with Close), or null. */
    TLS_CONNECT* Connect(int port) {
        TLS_CONNECT* conn = static_cast<TLS_CONNECT*>(calloc(1, kRoom));
        int fd = ConnectTcp(port);
        if (tls_init(conn, m_ctx) != 1 || tls_set_socket(conn, fd) != 1) {
            close(fd);
            free(conn);
            return nullptr;
        }
        m_fd = fd;
        int r;
        while ((r = tls_do_handshake(conn)) == TLS_ERROR_RECV_AGAIN || r == TLS_ERROR_SEND_AGAIN) {
        }
        if (r != 1) {
            Close(conn);
            return nullptr;
        }
        return conn;
    }
    void Close(TLS_CONNECT* conn) {
        tls_cleanup(conn);
        close(m_fd);
        free(conn);
    }

private:
    TLS_CTX* m_ctx;
    int m_fd = -1;
    bool m_ok = false;
};

CTlsContext* OurContext(const SSuite& s) {
    CTlsContext* ctx = CTlsContext::New(GM_SSL_client_method());
    ctx->SetCipherList(s.ours);
    AddCa(ctx, Pki("ca.pem"));
    if (s.ecdhe) {
        X509* sign = LoadCert(Pki("cli_sign.pem"));
        X509* enc = LoadCert(Pki("cli_enc.pem"));
        EVP_PKEY* signKey = LoadKey(Pki("cli_sign.key"));
        EVP_PKEY* encKey = LoadKey(Pki("cli_enc.key"));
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

bool StartPeerServer(CPeer* server, const SSuite& s, int* port) {
    *port = FreePort();
    std::vector<std::string> argv = {QG_GMSSL_BIN, "tlcp_server", "-port", std::to_string(*port), "-cipher_suite",
                                     s.peerName, "-cert", Pki("server_certs.pem"), "-key", Pki("server_keys.pem"),
                                     "-pass", "P@ssw0rd"};
    if (s.ecdhe)
        argv.insert(argv.end(), {"-cert_request", "-cacert", Pki("ca.pem")});
    return server->Start(argv, *port);
}

/* Client CPU seconds of `rounds` calls of step, or a negative value. */
double Measure(int rounds, const std::function<bool()>& step) {
    double cpu = 0;
    for (int i = 0; i < rounds; ++i) {
        double start = CpuSeconds();
        bool ok = step();
        cpu += CpuSeconds() - start;
        if (!ok)
            return -1;
    }
    return cpu;
}

void Report(const char* what, const char* unit, double ours, double peer) {
    if (ours <= 0 || peer <= 0) {
        printf("%-34s failed (ours %.3f, peer %.3f)\n", what, ours, peer);
        return;
    }
    printf("%-34s ours %10.3f %s   peer %10.3f %s   ratio %.2f\n", what, ours, unit, peer, unit,
           std::strstr(unit, "/s") ? ours / peer : peer / ours);
}

void Handshakes(const SSuite& s, int rounds) {
    CPeer server;
    int port = 0;
    if (!StartPeerServer(&server, s, &port)) {
        printf("%s: peer server did not start\n", s.label);
        return;
    }
    CTlsContext* ctx = OurContext(s);
    CPeerClient peer(s);
    double ours = Measure(rounds, [&] {
        int fd = -1;
        CTlsConnection* c = OurConnect(ctx, port, &fd);
        if (!c)
            return false;
        c->Shutdown();
        delete c;
        close(fd);
        return true;
    });
    double theirs = peer.Ok() ? Measure(rounds, [&] {
        TLS_CONNECT* conn = peer.Connect(port);
        if (!conn)
            return false;
        peer.Close(conn);
        return true;
    })
                              : -1;
    std::string what = std::string("handshake ") + s.label + " (ms CPU)";
    Report(what.c_str(), "ms", ours * 1000 / rounds, theirs * 1000 / rounds);
    ctx->Release();
}

void Throughput(const SSuite& s, size_t megabytes) {
    CPeer server;
    int port = 0;
    if (!StartPeerServer(&server, s, &port)) {
        printf("%s: peer server did not start\n", s.label);
        return;
    }
    // The peer server reads at most 1600 bytes at a time and must echo whole
    // records: keep records below that.
    static uint8_t chunk[1536], back[1536];
    std::memset(chunk, 0x5a, sizeof(chunk));
    const size_t rounds = megabytes * 1024 * 1024 / sizeof(chunk);

    CTlsContext* ctx = OurContext(s);
    int fd = -1;
    CTlsConnection* c = OurConnect(ctx, port, &fd);
    double ours = -1;
    if (c) {
        ours = Measure(int(rounds), [&] {
            if (c->Write(chunk, sizeof(chunk)) != int(sizeof(chunk)))
                return false;
            for (size_t got = 0; got < sizeof(chunk);) {
                int n = c->Read(back, int(sizeof(back) - got));
                if (n <= 0)
                    return false;
                got += size_t(n);
            }
            return true;
        });
        c->Shutdown();
        delete c;
        close(fd);
    }
    ctx->Release();

    CPeerClient peer(s);
    TLS_CONNECT* conn = peer.Ok() ? peer.Connect(port) : nullptr;
    double theirs = -1;
    if (conn) {
        theirs = Measure(int(rounds), [&] {
            size_t sent = 0;
            while (sent < sizeof(chunk)) {
                size_t n = 0;
                if (tls_send(conn, chunk + sent, sizeof(chunk) - sent, &n) != 1)
                    return false;
                sent += n;
            }
            for (size_t got = 0; got < sizeof(chunk);) {
                size_t n = 0;
                int r = tls_recv(conn, back, sizeof(back) - got, &n);
                if (r == TLS_ERROR_RECV_AGAIN)
                    continue;
                if (r != 1 || n == 0)
                    return false;
                got += n;
            }
            return true;
        });
        peer.Close(conn);
    }
    double mb = double(megabytes) * 2; // sent and received
    std::string what = std::string("bulk ") + s.label + " (MB/s per CPU s)";
    Report(what.c_str(), "MB/s", ours > 0 ? mb / ours : -1, theirs > 0 ? mb / theirs : -1);
}

} // namespace

int main(int argc, char** argv) {
    if (!getenv("QG_NS_NET")) {
        std::string nsrun = std::string(QG_SOURCE_DIR) + "/testing/nsrun";
        execl(nsrun.c_str(), nsrun.c_str(), "--net", "--", argv[0], static_cast<char*>(nullptr));
        perror("nsrun");
        return 1;
    }
    (void)argc;
    if (access(QG_GMSSL_BIN, X_OK) != 0 || PkiDir().empty()) {
        printf("tlcp_bench: GmSSL peer or test PKI missing, skipped\n");
        return 0;
    }
    const SSuite ecc = {"ECC-SM4-CBC-SM3", "TLS_ECC_SM4_CBC_SM3", "ECC-SM4-CBC-SM3", TLS_cipher_ecc_sm4_cbc_sm3, false};
    const SSuite ecdhe = {"ECDHE-SM4-CBC-SM3", "TLS_ECDHE_SM4_CBC_SM3", "ECDHE-SM4-CBC-SM3",
                          TLS_cipher_ecdhe_sm4_cbc_sm3, true};
    const SSuite gcm = {"ECC-SM4-GCM-SM3", "TLS_ECC_SM4_GCM_SM3", "ECC-SM4-GCM-SM3", TLS_cipher_ecc_sm4_gcm_sm3, false};
    printf("TLCP client, ours against the peer's library (ratio above 1: ours faster)\n");
    Handshakes(ecc, 40);
    Handshakes(ecdhe, 40);
    Throughput(ecc, 32);
    Throughput(gcm, 32);
    return 0;
}
