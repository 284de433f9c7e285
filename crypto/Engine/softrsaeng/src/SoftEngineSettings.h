// The soft engine's process-wide settings: the remembered PKCS#12 password
// and the two file paths the hub may change, reset at every bind. The
// default and fallback passwords come from a trusted settings file in the
// configuration folder (defaults as shipped) and are never logged.
#ifndef QG_SOFTRSAENG_SETTINGS_H
#define QG_SOFTRSAENG_SETTINGS_H

#include <string>

#define SOFT_SETTING_SIZE 1024
#define SOFT_ENGINE_SETTINGS_FILE "softengine.conf"

extern char g_szPw[SOFT_SETTING_SIZE];
extern char g_szP12Location[SOFT_SETTING_SIZE];
extern char g_szRootLocation[SOFT_SETTING_SIZE];

// Restores the defaults.
void init_global_variable();
// The password used when none is remembered.
std::string FallbackPassword();
// The key-pair file, under the installation root.
std::string KeyPairPath();

#endif
