/*
 * Keeps the password and the two file paths in fixed buffers, which are empty text until
 * init_global_variable fills them. FallbackPassword and KeyPairPath work out their values on each
 * call instead.
 */
#include "SoftEngineSettings.h"

#include <EngineFiles.h>
#include <QGConfig.h>

#include <openssl/crypto.h>

#include <cstring>

char g_szPw[SOFT_SETTING_SIZE];
char g_szP12Location[SOFT_SETTING_SIZE];
char g_szRootLocation[SOFT_SETTING_SIZE];

namespace {

const char kDefaultPassword[] = "40718253";

std::string Folder()
{
    return std::string(GetModuleDirPath()) + "authclient/";
}

void SetText(char* setting, const std::string& value)
{
    // Clearing first and copying at most 1023 bytes keeps the last byte zero, so the text is
    // terminated even when cut.
    OPENSSL_cleanse(setting, SOFT_SETTING_SIZE);
    strncpy(setting, value.c_str(), SOFT_SETTING_SIZE - 1);
}

std::string Setting(const char* key, const char* fallback)
{
    SettingList values;
    ReadSettingsFile(std::string(GetCfgDirPath()) + SOFT_ENGINE_SETTINGS_FILE, &values);
    std::string out = SettingValue(values, key, fallback);
    CleanseSettings(&values);
    // A value of 1024 characters or more would not fit the buffers with its NUL, so the fallback
    // replaces it.
    if (out.empty() || out.size() >= SOFT_SETTING_SIZE) out = fallback;
    return out;
}

}  // namespace

void init_global_variable()
{
    std::string pw = Setting("P12Password", kDefaultPassword);
    SetText(g_szPw, pw);
    CleanseString(&pw);
    SetText(g_szP12Location, Folder() + "softengine.p12");
    SetText(g_szRootLocation, Folder() + "tvnrootcer.pem");
}

std::string FallbackPassword()
{
    return Setting("P12FallbackPassword", kDefaultPassword);
}

std::string KeyPairPath()
{
    return Folder() + ".r1.tvn";
}
