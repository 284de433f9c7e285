// Settings of the engine that are not part of the SKF module record: the
// folders an SKF library may be loaded from and the soft card's PINs and
// device-authentication key. Read from a root-owned file in the
// configuration folder; without one the defaults apply. The values are
// secrets and never logged.
#ifndef QG_SKFSMENG_ENGINESETTINGS_H
#define QG_SKFSMENG_ENGINESETTINGS_H

#include <EngineFiles.h>
#include <SkfLibraryPath.h>

#include <string>
#include <vector>

#define SKF_ENGINE_SETTINGS_FILE "skfengine.conf"
#define SKF_ENGINE_ROOT_CERT_FILE "tvnrootcer.pem"

struct CSkfEngineSettings {
    std::vector<std::string> m_libraryDirs;  // absolute folders besides the library folder
    std::string m_softCardAdminPin = "Vqkm907314";
    std::string m_softCardUserPin = "40718253";
    std::string m_softCardDevAuthKey = "1234567812345678";

    ~CSkfEngineSettings();
    // Reads the settings file; false (defaults kept) when it is absent,
    // unsafe (not a regular root-owned file, or writable by others) or
    // larger than 64 KiB.
    bool Load();
};

// The fixed trust-anchor path under the installation's configuration folder.
std::string RootCertPath();

// The configured SKF library under the loading rules, with the settings'
// extra folders.
inline std::string ResolveSkfLibraryPath(const char* configured, const CSkfEngineSettings& settings,
                                         std::string* reason)
{
    return ResolveSkfLibraryPath(configured, settings.m_libraryDirs, reason);
}

#endif
