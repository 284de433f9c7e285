#include "PolicyStandIn.h"

#include <map>
#include <memory>
#include <mutex>

#include "ChannelBase.h"
#include "CommFactory.h"
#include "ServerErrorHandler.h"
#include "IAuthServer.h"
#include "VnicInfo.h"

namespace {
// Guards the per-session tables the tests fill.
std::mutex g_tableLock;
std::map<IAuthServer*, VirtualNetInterfaceCardInfo> g_vnics;
std::map<IAuthServer*, std::string> g_mainPages;
}  // namespace

int CAuthTerminalPolicy::GetPolicy()
{
    m_server->UpdateAuthEvent(AS_POLICY_DONE, "策略下载完成");
    m_server->UpdateAuthEvent(AS_LOGIN_SUCCESS, "认证成功");
    return 0;
}

void CAuthTerminalPolicy::GetVnicInfo(VirtualNetInterfaceCardInfo* vnic)
{
    if (vnic == nullptr) return;
    std::lock_guard<std::mutex> g(g_tableLock);
    auto it = g_vnics.find(m_server);
    *vnic = it != g_vnics.end() ? it->second : VirtualNetInterfaceCardInfo();
}

void CAuthTerminalPolicy::SetVnicPolicy(IAuthServer* server, const VirtualNetInterfaceCardInfo* vnic)
{
    std::lock_guard<std::mutex> g(g_tableLock);
    if (vnic) g_vnics[server] = *vnic;
    else g_vnics.erase(server);
}

const char* CAuthTerminalPolicy::GetMainPage()
{
    std::lock_guard<std::mutex> g(g_tableLock);
    auto it = g_mainPages.find(m_server);
    if (it == g_mainPages.end()) return nullptr;
    m_mainPage = it->second;
    return m_mainPage.c_str();
}

void CAuthTerminalPolicy::SetMainPage(IAuthServer* server, const char* page)
{
    std::lock_guard<std::mutex> g(g_tableLock);
    if (page) g_mainPages[server] = page;
    else g_mainPages.erase(server);
}

int CReportTerminalInfo::DoRequest()
{
    ServerAddrPTR addr = m_server->GetCurServer();
    std::unique_ptr<CChannelBase> ch(CCommFactory::Instance()->Create(m_server));
    if (!addr || !ch) return -104;
    int ret = ch->Init(addr->szIp, addr->nPort, 41, false);
    if (ret != 0) return ret == -103 ? -104 : ret;
    static const char report[] = {0, 0, 0, 3, '{', '}', 0};
    unsigned char status[4];
    if (ch->WriteNData(report, sizeof(report)) != 1) ret = -703;
    else if (ch->ReadNData((char*)status, 4) != 1) ret = -704;
    else {
        uint32_t number = ((uint32_t)status[0] << 24) | (status[1] << 16) | (status[2] << 8) | status[3];
        ret = number ? CServerErrorHandler::V4Error(number) : 0;
    }
    ch->Close();
    return ret;
}
