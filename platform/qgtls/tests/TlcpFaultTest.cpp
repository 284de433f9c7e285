// Our TLCP client against a small TLCP server of the tests' own that can do
// what the independent peer cannot: resume sessions, merge and split
// handshake messages across records, and misbehave on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include <qg_testing/Watchdog.h>

#include "TlsTestSupport.h"

using namespace qgtls;
using namespace qgtls_test;

namespace {

class TlcpFaultTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(PkiDir().empty()) << "test PKI could not be made"; }

    void StartServer(const std::string& mode) {
        m_server.Stop();
        m_port = FreePort();
        ASSERT_TRUE(m_server.Start({QG_PYTHON, PeerScript("tlcp_fault_server.py"), std::to_string(m_port),
                                    PkiDir(), mode},
                                   m_port));
    }

    CTlsContext* Client() {
        CTlsContext* ctx = CTlsContext::New(GM_SSL_client_method());
        EXPECT_EQ(ctx->SetCipherList("ECC-SM4-SM3"), 1);
        EXPECT_TRUE(AddCa(ctx, Pki("ca.pem")));
        return ctx;
    }

    CPeer m_server;
    int m_port = 0;
};

TEST_F(TlcpFaultTest, SessionIsResumedByIdAndFallsBackWhenTheServerForgets) {
    StartServer("normal");
    CTlsContext* ctx = Client();
    CTlsSession* first = nullptr;
    SOutcome full = RunClient(ctx, m_port, nullptr, &first);
    ASSERT_EQ(full.result, 1) << full.errors;
    EXPECT_FALSE(full.reused);
    size_t idLength = 0;
    first->Id(&idLength);
    EXPECT_EQ(idLength, 32u);

    CTlsSession* second = nullptr;
    SOutcome resumed = RunClient(ctx, m_port, first, &second);
    EXPECT_EQ(resumed.result, 1) << resumed.errors;
    EXPECT_TRUE(resumed.reused);
    EXPECT_EQ(resumed.echoed, "ping");
    EXPECT_EQ(second, first);

    StartServer("no_resume");
    CTlsSession* third = nullptr;
    SOutcome fresh = RunClient(ctx, m_port, first, &third);
    EXPECT_EQ(fresh.result, 1) << fresh.errors;
    EXPECT_FALSE(fresh.reused);
    EXPECT_EQ(fresh.echoed, "ping");
    EXPECT_NE(third, first);
    for (CTlsSession* s : {first, second, third})
        if (s)
            s->Release();
    ctx->Release();
}

TEST_F(TlcpFaultTest, HandshakeMessagesMergedOrSplitAcrossRecordsAreReassembled) {
    for (const char* mode : {"coalesce", "fragment"}) {
        SCOPED_TRACE(mode);
        StartServer(mode);
        CTlsContext* ctx = Client();
        SOutcome o = RunClient(ctx, m_port);
        EXPECT_EQ(o.result, 1) << o.errors;
        EXPECT_EQ(o.echoed, "ping");
        ctx->Release();
    }
}

TEST_F(TlcpFaultTest, ServerFaultsEndInTheirReason) {
    struct SCase {
        const char* mode;
        int reason;
    } cases[] = {
        {"bad_finished", SSL_R_DIGEST_CHECK_FAILED},
        {"bad_mac", SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
        // Valid MAC, but one padding byte differs from the padding length.
        {"bad_padding", SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
        {"oversize", SSL_R_ENCRYPTED_LENGTH_TOO_LONG},
        {"unoffered_suite", SSL_R_WRONG_CIPHER_RETURNED},
        {"hello_tls12", SSL_R_WRONG_SSL_VERSION},
        // A key exchange replayed from another handshake, or binding another
        // encryption key than the certificate sent.
        {"kx_replayed", TLS_REASON_SIG_VERIFY_FAILED},
        {"kx_other_enc_cert", TLS_REASON_SIG_VERIFY_FAILED},
        {"truncate", SSL_R_UNEXPECTED_EOF_WHILE_READING},
        {"alert:45", TLS_REASON_ALERT_CERT_EXPIRED},
        {"alert:48", TLS_REASON_ALERT_UNKNOWN_CA},
        {"alert:40", SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.mode);
        StartServer(c.mode);
        CTlsContext* ctx = Client();
        ExpectFailure(RunClient(ctx, m_port), SSL_ERROR_SSL, c.reason, -1);
        ctx->Release();
    }
}

// Both certificates of the gateway's pair are checked against the trusted
// roots, and a signature that fails under a same-named root is told apart.
TEST_F(TlcpFaultTest, GatewayPairFailsItsCheckWithItsVerifyResult) {
    struct SCase {
        const char* mode;
        long verify;
    } cases[] = {
        {"mixed_pair", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"forged_sign", X509_V_ERR_CERT_SIGNATURE_FAILURE},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.mode);
        StartServer(c.mode);
        CTlsContext* ctx = Client();
        ExpectFailure(RunClient(ctx, m_port), SSL_ERROR_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, c.verify);
        ctx->Release();
    }
}

// A server that sends records carrying nothing (warning alerts, empty
// records, HelloRequests), fast or slowly, during the handshake or instead of
// data. The client drives the connection as the channel does: blocking
// socket with a receive time-out, calls repeated while they want to read.
// Each call returns within the time-out however many records trickle in,
// and the stream ends in a fatal error after a few records.
//
// A call that kept reading past its time-out would take in a whole slow
// storm: five warnings the server sends at least 400 ms apart, so 1600 ms at
// the least. The per-call bound sits there rather than just above the
// time-out, so that a loaded machine's slow handshake steps do not count.
TEST_F(TlcpFaultTest, RecordsCarryingNothingEndInAnErrorWithinBounds) {
    struct SCase {
        const char* mode;
        int reason;
    } cases[] = {
        {"storm:alerts:handshake:0", SSL_R_TOO_MANY_WARN_ALERTS},
        {"storm:empty:handshake:0", SSL_R_RECORD_TOO_SMALL},
        {"storm:hello:handshake:0", SSL_R_TOO_MANY_WARN_ALERTS},
        {"storm:alerts:handshake:400", SSL_R_TOO_MANY_WARN_ALERTS},
        {"storm:alerts:data:0", SSL_R_TOO_MANY_WARN_ALERTS},
        {"storm:empty:data:0", SSL_R_RECORD_TOO_SMALL},
        {"storm:hello:data:0", SSL_R_TOO_MANY_WARN_ALERTS},
        {"storm:alerts:data:400", SSL_R_TOO_MANY_WARN_ALERTS},
    };
    const int kRecvTimeoutMs = 500; // above the slow storms' interval
    const int kWarningsToFail = 5;
    // Only against a hang: past the server's own storm (20 s), which a client
    // without its record cap would end in another reason.
    const int kBoundMs = 30000;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string mode = c.mode;
        const int intervalMs = std::stoi(mode.substr(mode.rfind(':') + 1));
        StartServer(c.mode);
        CTlsContext* ctx = Client();
        int fd = ConnectTcp(m_port);
        ASSERT_GE(fd, 0);
        timeval tv{0, kRecvTimeoutMs * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        CTlsConnection* conn = CTlsConnection::New(ctx);
        conn->SetFd(fd);
        bool dataPhase = mode.find(":data:") != std::string::npos;
        double longestCallMs = 0;
        int result = 0;
        auto start = std::chrono::steady_clock::now();
        // Past the bound the socket is shut down: a call that would go on ends.
        qg_testing::CWatchdog watchdog(kBoundMs, [fd] { shutdown(fd, SHUT_RDWR); });
        auto repeat = [&](const std::function<int()>& call) {
            do {
                ERR_clear_error();
                auto callStart = std::chrono::steady_clock::now();
                result = call();
                longestCallMs = std::max(longestCallMs, MsSince(callStart));
            } while (result <= 0 && conn->GetError(result) == SSL_ERROR_WANT_READ);
        };
        repeat([&] { return conn->Connect(); });
        if (dataPhase) {
            ASSERT_EQ(result, 1) << ErrorQueueText();
            ASSERT_EQ(conn->Write("ping", 4), 4);
            char buffer[16];
            repeat([&] { return conn->Read(buffer, sizeof(buffer)); });
        }
        int reason = TlsReasonOf(ERR_peek_error());
        double totalMs = MsSince(start);
        EXPECT_FALSE(watchdog.Disarm()) << "the connection did not end within " << kBoundMs << " ms";
        EXPECT_LE(result, 0);
        EXPECT_EQ(conn->GetError(result), SSL_ERROR_SSL);
        EXPECT_EQ(reason, c.reason) << ErrorQueueText();
        if (intervalMs > 0) {
            EXPECT_LT(longestCallMs, (kWarningsToFail - 1) * intervalMs) << "one call outlasted its receive time-out";
        }
        EXPECT_LT(totalMs, kBoundMs);
        delete conn;
        close(fd);
        ctx->Release();
    }
}

TEST_F(TlcpFaultTest, VerificationCallbackDecides) {
    StartServer("normal");
    CTlsContext* unknownCa = CTlsContext::New(GM_SSL_client_method());
    CTlsContext* knownCa = Client();
    ASSERT_TRUE(AddCa(unknownCa, Pki("otherca.pem")));
    CheckVerifyCallbackDecides(unknownCa, knownCa, m_port);
}

TEST_F(TlcpFaultTest, NonBlockingCallsNameTheirWait) {
    StartServer("normal");
    CTlsContext* ctx = Client();
    CheckNonBlockingCallsNameTheirWait(ctx, m_port);
    ctx->Release();
}

// A non-blocking socket: every step either progresses or asks for the
// direction it waits on, until the handshake and the echo complete.
TEST_F(TlcpFaultTest, NonBlockingSocketReportsWantReadUntilDone) {
    StartServer("fragment");
    CTlsContext* ctx = Client();
    int fd = ConnectTcp(m_port);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    CTlsConnection* c = CTlsConnection::New(ctx);
    c->SetFd(fd);
    int wants = 0;
    auto wait = [&](int result) {
        int e = c->GetError(result);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            return false;
        ++wants;
        pollfd p{fd, short(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        return poll(&p, 1, 20000) == 1;
    };
    int r;
    while ((r = c->DoHandshake()) != 1)
        ASSERT_TRUE(wait(r)) << "class " << c->GetError(r) << "\n" << ErrorQueueText();
    EXPECT_GT(wants, 0);
    while ((r = c->Write("ping", 4)) != 4)
        ASSERT_TRUE(wait(r));
    char buffer[16];
    while ((r = c->Read(buffer, sizeof(buffer))) <= 0)
        ASSERT_TRUE(wait(r));
    EXPECT_EQ(std::string(buffer, size_t(r)), "ping");
    EXPECT_EQ(c->Read(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(c->GetError(-1), SSL_ERROR_WANT_READ);
    delete c;
    close(fd);
    ctx->Release();
}

} // namespace
