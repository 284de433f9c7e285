// Fixture of the SSL session tests: a simulated gateway over standard TLS,
// TLCP or plain TCP, a configured SSL gateway and its session, record helpers, and an
// event loop for the sockets a session watches.
#ifndef USERAUTH_TESTS_SSLSESSIONFIXTURE_H
#define USERAUTH_TESTS_SSLSESSIONFIXTURE_H

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <qg_testing/GatewaySim.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "AuthServiceState.h"
#include "AuthTestKit.h"
#include "BaseConfigStorage.h"
#include "EngineManagement.h"
#include "SSLAuthServer.h"
#include "SSLCTXMgr.h"
#include "SSLSessionMg.h"
#include "SessionMgr.h"
#include "TvnTlsClient.h"
#include "ILoginReply.h"
#include "ep_event_base.h"
#include "v4_error.h"
#include "v4_thread.h"

namespace ssltest {

// One worker loop that every event without a base goes to.
class WorkerLoop : public IEventBaseHub {
public:
    WorkerLoop()
    {
        m_base.setName("session test loop");
        m_base.init();
        m_thread = std::thread([this] {
            m_base.base_thread_id = v4_curent_thread_id();
            m_base.ep_loop();
        });
        EP_SetEventBaseHub(this);
    }
    ~WorkerLoop() override
    {
        EP_SetEventBaseHub(nullptr);
        m_base.ep_exit(true);
        m_thread.join();
    }
    ep_event_base* GetEventPoll() override { return &m_base; }
    ep_event_base* GetWorkEventPoll(int) override { return &m_base; }

private:
    ep_event_base m_base;
    std::thread m_thread;
};

struct RecordingHandler : ILoginReply {
    int ResponseToUI(int code, const char* text) override
    {
        answers.push_back(std::to_string(code) + " " + text);
        return 0;
    }
    std::vector<std::string> answers;
};

class SSLAuthServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir("/opt/velmar/etc", 0755);
        mkdir("/opt/velmar/data", 0755);
        CSessionMgr::Instance()->ClearSession();
        CSSLSessionMg::Instance()->ClearSession();
        CAuthServiceState::Instance()->SetCancel(false);
        CTvnTlsClient::SetHandshakeTimeLimitMs(30000);
    }
    void TearDown() override
    {
        if (m_session) m_session->Release();
        authtest::ResetGateways();
        CEngineManagement::Instance()->SetEngineInfo(nullptr);
        CSSLCTXMgr::Instance()->ClearSSLCTX();
        if (m_savedCommType >= 0) CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nCommType = m_savedCommType;
        m_savedCommType = -1;
    }

    // Starts a gateway with the login domain's settings and makes the session.
    void Start(const std::string& domains, const std::string& transport = "tls", const std::string& fault = "{}")
    {
        std::vector<std::string> args;
        const std::string clientCert = m_requireClientCert ? "required" : "none";
        std::string listener = R"({"name": "main", "transport": "tls", "tls": {"key": "p256", "max": ")" + m_tlsMax + R"(", "client_cert": ")" +
                               clientCert + R"("}, "fault": )" + fault + "}";
        if (transport == "tlcp") {
            args = qg_testing::CGatewaySim::TlcpArgs();
            listener = R"({"name": "main", "transport": "tlcp", "tlcp": {"client_cert": ")" + clientCert + R"("}})";
        }
        if (transport == "plain") {
            // The gateway channel without TLS, as communication type 1 sets it.
            listener = R"({"name": "main", "transport": "plain", "fault": )" + fault + "}";
            m_savedCommType = CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nCommType;
            CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nCommType = 1;
        }
        ASSERT_EQ(m_gw.Start(R"({"listeners": [)" + listener + R"(], "domains": )" + domains + "}", args), 0)
            << m_gw.LastError();
        auto info = std::make_shared<_st_qg_engne_info>();
        memset(info.get(), 0, sizeof(*info));
        info->nAgrithType = transport == "tlcp" ? 2 : 1;
        CEngineManagement::Instance()->SetEngineInfo(info);
        TrustCa();
        AuthServerInfo* gw = authtest::AddGateway("ssl1", 1, {m_gw.Host() + ":" + std::to_string(m_gw.Port())});
        m_session = new SSLAuthServer(gw);
    }
    // Ends one case's session and gateway: the next case's gateway brings a
    // test CA of the same name under another key.
    void StopGateway()
    {
        if (m_session) m_session->Release();
        m_session = nullptr;
        authtest::ResetGateways();
        m_gw.Stop();
        CSSLCTXMgr::Instance()->ClearSSLCTX();
        CSSLSessionMg::Instance()->ClearSession();
    }
    // Every login drops the contexts after a failure: trust the CA again.
    void TrustCa()
    {
        qgtls::CTlsContext* ctx = CSSLCTXMgr::Instance()->GetSSLCTX(2);
        ASSERT_NE(ctx, nullptr);
        std::string ca = m_gw.CertFile(m_transportCa);
        X509_STORE_load_file(ctx->GetCertStore(), ca.c_str());
        ctx->Release();
    }
    IAuthMethodPTR Password(const char* user = "alice", const char* pwd = "s3cret")
    {
        _st_UserCredential cred;
        cred.nAuthType = 2;
        snprintf(cred.szUserName, sizeof(cred.szUserName), "%s", user);
        snprintf(cred.szPassword, sizeof(cred.szPassword), "%s", pwd);
        return std::make_shared<CPwdAuthMethod>(&cred);
    }
    int Login(IAuthMethodPTR m)
    {
        TrustCa();
        return m_session->Login(m);
    }
    std::string ErrorText()
    {
        char buf[256];
        m_session->getErrorInfo(buf, sizeof(buf));
        return buf;
    }
    // The records of every connection so far, one after the other.
    std::string Records()
    {
        std::string all;
        for (int n = 0;; n++) {
            std::string r = m_gw.RecordJson(n);
            if (r.empty()) return all;
            all += r;
        }
    }
    // The hex of the n-th recorded message of a kind; empty when there is none.
    static std::string MessageHex(const std::string& records, const std::string& kind, int n = 0)
    {
        size_t p = 0;
        for (int i = 0; i <= n; i++) {
            p = records.find("\"kind\": \"" + kind + "\"", i == 0 ? 0 : p + 1);
            if (p == std::string::npos) return "";
        }
        const std::string key = "\"hex\": \"";
        p = records.find(key, p);
        if (p == std::string::npos) return "";
        p += key.size();
        return records.substr(p, records.find('"', p) - p);
    }
    static int Count(const std::string& text, const std::string& needle)
    {
        int n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
        return n;
    }

    qg_testing::CGatewaySim m_gw;
    std::string m_transportCa = "ca";
    // The gateway asks for and checks a client certificate.
    bool m_requireClientCert = false;
    // The highest TLS version the gateway speaks.
    std::string m_tlsMax = "1.2";
    SSLAuthServer* m_session = nullptr;
    // The communication type before a plain gateway replaced it; -1: none.
    int m_savedCommType = -1;
};

}  // namespace ssltest

#endif
