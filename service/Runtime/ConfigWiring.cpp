#include "ConfigWiring.h"

#include "../Seams/tnfe.h"
#include "../UserAuth/AuthClientService.h"
#include "ConfigHooks.h"

void InstallConfigHooks()
{
    CConfigHooks& hooks = ConfigHooks();
    hooks.setEnableEventLoop = [](bool on) { CAuthClientService::Instance()->m_bEnableEventLoop = on; };
    hooks.setEnableUINotify = [](bool on) { CAuthClientService::Instance()->m_bEnableUINotify = on; };
    hooks.isWorkModeNetIsolation = [] { return CAuthServiceState::Instance()->IsWorkModeNetIsolation(); };
    hooks.showWarnMessage = [](const char* text) { ShowMsgNotify(text); };
    hooks.sendUIMessage = [](int code, const char* data, int len) {
        return CAuthClientService::Instance()->SendUIMessage(code, data, len);
    };
    hooks.natUpdatePolicy = [] { return NC_NatUpdatePolicy(); };
}
