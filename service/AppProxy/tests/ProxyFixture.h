// The fixture of the end-to-end proxy tests.
#ifndef APPPROXY_TESTS_PROXYFIXTURE_H
#define APPPROXY_TESTS_PROXYFIXTURE_H

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <qg_testing/GatewaySim.h>

#include <random>

#include "../../ClientConn/tests/ChannelTestKit.h"
#include "PolicyManager.h"
#include "NetCfgPolicy.h"
#include "Policy/tests/PolicyTestKit.h"
#include "AuthTestKit.h"
#include "BaseConfigStorage.h"
#include "CommFactory.h"
#include "EngineManagement.h"
#include "SSLCTXMgr.h"
#include "SSLSessionMg.h"
#include "TvnTlsClient.h"
#include "ProxyRelay.h"
#include "ProxyTestKit.h"
#include "SessionTimeoutTrigger.h"

namespace proxytest {

inline std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = (char)rng();
    return s;
}

// A proxy listener of kind Cmd, the simulated gateway and a logged-in
// gateway session that policies can name.
template <class Cmd>
class ProxyFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeInstallFolders();
        SetUpstreamProxy(0, "", 0, "", "");
        CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nCommType = 1;  // plain gateway channel
        CAuthClientService::Instance()->m_bAuthed = true;
        m_proxyCount = CSessionTimeoutTrigger::Instance()->m_nAppProxyCount.load();
        CSSLSessionMg::Instance()->ClearSession();
        CTvnTlsClient::SetHandshakeTimeLimitMs(30000);
        // Direct routes go to a far host: the proxies refuse this host's addresses.
        ASSERT_TRUE(MapFarHostToLoopback());
    }
    void TearDown() override
    {
        if (m_session != nullptr) {
            PolicyManager::Instance()->RemovePolicyByServer(m_session);
            m_session->Release();
        }
        authtest::ResetGateways();
        // Every connection has left the relay and the count is back.
        EXPECT_TRUE(authtest::WaitUntil([] { return CProxyRelay::Instance()->Count() == 0; }));
        EXPECT_TRUE(authtest::WaitUntil(
            [this] { return CSessionTimeoutTrigger::Instance()->m_nAppProxyCount.load() == m_proxyCount; }));
        CEngineManagement::Instance()->SetEngineInfo(nullptr);
        CSSLCTXMgr::Instance()->ClearSSLCTX();
        CSSLSessionMg::Instance()->ClearSession();
    }

    // A logged-in gateway session at the simulated gateway that serves the
    // given loopback ports.
    void RouteThroughGateway(std::initializer_list<int> ports,
                             std::initializer_list<const char*> ips = {"127.0.0.1"})
    {
        AuthServerInfo* info = authtest::AddGateway("gw1", 1, {"127.0.0.1:" + std::to_string(m_gw.Port())});
        m_session = new authtest::FakeSession(info);
        m_session->m_AuthStatus = E_SVR_AS_AUTHED;
        // The rules come as the gateway sends them: one NetInfo body.
        std::string apps;
        for (const char* ip : ips) {
            for (int p : ports) {
                apps += std::string(apps.empty() ? "" : ",") + R"({"proxy_type": 1, "id": "p)" + std::to_string(p) +
                        ip + R"(", "ip": ")" + ip + R"(", "port_start": )" + std::to_string(p) +
                        R"(, "port_end": )" + std::to_string(p) + "}";
            }
        }
        std::string body = policytest::Document("netinfo", R"({"netinfos": [{"gateways": [{"apps": [)" + apps + "]}]}]}");
        ASSERT_EQ(CNetCfgPolicy::Instance()->Update(m_session, body.data(), (int)body.size(), 0), 0) << body;
    }

    int StartGateway(const std::string& domain3)
    {
        return m_gw.Start(R"({"listeners": [{"name": "main", "transport": "plain"}], "domains": {"3": )" + domain3 +
                          "}}");
    }

    // The gateway on a transport (plain, tls or tlcp), its channel type and
    // its CA trusted; false when the transport cannot be run here.
    bool StartGatewayOn(const std::string& transport, const std::string& domain3)
    {
        std::vector<std::string> args;
        std::string listener = R"({"name": "main", "transport": "plain"})";
        if (transport == "tls") {
            listener = R"({"name": "main", "transport": "tls", "tls": {"key": "p256", "max": "1.2"}})";
        } else if (transport == "tlcp") {
            args = qg_testing::CGatewaySim::TlcpArgs();
            if (args.empty()) return false;
            listener = R"({"name": "main", "transport": "tlcp"})";
        }
        EXPECT_EQ(m_gw.Start(R"({"listeners": [)" + listener + R"(], "domains": {"3": )" + domain3 + "}}", args), 0)
            << m_gw.LastError();
        if (transport == "plain") return true;
        CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nCommType = CCommFactory::COMM_TYPE_TLS_COMM;
        auto info = std::make_shared<_st_qg_engne_info>();
        memset(info.get(), 0, sizeof(*info));
        info->nAgrithType = transport == "tlcp" ? 2 : 1;
        CEngineManagement::Instance()->SetEngineInfo(info);
        CSSLCTXMgr::Instance()->ClearSSLCTX();
        qgtls::CTlsContext* ctx = CSSLCTXMgr::Instance()->GetSSLCTX(2);
        EXPECT_NE(ctx, nullptr);
        if (ctx != nullptr) {
            X509_STORE_load_file(ctx->GetCertStore(), m_gw.CertFile(transport == "tlcp" ? "sm2_ca" : "ca").c_str());
            ctx->Release();
        }
        return true;
    }

    int TunnelRequests()
    {
        int n = 0;
        for (int i = 0; i < 64; i++) {
            if (m_gw.RecordJson(i).find("app_tunnel_request") != std::string::npos) n++;
        }
        return n;
    }

    qg_testing::CGatewaySim m_gw;
    AcceptPump<Cmd> m_proxy;
    authtest::FakeSession* m_session = nullptr;
    int m_proxyCount = 0;
};

}  // namespace proxytest

#endif
