/*
 * Fills the table returned by ConfigHooks() with small functions that pass each call on to the
 * service's singletons, and gives the engine management two actions that lead back to the
 * configuration file. The hooks capture nothing: they look up their target when called, so the
 * table holds no pointer to a session or policy. Installing again just overwrites the same
 * entries.
 */
#include "ConfigWiring.h"

#include "ConfigFile.h"
#include "EngineManagement.h"
#include "../Seams/tnfe.h"
#include "AuthClientService.h"
#include "ConfigHooks.h"
#include "MessagePolicy.h"
#include "NetCfgPolicy.h"
#include "TerminalCfgNodes.h"
#include "SysCfgPolicy.h"
#include "TerminalCfgPolicy.h"
#include "VNICCfgPolicy.h"

void InstallConfigHooks()
{
    CConfigHooks& hooks = ConfigHooks();
    hooks.setEnableEventLoop = [](bool on) { CAuthClientService::Instance()->m_bEnableEventLoop = on; };
    hooks.setEnableUINotify = [](bool on) { CAuthClientService::Instance()->m_bEnableUINotify = on; };
    // Work mode is read from the service state, not from the client service that owns the
    // neighbouring switches.
    hooks.isWorkModeNetIsolation = [] { return CAuthServiceState::Instance()->IsWorkModeNetIsolation(); };
    hooks.showWarnMessage = [](const char* text) { CAuthClientService::Instance()->ShowWarnMessage(text); };
    hooks.sendUIMessage = [](int code, const char* data, int len) {
        return CAuthClientService::Instance()->SendUIMessage(code, data, len);
    };
    // Stopping is judged by the login gate: the hook answers true once logins are closed.
    hooks.serviceStopping = [] { return IAuthServer::LoginsClosed(); };
    hooks.clearAllServer = [] { CAuthClientService::Instance()->ClearAllServer(); };
    hooks.getAuthServerByID = [](const std::string& id) { return CAuthClientService::Instance()->GetAuthServerByID(id); };
    hooks.deleteAuthServer = [](const std::string& id) { CAuthClientService::Instance()->DeleteAuthServer(id); };
    // A null server gives an empty id instead of being dereferenced.
    hooks.serverId = [](IAuthServer* server) { return server != nullptr ? server->server_id() : std::string(); };
    hooks.getNetInfoHash = [](IAuthServer* server) { return CNetCfgPolicy::Instance()->GetHash(server); };
    hooks.setNetInfoHash = [](IAuthServer* server, const unsigned char* hash) {
        CNetCfgPolicy::Instance()->SetHash(server, reinterpret_cast<const char*>(hash), 0);
    };
    hooks.ieProxyType = [] { return CControlCfg::Instance()->setIEProxyType.load(); };
    // Pairs with setPolicyHash below: a new store needs a branch in both, or its hash reads as
    // empty and its updates are dropped.
    hooks.getPolicyHash = [](EPolicyHashStore store) {
        switch (store) {
        case POLICY_HASH_TERMINAL_CFG: return CTerminalCfgPolicy::Instance()->GetHashText();
        case POLICY_HASH_VNIC_CFG: return CVNICCfgPolicy::Instance()->GetHashText();
        case POLICY_HASH_SYSTEM_CFG: return CSysCfgPolicy::Instance()->GetHashText();
        case POLICY_HASH_MESSAGE: return CMessagePolicy::Instance()->GetHashText();
        default: return std::string();
        }
    };
    // The store values are distinct, so at most one of these tests matches; an unknown store
    // changes nothing.
    hooks.setPolicyHash = [](EPolicyHashStore store, const unsigned char* hash) {
        if (store == POLICY_HASH_TERMINAL_CFG) CTerminalCfgPolicy::Instance()->SetHash(hash, 0);
        if (store == POLICY_HASH_VNIC_CFG) CVNICCfgPolicy::Instance()->SetHash(hash, false);
        if (store == POLICY_HASH_SYSTEM_CFG) CSysCfgPolicy::Instance()->SetHash(hash, false);
        if (store == POLICY_HASH_MESSAGE) CMessagePolicy::Instance()->SetHash(hash, false);
    };
    hooks.natUpdatePolicy = [] { return NC_NatUpdatePolicy(); };
    // The JSON object goes through by reference, so the parser works on the caller's own object.
    hooks.parseEngineConf = [](neb::CJsonObject& engineConf, bool update) {
        return CEngineManagement::Instance()->ParseEngineConf(engineConf, update);
    };
    // This is the opposite direction: engine management asks the configuration file to flag a
    // restart or to save the selected id.
    CEngineManagement::Instance()->SetConfigActions([] { CConfigFile::Instance()->SetRestartFlag(); },
                                                    [](const std::string& id) {
                                                        CConfigFile::Instance()->SaveCurSkfSelect(id);
                                                    });
}
