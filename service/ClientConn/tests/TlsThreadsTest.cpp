// TLS channels on several threads while the contexts and cached sessions are
// cleared under them: connections keep their own references, so they run on.
#include <gtest/gtest.h>
#include <qg_testing/GatewaySim.h>

#include <atomic>
#include <cstring>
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

namespace {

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

}  // namespace
