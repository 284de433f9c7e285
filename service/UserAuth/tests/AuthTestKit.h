// Fixtures of the authentication-core tests: a receiver of the service's UDP
// pushes, a scripted gateway session and configured gateway records.
#ifndef USERAUTH_TESTS_AUTHTESTKIT_H
#define USERAUTH_TESTS_AUTHTESTKIT_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "AuthClientService.h"
#include "CertAuthMethod.h"
#include "PwdAuthMethod.h"

namespace authtest {

struct Push {
    int code = 0;
    std::string text;
};

// Binds a free loopback UDP port and makes it the service's notification
// port for the lifetime of the object.
class PushReceiver {
public:
    PushReceiver();
    ~PushReceiver();
    // The next push; false when none arrives within a generous wait.
    bool Next(Push& out);
    // Every push of the given code, in order, until a quiet moment.
    std::vector<std::string> Drain(int code);
    // Every push, in order, until a quiet moment.
    std::vector<Push> DrainAll();
    // Pushes of a code until one contains the text (included); false when
    // it never came.
    bool WaitFor(int code, const std::string& needle, std::vector<std::string>* seen = nullptr);

private:
    int m_fd = -1;
};

// A gateway session whose login result is scripted: success raises the
// login-success event as a real protocol does.
class FakeSession : public IAuthServer {
public:
    explicit FakeSession(AuthServerInfo* info) : IAuthServer(info) { s_alive++; }
    ~FakeSession() override { s_alive--; }

    int DoLogin(IAuthMethodPTR& method) override;
    int DoLogout(bool) override
    {
        m_nLogouts++;
        return 0;
    }
    int Cancel() override
    {
        m_nCancels++;
        return 0;
    }
    int DoReAuth() override;
    int GetToken(char*, int&, char*, int&) override { return 0; }
    int HandleAuthEvent(int event, const char*) override;
    bool GetVnicInfo(VNICINFO* vnic) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        snprintf(vnic->Ip, sizeof(vnic->Ip), "%s", m_vip.c_str());
        return !m_vip.empty();
    }
    void SetVip(const std::string& ip)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_vip = ip;
    }

    std::vector<int> HandledEvents();

    std::atomic<int> m_nLoginResult{0};
    std::atomic<int> m_nLogouts{0};
    std::atomic<int> m_nCancels{0};
    static std::atomic<int> s_alive;

private:
    std::mutex m_lock;
    std::vector<int> m_handled;
    std::string m_vip;
};

// Makes FakeSession the session of every protocol, and restores the
// built-in makers and an empty registry afterwards.
class FakeSessions {
public:
    FakeSessions();
    ~FakeSessions();
};

// A login credential for the gateway uid: user "u", password "p", the PIN.
UserCredentialPTR Credential(const char* uid, int authType, const char* pin = "");

// Waits until pred holds; false when it never does within limitMs (by
// default a generous wait: a dozen gateway handshakes on a loaded machine).
bool WaitUntil(const std::function<bool()>& pred, int limitMs = 60000);

// Adds a configured gateway record (protocol, addresses "host:port", a
// leading '*' marks a preferred address) to the server configuration store.
AuthServerInfo* AddGateway(const std::string& id, int protocol, const std::vector<std::string>& addrs,
                           uint32_t flags = 0);
// Empties the registry and the server configuration store.
void ResetGateways();

}  // namespace authtest

#endif
