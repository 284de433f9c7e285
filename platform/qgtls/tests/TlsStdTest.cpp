// The standard-TLS backend against `openssl s_server` with RSA and P-256
// gateways made at test time: the same outcomes the national table checks,
// and the floor of TLS 1.2.
#include <gtest/gtest.h>
#include <qg_testing/TimeFactor.h>
#include <qg_testing/Watchdog.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "PollCount.h"
#include "TlsTestSupport.h"

using namespace qgtls;
using namespace qgtls_test;

namespace {

class TlsStdTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(PkiDir().empty()) << "test PKI could not be made"; }

    /* s_server with a certificate of the PKI; extra are further options. */
    void StartServer(const std::string& cert, std::vector<std::string> extra) {
        m_server.Stop();
        m_port = FreePort();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port),
                                         "-cert", Pki(cert + ".pem"), "-key", Pki(cert + ".key"), "-quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_server.Start(argv, m_port));
    }

    CTlsContext* Client(const char* ca) {
        CTlsContext* ctx = CTlsContext::New(TLS_METHOD_STANDARD);
        EXPECT_TRUE(AddCa(ctx, Pki(ca)));
        return ctx;
    }

    CPeer m_server;
    int m_port = 0;
};

TEST_F(TlsStdTest, RsaAndP256GatewaysHandshakeAndEcho) {
    for (const char* kind : {"rsa", "p256"}) {
        SCOPED_TRACE(kind);
        StartServer(std::string("std_") + kind + "_srv", {"-rev"});
        CTlsContext* ctx = Client((std::string("std_") + kind + "_ca.pem").c_str());
        SOutcome o = RunClient(ctx, m_port, nullptr, nullptr, true, "ping\n");
        EXPECT_EQ(o.result, 1) << o.errors;
        EXPECT_EQ(o.verify, X509_V_OK);
        EXPECT_EQ(o.echoed, "gnip\n");
        ctx->Release();
    }
}

TEST_F(TlsStdTest, Tls12SessionIsResumed) {
    StartServer("std_p256_srv", {"-no_tls1_3"});
    CTlsContext* ctx = Client("std_p256_ca.pem");
    CTlsSession* session = nullptr;
    ASSERT_EQ(RunClient(ctx, m_port, nullptr, &session, false).result, 1);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->Method(), TLS_METHOD_STANDARD);
    SOutcome again = RunClient(ctx, m_port, session, nullptr, false);
    EXPECT_EQ(again.result, 1) << again.errors;
    EXPECT_TRUE(again.reused);
    session->Release();
    ctx->Release();
}

TEST_F(TlsStdTest, GatewayFaultsEndInTheirErrorClassAndReason) {
    struct SCase {
        const char* name;
        const char* cert;
        std::vector<std::string> serverOptions;
        const char* ca;
        const char* ciphers; /* null: libssl's default */
        int reason;          /* -1: any */
        long verify;         /* -1: not looked at */
    } cases[] = {
        {"wrong CA", "std_rsa_srv", {}, "std_other_ca.pem", nullptr, SSL_R_CERTIFICATE_VERIFY_FAILED,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired", "std_p256_srv_expired", {}, "std_p256_ca.pem", nullptr, SSL_R_CERTIFICATE_VERIFY_FAILED,
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid", "std_rsa_srv_notyet", {}, "std_rsa_ca.pem", nullptr, SSL_R_CERTIFICATE_VERIFY_FAILED,
         X509_V_ERR_CERT_NOT_YET_VALID},
        {"suite not offered", "std_p256_srv", {"-no_tls1_3", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
         "std_p256_ca.pem", "ECDHE-ECDSA-AES128-GCM-SHA256", SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, -1},
        {"gateway below TLS 1.2", "std_rsa_srv", {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, "std_rsa_ca.pem",
         nullptr, -1, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartServer(c.cert, c.serverOptions);
        CTlsContext* ctx = Client(c.ca);
        if (c.ciphers) {
            ASSERT_EQ(ctx->SetCipherList(c.ciphers), 1);
        }
        ExpectFailure(RunClient(ctx, m_port, nullptr, nullptr, false), SSL_ERROR_SSL, c.reason, c.verify);
        ctx->Release();
    }
}

TEST_F(TlsStdTest, VanishedGatewayRaisesNoSigpipe) {
    StartServer("std_p256_srv", {});
    CTlsContext* ctx = Client("std_p256_ca.pem");
    CheckVanishedPeerRaisesNoSigpipe(ctx, m_port, &m_server);
    ctx->Release();
}

// A gateway whose answer trickles in a byte at a time, each well within the
// socket's receive time-out: every handshake call still returns within that
// time-out, so the caller's deadline holds inside a call.
TEST_F(TlsStdTest, NonBlockingCallsNameTheirWait) {
    StartServer("std_p256_srv", {"-rev"});
    CTlsContext* ctx = Client("std_p256_ca.pem");
    CheckNonBlockingCallsNameTheirWait(ctx, m_port);
    ctx->Release();
}

TEST_F(TlsStdTest, TricklingGatewayDoesNotStretchAHandshakeCall) {
    StartServer("std_p256_srv", {});
    CPeer relay;
    int relayPort = FreePort();
    ASSERT_TRUE(relay.Start({QG_PYTHON, PeerScript("record_relay.py"), std::to_string(relayPort),
                             std::to_string(m_port), "drip:50"},
                            relayPort));
    CTlsContext* ctx = Client("std_p256_ca.pem");
    int fd = ConnectTcp(relayPort);
    ASSERT_GE(fd, 0);
    const int kRecvTimeoutMs = 300;
    timeval tv{0, kRecvTimeoutMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    CTlsConnection* c = CTlsConnection::New(ctx);
    c->SetFd(fd);
    // Past the bound the socket is shut down: a call that would go on ends.
    qg_testing::CWatchdog watchdog(5000, [fd] { shutdown(fd, SHUT_RDWR); });
    for (int call = 1; call <= 4; ++call) {
        auto start = std::chrono::steady_clock::now();
        int r = c->Connect();
        double ms = MsSince(start);
        EXPECT_EQ(c->GetError(r), SSL_ERROR_WANT_READ) << "call " << call << "\n" << ErrorQueueText();
        EXPECT_LE(ms, 2 * kRecvTimeoutMs) << "call " << call << " outlasted the receive time-out";
    }
    EXPECT_FALSE(watchdog.Disarm()) << "the handshake calls did not end within 5000 ms";
    delete c;
    close(fd);
    ctx->Release();
}

// A long answer (s_server -rev sends a line back in records of its buffer's
// size) that has wholly arrived before the first question: a record is told
// waiting then, and once the answer is read nothing is, however much the
// socket held when it was first asked. The records that had arrived are read
// without a poll of the socket: each read of the layer is one recv then,
// not a poll and a read.
TEST_F(TlsStdTest, ALongAnswerThatHasArrivedIsToldWaitingAndReadWithoutPolls)
{
    StartServer("std_p256_srv", {"-rev"});
    CTlsContext* ctx = Client("std_p256_ca.pem");
    int fd = ConnectTcp(m_port);
    ASSERT_GE(fd, 0);
    CTlsConnection* c = CTlsConnection::New(ctx);
    c->SetFd(fd);
    // Past the bound the socket is shut down: a read that would wait ends.
    qg_testing::CWatchdog watchdog(20000, [fd] { shutdown(fd, SHUT_RDWR); });
    ASSERT_EQ(1, c->Connect()) << ErrorQueueText();
    const size_t kLine = 100000;
    std::string line(kLine, 'q');
    line += '\n';
    for (size_t sent = 0; sent < line.size();) {
        int n = c->Write(line.data() + sent, int(line.size() - sent));
        ASSERT_GT(n, 0) << ErrorQueueText();
        sent += size_t(n);
    }
    // The whole answer waits on the socket: its records carry more than the line.
    int queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(qg_testing::Scaled(10));
    while (queued < int(kLine) && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
        ASSERT_EQ(0, ioctl(fd, FIONREAD, &queued));
    }
    ASSERT_GE(queued, int(kLine));
    EXPECT_EQ(1, c->RecordWaiting());
    std::string answer;
    int pollsForArrived = -1;
    CountPollsOf(fd);
    while (std::count(answer.begin(), answer.end(), 'q') < long(kLine) || answer.back() != '\n') {
        // What the first kLine bytes on the socket carry, half the line at
        // least, had arrived before the first read.
        if (pollsForArrived < 0 && answer.size() >= kLine / 2) pollsForArrived = PollsCounted();
        char buffer[16384];
        int n = c->Read(buffer, sizeof(buffer));
        ASSERT_GT(n, 0) << ErrorQueueText();
        answer.append(buffer, size_t(n));
    }
    CountPollsOf(-1);
    EXPECT_EQ(0, pollsForArrived) << "polls of the socket while reading records that had arrived";
    EXPECT_EQ(0, c->RecordWaiting());
    EXPECT_FALSE(watchdog.Disarm()) << "the answer did not come within 20 s";
    delete c;
    close(fd);
    ctx->Release();
}

TEST_F(TlsStdTest, VerificationCallbackDecides) {
    StartServer("std_rsa_srv", {});
    CheckVerifyCallbackDecides(Client("std_other_ca.pem"), Client("std_rsa_ca.pem"), m_port);
}

} // namespace
