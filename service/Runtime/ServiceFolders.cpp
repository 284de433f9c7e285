/*
 * Derives the folders, creates them and keeps them in the shared path settings that logging and
 * the pid file read. A module folder has to be stored before ResetClientPath runs, by
 * GetModulePath or by a host. For kept folders the start calls MakeKeptClientPath, which creates
 * but stores nothing.
 */
#include "ServiceFolders.h"

#include <QGConfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// The closing slash is needed, as file names are appended directly. The leading one only doubles
// the module folder's slash, which the system reads as one.
const char* const VPN_CLIENT_CFG_PATH = "/etc/";
const char* const VPN_CLIENT_DATA_PATH = "/data/";

namespace {

const int kPathSize = 260;
const char* const kModuleDir = "/opt/velmar/";

// mkdir makes one level at a time, so the module folder comes first. An existing folder just makes
// it fail, which is ignored.
void MakeFolder(const char* module, const char* path)
{
    mkdir(module, 0755);
    mkdir(path, 0755);
}

}  // namespace

int SetCurrentDir(const char* path) { return chdir(path); }

void GetModulePath()
{
    char exe[kPathSize] = {0};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
    // readlink adds no terminator and cuts silently, so a full buffer is refused; it would also
    // leave no room for the zero.
    if (n <= 0 || n >= kPathSize) return;
    exe[n] = '\0';
    printf("[QuillGate]::current binary  path :%s\n", exe);
    char* slash = strrchr(exe, '/');
    if (slash != nullptr) slash[1] = '\0';
    printf("[QuillGate]::currrent work path :%s\n", exe);
    SetCurrentDir(exe);
    // A host program's folders (qg_init) stay for the whole run.
    if (!IsKeepSetDirPaths()) SetModuleDirPath(kModuleDir);
    printf("[QuillGate]::module path :%s\n", GetModuleDirPath());
}

int MakeKeptClientPath()
{
    mkdir(GetCfgDirPath(), 0755);
    mkdir(GetLogDirPath(), 0755);
    printf("[QuillGate]::module path %s\n", GetModuleDirPath());
    printf("[QuillGate]::log path %s\n", GetLogDirPath());
    printf("[QuillGate]::cfg path %s\n", GetCfgDirPath());
    return 0;
}

int ResetClientPath()
{
    char module[kPathSize] = {0};
    snprintf(module, sizeof(module), "%s", GetModuleDirPath());
    char cfg[kPathSize] = {0};
    char log[kPathSize] = {0};
    // Both paths are built before either is stored, so -1 changes nothing. With "/data/" the
    // module folder may have 253 characters: 253 + 6 + terminator = 260.
    if (snprintf(cfg, sizeof(cfg), "%s%s", module, VPN_CLIENT_CFG_PATH) >= kPathSize ||
        snprintf(log, sizeof(log), "%s%s", module, VPN_CLIENT_DATA_PATH) >= kPathSize) {
        return -1;  // a folder that does not fit is refused, not cut
    }
    SetCfgDirPath(cfg);
    SetLogDirPath(log);
    // A fresh installation has no etc/ or data/ yet.
    MakeFolder(module, cfg);
    MakeFolder(module, log);
    printf("[QuillGate]::module path %s\n", module);
    printf("[QuillGate]::log path %s\n", log);
    printf("[QuillGate]::cfg path %s\n", cfg);
    return 0;
}
