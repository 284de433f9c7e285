/*
 * Supplies the tests with a loopback socket that catches the service's pushes, a session whose
 * login result is preset, and helpers that fill and empty the gateway records. The pieces act on
 * process-wide singletons: PushReceiver overwrites the notification port, FakeSessions replaces
 * the session makers and AddGateway writes to the configuration store. Tests that use them
 * therefore influence each other unless each one cleans up, which the FakeSessions destructor does
 * for gateways and makers.
 */
#include "v4_error.h"
#include "AuthTestKit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "BaseConfigStorage.h"
#include "Runtime/SessionWiring.h"
#include "ServerConfigStorage.h"
#include "qg_testing/TimeFactor.h"

namespace authtest {

namespace {

// Long enough for a detached thread to finish its work on a loaded machine;
// only a missing push waits this long.
const int kPushWaitMs = 10000;
// The wait starts anew after each push, so draining ends only once 300 ms pass without one.
const int kQuietMs = 300;

// Expects three 32-bit words in host byte order, the value 2, the code and the text length, and
// then the text: 5 bytes of text make a datagram of 17. A timeout and a malformed datagram both
// return false, so a malformed one also ends the callers' loops. The code and text are stored
// before the header is judged, so out may have changed even on false.
bool Receive(int fd, Push& out, int waitMs)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return false;
    char buf[20000];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 12) return false;
    uint32_t header[3];
    memcpy(header, buf, sizeof(header));
    out.code = static_cast<int>(header[1]);
    out.text.assign(buf + 12, n - 12);
    return header[0] == 2 && header[2] == static_cast<uint32_t>(n - 12);
}

}  // namespace

PushReceiver::PushReceiver()
{
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which lets the system pick a free one; getsockname then
    // reads back which it was.
    bind(m_fd, reinterpret_cast<sockaddr*>(&me), sizeof(me));
    socklen_t len = sizeof(me);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&me), &len);
    CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nUIStateSvcPort = ntohs(me.sin_port);
}

PushReceiver::~PushReceiver() { close(m_fd); }

bool PushReceiver::Next(Push& out) { return Receive(m_fd, out, kPushWaitMs); }

// Pushes with other codes are taken off the socket and lost, so a later call cannot find them.
std::vector<std::string> PushReceiver::Drain(int code)
{
    std::vector<std::string> texts;
    Push p;
    while (Receive(m_fd, p, kQuietMs)) {
        if (p.code == code) texts.push_back(p.text);
    }
    return texts;
}

std::vector<Push> PushReceiver::DrainAll()
{
    std::vector<Push> all;
    Push p;
    while (Receive(m_fd, p, kQuietMs)) all.push_back(p);
    return all;
}

// Each push restarts the wait, so the total can exceed kPushWaitMs. Pushes that arrive after the
// match stay queued for the next call.
bool PushReceiver::WaitFor(int code, const std::string& needle, std::vector<std::string>* seen)
{
    Push p;
    while (Receive(m_fd, p, kPushWaitMs)) {
        if (p.code != code) continue;
        if (seen != nullptr) seen->push_back(p.text);
        if (p.text.find(needle) != std::string::npos) return true;
    }
    return false;
}

bool WaitUntil(const std::function<bool()>& pred, int limitMs)
{
    // The steady clock keeps the deadline unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qg_testing::Scaled(limitMs));
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        usleep(10000);
    }
    // A last look catches a condition that became true during the final sleep, and tests it at
    // least once when the limit is 0.
    return pred();
}

std::atomic<int> FakeSession::s_alive{0};

int FakeSession::DoLogin(IAuthMethodPTR& method)
{
    // Set before the result is known, so that DoReAuth can fetch the method and repeat the login
    // after a failure too.
    SetAuthMethod(method);
    // Read once: a test that changes the scripted result meanwhile cannot make the event and the
    // return value disagree.
    int ret = m_nLoginResult;
    if (ret == 0) UpdateAuthEvent(AS_LOGIN_SUCCESS, "认证成功");
    // A session that is logged in already refuses without changing its state.
    if (ret != 0 && ret != V4_E_WOULD_BOLCK && ret != V4_E_QUILLGATE_HAS_LOGINED) UpdateAuthEvent(AS_AUTH_FAIL, "登录失败");
    return ret;
}

int FakeSession::DoReAuth()
{
    IAuthMethodPTR method = GetAuthMethod();
    return DoLogin(method);
}

int FakeSession::HandleAuthEvent(int event, const char*)
{
    // Events may come from another thread than the one that asks for them, which is why
    // HandledEvents returns a copy made under the same lock.
    std::lock_guard<std::mutex> g(m_lock);
    m_handled.push_back(event);
    return 0;
}

std::vector<int> FakeSession::HandledEvents()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_handled;
}

namespace {

// Programs over the kit start with the session kinds, listeners, hooks and
// notification sender the service installs at start-up.
class CStartUpWiring : public ::testing::Environment {
public:
    // Runs once before the first test, because the object is registered during static
    // initialisation; gtest owns and deletes it.
    void SetUp() override
    {
        InstallSessionKinds();
        InstallSessionListeners();
        InstallSessionHooks();
        InstallNotificationSender();
    }
};
::testing::Environment* const s_startUpWiring = ::testing::AddGlobalTestEnvironment(new CStartUpWiring);

}  // namespace

FakeSessions::FakeSessions()
{
    for (int p = SVC_SSL; p < SVC_END; ++p) {
        CAuthClientService::Instance()->SetAuthServerMaker(p, [](AuthServerInfo* i) { return new FakeSession(i); });
    }
}

FakeSessions::~FakeSessions()
{
    // Gateways are cleared first, so that scripted sessions are gone when the built-in makers
    // return.
    ResetGateways();
    InstallSessionKinds();
}

UserCredentialPTR Credential(const char* uid, int authType, const char* pin)
{
    auto c = std::make_shared<_st_UserCredential>();
    snprintf(c->szUid, sizeof(c->szUid), "%s", uid);
    snprintf(c->szPin, sizeof(c->szPin), "%s", pin);
    snprintf(c->szUserName, sizeof(c->szUserName), "u");
    snprintf(c->szPassword, sizeof(c->szPassword), "p");
    c->nAuthType = authType;
    return c;
}

AuthServerInfo* AddGateway(const std::string& id, int protocol, const std::vector<std::string>& addrs, uint32_t flags)
{
    auto* info = new AuthServerInfo();
    info->vpn_id = id;
    info->vpn_name = "gw-" + id;
    info->nProtocol = protocol;
    info->nSvrFlag = flags;
    // Each address is a copy, so removing the star leaves the caller's list alone.
    for (std::string a : addrs) {
        ServerAddr addr;
        if (!a.empty() && a[0] == '*') {
            addr.bPriorFlag = true;
            a.erase(0, 1);
        }
        // The last colon separates the port, so a host may contain colons itself: "*a:b:443"
        // becomes the preferred host "a:b" with port 443.
        size_t colon = a.rfind(':');
        snprintf(addr.szHost, sizeof(addr.szHost), "%s", a.substr(0, colon).c_str());
        addr.nPort = static_cast<uint16_t>(atoi(a.c_str() + colon + 1));
        info->AddServerInfo(0, addr);
    }
    // A refusal marks the test as failed but does not stop it, and the pointer is returned all the
    // same.
    EXPECT_EQ(0, CServerConfigStorage::Instance()->AddAuthServerInfo(info));
    return info;
}

void ResetGateways()
{
    // Sessions are made from these records, so the registry is emptied before the records are
    // deleted.
    CAuthClientService::Instance()->ClearAllServer();
    std::list<AuthServerInfo*> records;
    // The records are collected in a separate list first, so the loop does not walk the store
    // while deleting from it.
    CServerConfigStorage::Instance()->GetAllServerList(records);
    for (AuthServerInfo* info : records) CServerConfigStorage::Instance()->DeleteAuthServerInfo(info);
}

}  // namespace authtest
