/*
 * Lays the values of a settings file over the built-in defaults, wipes the secret strings on
 * destruction and builds the trust-anchor path in the same folder.
 */
#include "EngineSettings.h"

#include <QGConfig.h>

#include <openssl/crypto.h>

CSkfEngineSettings::~CSkfEngineSettings()
{
    OPENSSL_cleanse(&m_softCardAdminPin[0], m_softCardAdminPin.size());
    OPENSSL_cleanse(&m_softCardUserPin[0], m_softCardUserPin.size());
    OPENSSL_cleanse(&m_softCardDevAuthKey[0], m_softCardDevAuthKey.size());
}

std::string RootCertPath()
{
    return std::string(GetCfgDirPath()) + SKF_ENGINE_ROOT_CERT_FILE;
}

bool CSkfEngineSettings::Load()
{
    SettingList values;
    if (!ReadSettingsFile(std::string(GetCfgDirPath()) + SKF_ENGINE_SETTINGS_FILE, &values)) return false;
    // Repeated library folders add up, while for the other settings the last entry wins. An
    // authentication key that is not 16 bytes long is ignored.
    for (const auto& kv : values) {
        if (kv.first == "SkfLibraryDir")
            m_libraryDirs.push_back(kv.second);
        else if (kv.first == "SoftCardAdminPin")
            m_softCardAdminPin = kv.second;
        else if (kv.first == "SoftCardUserPin")
            m_softCardUserPin = kv.second;
        else if (kv.first == "SoftCardDevAuthKey" && kv.second.size() == 16)
            m_softCardDevAuthKey = kv.second;
    }
    // The parsed list still holds its own copies of the secrets.
    CleanseSettings(&values);
    return true;
}
