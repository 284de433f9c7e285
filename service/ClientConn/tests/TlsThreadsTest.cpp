// TLS channels on several threads while the contexts and cached sessions are
// cleared under them: connections keep their own references, so they run on.
// Handshakes that overlap each report their own failure. A channel closed
// while another thread writes to it (a logout under the tunnel's send
// thread) ends that writer.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <qg_testing/GatewaySim.h>
#include <qg_testing/TimeFactor.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTestKit.h"
#include "DomainType.h"
#include "EngineManagement.h"
#include "SSLCTXMgr.h"
#include "SSLSessionMg.h"
#include "TvnTlsClient.h"
#include "v4_error.h"

namespace {

// Software keys, and fresh contexts that trust the test gateway's CA alone.
bool TrustOnly(const std::string& caFile)
{
    auto info = std::make_shared<_st_qg_engne_info>();
    memset(info.get(), 0, sizeof(*info));
    info->nAgrithType = 1;
    CEngineManagement::Instance()->SetEngineInfo(info);
    CSSLCTXMgr::Instance()->ClearSSLCTX();
    qgtls::CTlsContext* ctx = CSSLCTXMgr::Instance()->GetSSLCTX(2);
    if (ctx == nullptr) return false;
    bool loaded = X509_STORE_load_file(ctx->GetCertStore(), caFile.c_str()) == 1;
    ctx->Release();
    return loaded;
}

TEST(TlsThreadsTest, ClearingContextsAndSessionsUnderLiveChannels)
{
    MakeInstallFolders();
    SetUpstreamProxy(0, "", 0, "", "");
    qg_testing::CGatewaySim gw;
    ASSERT_EQ(gw.Start(R"({"listeners": [{"name": "main", "transport": "tls",
                           "tls": {"max": "1.2", "resumption": true}}],
                         "domains": {"3": {"target": "echo"}}})"),
              0)
        << gw.LastError();
    auto info = std::make_shared<_st_qg_engne_info>();
    memset(info.get(), 0, sizeof(*info));
    info->nAgrithType = 1;
    CEngineManagement::Instance()->SetEngineInfo(info);
    const std::string host = gw.Host(), ca = gw.CertFile("ca");
    const int port = gw.Port(), echo = gw.TargetPort("echo");
    // Every fresh context trusts the test CA.
    auto trustCa = [&]() {
        qgtls::CTlsContext* ctx = CSSLCTXMgr::Instance()->GetSSLCTX(2);
        if (ctx != nullptr) {
            X509_STORE_load_file(ctx->GetCertStore(), ca.c_str());
            ctx->Release();
        }
    };
    trustCa();

    std::atomic<int> ok{0}, running{3};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; t++) {
        workers.emplace_back([&, t]() {
            for (int i = 0; i < 4; i++) {
                CTvnTlsClient c;
                // A context made between a clear and the CA's addition trusts
                // nothing: such a handshake fails and is tried again.
                int r = -1;
                for (int attempt = 0; attempt < 100 && r != 0; attempt++) {
                    r = c.Init(host.c_str(), port, CDomainType::DOMAIN_SOCKS_PROXY, false);
                }
                if (r != 0) {
                    continue;
                }
                std::string req = {5, 1, 0, 1, 127, 0, 0, 1, (char)(echo >> 8), (char)(echo & 0xff)};
                char reply[10];
                std::string msg = "thread-" + std::to_string(t) + "-" + std::to_string(i);
                std::string back(msg.size(), '\0');
                if (c.WriteNData(req.data(), 10) == 1 && c.ReadNData(reply, 10) == 1 &&
                    c.WriteNData(msg.data(), (int)msg.size()) == 1 &&
                    c.ReadNData(&back[0], (int)back.size()) == 1 && back == msg) {
                    ok++;
                }
                c.Close();
            }
            running--;
        });
    }
    std::thread clearer([&]() {
        while (running > 0) {
            CSSLCTXMgr::Instance()->ClearSSLCTX();
            CSSLSessionMg::Instance()->FreeSession(host.c_str());
            trustCa();
            std::this_thread::yield();
        }
    });
    for (auto& w : workers) w.join();
    clearer.join();
    EXPECT_EQ(ok.load(), 12);
    CEngineManagement::Instance()->SetEngineInfo(nullptr);
}

// A handshake that has checked its gateway's certificate and is then ended
// by the gateway must not be told of a certificate rejected meanwhile on
// another connection (nor the other way round).
TEST(TlsThreadsTest, OverlappingHandshakesEachReportTheirOwnFailure)
{
    MakeInstallFolders();
    SetUpstreamProxy(0, "", 0, "", "");
    struct Case {
        const char* cert;
        int result;
        int verifyError;
    } cases[] = {
        {"expired", V4_E_SSL_CERT_EXPIRED, X509_V_ERR_CERT_HAS_EXPIRED},
        {"forged", V4_E_SSL_VERIFY_PEER_FAIL, X509_V_ERR_CERT_SIGNATURE_FAILURE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cert);
        char dir[] = "/tmp/qg-hold-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string release = std::string(dir) + "/release";
        qg_testing::CGatewaySim gw;
        // The first connection (the good gateway's) holds its handshake before
        // the server's Finished until the release file exists, then closes.
        ASSERT_EQ(gw.Start(std::string(R"({"listeners": [
            {"name": "main", "transport": "tls", "tls": {"max": "1.2", "resumption": false}},
            {"name": "bad", "transport": "tls", "tls": {"cert": ")") +
                           k.cert + R"(", "max": "1.2", "resumption": false}}],
            "connections": [{"fault": {"hold_finished": ")" +
                           release + R"("}}]})"),
                  0)
            << gw.LastError();
        ASSERT_TRUE(TrustOnly(gw.CertFile("ca")));

        std::atomic<int> heldResult{1};  // 1 while its handshake runs
        const std::string host = gw.Host(), badHost = gw.Host("bad");
        const int port = gw.Port(), badPort = gw.Port("bad");
        std::thread held([&]() {
            CTvnTlsClient c;
            heldResult = c.Init(host.c_str(), port, CDomainType::DOMAIN_SOCKS_PROXY, false);
        });
        // The good gateway's certificate was accepted once its client's last flight came.
        bool isHeld = false;
        for (int waited = 0; waited < qg_testing::Scaled(20000) && !isHeld && heldResult == 1; waited += 10) {
            isHeld = gw.RecordJson(0).find("\"held\": true") != std::string::npos;
            if (!isHeld) usleep(10000);
        }
        int badResult = 0, badErrno = 0;
        if (isHeld) {
            CTvnTlsClient bad;
            badResult = bad.Init(badHost.c_str(), badPort, CDomainType::DOMAIN_SOCKS_PROXY, false);
            badErrno = bad.GetErrno();
        }
        std::ofstream(release).put('1');
        held.join();
        unlink(release.c_str());
        rmdir(dir);
        ASSERT_TRUE(isHeld) << "the good gateway's handshake never reached its hold: " << heldResult.load();
        EXPECT_EQ(badResult, k.result);
        EXPECT_EQ(badErrno, k.verifyError);
        EXPECT_EQ(heldResult.load(), V4_E_SSL_PEER_CLOSE);
    }
    CEngineManagement::Instance()->SetEngineInfo(nullptr);
}

// The tunnel's send thread writes while a logout closes the channel: the
// close waits for the write in progress and every later write is refused.
TEST(TlsThreadsTest, ClosingUnderAWritingThreadEndsItsWrites)
{
    MakeInstallFolders();
    SetUpstreamProxy(0, "", 0, "", "");
    qg_testing::CGatewaySim gw;
    ASSERT_EQ(gw.Start(R"({"listeners": [{"name": "main", "transport": "tls", "tls": {"max": "1.2"}}],
                         "domains": {"3": {"target": "echo"}}})"),
              0)
        << gw.LastError();
    ASSERT_TRUE(TrustOnly(gw.CertFile("ca")));

    CTvnTlsClient c;
    ASSERT_EQ(c.Init(gw.Host().c_str(), gw.Port(), CDomainType::DOMAIN_SOCKS_PROXY, false), 0);
    const int echo = gw.TargetPort("echo");
    std::string req = {5, 1, 0, 1, 127, 0, 0, 1, (char)(echo >> 8), (char)(echo & 0xff)};
    char reply[10];
    ASSERT_EQ(c.WriteNData(req.data(), 10), 1);
    ASSERT_EQ(c.ReadNData(reply, 10), 1);

    std::atomic<int> written{0}, last{0};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(qg_testing::Scaled(60000));
    std::thread writer([&]() {
        const std::string chunk(512, 'w');
        // -2: blocked for a while (nobody reads the echo); anything else
        // below zero ends it. A close that never takes ends it at giveUp.
        while (std::chrono::steady_clock::now() < giveUp) {
            int r = c.WriteData(chunk.data(), (int)chunk.size());
            if (r > 0) {
                written += r;
            } else if (r != -2) {
                last = r;
                return;
            }
        }
    });
    for (int waited = 0; waited < qg_testing::Scaled(20000) && written < 8 * 512; waited += 5) usleep(5000);
    EXPECT_GE(written.load(), 8 * 512);
    c.Close();
    writer.join();
    EXPECT_LT(last.load(), 0) << "the writer ran out its bound instead of being refused";
    EXPECT_EQ(c.WriteData("x", 1), -1);
    CEngineManagement::Instance()->SetEngineInfo(nullptr);
}

}  // namespace
