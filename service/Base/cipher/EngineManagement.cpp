/*
 * Turns the JSON configuration into lists of engine and SKF module records, keeps one of each as
 * current and passes the chosen module's settings on through SetSkfEngineConfInfo. ParseEngineConf
 * fills the lists on the first read and afterwards works on the known records. The records are
 * shared pointers, so the current module is the same object that an update edits in place. An
 * update that names another engine asks for a restart instead of switching.
 * AutoDetectSKFMiddleware needs filled lists and a current engine; it tries module after module
 * until the engine resets successfully.
 */
#include "EngineManagement.h"

#include "EngineTcUtility.h"

#include <QGConfig.h>
#include <TvnLog.h>

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

// N is deduced from the array, so the bound follows the declared size of the field, and a plain
// char pointer does not compile here. snprintf cuts longer text but still terminates it: a 64-byte
// field keeps at most 63 characters.
template <size_t N>
void CopyText(char (&field)[N], const std::string& value)
{
    snprintf(field, N, "%s", value.c_str());
}

// When Get fails, the field keeps its content, which is empty text in the freshly zeroed records
// of the parse methods.
template <size_t N>
void ReadText(neb::CJsonObject& item, const char* key, char (&field)[N])
{
    std::string value;
    if (item.Get(key, value)) CopyText(field, value);
}

// Library names from the configuration are bare file names in the
// installation's library folder; anything that names another place is refused.
bool BareLibraryName(const std::string& name, const char* what)
{
    // "libskf.so" passes, while "../libskf.so" and "/opt/libskf.so" are refused. The dots are
    // searched for as a substring, so "lib..so" is refused too.
    if (name.find('/') == std::string::npos && name.find("..") == std::string::npos) return true;
    TvnWriteLog(V4LOG_ERROR, "engine conf %s \"%s\" refused: a file name in the library folder is required", what,
                name.c_str());
    return false;
}

void LogModule(const char* prefix, const _st_qg_skfmodule_conf& m)
{
    TvnWriteLog(V4LOG_INFO, "%s:%d %d %s %s %s %s %s %s", prefix, m.nCertMode, m.nUseHardAlog, m.strModuleID,
                m.strProductName, m.strSKFFileName, m.strAppName, m.strContainerName, m.strIssuerName);
}

// Gates AutoDetectSKFMiddleware: with another engine id, detection gives up before it touches the
// module settings.
bool IsSkfEngine(const _st_qg_engne_info& e)
{
    return strcasecmp(e.szEngineID, "Tvn234SKFEngine") == 0 || strcasecmp(e.szEngineID, "TvnRsaSKFEngine") == 0;
}

}  // namespace

// The object is never deleted, so code that runs during process exit can still use it.
CEngineManagement* CEngineManagement::Instance()
{
    static CEngineManagement* self = new CEngineManagement();
    return self;
}

// Either action may be empty; both are tested before they are called. saveSkfSelect runs while
// AutoDetectSKFMiddleware holds m_mutex.
void CEngineManagement::SetConfigActions(std::function<void()> needRestart,
                                         std::function<void(const std::string&)> saveSkfSelect)
{
    m_needRestart = std::move(needRestart);
    m_saveSkfSelect = std::move(saveSkfSelect);
}

// Returns 0 once a module is selected and -1 otherwise, even if the engine part was accepted and
// only the module part is missing.
int CEngineManagement::ParseEngineConf(neb::CJsonObject& engineConf, bool bUpdate)
{
    int result = -1;
    std::string engineChoice, moduleChoice;
    neb::CJsonObject skf, list;
    // Either key will do, and defaultSelect wins when both are present; the module choice below
    // follows the same pattern.
    if (!engineConf.Get("defaultSelect", engineChoice) && !engineConf.Get("defaultSelectEngine", engineChoice)) {
        TvnWriteLog(V4LOG_ERROR, "engine conf defaultSelect and defaultSelectEngine not found!");
    } else if (m_lstEngineInfo.empty() && !engineConf.Get("engineList", list)) {
        TvnWriteLog(V4LOG_ERROR, "engine conf engineList not found!");
    } else {
        // Once the list has entries, a later read neither needs engineList nor takes up changes to
        // it.
        if (m_lstEngineInfo.empty()) ParseEngineList(list, bUpdate);
        // During an update a different engine id is not adopted: the engine and module in force
        // stay as they are, and the result remains -1.
        if (bUpdate && strcasecmp(engineChoice.c_str(), m_engID.c_str()) != 0) {
            if (m_needRestart) m_needRestart();
            TvnWriteLog(V4LOG_ERROR, "engine switch to  %s,quillgate service must restart", engineChoice.c_str());
        } else {
            m_engID = engineChoice;
            // The look-up gives null for an id that is not in the list. The module part is
            // processed all the same, and the next read tries the look-up again.
            if (!m_CurEngine) m_CurEngine = FindEngineInfo(m_engID.c_str());
            if (!engineConf.Get("skfModuleConf", skf)) {
                TvnWriteLog(V4LOG_ERROR, "engine conf skfModuleConf not found!");
            } else if (!skf.Get("defaultSelect", moduleChoice) && !skf.Get("defaultSelectID", moduleChoice)) {
                TvnWriteLog(V4LOG_ERROR, "engine conf defaultSelect and defaultSelectID not found!");
            } else {
                TvnWriteLog(V4LOG_INFO, "Update Engine Conf, defaultSelectEngine:%s, Middleware:%s",
                            engineChoice.c_str(), moduleChoice.c_str());
                neb::CJsonObject modules;
                bool haveList = skf.Get("skfModuleList", modules);
                // The update has to precede the selection: it raises m_bSKFModified, without which
                // SelectSkfModule would skip a module whose id has not changed. If skfModuleList
                // is absent, the known records serve as they are.
                if (!m_lstSKFModules.empty()) {
                    if (haveList) UpdateSKFModuleList(modules, moduleChoice);
                    result = SelectSkfModule(moduleChoice);
                } else if (!haveList) {
                    TvnWriteLog(V4LOG_ERROR, "engine conf skfModuleList not found!");
                } else {
                    ParseSKFMouleList(modules, bUpdate);
                    result = SelectSkfModule(moduleChoice);
                }
                if (result == -2) return -1;  // the failed look-up ends without the end line
            }
        }
    }
    TvnWriteLog(V4LOG_DEBUG, "ParseEngineConf call end===");
    return result;
}

// Does nothing if the module is already current and unmodified. An unknown id gives -2 and leaves
// the earlier selection in force; ParseEngineConf hands that out as -1.
int CEngineManagement::SelectSkfModule(const std::string& moduleId)
{
    if (m_CurSkfModule && strcasecmp(m_CurSkfModule->strModuleID, moduleId.c_str()) == 0 && !m_bSKFModified)
        return 0;
    std::shared_ptr<_st_qg_skfmodule_conf> found = FindSKFModuleInfo(moduleId.c_str());
    if (!found) {
        TvnWriteLog(V4LOG_ERROR, "engine conf FindSKFModuleInfo fail!");
        return -2;
    }
    // Cleared only after a successful look-up, so a failed one leaves the pending change for the
    // next selection.
    m_bSKFModified = false;
    m_CurSkfModule = found;
    LogModule("Selected SKF Module Info", *found);
    SetSkfEngineConfInfo(found.get());
    return 0;
}

// Appends without looking for duplicates. FindEngineInfo returns the first match, so an earlier
// entry hides a later one with the same id.
int CEngineManagement::ParseEngineList(neb::CJsonObject& list, bool)
{
    for (int i = 0; i < list.GetArraySize(); ++i) {
        neb::CJsonObject item;
        if (!list.Get(i, item)) continue;
        auto rec = std::make_shared<_st_qg_engne_info>();
        // Gives empty text or 0 for each key the item lacks. This works only while the record is
        // plain data; a std::string member would be corrupted by it.
        memset(rec.get(), 0, sizeof(*rec));
        item.Get("AgrithType", rec->nAgrithType);
        ReadText(item, "EngineShowName", rec->szEngineShowName);
        ReadText(item, "EngineID", rec->szEngineID);
        ReadText(item, "Symmetry", rec->szSym);
        ReadText(item, "Asymmetry", rec->szAsym);
        ReadText(item, "Degest", rec->szDegest);
        std::string file;
        if (item.Get("EngineFile", file) && BareLibraryName(file, "EngineFile")) {
            std::string cfg = GetCfgDirPath();
            // Drops the last four characters to get from the configuration folder to its parent:
            // "/opt/app/cfg/" becomes "/opt/app/", and the library path starts with
            // "/opt/app/lib/". The size check is needed because the subtraction is unsigned and
            // would wrap on a shorter path.
            std::string prefix = cfg.size() < 4 ? cfg : cfg.substr(0, cfg.size() - 4);
            snprintf(rec->szEngineFile, sizeof(rec->szEngineFile), "%slib/%s", prefix.c_str(), file.c_str());
        }
        // An engine whose file name is absent or refused is still listed, with an empty path.
        m_lstEngineInfo.push_back(rec);
    }
    return 0;
}

int CEngineManagement::ParseSKFMouleList(neb::CJsonObject& list, bool)
{
    for (int i = 0; i < list.GetArraySize(); ++i) {
        neb::CJsonObject item;
        if (!list.Get(i, item)) continue;
        auto rec = std::make_shared<_st_qg_skfmodule_conf>();
        memset(rec.get(), 0, sizeof(*rec));
        rec->bFlags = 1;
        ReadText(item, "ModuleID", rec->strModuleID);
        ReadText(item, "ProductName", rec->strProductName);
        ReadText(item, "AppName", rec->strAppName);
        ReadText(item, "ContainerName", rec->strContainerName);
        ReadText(item, "IssuerName", rec->strIssuerName);
        ReadText(item, "DevName", rec->strDevName);
        ReadText(item, "csp.DefaultProvider", rec->szCspProvider);
        ReadText(item, "csp.ContainerName", rec->szCspContainerName);
        std::string lib;
        // The module library keeps its bare name, whereas an engine file is stored with the
        // library folder in front.
        if (item.Get("SkfLib", lib) && BareLibraryName(lib, "SkfLib")) CopyText(rec->strSKFFileName, lib);
        item.Get("CertMode", rec->nCertMode);
        item.Get("HardAlgFlag", rec->nUseHardAlog);
        m_lstSKFModules.push_back(rec);
    }
    return 0;
}

// Edits only the selected module's record; the others keep the values of the first read, and
// modules new to the list are not added. A selected id that is missing from the list is no error
// and changes nothing.
int CEngineManagement::UpdateSKFModuleList(neb::CJsonObject& list, const std::string& selectedId)
{
    std::shared_ptr<_st_qg_skfmodule_conf> rec = FindSKFModuleInfo(selectedId.c_str());
    if (!rec) {
        TvnWriteLog(V4LOG_ERROR, "engine conf FindSKFModuleInfo fail!");
        return -1;
    }
    neb::CJsonObject chosen;
    bool found = false;
    // The loop runs to the end, so of several entries with the same ModuleID the last one counts.
    for (int i = 0; i < list.GetArraySize(); ++i) {
        neb::CJsonObject item;
        std::string id;
        if (list.Get(i, item) && item.Get("ModuleID", id) && id == selectedId) {
            chosen = item;
            found = true;
        }
    }
    if (!found) return 0;
    bool changed = false;
    std::string value;
    if (chosen.Get("AppName", value) && strcasecmp(value.c_str(), rec->strAppName) != 0) {
        CopyText(rec->strAppName, value);
        changed = true;
    }
    if (chosen.Get("ContainerName", value)) CopyText(rec->strContainerName, value), changed = true;
    if (chosen.Get("DevName", value)) CopyText(rec->strDevName, value), changed = true;
    if (chosen.Get("IssuerName", value)) CopyText(rec->strIssuerName, value), changed = true;
    chosen.Get("CertMode", rec->nCertMode);
    // The flag is needed only for the module in force. Any other module is applied anyway when it
    // is selected, because its id differs from the current one.
    if (changed && m_CurSkfModule && strcasecmp(m_CurSkfModule->strModuleID, selectedId.c_str()) == 0)
        m_bSKFModified = true;
    return 0;
}

// Gives null until an engine has been selected, so callers must check the result.
std::shared_ptr<_st_qg_engne_info> CEngineManagement::GetEngineInfo()
{
    if (!m_CurEngine) {
        TvnWriteLog(V4LOG_ERROR, "CEngineManagement::GetEngineInfo invalid para");
        return nullptr;
    }
    const _st_qg_engne_info& e = *m_CurEngine;
    TvnWriteLog(V4LOG_DEBUG, "Selected Engine Info:%d %s %s %s %s %s", e.nAgrithType, e.szEngineID, e.szEngineFile,
                e.szSym, e.szDegest, e.szAsym);
    return m_CurEngine;
}

std::shared_ptr<_st_qg_engne_info> CEngineManagement::FindEngineInfo(const char* id)
{
    for (auto& e : m_lstEngineInfo)
        if (id && strcasecmp(e->szEngineID, id) == 0) return e;
    return nullptr;
}

std::shared_ptr<_st_qg_skfmodule_conf> CEngineManagement::FindSKFModuleInfo(const char* id)
{
    for (auto& m : m_lstSKFModules)
        if (id && strcasecmp(m->strModuleID, id) == 0) return m;
    return nullptr;
}

std::shared_ptr<_st_qg_engne_info> CEngineManagement::FindEngineInfoByName(const char* name)
{
    for (auto& e : m_lstEngineInfo)
        if (name && strcasecmp(e->szEngineShowName, name) == 0) return e;
    return nullptr;
}

// Returns 0 at once if a key is already present, and -1 if the current engine is absent or not an
// SKF engine. After a search without a hit it returns the last ResetEngine result.
int CEngineManagement::AutoDetectSKFMiddleware()
{
    // Locked by hand, so each way out has to call UnLock; a return added without it would leave
    // the mutex held.
    CMyMutex& lock = m_mutex;
    lock.Lock();
    CEngineTcUtility* util = CEngineTcUtility::Instance();
    int ret = 0;
    if (util->CheckKeyExist() == 1) {
        lock.UnLock();
        return 0;
    }
    TvnWriteLog(V4LOG_INFO, "AutoDetectSKFMiddleware begin!");
    if (!m_CurEngine || !IsSkfEngine(*m_CurEngine)) {
        lock.UnLock();
        return -1;
    }
    bool found = false;
    for (auto& m : m_lstSKFModules) {
        TvnWriteLog(V4LOG_INFO, "AutoDetectSKFMiddleware  try to detect skf module info %s, appname=%s, conname=%s",
                    m->strSKFFileName, m->strAppName, m->strContainerName);
        // ResetEngine takes no module argument, so storing the settings just before it is what
        // ties its result to this module.
        SetSkfEngineConfInfo(m.get());
        ret = util->ResetEngine();
        if (ret == 0) {
            // The selection moves only after a successful reset. Until then it still names the
            // earlier module, which the fallback after the loop relies on.
            m_CurSkfModule = m;
            LogModule("AutoDetectSKFMiddleware  Selected SKF Module Info", *m);
            if (m_saveSkfSelect) m_saveSkfSelect(m->strModuleID);
            found = true;
            break;
        }
    }
    // No module saw a key: the settings in force go back to the selected module.
    if (!found && !m_lstSKFModules.empty() && m_CurSkfModule) {
        SetSkfEngineConfInfo(m_CurSkfModule.get());
        // The result is dropped on purpose of the return value: ret keeps reporting the last
        // failed attempt.
        util->ResetEngine();
    }
    TvnWriteLog(V4LOG_INFO, "AutoDetectSKFMiddleware end ret=%d!", ret);
    lock.UnLock();
    return ret;
}
