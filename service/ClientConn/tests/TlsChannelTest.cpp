// TLS channel against the simulated gateway: standard TLS, TLCP through the
// terminator, resumption, certificate verification with pinning, and the
// gateway's fault modes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <qg_testing/GatewaySim.h>
#include <qg_testing/Watchdog.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "CertFields.h"
#include "ChannelTestKit.h"
#include "DomainType.h"
#include "EngineManagement.h"
#include "SSLCTXMgr.h"
#include "SSLSessionMg.h"
#include "SessionMgr.h"
#include "TempTrustedSvrCertList.h"
#include "TrustedCertList.h"
#include "TvnTlsClient.h"

namespace {

// Publishes an engine record in which only the algorithm type is non-zero, then drops the existing
// contexts so that the next GetSSLCTX builds one under the new type. CAs added earlier go with the
// old contexts, so a test calls this first and TrustCa afterwards. The singletons outlive a test;
// TearDown takes the record away again.
void UseEngineType(int agrithType)
{
    auto info = std::make_shared<_st_qg_engne_info>();
    memset(info.get(), 0, sizeof(*info));
    info->nAgrithType = agrithType;
    CEngineManagement::Instance()->SetEngineInfo(info);
    CSSLCTXMgr::Instance()->ClearSSLCTX();
}

// Adds a CA file to the store of the context of password-type logins.
void TrustCa(const std::string& file)
{
    // GetSSLCTX hands out a counted reference, given back by Release below. The manager keeps the
    // context itself, so the CA stays in its store for later Init calls. A failed ASSERT leaves
    // this helper only: the calling test records the failure and runs on.
    qgtls::CTlsContext* ctx = CSSLCTXMgr::Instance()->GetSSLCTX(2);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(X509_STORE_load_file(ctx->GetCertStore(), file.c_str()), 1);
    ctx->Release();
}

// The gateway's certificate as PEM, fetched without verification.
std::string PeerCertPem(const std::string& host, int port)
{
    // Uses a plain OpenSSL context of its own, so neither the contexts nor the cached sessions
    // under test are touched. A failed handshake yields an empty string, which a caller has to
    // check before using the result as a certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    BIO* bio = BIO_new_ssl_connect(ctx);
    std::string target = host + ":" + std::to_string(port);
    BIO_set_conn_hostname(bio, target.c_str());
    std::string pem;
    if (BIO_do_handshake(bio) == 1) {
        SSL* ssl = nullptr;
        // The SSL pointer is borrowed from the BIO chain and goes with BIO_free_all. The
        // certificate is a reference of our own and needs its own X509_free.
        BIO_get_ssl(bio, &ssl);
        X509* peer = SSL_get1_peer_certificate(ssl);
        pem = X509PemText(peer);
        X509_free(peer);
    }
    BIO_free_all(bio);
    SSL_CTX_free(ctx);
    return pem;
}

std::string AppTunnelRequest(int port)
{
    std::string r = {5, 1, 0, 1, 127, 0, 0, 1};
    r += (char)(port >> 8);
    r += (char)(port & 0xff);
    return r;
}

// Gives each test a gateway of its own, while the managers behind the channel are process-wide
// singletons. SetUp therefore empties both session caches, and TearDown removes the engine record.
// Contexts are not cleared here; that is left to UseEngineType or the test itself.
class TlsChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeInstallFolders();
        SetUpstreamProxy(0, "", 0, "", "");
        CSessionMgr::Instance()->ClearSession();
        CSSLSessionMg::Instance()->ClearSession();
        // The limit is static, so a value shortened by one test would otherwise carry over into
        // the next.
        CTvnTlsClient::SetHandshakeTimeLimitMs(30000);
    }
    void TearDown() override { CEngineManagement::Instance()->SetEngineInfo(nullptr); }
    qg_testing::CGatewaySim m_gw;
};

// Three channels reach the same gateway in turn and are recorded there as connections 0, 1 and 2.
// The first fills the session cache, the second resumes from it, and the third outlives its
// context.
TEST_F(TlsChannelTest, StandardTlsReadsWritesAndResumes)
{
    // With TLS 1.2 as the maximum, the session is complete when the handshake ends and can be
    // cached by then. TLS 1.3 would deliver its tickets only after the handshake.
    ASSERT_EQ(m_gw.Start(R"({"listeners": [{"name": "main", "transport": "tls",
                             "tls": {"key": "p256", "max": "1.2", "resumption": true}}],
                           "domains": {"3": {"target": "echo"}}})"),
              0)
        << m_gw.LastError();
    UseEngineType(1);
    TrustCa(m_gw.CertFile("ca"));
    const std::string host = m_gw.Host();
    CTvnTlsClient c;
    ASSERT_EQ(c.Init(host.c_str(), m_gw.Port(), CDomainType::DOMAIN_SOCKS_PROXY, false), 0);
    EXPECT_EQ(c.GetStatus(), 0);
    EXPECT_EQ(c.GetLocalIp(), "127.0.0.1");
    EXPECT_GT(m_gw.Port(), 0);
    std::string req = AppTunnelRequest(m_gw.TargetPort("echo"));
    // WriteNData and ReadNData answer 1 when the whole length went through, not a byte count.
    // WriteData, used further down, returns the number of bytes written.
    ASSERT_EQ(c.WriteNData(req.data(), (int)req.size()), 1);
    char reply[10];
    ASSERT_EQ(c.ReadNData(reply, sizeof(reply)), 1);
    // The second byte of a SOCKS5 reply is its result code; 0 means the connection to the target
    // was made.
    EXPECT_EQ(reply[1], 0);
    std::string data(100000, 'd');
    // The bytes step by 7 modulo 256 (index 37 gives 259, stored as 3), so neighbouring bytes
    // differ and a lost or repeated byte shows up. A TLS record holds at most 16384 bytes, so
    // 100000 bytes need at least seven records each way.
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7);
    ASSERT_EQ(c.WriteNData(data.data(), (int)data.size()), 1);
    std::string back(data.size(), '\0');
    ASSERT_EQ(c.ReadNData(&back[0], (int)back.size()), 1);
    EXPECT_EQ(back, data);
    EXPECT_EQ(c.ReadNData(reply, 0), 1);
    // A GBK error text comes back as UTF-8, cut to the caller's buffer at a character boundary.
    ASSERT_EQ(c.WriteNData("\xC4\xE3\xBA\xC3", 4), 1);
    char text[5] = {0};
    // The echo target returns the two GBK characters, which become six bytes of UTF-8. Only the
    // first three fit the limit of 4 without splitting the second character. The fifth byte of the
    // zeroed array lies beyond that limit and ends the string in any case.
    ASSERT_EQ(c.ReadErrInfo(text, 4), 0);
    EXPECT_STREQ(text, "\xE4\xBD\xA0");
    c.Close();
    EXPECT_EQ(c.WriteData("x", 1), -1);
    EXPECT_EQ(c.ReadData(reply, 1), -1);
    EXPECT_EQ(c.GetErrno(), -104);

    // The next connection to the address offers the cached session.
    qgtls::CTlsSession* cached = CSSLSessionMg::Instance()->GetSession(host.c_str());
    ASSERT_NE(cached, nullptr);
    // GetSession returned a counted reference; releasing it leaves the cache's own entry for the
    // next Init to offer.
    cached->Release();
    CTvnTlsClient c2;
    ASSERT_EQ(c2.Init(host.c_str(), m_gw.Port(), CDomainType::DOMAIN_LOGOUT_AUTH, false), 0);
    ASSERT_TRUE(m_gw.WaitClosed(0));
    c2.Close();
    // The record of connection 1 is read only after the gateway has seen it close.
    ASSERT_TRUE(m_gw.WaitClosed(1));
    EXPECT_NE(m_gw.RecordJson(1).find("\"session_reused\": true"), std::string::npos) << m_gw.RecordJson(1);

    // Clearing the contexts under a live channel leaves its connection usable.
    CTvnTlsClient c3;
    ASSERT_EQ(c3.Init(host.c_str(), m_gw.Port(), CDomainType::DOMAIN_SOCKS_PROXY, false), 0);
    CSSLCTXMgr::Instance()->ClearSSLCTX();
    ASSERT_EQ(c3.WriteNData(req.data(), (int)req.size()), 1);
    ASSERT_EQ(c3.ReadNData(reply, sizeof(reply)), 1);
    EXPECT_EQ(c3.WriteData("ping", 4), 4);
    char pong[4];
    ASSERT_EQ(c3.ReadNData(pong, 4), 1);
    EXPECT_EQ(std::string(pong, 4), "ping");
}

// The entries under "connections" apply in order of arrival: the first and third are ordinary, the
// second is answered with the expired status. That answer must clear both caches, the gateway's
// session id and the TLS session, so that the third connection starts from nothing.
TEST_F(TlsChannelTest, ExpiredSessionForgetsIdAndTlsSession)
{
    ASSERT_EQ(m_gw.Start(R"({"listeners": [{"name": "main", "transport": "tls",
                             "tls": {"key": "p256", "max": "1.2", "resumption": true}}],
                           "connections": [{}, {"handshake": {"status": "0xEEDDCCB9", "text": "expired"}}, {}]})"),
              0)
        << m_gw.LastError();
    UseEngineType(1);
    TrustCa(m_gw.CertFile("ca"));
    const std::string host = m_gw.Host();
    CTvnTlsClient c;
    ASSERT_EQ(c.Init(host.c_str(), m_gw.Port(), 1, false), 0);
    EXPECT_EQ(c.Init(host.c_str(), m_gw.Port(), 1, false), -581);
    EXPECT_TRUE(c.IsDirty());
    EXPECT_EQ(CSSLSessionMg::Instance()->GetSession(host.c_str()), nullptr);
    char buf[36];
    // -2 is the answer when no id is held for the host.
    EXPECT_EQ(CSessionMgr::Instance()->GetSession(host.c_str(), buf, 36), -2);
    ASSERT_EQ(c.Init(host.c_str(), m_gw.Port(), 1, false), 0);
    c.Close();
    ASSERT_TRUE(m_gw.WaitClosed(2));
    EXPECT_NE(m_gw.RecordJson(2).find("\"session_reused\": false"), std::string::npos) << m_gw.RecordJson(2);
    // With no id stored, the request still carries the field, filled with 32 zero bytes.
    EXPECT_EQ(SentSessionId(m_gw.ReceivedBytes(2)), std::string(32, '\0'));
}

// The steps build on each other, because what is trusted changes as the test goes on: no CA, the
// CA, a pinned certificate, the pins cleared, a temporary certificate. Moving an Init call changes
// the result it should expect.
TEST_F(TlsChannelTest, GatewayCertificateIsVerifiedAndPinned)
{
    ASSERT_EQ(m_gw.Start(R"({"listeners": [
        {"name": "main", "transport": "tls", "tls": {"key": "p256"}},
        {"name": "expired", "transport": "tls", "tls": {"cert": "expired"}},
        {"name": "unknown", "transport": "tls", "tls": {"cert": "unknown_issuer"}},
        {"name": "forged", "transport": "tls", "tls": {"cert": "forged"}}]})"),
              0)
        << m_gw.LastError();
    UseEngineType(1);
    // No CA: the main gateway is not trusted, and its certificate is named.
    CTvnTlsClient c;
    EXPECT_EQ(c.Init(m_gw.Host().c_str(), m_gw.Port(), 1, false), -406);
    TrustCa(m_gw.CertFile("ca"));
    EXPECT_EQ(c.Init(m_gw.Host("expired").c_str(), m_gw.Port("expired"), 1, false), -404);
    // After a rejected certificate GetErrno holds OpenSSL's verify result; 10 is
    // X509_V_ERR_CERT_HAS_EXPIRED.
    EXPECT_EQ(c.GetErrno(), 10);
    EXPECT_EQ(c.Init(m_gw.Host("unknown").c_str(), m_gw.Port("unknown"), 1, false), -406);
    // Issued under the trusted CA's name by another key: the signature fails.
    EXPECT_EQ(c.Init(m_gw.Host("forged").c_str(), m_gw.Port("forged"), 1, false), -406);
    EXPECT_EQ(c.GetErrno(), X509_V_ERR_CERT_SIGNATURE_FAILURE);

    // Pinning the gateway's own certificate trusts it; the pin persists 0600.
    std::string pem = PeerCertPem(m_gw.Host("unknown"), m_gw.Port("unknown"));
    ASSERT_FALSE(pem.empty());
    CTrustedCertList* list = CTrustedCertList::Instance();
    // The same call returns 0 further down, once AddTrustedCert has written the file.
    ASSERT_EQ(list->Reload("/opt/velmar/etc/TrustedCerts.data"), -1);
    ASSERT_EQ(list->AddTrustedCert(pem.data(), (int)pem.size(), CA_KIND_TVN_MSCK), 0);
    // A certificate already pinned is refused with -4 and not stored twice; the size of 1 after
    // the reload confirms it.
    EXPECT_EQ(list->AddTrustedCert(pem.data(), (int)pem.size(), CA_KIND_TVN_MSCK), -4);
    struct stat st;
    ASSERT_EQ(stat("/opt/velmar/etc/TrustedCerts.data", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A link planted where the certificate is kept is replaced, not written through.
    unlink("/opt/velmar/data/server.cer");
    std::ofstream("/opt/velmar/data/link-target") << "keep";
    // symlink fails if the name already exists, hence the unlink before it. The temporary stream
    // above is closed at the end of its statement, so "keep" is on disk before the handshake runs.
    ASSERT_EQ(symlink("/opt/velmar/data/link-target", "/opt/velmar/data/server.cer"), 0);
    ASSERT_EQ(c.Init(m_gw.Host("unknown").c_str(), m_gw.Port("unknown"), 1, false), 0);
    c.Close();
    // The last verified gateway certificate is kept in the log folder.
    std::ifstream saved("/opt/velmar/data/server.cer");
    std::string savedPem((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(savedPem, pem);
    // lstat looks at the name itself. stat would follow a surviving link to its regular target,
    // and the check below would pass wrongly.
    ASSERT_EQ(lstat("/opt/velmar/data/server.cer", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream target("/opt/velmar/data/link-target");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(target)), std::istreambuf_iterator<char>()), "keep");

    // Reading the list back from disk shows that the pin was saved and not merely held in memory.
    ASSERT_EQ(list->Reload("/opt/velmar/etc/TrustedCerts.data"), 0);
    EXPECT_EQ(list->GetSize(), 1);
    EXPECT_EQ(list->IsExistCert(pem.data(), (int)pem.size(), CA_KIND_TVN_MSCK), 1);
    std::string expiredPem = PeerCertPem(m_gw.Host("expired"), m_gw.Port("expired"));
    EXPECT_EQ(list->IsExistCert(expiredPem.data(), (int)expiredPem.size(), CA_KIND_TVN_MSCK), 0);
    // Pinning does not excuse an expired certificate.
    ASSERT_EQ(list->AddTrustedCert(expiredPem.data(), (int)expiredPem.size(), CA_KIND_TVN_MSCK), 0);
    EXPECT_EQ(c.Init(m_gw.Host("expired").c_str(), m_gw.Port("expired"), 1, false), -404);
    list->Clear();
    // The same gateway was accepted while pinned, so its refusal now shows that trust ends with
    // the pin.
    EXPECT_EQ(c.Init(m_gw.Host("unknown").c_str(), m_gw.Port("unknown"), 1, false), -406);

    // Temporarily trusted: in memory only, gone after ClearCert.
    CTempTrustedSvrCertList* temp = CTempTrustedSvrCertList::Instance();
    ASSERT_EQ(temp->AddCert(pem.c_str(), (int)pem.size()), 0);
    EXPECT_TRUE(temp->IsExistCert(pem.c_str(), (int)pem.size()));
    ASSERT_EQ(c.Init(m_gw.Host("unknown").c_str(), m_gw.Port("unknown"), 1, false), 0);
    c.Close();
    temp->ClearCert();
    EXPECT_FALSE(temp->IsExistCert(pem.c_str(), (int)pem.size()));
    EXPECT_EQ(temp->AddCert("not a cert", 10), -1);
}

// Runs one channel object through a listener per fault and compares each result with the table. It
// then shows that the same object can still connect normally.
TEST_F(TlsChannelTest, FaultModesEndInTheirCodes)
{
    ASSERT_EQ(m_gw.Start(R"({"listeners": [
        {"name": "main", "transport": "tls"},
        {"name": "alert", "transport": "tls", "fault": {"alert": {"at": "handshake", "description": 40}}},
        {"name": "mute", "transport": "tls", "fault": {"stall_at": "accept"}},
        {"name": "cut", "transport": "tls", "fault": {"close_at": "handshake"}},
        {"name": "stall", "transport": "tls", "fault": {"stall_at": "domain"}},
        {"name": "notify", "transport": "tls", "fault": {"alert": {"at": "domain"}}},
        {"name": "storm", "transport": "tls", "fault": {"warn_storm": 50}},
        {"name": "reset", "transport": "tls", "fault": {"reset_at": "handshake"}},
        {"name": "gone", "transport": "tls", "fault": {"close_at": "client_hello"}},
        {"name": "closed", "transport": "tls", "closed": true}]})"),
              0)
        << m_gw.LastError();
    UseEngineType(1);
    TrustCa(m_gw.CertFile("ca"));
    const int kLimitMs = 1000;
    CTvnTlsClient::SetHandshakeTimeLimitMs(kLimitMs);
    // The exchange limit is static and SetUp does not reset it, so the test restores it itself.
    // Only EXPECT checks stand between the change and the restore, because a failed ASSERT would
    // return before reaching it.
    const int savedExchangeLimit = CChannelBase::ExchangeLimitMs();
    CChannelBase::SetExchangeLimitMs(kLimitMs);
    CTvnTlsClient c;
    const struct {
        const char* listener;
        // Inclusive bounds on Init's result, equal where a single code is allowed.
        int lo, hi;
        int boundMs;  // 0: not a wait of the handshake limit
    } cases[] = {
        {"alert", -414, -414, 0},        // handshake_failure alert
        {"mute", -421, -421, kLimitMs},  // no answer at all: the handshake time limit
        // Closed right after the handshake: an end of file (-415), or a reset
        // (-422) when the domain request reached it unread.
        {"cut", -422, -415, 0},
        {"stall", -595, -595, kLimitMs},  // domain reply never comes: the exchange's limit
        // Each handshake failure in its own code, none "algorithms differ".
        {"storm", -423, -423, 0},   // warning alerts and nothing else
        {"reset", -422, -422, 0},   // a reset answers the ClientHello
        {"gone", -415, -415, 0},    // closed before the ServerHello
        {"notify", -415, -415, 0},  // close_notify instead of a reply
        {"closed", -103, -103, 0},
    };
    for (const auto& k : cases) {
        auto start = std::chrono::steady_clock::now();
        // A limit that does not hold at all must fail here, not hang the test.
        const int hangMs = k.boundMs > 0 ? 8 * k.boundMs : 60000;
        // Init blocks this thread, so a wait without end has to be caught from outside. Cases
        // bound by a limit get 8 * 1000 = 8000 ms, the others 60000 ms. Disarm follows directly
        // after Init, so the checks are not on the clock.
        qg_testing::CWatchdog hang(
            hangMs, qg_testing::FailAndExit(std::string("Init against the ") + k.listener + " gateway", hangMs));
        int r = c.Init(m_gw.Host(k.listener).c_str(), m_gw.Port(k.listener), 3, false);
        hang.Disarm();
        if (k.boundMs > 0) {
            long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start)
                          .count();
            // Twice the limit, 2000 ms, leaves room for a slow machine and still tells a working
            // limit from a missing one.
            EXPECT_LE(ms, 2 * k.boundMs) << k.listener << ": the handshake outlasted its time limit";
        }
        EXPECT_GE(r, k.lo) << k.listener;
        EXPECT_LE(r, k.hi) << k.listener;
        // A failed Init must leave no descriptor behind and mark the channel dirty; the next case
        // reuses the same object.
        EXPECT_EQ(c.GetFd(), -1) << k.listener;
        EXPECT_TRUE(c.IsDirty()) << k.listener;
    }
    CChannelBase::SetExchangeLimitMs(savedExchangeLimit);
    ASSERT_EQ(c.Init(m_gw.Host().c_str(), m_gw.Port(), 3, false), 0);

    // A socket that can no longer send: writes fail with a result, not SIGPIPE.
    ASSERT_EQ(c.Init(m_gw.Host().c_str(), m_gw.Port(), CDomainType::DOMAIN_LOGOUT_AUTH, false), 0);
    // Closing the sending side locally makes the next send fail with EPIPE, which by default also
    // raises SIGPIPE and would end the test process.
    ASSERT_EQ(shutdown(c.GetFd(), SHUT_WR), 0);
    std::string block(16384, 'w');
    EXPECT_LT(c.WriteData(block.data(), (int)block.size()), 0);
    // WriteNData reports failure as 0, whereas WriteData returns a negative value.
    EXPECT_EQ(c.WriteNData(block.data(), (int)block.size()), 0);
    c.Close();
}

// Needs a separate TLCP peer. Empty arguments mean it was not built, and the test is skipped
// before a gateway starts.
TEST_F(TlsChannelTest, NationalTlsThroughTheTerminator)
{
    std::vector<std::string> args = qg_testing::CGatewaySim::TlcpArgs();
    if (args.empty()) {
        GTEST_SKIP() << "TLCP peer not built";
    }
    ASSERT_EQ(m_gw.Start(R"({"listeners": [{"name": "main", "transport": "tlcp"}]})", args), 0) << m_gw.LastError();
    UseEngineType(2);
    // The SM2 CA goes into the context built for type 2, so this has to follow UseEngineType.
    TrustCa(m_gw.CertFile("sm2_ca"));
    CTvnTlsClient c;
    ASSERT_EQ(c.Init(m_gw.Host().c_str(), m_gw.Port(), CDomainType::DOMAIN_LOGOUT_AUTH, false), 0);
    ASSERT_EQ(c.WriteNData("national", 8), 1);
    c.Close();
    ASSERT_TRUE(m_gw.WaitClosed(0));
    // The domain request fills the first 35 bytes received, with the domain type as its last byte
    // at index 34. The payload therefore starts at offset 35.
    EXPECT_EQ(m_gw.ReceivedBytes(0).substr(35), "national");
    EXPECT_EQ(m_gw.ReceivedBytes(0)[34], CDomainType::DOMAIN_LOGOUT_AUTH);

    // Types 3 and 5 name SM1 suites, which have no public cipher: no context, no downgrade.
    UseEngineType(3);
    EXPECT_EQ(c.Init(m_gw.Host().c_str(), m_gw.Port(), 1, false), -416);
}

// Asks the context manager directly, without a gateway, for context kind 1. Without an engine
// record the error is -331; with a record that sets only the type it is -304. Clearing the
// contexts first keeps one from an earlier test from being returned.
TEST_F(TlsChannelTest, CertificateContextNeedsTheKey)
{
    CEngineManagement::Instance()->SetEngineInfo(nullptr);
    CSSLCTXMgr::Instance()->ClearSSLCTX();
    int err = 0;
    EXPECT_EQ(CSSLCTXMgr::Instance()->GetSSLCTX(1, &err), nullptr);
    EXPECT_EQ(err, -331);
    UseEngineType(2);
    EXPECT_EQ(CSSLCTXMgr::Instance()->GetSSLCTX(1, &err), nullptr);
    EXPECT_EQ(err, -304);
}

}  // namespace
