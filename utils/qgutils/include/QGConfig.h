// The process-wide settings that the programs and libraries of one process
// share: installation folders, the selected SKF module, the soft-card
// record and the custom-ECC switch.
#ifndef QG_QGCONFIG_H
#define QG_QGCONFIG_H

#include <qg_export.h>

#include "QGSkfModuleConf.h"

#define QG_DIR_PATH_SIZE 260

class QG_EXPORT QGConfig {
public:
    // Made on first use with every field zero; never freed.
    static QGConfig* Instance();
    static QGConfig* m_pSelf;

    bool m_bCustomECC;
    char m_szCfgDir[QG_DIR_PATH_SIZE];
    char m_szModuleDir[QG_DIR_PATH_SIZE];
    char m_szLogDir[QG_DIR_PATH_SIZE];
    char m_szLibraryDir[QG_DIR_PATH_SIZE];
    _st_qg_skfmodule_conf m_skfModule;
    _SCMInitInfo m_scmInitInfo;
    // Set by KeepSetDirPaths: the getters answer the stored folders.
    bool m_bKeepSetDirs;
};

// The fixed folders, each ending in "/". The first three getters put their
// fixed folder back on every call, unless KeepSetDirPaths is on.
QG_EXPORT char* GetCfgDirPath();     // "/opt/velmar/etc/"
QG_EXPORT char* GetModuleDirPath();  // "/opt/velmar/"
QG_EXPORT char* GetLogDirPath();     // "/opt/velmar/data/"
QG_EXPORT char* GetLibraryDirPath(); // as stored; empty until set

// 0, or -1 for a null path or one of 260 characters or more.
QG_EXPORT int SetCfgDirPath(const char* path);
QG_EXPORT int SetModuleDirPath(const char* path);
QG_EXPORT int SetLogDirPath(const char* path);
QG_EXPORT int SetLibraryDirPath(const char* path);
// While on, the configuration, module and log getters answer the folders
// last stored instead of the fixed ones: a host program that runs the
// service code in its own process keeps the folders it gave. Off at
// creation; set before other threads read the folders.
QG_EXPORT void KeepSetDirPaths(bool keep);
QG_EXPORT bool IsKeepSetDirPaths();

QG_EXPORT long SetSkfEngineConfInfo(_st_qg_skfmodule_conf* conf);  // 0
QG_EXPORT long GetSkfEngineConfInfo(_st_qg_skfmodule_conf* conf);  // 0
// 0, or -1 for a null record or one whose first word is zero.
QG_EXPORT int SetScmInitInfo(_SCMInitInfo* info);
// 0, or -1 for a null record or when none is stored.
QG_EXPORT int GetScmInitInfo(_SCMInitInfo* info);
QG_EXPORT void EnableCustomECC(bool on);
QG_EXPORT bool IsEnableCustomECC();
// No version text is kept: null.
QG_EXPORT const char* GetVerString();

#endif
