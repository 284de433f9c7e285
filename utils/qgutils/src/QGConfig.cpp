/*
 * Keeps the process-wide settings in one instance and exposes them through free functions. The
 * folder getters return pointers into that instance, not copies, so a later change shows through a
 * pointer obtained earlier. Three folders have fixed values, which their getters put back unless
 * the keep flag is on; the library folder has none and is returned as stored. Apart from the
 * one-time creation of the instance, access here takes no lock.
 */
#include "QGConfig.h"

#include <TvnLog.h>

#include <cstring>

QGConfig* QGConfig::m_pSelf = nullptr;

QGConfig* QGConfig::Instance()
{
    // The fixed folders are filled while the instance is made (once, under
    // the static's guard), so threads that read them never race a first write.
    static QGConfig* self = [] {
        QGConfig* c = new QGConfig();  // value-initialised: all zero
        strcpy(c->m_szCfgDir, "/opt/velmar/etc/");
        strcpy(c->m_szModuleDir, "/opt/velmar/");
        strcpy(c->m_szLogDir, "/opt/velmar/data/");
        // Fills the static member as well, so both pointers name the same instance.
        return m_pSelf = c;
    }();
    return self;
}

namespace {

// Writes the fixed folder only when it differs, so that concurrent readers
// of an unchanged folder never see a write. Kept folders stay as stored.
char* FixedFolder(char* field, const char* folder)
{
    // Without the keep flag a stored folder does not last: after SetCfgDirPath("/x/"),
    // GetCfgDirPath writes "/opt/velmar/etc/" back and returns that.
    if (!QGConfig::Instance()->m_bKeepSetDirs && strcmp(field, folder) != 0) strcpy(field, folder);
    return field;
}

int StoreFolder(char* field, const char* path, const char* logText)
{
    // A path as long as the field is refused too, since the terminating zero needs the last byte.
    // The old value then stays.
    if (path == nullptr || strlen(path) >= QG_DIR_PATH_SIZE) return -1;
    strcpy(field, path);
    // logText serves as the format string, so it must hold exactly one %s.
    TvnWriteLog(V4LOG_INFO, logText, field);
    return 0;
}

}  // namespace

char* GetCfgDirPath()
{
    return FixedFolder(QGConfig::Instance()->m_szCfgDir, "/opt/velmar/etc/");
}

char* GetModuleDirPath()
{
    return FixedFolder(QGConfig::Instance()->m_szModuleDir, "/opt/velmar/");
}

char* GetLogDirPath()
{
    return FixedFolder(QGConfig::Instance()->m_szLogDir, "/opt/velmar/data/");
}

char* GetLibraryDirPath()
{
    return QGConfig::Instance()->m_szLibraryDir;
}

int SetCfgDirPath(const char* path)
{
    return StoreFolder(QGConfig::Instance()->m_szCfgDir, path, "QGConfig::QG_SetCfgDirPath g_szLogPath =%s");
}

int SetModuleDirPath(const char* path)
{
    return StoreFolder(QGConfig::Instance()->m_szModuleDir, path, "QGConfig::QG_SetModuleDirPath g_szLogPath =%s");
}

int SetLogDirPath(const char* path)
{
    return StoreFolder(QGConfig::Instance()->m_szLogDir, path, "QGConfig::QG_SetLogDirPath g_szLogPath =%s");
}

int SetLibraryDirPath(const char* path)
{
    return StoreFolder(QGConfig::Instance()->m_szLibraryDir, path,
                       "QGConfig::QG_SetLibraryDirPath g_szLogPath =%s");
}

// Turn this on before the next folder getter runs; a getter called while it is off overwrites a
// folder that was set.
void KeepSetDirPaths(bool keep)
{
    QGConfig::Instance()->m_bKeepSetDirs = keep;
}

bool IsKeepSetDirPaths()
{
    return QGConfig::Instance()->m_bKeepSetDirs;
}

long SetSkfEngineConfInfo(_st_qg_skfmodule_conf* conf)
{
    // Copies the whole structure byte by byte; conf must point to a complete one, as there is no
    // null check.
    memcpy(&QGConfig::Instance()->m_skfModule, conf, sizeof(*conf));
    return 0;
}

long GetSkfEngineConfInfo(_st_qg_skfmodule_conf* conf)
{
    memcpy(conf, &QGConfig::Instance()->m_skfModule, sizeof(*conf));
    return 0;
}

int SetScmInitInfo(_SCMInitInfo* info)
{
    // A zero u64Tag marks information that was not set. It is refused here so that GetScmInitInfo
    // can use the same field to tell whether anything was stored.
    if (info == nullptr || info->u64Tag == 0) return -1;
    QGConfig::Instance()->m_scmInitInfo = *info;
    return 0;
}

int GetScmInitInfo(_SCMInitInfo* info)
{
    QGConfig* cfg = QGConfig::Instance();
    if (info == nullptr || cfg->m_scmInitInfo.u64Tag == 0) return -1;
    *info = cfg->m_scmInitInfo;
    return 0;
}

void EnableCustomECC(bool on)
{
    QGConfig::Instance()->m_bCustomECC = on;
}

bool IsEnableCustomECC()
{
    return QGConfig::Instance()->m_bCustomECC;
}

const char* GetVerString()
{
    return nullptr;
}
