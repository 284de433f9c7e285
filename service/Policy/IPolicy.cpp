/*
 * Gives a rule its readable names, keeps its gateway session alive through a counted reference,
 * and hands out its channel.
 */
#include "IPolicy.h"

#include "ChannelBase.h"
#include "IAuthServer.h"

const char* ProxyTypeName(int proxyType)
{
    switch (proxyType) {
    case APP_PROXY: return "APP_PROXY";
    case TUN_PROXY: return "TUN_PROXY";
    case IPSEC_PROXY: return "IPSEC_PROXY";
    case REVERSE_PROXY: return "REVERSE_PROXY";
    default: return "PROXYTYPE_UNKNOWN";
    }
}

void IPolicy::SetOwner(IAuthServer* server)
{
    if (server == nullptr) {
        m_owner.reset();
    } else {
        // Taken before reset lets go of the earlier owner's reference, so setting the same session
        // again cannot drop its last one.
        server->AddRef();
        m_owner.reset(server, [](IAuthServer* s) { s->Release(); });
    }
    pVpnServer = server;
}

std::string IPolicy::OwnerName() const
{
    return pVpnServer ? pVpnServer->server_name() : std::string("unknown gateway");
}

CChannelBasePTR IPolicy::getTunnelChannel() const
{
    if (!m_channel || m_channel->IsDirty()) return CChannelBasePTR();
    return m_channel;
}
