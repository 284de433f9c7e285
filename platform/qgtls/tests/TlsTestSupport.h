// Shared pieces of the TLS layer tests: the test PKI, peer processes, sockets
// and a client run that reports how a handshake ended.
#ifndef QGTLS_TESTS_TLSTESTSUPPORT_H
#define QGTLS_TESTS_TLSTESTSUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "TlsPkiFiles.h"
#include "qgtls/QgTls.h"
#include "qg_testing/TestPaths.h"

namespace qgtls_test {

inline std::string PeerScript(const char* name) {
    return std::string(QG_SOURCE_DIR) + "/platform/qgtls/tests/peers/" + name;
}

/* Made once per test program, under the build tree. */
inline const std::string& PkiDir() {
    static std::string dir = [] {
        std::string d = std::string(QG_BINARY_DIR) + "/qgtls_pki_" + std::to_string(getpid());
        std::string cmd = std::string(QG_PYTHON) + " " + PeerScript("make_pki.py") + " " + d + " " + QG_GMSSL_BIN;
        if (std::system(cmd.c_str()) != 0)
            return std::string();
        static std::string toRemove = d;
        atexit([] { std::system(("rm -rf " + toRemove).c_str()); });
        return d;
    }();
    return dir;
}

inline std::string Pki(const std::string& name) { return PkiDir() + "/" + name; }

inline bool HaveGmssl() { return access(QG_GMSSL_BIN, X_OK) == 0; }

inline int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

/* A peer process, killed with its test. */
/* In a forked child: runs argv with no input and, unless
   QGTLS_PEER_VERBOSE is set, its output dropped; never returns. */
[[noreturn]] inline void ExecQuietly(const std::vector<std::string>& argv) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    if (!getenv("QGTLS_PEER_VERBOSE")) {
        dup2(null, 1);
        dup2(null, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

class CPeer {
public:
    CPeer() = default;
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;
    ~CPeer() { Stop(); }

    /* Starts argv and waits until it accepts on port (bounded: a Python
       peer's start on a loaded machine can take several seconds). */
    bool Start(const std::vector<std::string>& argv, int port) {
        m_pid = fork();
        if (m_pid == 0)
            ExecQuietly(argv);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int s = ConnectTcp(port);
            if (s >= 0) {
                close(s);
                return true;
            }
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            usleep(25000);
        }
        return false;
    }
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

/* How one client run ended. */
struct SOutcome {
    int result = 0;     /* of Connect */
    int errorClass = 0; /* GetError */
    int reason = 0;     /* TlsReasonOf of the first queued error */
    long verify = 0;    /* GetVerifyResult */
    bool reused = false;
    std::string echoed; /* what came back for the payload */
    std::string errors; /* the error queue, for failure messages */
};

inline std::string ErrorQueueText() {
    std::string text;
    const char* file = nullptr;
    int line = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof(buffer));
        text += std::string(buffer) + " @" + (file ? file : "?") + ":" + std::to_string(line) + "\n";
    }
    return text;
}

/* Handshakes with ctx on port, offers session, sends payload and reads the
 * answer when the handshake succeeded; *sessionOut receives the session. */
inline SOutcome RunClient(qgtls::CTlsContext* ctx, int port, qgtls::CTlsSession* session = nullptr,
                          qgtls::CTlsSession** sessionOut = nullptr, bool exchange = true,
                          const std::string& payload = "ping") {
    SOutcome out;
    int fd = ConnectTcp(port);
    if (fd < 0) {
        out.result = -999;
        return out;
    }
    qgtls::CTlsConnection* c = qgtls::CTlsConnection::New(ctx);
    c->SetFd(fd);
    if (session)
        c->SetSession(session);
    ERR_clear_error();
    out.result = c->Connect();
    out.errorClass = c->GetError(out.result);
    out.reason = qgtls::TlsReasonOf(ERR_peek_error());
    out.verify = c->GetVerifyResult();
    out.reused = c->SessionReused() == 1;
    if (out.result != 1)
        out.errors = ErrorQueueText();
    if (out.result == 1 && exchange) {
        if (c->Write(payload.data(), int(payload.size())) == int(payload.size())) {
            char buffer[64];
            int n = c->Read(buffer, sizeof(buffer));
            if (n > 0)
                out.echoed.assign(buffer, size_t(n));
        }
    }
    if (out.result == 1)
        c->Shutdown(); // an unclosed session is not resumable

    if (sessionOut)
        *sessionOut = c->Get1Session();
    ERR_clear_error();
    delete c;
    close(fd);
    return out;
}

inline volatile sig_atomic_t& SigpipeCount() {
    static volatile sig_atomic_t count = 0;
    return count;
}

/* Handshakes with the server, makes it vanish, and writes until a write
 * fails: that must be a reported error, never SIGPIPE (counted here rather
 * than left to end the test program). */
inline void CheckVanishedPeerRaisesNoSigpipe(qgtls::CTlsContext* ctx, int port, CPeer* server) {
    struct sigaction counting {}, previous {};
    counting.sa_handler = [](int) { SigpipeCount() = SigpipeCount() + 1; };
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &previous), 0);
    SigpipeCount() = 0;
    int fd = ConnectTcp(port);
    ASSERT_GE(fd, 0);
    qgtls::CTlsConnection* c = qgtls::CTlsConnection::New(ctx);
    c->SetFd(fd);
    ASSERT_EQ(c->Connect(), 1) << ErrorQueueText();
    server->Stop();
    static const char chunk[4096] = {};
    int result = 1;
    for (int i = 0; i < 200 && result > 0; ++i) {
        result = c->Write(chunk, sizeof(chunk));
        if (result > 0)
            usleep(5000); // the reset of the first write has to come back
    }
    EXPECT_LE(result, 0);
    int errorClass = c->GetError(result);
    EXPECT_TRUE(errorClass == SSL_ERROR_SYSCALL || errorClass == SSL_ERROR_SSL) << errorClass;
    EXPECT_EQ(SigpipeCount(), 0);
    ERR_clear_error();
    delete c;
    close(fd);
    sigaction(SIGPIPE, &previous, nullptr);
}

/* On a non-blocking socket an empty read and a write into a full send buffer
 * return -1 with the class naming what to wait for, as libssl reports it;
 * callers poll on that class and would treat anything else as a failure. */
inline void CheckNonBlockingCallsNameTheirWait(qgtls::CTlsContext* ctx, int port) {
    int fd = ConnectTcp(port);
    ASSERT_GE(fd, 0);
    qgtls::CTlsConnection* c = qgtls::CTlsConnection::New(ctx);
    c->SetFd(fd);
    ASSERT_EQ(c->Connect(), 1) << ErrorQueueText();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Small buffers both ways, so that little data fills them.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    char buffer[64];
    EXPECT_EQ(c->Read(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(c->GetError(-1), SSL_ERROR_WANT_READ) << ErrorQueueText();
    // The peer stops reading once its own replies are not taken.
    // Lines, so that a line-echoing peer answers them.
    static char chunk[16384];
    memset(chunk, 'x', sizeof(chunk));
    for (size_t i = 63; i < sizeof(chunk); i += 64)
        chunk[i] = '\n';
    int result = 1;
    for (int i = 0; i < 4096 && result > 0; ++i)
        result = c->Write(chunk, sizeof(chunk));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c->GetError(result), SSL_ERROR_WANT_WRITE) << ErrorQueueText();
    ERR_clear_error();
    delete c;
    close(fd);
}

/* A failed handshake: its class, its reason (-1: any non-zero) and its
 * verification result (-1: not looked at). */
inline void ExpectFailure(const SOutcome& o, int errorClass, int reason, long verify) {
    EXPECT_LE(o.result, 0);
    EXPECT_EQ(o.errorClass, errorClass);
    if (reason >= 0) {
        EXPECT_EQ(o.reason, reason) << o.errors;
    } else {
        EXPECT_NE(o.reason, 0);
    }
    if (verify >= 0) {
        EXPECT_EQ(o.verify, verify);
    }
}

/* Verification callbacks that decide alone, counting their calls. */
inline int& VerifyCalls() {
    static int calls = 0;
    return calls;
}
inline int AcceptAll(int, X509_STORE_CTX*) {
    ++VerifyCalls();
    return 1;
}
inline int RejectAll(int, X509_STORE_CTX*) {
    ++VerifyCalls();
    return 0;
}

/* The caller's callback has the last word on each certificate: one that
 * accepts all lets a gateway of an unknown CA through, one that rejects all
 * stops a gateway of a known CA. */
inline void CheckVerifyCallbackDecides(qgtls::CTlsContext* unknownCa, qgtls::CTlsContext* knownCa, int port) {
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepting callback, unknown CA" : "rejecting callback, known CA");
        qgtls::CTlsContext* ctx = accept ? unknownCa : knownCa;
        ctx->SetVerify(SSL_VERIFY_PEER, accept ? AcceptAll : RejectAll);
        VerifyCalls() = 0;
        SOutcome o = RunClient(ctx, port, nullptr, nullptr, false);
        EXPECT_EQ(o.result == 1, accept) << o.errors;
        EXPECT_GT(VerifyCalls(), 0);
        if (!accept) {
            EXPECT_EQ(o.reason, SSL_R_CERTIFICATE_VERIFY_FAILED);
        }
        ctx->Release();
    }
}

inline double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace qgtls_test

#endif
