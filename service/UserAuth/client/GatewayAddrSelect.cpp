// Choosing the address in use of a gateway record, and the host routes that
// keep the gateway's addresses reachable in gateway mode.
#include <TcpUtils.h>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "AuthServerInfo.h"
#include "AuthServiceState.h"
#include "BaseConfigStorage.h"
#include "GatewayAddrHooks.h"
#include "LockGuard.h"
#include "RouteApi.h"
#include "TvnPing.h"
#include "v4_error.h"

namespace {

// The dotted local address of a connected socket; empty on failure.
std::string LocalAddrOf(int fd)
{
    sockaddr_storage me{};
    socklen_t len = sizeof(me);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) {
        TvnWriteLog(V4LOG_ERROR, "getsockname fail, errno:%d", errno);
        return std::string();
    }
    // 46 bytes hold the longest IPv6 text with its terminator. A family other than the two below
    // leaves the text empty.
    char text[46] = {0};
    if (me.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&me)->sin_addr, text, sizeof(text));
    } else if (me.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&me)->sin6_addr, text, sizeof(text));
    }
    return text;
}

std::string LocalAddrTowards(const char* ip)
{
    // The hooks are a copy, so the call below runs outside the holder's lock and may take its
    // time.
    CGatewayAddrHooks hooks = GatewayAddrHooks().Get();
    return hooks.localAddrTowards ? hooks.localAddrTowards(ip) : std::string();
}

}  // namespace

// Tests one address by opening a connection and closing it again; nothing is sent here. True means
// that the connection came up, even if the local address could not be read afterwards.
bool AuthServerInfo::ConnectProbe(ServerAddr& addr)
{
    addr.GetIp();
    int fd = -1;
    if (!ConnectHost(&fd, addr.szIp, addr.nPort, 1)) {
        TvnWriteLog(V4LOG_ERROR, "ServerAddr name: %s connect %s failed, errno=%d", vpn_name.c_str(),
                    addr.Describe().c_str(), TU_GetNetErrno());
        return false;
    }
    // Only an address that already carries a local address has it refreshed. An empty one stays
    // empty, and GetCurServer then falls back on GetLocIpForce.
    if (addr.szLocIp[0] != '\0') {
        std::string local = LocalAddrOf(fd);
        memset(addr.szLocIp, 0, sizeof(addr.szLocIp));
        strncpy(addr.szLocIp, local.c_str(), 22);
    }
    close(fd);
    return true;
}

// Tries the addresses with bPriorFlag in list order, then draws from the others at random without
// repeating one. With three others and rand() giving 7, 7 % 3 = 1 picks the second; if it fails it
// is erased and the next draw is from two. The loop ends because each failed probe shortens the
// list, and an empty pointer means that no address accepted a connection.
ServerAddrPTR AuthServerInfo::SelectServerRandom()
{
    std::vector<ServerAddrPTR> prior;
    std::vector<ServerAddrPTR> others;
    for (const ServerAddrPTR& a : listServerAddr_Intranet) (a->bPriorFlag ? prior : others).push_back(a);
    for (const ServerAddrPTR& a : prior) {
        TvnWriteLog(V4LOG_DEBUG, "Try to prior connect to  %s", a->Describe().c_str());
        if (ConnectProbe(*a)) return a;
    }
    while (!others.empty()) {
        srand(static_cast<unsigned>(time(nullptr)));
        size_t pos = static_cast<size_t>(rand()) % others.size();
        ServerAddrPTR a = others[pos];
        if (ConnectProbe(*a)) return a;
        others.erase(others.begin() + pos);
    }
    return ServerAddrPTR();
}

// Takes the first address in list order that answers its probe. The result is empty only for an
// empty list, since a failed detection still falls back on the first address; a returned address
// is therefore no proof that the gateway answers.
ServerAddrPTR AuthServerInfo::SelectServerByPing()
{
    if (listServerAddr_Intranet.empty()) return ServerAddrPTR();
    // With a single address there is nothing to choose, so it is returned without a probe.
    if (listServerAddr_Intranet.size() == 1) {
        ServerAddrPTR only = listServerAddr_Intranet.front();
        only->GetIp();
        TvnWriteLog(V4LOG_DEBUG, "%s select ip %s", vpn_name.c_str(), only->szIp);
        return only;
    }
    bSvrAddrDetecting = true;
    // The setting decides how addresses are probed: by asking the IKE port when it is on, by ping
    // when it is off. Either way 0 means an answer.
    bool serverDetect = CBaseConfigStorage::Instance()->PCInfoCopy().bEnableServerDetect;
    CGatewayAddrHooks hooks = GatewayAddrHooks().Get();
    for (const ServerAddrPTR& a : listServerAddr_Intranet) {
        a->GetIp();
        if (a->szIp[0] == '\0') continue;
        int probe;
        if (serverDetect) {
            std::string local = LocalAddrTowards(a->szIp);
            a->SetLocIp(local.c_str());
            // A hook not filled in counts as no answer, so with detection on and no hook the loop
            // runs through and the first address is used.
            probe = hooks.detectIkeGateway ? hooks.detectIkeGateway(a->szLocIp, a->szIp) : -1;
        } else {
            probe = TVNPingOk(a->szIp, 1);
        }
        if (probe == 0) {
            TvnWriteLog(V4LOG_INFO, "Detect auth server addr finised ,Select %s ", a->szIp);
            bSvrAddrDetecting = false;
            return a;
        }
    }
    bSvrAddrDetecting = false;
    ServerAddrPTR first = listServerAddr_Intranet.front();
    TvnWriteLog(V4LOG_ERROR, "Detect auth server addr fail, set defult server %s!!!", first->szIp);
    return first;
}

ServerAddrPTR AuthServerInfo::SelectServer()
{
    ServerAddrPTR found = nProtocol == SVC_IPSEC ? SelectServerByPing() : SelectServerRandom();
    // Keeps the binary address in step with the text form of the address just chosen.
    if (found) found->server_addr.s_addr = inet_addr(found->szIp);
    return found;
}

// Finds the local address used towards the current server, and never chooses a server itself:
// without a current one the result is empty. IPSec asks the hook, while other protocols open a
// short connection just to read the address of its local end.
std::string AuthServerInfo::GetLocIpForce()
{
    ServerAddrPTR cur = CurServer();
    if (!cur) return std::string();
    if (nProtocol == SVC_IPSEC) {
        cur->GetIp();
        return LocalAddrTowards(cur->szIp);
    }
    int fd = -1;
    if (!ConnectHost(&fd, cur->szIp, cur->nPort, 1)) return std::string();
    std::string local = LocalAddrOf(fd);
    close(fd);
    return local;
}

// Returns the address in use, choosing one first when there is none and select is true. The lock
// is held through the whole choice, so a second caller waits for the probes and then gets the
// address already chosen.
ServerAddrPTR AuthServerInfo::GetCurServer(bool select)
{
    V4Lock_Guard guard(myMutex);
    ServerAddrPTR cur = CurServer();
    if (cur) return cur;
    if (!select) {
        // A lone IPSec address can be named without probing. It is returned but not made the
        // current one.
        if (nProtocol == SVC_IPSEC && listServerAddr_Intranet.size() == 1) return listServerAddr_Intranet.front();
        return ServerAddrPTR();
    }
    int32_t since = static_cast<int32_t>(static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(dwCheckTime));
    // After a failed choice, calls within VPNSERVER_CHECK_INTERAL seconds of dwCheckTime give up
    // at once instead of probing every address again.
    if (bServerDown && since < VPNSERVER_CHECK_INTERAL) return ServerAddrPTR();
    bool gatewayMode = CAuthServiceState::IsEanbleGatewayMode();
    // No address is current yet, so mode 2 adds a route for each address outside the local LAN,
    // and the probes below find their routes in place.
    if (gatewayMode) AddHostRoute(2);
    ServerAddrPTR found = SelectServer();
    if (found) {
        // Must come before GetLocIpForce, which works on the current server and would otherwise
        // return an empty text.
        SetCurServer(found);
        bServerDown = false;
        sLocalIP = found->szLocIp[0] != '\0' ? std::string(found->szLocIp) : GetLocIpForce();
    } else {
        bServerDown = true;
        dwCheckTime = static_cast<uint64_t>(time(nullptr));
    }
    if (gatewayMode) DeleteUnExpectedHostRoute();
    return CurServer();
}

// Decides whether a route operation applies to addr. Mode 1 takes all addresses, mode 2 the
// current one, mode 4 the current one and mode 5 all but the current one. Without a current
// address, modes 2 and 5 take all and mode 4 takes none. For a record with A and B where B is
// current, mode 2 acts on B and mode 5 on A.
bool AuthServerInfo::ActsOn(int mode, const ServerAddr& addr, const std::string& curIp, const char* op) const
{
    bool acts;
    switch (mode) {
    case 1: acts = true; break;
    case 2: acts = curIp.empty() || curIp == addr.szIp; break;
    case 4: acts = !curIp.empty() && curIp == addr.szIp; break;
    case 5: acts = curIp.empty() || curIp != addr.szIp; break;
    default: acts = true; break;
    }
    if (!acts && (mode == 2 || mode == 5)) {
        TvnWriteLog(V4LOG_DEBUG, "%s not %s host route %s", vpn_name.c_str(), op, addr.szIp);
    }
    return acts;
}

// Adds routes in modes 1 and 2 and deletes them in the other modes, for the addresses that ActsOn
// lets through. The result is 0 or the first error met; a sub-server or an empty list has nothing
// to do and gives 0.
int AuthServerInfo::AddHostRoute(unsigned char mode)
{
    _st_NetcardAdapter gw = {};
    CGatewayAddrHooks hooks = GatewayAddrHooks().Get();
    bool haveGw = hooks.systemDefaultGateway && hooks.systemDefaultGateway(gw);
    if ((nSvrFlag & AUTHSERVER_FLAG_SUB_AUTHSERVER) != 0 || listServerAddr_Intranet.empty()) return 0;
    bool add = mode == 1 || mode == 2;
    const char* op = add ? "add" : "del";
    ServerAddrPTR cur = CurServer();
    std::string curIp = cur ? std::string(cur->szIp) : std::string();
    int ret = 0;
    for (const ServerAddrPTR& a : listServerAddr_Intranet) {
        a->GetIp();
        // An address on the local LAN is reached without the gateway, so it is passed over, in the
        // delete modes as well.
        if (IsServerAddrInLocalLan(a->szIp)) {
            TvnWriteLog(V4LOG_DEBUG,
                        "%s add host route failed,server  %s  is in the local lan,so without add host route!",
                        vpn_name.c_str(), a->szIp);
            continue;
        }
        if (!ActsOn(mode, *a, curIp, op)) continue;
        // Checked only once an address needs a route, so a missing gateway is no error when all
        // addresses are skipped.
        if (!haveGw) {
            TvnWriteLog(V4LOG_ERROR, "%s add host route failed fail,system default gateway is empty!", vpn_name.c_str());
            return V4_E_LOCALNET_GET_DEFUAT_GW_ERROR;
        }
        _st_TvnRouteInfo route;
        memset(&route, 0, sizeof(route));
        snprintf(route.szIP, sizeof(route.szIP), "%s", a->szIp);
        // The full mask limits the route to this one address.
        snprintf(route.szMask, sizeof(route.szMask), "255.255.255.255");
        snprintf(route.szGw, sizeof(route.szGw), "%s", gw.szGw);
        route.ifindex = gw.ifindex;
        route.metric = 0;
        int r = add ? ipapi::AddRoute(route) : ipapi::DeleteRoute(route);
        // A failed route is reported even when later ones succeed.
        if (ret == 0) ret = r;
        // The mark is set by a successful add in mode 2. Mode 4, and mode 5 without a current
        // address, clear it whatever DeleteRoute returned; mode 1 leaves it alone.
        if (mode == 2 && r == 0) EnableHostRouteAdded(true);
        if (mode == 4 || (mode == 5 && curIp.empty())) EnableHostRouteAdded(false);
    }
    return ret;
}

// Asks about the current address only, and does not rely on the mark that AddHostRoute keeps.
bool AuthServerInfo::IsHostRouteExist()
{
    ServerAddrPTR cur = CurServer();
    if (!cur) return false;
    cur->GetIp();
    return IsRouteItemExist(cur->szIp);
}
