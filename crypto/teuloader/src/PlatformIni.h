// The loader's ini file: found only at its installation path, root-owned
// and writable by root alone; engine names are bare file names inside the
// installation's library folder.
#ifndef QG_TEULOADER_PLATFORMINI_H
#define QG_TEULOADER_PLATFORMINI_H

#include <openssl/conf.h>

#include <string>
#include <vector>

namespace teuloader {

extern const char* const kIniPath;  // "/opt/velmar/platform.ini"
extern const char* const kLibDir;   // "/opt/velmar/lib/"
constexpr int kMaxEngines = 10;

struct SEngineEntry {
    std::string m_id;
    std::string m_name;
};

// The configuration, or null when the file is missing, unsafe or unreadable.
CONF* LoadIni();
// Entries "Engine%d_ID"/"Engine%d_Name" up to the first missing or empty one.
std::vector<SEngineEntry> ReadEngines(CONF* conf);
// The library path of a bare name, or "" (logged) for anything else.
std::string LibraryPath(const std::string& name);

}  // namespace teuloader

#endif
