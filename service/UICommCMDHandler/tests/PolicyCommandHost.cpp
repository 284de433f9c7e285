// A test process that serves the command port the way the service does (the
// core hub's listen and worker loops, its listener and accept path, the
// handler factory) on 127.0.0.1 at a free port, with gateway sessions and
// policy stores fed directly, so that an outside client can ask the policy
// queries. policy_commands_test.py drives it.
//
//   PolicyCommandHost --push-port N
// Prints "port P" once it listens. Then reads control lines on standard
// input and answers "ok" to each:
//   addresses AUTHED DEFAULT WEB GW
//     AUTHED 0/1: whether the client service counts as logged in; DEFAULT a
//     gateway id or "-" (none); WEB and GW comma-separated addresses of that
//     gateway's address record, or "-" for an empty list.
// Ends on "quit" or at the end of standard input.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "AuthClientService.h"
#include "AuthTestKit.h"
#include "BaseConfigStorage.h"
#include "GateWayProxyList.h"
#include "Policy/tests/PolicyRules.h"
#include "PolicyManager.h"
#include "Runtime/SessionWiring.h"
#include "SessionMgr.h"
#include "TerminalCfgLists.h"
#include "VelMarCoreService.h"
#include "VnicInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

namespace {

// A session whose virtual interface record is given whole, an empty
// address included (a gateway that answered without one).
class CVnicSession : public authtest::FakeSession {
public:
    CVnicSession(AuthServerInfo* info, const VirtualNetInterfaceCardInfo& vnic) : FakeSession(info), m_vnic(vnic) {}
    bool GetVnicInfo(VNICINFO* vnic) override
    {
        *vnic = m_vnic;
        return true;
    }

private:
    VirtualNetInterfaceCardInfo m_vnic;
};

IAuthServer* Register(authtest::FakeSession* s, bool authed)
{
    if (authed) s->m_AuthStatus = E_SVR_AS_AUTHED;
    if (!CAuthClientService::Instance()->AddAuthServer(s)) {
        fprintf(stderr, "gateway %s not registered\n", s->server_id().c_str());
        exit(2);
    }
    return s;
}

// vip: the virtual address the session gives ("" for none).
IAuthServer* Gateway(const char* id, int protocol, bool authed, const char* vip = "")
{
    auto* s = new authtest::FakeSession(authtest::AddGateway(id, protocol, {"127.0.0.1:1"}));
    s->SetVip(vip);
    return Register(s, authed);
}

IAuthServer* VnicGateway(const char* id, const char* ip)
{
    VirtualNetInterfaceCardInfo vnic;
    snprintf(vnic.Ip, sizeof(vnic.Ip), "%s", ip);
    snprintf(vnic.Mask, sizeof(vnic.Mask), "255.255.255.0");
    snprintf(vnic.Gateway, sizeof(vnic.Gateway), "10.0.0.1");
    snprintf(vnic.DNS, sizeof(vnic.DNS), "10.0.0.53");
    return Register(new CVnicSession(authtest::AddGateway(id, 1, {"127.0.0.1:1"}), vnic), true);
}

IPolicyPTR File(IAuthServer* owner, int type, const char* key, const char* name, const char* ip, const char* mask,
          int proto = 6, int first = 0, int last = 65535)
{
    policytest::RuleSpec s;
    s.type = type;
    s.key = key;
    s.name = name;
    s.ip = ip;
    s.mask = mask;
    s.proto = proto;
    s.first = first;
    s.last = last;
    IPolicyPTR rule = policytest::MakeRule(owner, s);
    PolicyManager::Instance()->AddPolicy(rule);
    return rule;
}

void FileV6(IAuthServer* owner, const char* key, const char* net, int prefix)
{
    policytest::RuleSpec s;
    s.v6only = true;
    s.key = key;
    s.name = "six";
    s.ip = net;
    s.prefix6 = prefix;
    PolicyManager::Instance()->AddPolicy(policytest::MakeRule(owner, s));
}

Desktop Record(const char* id, int type, const char* url, const char* ip = "")
{
    Desktop d;
    snprintf(d.DesktopID, sizeof(d.DesktopID), "%s", id);
    snprintf(d.Description, sizeof(d.Description), "app %s", id);
    snprintf(d.Url, sizeof(d.Url), "%s", url);
    snprintf(d.AppIp, sizeof(d.AppIp), "%s", ip);
    snprintf(d.Mask, sizeof(d.Mask), "%s", ip[0] ? "255.255.0.0" : "");
    snprintf(d.IconID, sizeof(d.IconID), "icon-%s", id);
    snprintf(d.IconDownloadPath, sizeof(d.IconDownloadPath), "/icons/%s.png", id);
    d.SvcType = static_cast<unsigned char>(type);
    d.nLocalPort = 443;
    d.BrowerType = 2;
    return d;
}

// The gateways and what each one has (policy_commands_test.py holds the
// same picture):
//   ssl1   SSL, logged in, full virtual interface 10.0.0.2, address in use
//          192.0.2.10 with a session id; an IPv6 and an IPv4 application,
//          a tunnel rule, an application rule that shows proxy type 2, reverse proxies of the
//          application, of the tunnel and of no rule; desktop records of
//          types 1, 2, 3 and an invalid 7, the first URL with & < >.
//   ssl2   SSL, logged in, virtual address 10.0.0.3 alone; one application.
//   ssl3   SSL, logged in, a virtual interface record with no address; no
//          rules; desktop records of types 1 and 2.
//   ipsec1 IPSec, logged in, no virtual interface; an IPSec rule.
//   idle   SSL, not logged in, one application.
// and a rule that belongs to no gateway.
void Feed()
{
    IAuthServer* ssl1 = VnicGateway("ssl1", "10.0.0.2");
    IAuthServer* ssl2 = Gateway("ssl2", 1, true, "10.0.0.3");
    IAuthServer* ssl3 = VnicGateway("ssl3", "");
    IAuthServer* ipsec = Gateway("ipsec1", 2, true);
    IAuthServer* idle = Gateway("idle", 1, false);

    auto addr = std::make_shared<ServerAddr>();
    snprintf(addr->szHost, sizeof(addr->szHost), "192.0.2.10");
    snprintf(addr->szIp, sizeof(addr->szIp), "192.0.2.10");
    addr->nPort = 443;
    ssl1->GetServerInfo()->SetCurServer(addr);
    const char session[] = "0123456789abcdef0123456789abcdef";
    CSessionMgr::Instance()->SetSession("192.0.2.10", session, static_cast<int>(strlen(session)));
    CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nDownLoadPort = 8443;

    FileV6(ssl1, "v6", "2001:db8:1::", 48);
    File(ssl1, APP_PROXY, "a1", "OA", "10.1.0.0", "255.255.0.0", 6, 80, 443);
    File(ssl1, TUN_PROXY, "t1", "tunnel", "10.2.0.0", "255.255.0.0", 255);
    // An application rule that names proxy type 2 for itself.
    IPolicyPTR two = File(ssl1, APP_PROXY, "p2", "two", "10.3.0.0", "255.255.0.0", 17);
    std::static_pointer_cast<SSLPolicy>(two)->ProxyType = 2;
    PolicyManager::Instance()->AddPolicy(policytest::ReverseRule(ssl1, "a1", 8080, 80));
    PolicyManager::Instance()->AddPolicy(policytest::ReverseRule(ssl1, "t1", 2222, 22));
    PolicyManager::Instance()->AddPolicy(policytest::ReverseRule(ssl1, "ghost", 1, 1));
    File(ssl2, APP_PROXY, "b1", "mail", "10.9.0.0", "255.255.255.0", 1);
    File(ipsec, IPSEC_PROXY, "i1", "ipsec", "10.7.0.0", "255.255.0.0", 255);
    File(idle, APP_PROXY, "n1", "idle", "10.8.0.0", "255.255.0.0");
    File(nullptr, APP_PROXY, "o1", "orphan", "10.6.0.0", "255.255.0.0", 47);

    auto* desks = new std::list<Desktop>{Record("d1", 1, "https://oa/?a=1&b=<2>&c=&amp;"),
                                         Record("d2", 2, "", "10.1.0.0"), Record("d3", 3, "http://10.1.0.5/x", "10.1.0.0"),
                                         Record("d4", 7, "http://bad/")};
    CDesktopList::Instance()->UpdateDesktopList(ssl1, desks);
    CDesktopList::Instance()->UpdateDesktopList(
        ssl3, new std::list<Desktop>{Record("e1", 1, "http://e1/"), Record("e2", 2, "", "10.4.0.0")});
}

void Fill(std::list<GateWayIP>* out, const std::string& csv)
{
    if (csv == "-") return;
    std::stringstream in(csv);
    std::string ip;
    while (std::getline(in, ip, ',')) {
        GateWayIP g;
        snprintf(g.szIp, sizeof(g.szIp), "%s", ip.c_str());
        out->push_back(g);
    }
}

// One "addresses" line; false when it is not one.
bool SetAddresses(const std::string& line)
{
    std::stringstream in(line);
    std::string verb, authed, id, web, gw;
    if (!(in >> verb >> authed >> id >> web >> gw) || verb != "addresses") return false;
    CAuthClientService* service = CAuthClientService::Instance();
    service->m_bAuthed = authed == "1";
    IAuthServer* old = service->GetDefaultSSLServer();
    if (old != nullptr) service->ClearDefaultServer(old);
    CAuthServerRef gateway = service->GetAuthServerRefByID(id);
    if (id != "-" && !gateway) return false;
    if (!gateway) return true;
    service->SetDefaultServer(gateway.get());
    auto* record = new GateWayProxy();
    Fill(&record->m_listWebServiceIP, web);
    Fill(&record->m_listGateWayIP, gw);
    CGateWayProxyList::Instance()->UpdateGatewayProxy(gateway.get(), record);
    return true;
}

void Control()
{
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        std::cout << (SetAddresses(line) ? "ok" : "bad line") << std::endl;
    }
    CVelMarCoreService::Instance()->Stop();
}

int BoundPort(int fd)
{
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    return getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 ? ntohs(me.sin_port) : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc != 3 || strcmp(argv[1], "--push-port") != 0) {
        fprintf(stderr, "usage: %s --push-port N\n", argv[0]);
        return 2;
    }
    _st_BaseInfo* base = CBaseConfigStorage::Instance()->GetGeneralBaseInfo();
    base->nUIStateSvcPort = atoi(argv[2]);
    base->nUIMgrPort = 0;  // a free port, read back below
    InstallNotificationSender();
    Feed();

    CVelMarCoreService* core = CVelMarCoreService::Instance();
    if (core->InitListenPoll() != 0 || core->InitWorkPoll() != 0) return 1;
    EP_SetEventBaseHub(core);
    core->RunIOWorkers();
    if (core->ListenUICommand() != 0) return 1;
    std::cout << "port " << BoundPort(core->UICommandSocket()) << std::endl;

    std::thread control(Control);
    core->Join();
    control.join();
    EP_SetEventBaseHub(nullptr);

    PolicyManager::Instance()->ClearAllPolicyList();
    CDesktopList::Instance()->ClearDesktopList();
    CGateWayProxyList::Instance()->ClearGatewayProxyList();
    CSessionMgr::Instance()->ClearSession();
    authtest::ResetGateways();
    return 0;
}
