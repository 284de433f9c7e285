// Settings of the key library: the runtime folder of the lock file and the
// debug log, and the device secrets (root key, directory key, PIN transform
// key and the fixed bytes of the key derivations). The secrets are read from
// a root-owned settings file and never logged.
#ifndef UKEY_SETTINGS_H
#define UKEY_SETTINGS_H

#include <string>

namespace ukey {

struct SUkeySecrets {
    unsigned char rootKey[16];
    unsigned char dirKey[8];
    unsigned char pinTransformKey[8];
    unsigned char adminFiller;
    unsigned char divWord1[4];
    unsigned char divWord2[4];
    unsigned char divFiller;
    unsigned char serialReplace;
};

class CUkeySettings {
public:
    static CUkeySettings& Instance();

    // The secrets, loaded from the settings file on first use.
    const SUkeySecrets& Secrets();
    // Reads "name = hex" lines over the current values; false when the file
    // is missing, unsafe (not a root-owned regular file only its owner may
    // write) or malformed, which leaves the values as they were.
    bool LoadSecrets(const std::string& path);
    void SetRuntimeDir(const std::string& dir);
    // The runtime folder, made if missing; empty when it is not a
    // root-owned folder that only root may write.
    std::string RuntimeDir();

private:
    CUkeySettings();
    SUkeySecrets m_secrets;
    bool m_loaded = false;
    std::string m_runtimeDir;
};

// Opens name in the runtime folder (no symbolic link, mode 0600); -1 when
// there is no safe runtime folder or the open fails.
int OpenRuntimeFile(const char* name, int flags);

}  // namespace ukey

#endif
