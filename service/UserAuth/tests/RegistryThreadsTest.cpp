// Sessions created, looked up, replaced and released from several threads
// while others log them in and out and the gateway list is rebuilt: no
// session or gateway record is freed while in use.
#include <gtest/gtest.h>

#include <thread>

#include "AuthTestKit.h"
#include "ServerConfigStorage.h"

using namespace authtest;

namespace {

TEST(RegistryThreadsTest, SessionsOutliveTheirListingWhileInUse)
{
    CAuthServiceState::Instance()->SetCurWorkMode(QG_WM_NORMAL);
    PushReceiver pushes;
    FakeSessions fakes;
    CAuthClientService* svc = CAuthClientService::Instance();
    svc->m_bEnableUINotify = false;
    const std::vector<std::string> ids = {"g0", "g1", "g2", "g3"};
    for (const std::string& id : ids) AddGateway(id, SVC_SSL, {"127.0.0.1:1"});

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                CAuthServerRef ps = svc->GetAuthServerRefByID(ids[(i + t) % ids.size()]);
                if (!ps) continue;
                IAuthMethodPTR m = std::make_shared<CPwdAuthMethod>(nullptr);
                ps->Login(m);
                ps->Logout(i % 2 == 0);
                ps->server_status();
                ps->tostring();
            }
        });
    }
    workers.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            svc->DeleteServerByID(ids[i % ids.size()]);
            svc->GetAuthServerByID(ids[(i + 1) % ids.size()]);
            if (i % 7 == 0) svc->ClearAllServer();
            svc->GetAuthServerCount(SVC_END);
            svc->QueryServerStatus(nullptr);
        }
    });
    // The configuration store rebuilds its list meanwhile, freeing every
    // record sessions were made from.
    workers.emplace_back([&] {
        while (!stop) {
            CServerConfigStorage::Instance()->ClearVPNServerList();
            for (const std::string& id : ids) AddGateway(id, SVC_SSL, {"127.0.0.1:1"});
        }
    });
    for (int round = 0; round < 200; ++round) {
        std::list<CAuthServerRef> all;
        svc->GetAllServerRefs(all);
        for (const CAuthServerRef& ps : all) ps->GetAuthStatus();
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& w : workers) w.join();

    svc->ClearAllServer();
    // Every session made was released once nobody used it any more.
    EXPECT_EQ(0, FakeSession::s_alive.load());
    svc->m_bEnableUINotify = true;
}

}  // namespace
