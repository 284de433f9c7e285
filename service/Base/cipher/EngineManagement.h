// The engines and SKF modules the configuration offers: selects the engine
// once per process and the SKF module at every configuration read, and
// hands the module's settings to the SKF settings store.
#ifndef BASE_ENGINEMANAGEMENT_H
#define BASE_ENGINEMANAGEMENT_H

#include <engutil/EngineInfo.h>

#include <CJsonObject.hpp>
#include <QGSkfModuleConf.h>
#include <qg_lock.h>

#include <functional>
#include <list>
#include <memory>
#include <string>

class CEngineManagement {
public:
    static CEngineManagement* Instance();
    CEngineManagement() = default;  // the process uses Instance(); tests their own

    int ParseEngineConf(neb::CJsonObject& engineConf, bool bUpdate);
    int ParseEngineList(neb::CJsonObject& list, bool);
    int ParseSKFMouleList(neb::CJsonObject& list, bool);
    int UpdateSKFModuleList(neb::CJsonObject& list, const std::string& selectedId);
    std::shared_ptr<_st_qg_engne_info> GetEngineInfo();
    std::shared_ptr<_st_qg_skfmodule_conf> GetSKFModule() { return m_CurSkfModule; }
    int ReadEngineInfo() { return 0; }
    std::shared_ptr<_st_qg_engne_info> FindEngineInfo(const char* id);
    std::shared_ptr<_st_qg_skfmodule_conf> FindSKFModuleInfo(const char* id);
    std::shared_ptr<_st_qg_engne_info> FindEngineInfoByName(const char* name);
    int AutoDetectSKFMiddleware();

    // What a selection asks of the configuration file: the restart flag of
    // an engine switch and saving the detected module.
    void SetConfigActions(std::function<void()> needRestart, std::function<void(const std::string&)> saveSkfSelect);
    // Test use: the selected engine without a configuration.
    void SetEngineInfo(std::shared_ptr<_st_qg_engne_info> engine) { m_CurEngine = engine; }

private:
    int SelectSkfModule(const std::string& moduleId);

    std::list<std::shared_ptr<_st_qg_engne_info>> m_lstEngineInfo;
    std::shared_ptr<_st_qg_engne_info> m_CurEngine;
    std::string m_engID;
    std::list<std::shared_ptr<_st_qg_skfmodule_conf>> m_lstSKFModules;
    std::shared_ptr<_st_qg_skfmodule_conf> m_CurSkfModule;
    bool m_bSKFModified = false;
    CMyMutex m_mutex;
    std::function<void()> m_needRestart;
    std::function<void(const std::string&)> m_saveSkfSelect;
};

#endif
