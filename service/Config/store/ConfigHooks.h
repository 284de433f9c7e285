// What the configuration store needs of its neighbours (client service,
// gateway sessions, policy stores, engine selection, network filter). The
// service fills these in at start-up; until then they fall back to the
// behaviour of a service with no gateway sessions and no policies.
#ifndef CONFIG_CONFIGHOOKS_H
#define CONFIG_CONFIGHOOKS_H

#include <functional>
#include <string>

namespace neb {
class CJsonObject;
}
class IAuthServer;

// The single policy stores whose hashes the policy hash list keeps.
enum EPolicyHashStore {
    POLICY_HASH_TERMINAL_CFG = 0,
    POLICY_HASH_MESSAGE,
    POLICY_HASH_VNIC_CFG,
    POLICY_HASH_SYSTEM_CFG,
    POLICY_HASH_STORE_COUNT
};

struct CConfigHooks {
    // Service state and notices to the desktop program.
    std::function<bool()> isWorkModeNetIsolation;
    std::function<void(const char* text)> showWarnMessage;
    std::function<int(int code, const char* data, int len)> sendUIMessage;

    // Client service.
    std::function<void()> clearAllServer;
    std::function<IAuthServer*(const std::string& id)> getAuthServerByID;
    std::function<void(const std::string& id)> deleteAuthServer;
    std::function<void(bool on)> setEnableEventLoop;
    std::function<void(bool on)> setEnableUINotify;
    // True once the service stops: long work of the start is left unfinished.
    std::function<bool()> serviceStopping;

    // Policy stores: the gateway id of a session, and the stores' hashes.
    std::function<std::string(IAuthServer* server)> serverId;
    std::function<std::string(IAuthServer* server)> getNetInfoHash;
    std::function<void(IAuthServer* server, const unsigned char* hash)> setNetInfoHash;
    std::function<std::string(EPolicyHashStore store)> getPolicyHash;
    std::function<void(EPolicyHashStore store, const unsigned char* hash)> setPolicyHash;
    // setIEProxyType of the gateway's control configuration.
    std::function<unsigned char()> ieProxyType;

    // Engine and SKF-module selection (engineConf section, update flag).
    std::function<int(neb::CJsonObject& engineConf, bool update)> parseEngineConf;

    // Network filter: reload the net-capture rule file.
    std::function<int()> natUpdatePolicy;
};

// The process-wide hooks; set them before the configuration is loaded.
CConfigHooks& ConfigHooks();

#endif
