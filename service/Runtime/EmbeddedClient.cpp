/*
 * Lets a host program run the client in its own process through C functions. qg_init sets folders
 * and switches and starts the service, qg_login turns a gateway record and a credential into a
 * gateway handle, and qg_tls_connect uses that handle to open a channel and request an IPv4
 * destination through it. Reading, writing and closing then work on the channel handle. Both
 * handles are raw pointers passed as void* and checked only for null, so a gateway handle must
 * never be given where a channel is expected.
 */
#include "EmbeddedClient.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "AuthClientService.h"
#include "CertAuthMethod.h"
#include "ChannelBase.h"
#include "CommFactory.h"
#include "DomainType.h"
#include "ServerConfigStorage.h"
#include "ServiceLifecycle.h"
#include "SocksReq.h"
#include "TunnelRequest.h"
#include "v4_error.h"

namespace {

// A folder text ending with "/" (an empty one becomes "/").
std::string WithSlash(const char* dir, size_t room)
{
    // The length is bounded by the field size, so a folder that fills its field without a
    // terminator is still read correctly.
    std::string s(dir, strnlen(dir, room));
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

// Adds the gateway record of a host that is not configured yet; -180 for a
// host name the address record cannot hold whole.
int AddHostGateway(const _st_qg_authserverinfo& gw)
{
    // A name without a terminator counts as the whole field size; an empty name is refused as
    // well.
    const size_t hostLen = strnlen(gw.serverAddr.szHost, sizeof(gw.serverAddr.szHost));
    if (hostLen == 0 || hostLen > kQgHostNameMax) {
        TvnWriteLog(V4LOG_ERROR, "qg_login gateway host name of %d characters refused", static_cast<int>(hostLen));
        return V4_E_PARAMETER_INVALID;
    }
    auto* info = new AuthServerInfo();
    info->vpn_id.assign(gw.vpn_id, strnlen(gw.vpn_id, sizeof(gw.vpn_id)));
    info->vpn_name.assign(gw.vpn_name, strnlen(gw.vpn_name, sizeof(gw.vpn_name)));
    info->nProtocol = gw.nPortocol;
    ServerAddr addr;
    memcpy(addr.szHost, gw.serverAddr.szHost, hostLen);
    addr.nPort = gw.serverAddr.nPort;
    addr.ipVersion = gw.serverAddr.ipVersion;
    info->AddServerInfo(0, addr);
    if (CServerConfigStorage::Instance()->AddAuthServerInfo(info) != 0) return V4_E_PARAMETER_INVALID;
    return 0;
}

// Copies only the fields the login type needs: the PIN for a certificate, otherwise user name and
// password.
void FillCredential(const _st_qg_usercredential& in, _st_UserCredential& out)
{
    out.nAuthType = in.nAuthType;
    if (in.nAuthType == E_QG_AUTH_METHOD_CERTIFICATE) {
        snprintf(out.szPin, sizeof(out.szPin), "%.*s", static_cast<int>(sizeof(out.szPin) - 1), in.szPin);
    } else {
        // The precision is the size of the input field, so reading stops there even without a
        // terminator, while snprintf cuts the result to the output field.
        snprintf(out.szUserName, sizeof(out.szUserName), "%.*s", static_cast<int>(sizeof(in.pwd.szUserName)),
                 in.pwd.szUserName);
        snprintf(out.szPassword, sizeof(out.szPassword), "%.*s", static_cast<int>(sizeof(out.szPassword) - 1),
                 in.pwd.szPassword);
    }
}

// OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
// optimised away.
void WipeCredential(_st_UserCredential& c)
{
    OPENSSL_cleanse(c.szPin, sizeof(c.szPin));
    OPENSSL_cleanse(c.szPassword, sizeof(c.szPassword));
}

// Runs one login on an existing session and writes the handle only on success; on failure
// *gatewayHandle keeps its old value.
int LoginSession(IAuthServer* ps, _st_UserCredential& cred, void** gatewayHandle)
{
    const std::string desc = ps->tostring();
    // The session's Login raises the authenticating state before its own
    // logged-in check, which so never sees a logged-in session: a gateway
    // that is logged in is refused here instead of being logged in again.
    int ret = ps->IsAuthed() ? V4_E_QUILLGATE_HAS_LOGINED : 0;
    if (ret == 0) {
        ps->m_nAuthType = cred.nAuthType;
        TvnWriteLog(V4LOG_DEBUG, "%s Auth Server %s begin!", "qg_login", desc.c_str());
        // The method is built from the caller's credential, so cred must stay filled until Login
        // has returned; qg_login wipes it afterwards.
        IAuthMethodPTR method = CAuthClientService::Instance()->MakeAuthMethod(&cred);
        if (!method) {
            TvnWriteLog(V4LOG_ERROR, "%s ：make method  failed", "qg_login");
            return V4_E_PARAMETER_INVALID;
        }
        ret = ps->Login(method);
    }
    if (ret == 0) {
        TvnWriteLog(V4LOG_INFO, "%s：Auth Server %s success!", "qg_login", desc.c_str());
        *gatewayHandle = ps;
        return 0;
    }
    // A refused second login still reports the session's state, so listeners learn of the session
    // that already exists.
    if (ret == V4_E_QUILLGATE_HAS_LOGINED) CAuthClientService::Instance()->NotifyStateChange(ps, 0, nullptr);
    char err[sizeof(ps->m_ErrorBuf)];
    ps->getErrorInfo(err, sizeof(err));
    char text[512];
    snprintf(text, sizeof(text), "%s:%s", ps->server_name().c_str(), err);
    TvnWriteLog(V4LOG_ERROR, "%s: Auth Server %s login finished, err code %d:%s", "qg_login", desc.c_str(), ret, text);
    return ret;
}

}  // namespace

extern "C" {

// The folders must be set and kept before AuthServiceInit, which runs last and starts with the
// switches chosen here.
int qg_init(_st_qg_initconf* conf)
{
    if (conf == nullptr) return V4_E_PARAMETER_INVALID;
    SetCfgDirPath(WithSlash(conf->szConfFileDir, sizeof(conf->szConfFileDir)).c_str());
    SetModuleDirPath(WithSlash(conf->szModuleDir, sizeof(conf->szModuleDir)).c_str());
    SetLogDirPath(WithSlash(conf->szLogDir, sizeof(conf->szLogDir)).c_str());
    // The start-up sequence and every later file access use these folders,
    // not the installation's.
    KeepSetDirPaths(true);
    CAuthClientService* client = CAuthClientService::Instance();
    client->m_bEnableEventLoop = false;
    client->m_bEnableDownLoadPolicy = false;
    client->m_bEnableTNFE = false;
    client->m_bEnableQGTLS = true;
    return AuthServiceInit();
}

int qg_login(_st_qg_authserverinfo* gateway, _st_qg_usercredential* credential, void** gatewayHandle)
{
    if (gateway == nullptr || credential == nullptr || gatewayHandle == nullptr) return V4_E_PARAMETER_INVALID;
    const std::string id(gateway->vpn_id, strnlen(gateway->vpn_id, sizeof(gateway->vpn_id)));
    // For a known vpn_id the stored record is used, and the host, port and protocol passed in are
    // ignored.
    if (CServerConfigStorage::Instance()->FindVPNServerByID(id) == nullptr) {
        int ret = AddHostGateway(*gateway);
        if (ret != 0) return ret;
    }
    _st_UserCredential cred;
    FillCredential(*credential, cred);
    int ret = 0;
    // A certificate login checks the PIN first; if that fails, no session is looked up and the
    // check's code is returned.
    if (cred.nAuthType == E_QG_AUTH_METHOD_CERTIFICATE) {
        CCertAuthMethod check(&cred);
        ret = check.CheckUKeyLogin(cred.szPin);
        if (ret != 0) TvnWriteLog(V4LOG_ERROR, "%s: CheckUKeyLogin failed, err code %d ", "qg_login", ret);
    }
    if (ret == 0) {
        CAuthServerRef ps = CAuthClientService::Instance()->GetAuthServerRefByID(id);
        if (!ps) {
            TvnWriteLog(V4LOG_ERROR, "CUILoginCMDHandler:find server id  %s  failed", id.c_str());
            ret = V4_E_FIND_SERVER_FAILED;
        } else {
            ret = LoginSession(ps.get(), cred, gatewayHandle);
        }
    }
    // Every path after FillCredential comes through here, including a failed check or login, so
    // the local copy of the secrets is wiped each time.
    WipeCredential(cred);
    return ret;
}

int qg_logout(void* gatewayHandle)
{
    if (gatewayHandle == nullptr) return V4_E_HANDLE_INVALID;
    static_cast<IAuthServer*>(gatewayHandle)->Logout(true);
    return 0;
}

// Opens a channel in three steps: parse the destination, connect to the session's current gateway,
// then send the SOCKS request. *channelHandle is written only when all three succeed.
int qg_tls_connect(void* gatewayHandle, _st_qg_proxyinfo* destination, void** channelHandle)
{
    if (gatewayHandle == nullptr) return V4_E_HANDLE_INVALID;
    if (destination == nullptr || channelHandle == nullptr) return V4_E_PARAMETER_INVALID;
    auto* ps = static_cast<IAuthServer*>(gatewayHandle);
    const std::string dest(destination->strServiceAddr,
                           strnlen(destination->strServiceAddr, sizeof(destination->strServiceAddr)));
    SSocksReq req;
    req.byAddrType = SOCKS_ATYP_IPV4;
    // Text that is no IPv4 address is refused (not sent as 255.255.255.255).
    if (inet_pton(AF_INET, dest.c_str(), &req.iaAddr) != 1) {
        TvnWriteLog(V4LOG_ERROR, "qg_tls_connect destination address invalid");
        return V4_E_PARAMETER_INVALID;
    }
    // The request holds the port in network byte order: 443 is stored as the bytes 01 BB.
    req.wPort = htons(destination->nServicePort);
    const std::string text = req.tostring();
    ServerAddrPTR gw = ps->GetCurServer();
    if (!gw) {
        TvnWriteLog(V4LOG_ERROR, "NfeProxy::[%s] get server info return null !", text.c_str());
        return V4_E_SERVER_EMPTY;
    }
    // The unique_ptr deletes the channel on each failing return below; release() at the end hands
    // it to the caller, who frees it with qg_tls_close.
    std::unique_ptr<CChannelBase> ch(CCommFactory::Instance()->Create(ps));
    if (!ch) {
        TvnWriteLog(V4LOG_ERROR, "NfeProxy::[%s] no channel for the gateway's transfer type", text.c_str());
        return V4_E_CONNECT_GATEWAY_FAIL;
    }
    int ret = ch->Init(gw->GetIp(), gw->nPort, CDomainType::DOMAIN_SOCKS_PROXY, false);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "NfeProxy::[%s] ssl Init failed!", text.c_str());
        // Only a failed connection is reported to the client service; a refused SOCKS request just
        // returns its own code.
        CAuthClientService::Instance()->ErrHandle(ps, ret);
        return ret;
    }
    if (SocksTreat(req, ch.get()) != 0) return V4_E_SSL_SOCKS_PRROXY_FAILED;
    *channelHandle = ch.release();
    return 0;
}

// *length is the buffer size on entry and the byte count after a positive result. With zero or a
// negative result it keeps the entry value, so callers must test the return value first.
int qg_tls_read(void* channel, char* buffer, size_t* length)
{
    if (channel == nullptr) return V4_E_HANDLE_INVALID;
    if (buffer == nullptr || length == nullptr) return V4_E_PARAMETER_INVALID;
    // ReadData takes an int, so larger sizes are capped: 3000000000 becomes 2147483647.
    size_t want = *length > 0x7fffffff ? 0x7fffffff : *length;
    int r = static_cast<CChannelBase*>(channel)->ReadData(buffer, static_cast<int>(want));
    if (r > 0) *length = static_cast<size_t>(r);
    return r;
}

int qg_tls_write(void* channel, const char* data, int length)
{
    if (channel == nullptr) return V4_E_HANDLE_INVALID;
    return static_cast<CChannelBase*>(channel)->WriteNData(data, length);
}

int qg_get_fd(void* channel)
{
    if (channel == nullptr) return V4_E_HANDLE_INVALID;
    return static_cast<CChannelBase*>(channel)->GetFd();
}

// Deletes the channel, so the handle must not be used or closed again.
int qg_tls_close(void* channel)
{
    if (channel == nullptr) return V4_E_HANDLE_INVALID;
    delete static_cast<CChannelBase*>(channel);
    return 0;
}

// Returns 0 in every case, even when there is no buffer to fill.
int qg_get_error_desp(int code, char* buffer, size_t length)
{
    if (buffer == nullptr || length == 0) return 0;
    const std::string text = v4_err_desp(code);
    // One byte is kept for the terminator, and the rest is zeroed. With length 8, a text of 11
    // characters gives 7 characters and one zero; a text of 3 gives 3 and five zeros. The early
    // return for length 0 keeps length - 1 from wrapping.
    size_t n = text.size() < length - 1 ? text.size() : length - 1;
    memcpy(buffer, text.data(), n);
    memset(buffer + n, 0, length - n);
    return 0;
}

}  // extern "C"

// Sets version and command itself, so the caller fills in only address type, address and port.
int SocksTreat(SSocksReq& request, CChannelBase* channel)
{
    if (channel == nullptr) return TUNNEL_E_SEND;
    request.bySocksVer = 5;
    request.byCmd = SOCKS_CMD_CONNECT;
    STunnelRefusal refusal;
    int r = TunnelRequestExchange(channel, request, kSocksRefusalTextMax, refusal, "NfeProxy");
    // This one result is mapped to -5; other codes pass through unchanged, and qg_tls_connect
    // turns any nonzero value into a single error.
    if (r == TUNNEL_E_TEXT) return -5;
    if (r == TUNNEL_OK) TvnWriteLog(V4LOG_DEBUG, "NfeProxy SocksServerTreat OK!");
    return r;
}
