/*
 * Opens the SKF library at run time and resolves its entry points by name into the members of
 * skfx. Loading is all or nothing: if a required entry is missing, the library is closed and every
 * pointer is null again.
 */
#include "SKFLib.h"

#include <TvnLog.h>

#include <dlfcn.h>

#include <cstdio>

// Unloads its library at process exit or when the engine is unloaded.
CKeySKFX skfx;

CKeySKFX::CKeySKFX()
{
    Clear();
}

CKeySKFX::~CKeySKFX()
{
    FreeLib();
}

void CKeySKFX::Clear()
{
    m_hDllLib = nullptr;
#define RSA_SKF_CLEAR(name, required) m_fun##name = nullptr;
    RSA_SKF_ENTRIES(RSA_SKF_CLEAR)
#undef RSA_SKF_CLEAR
}

int CKeySKFX::LoadLib(const char* path)
{
    if (m_hDllLib) return 1;
    if (!path) return 0;
    m_hDllLib = dlopen(path, RTLD_LAZY);
    if (!m_hDllLib) {
        // dlerror clears its message when read, so it is called once and kept.
        const char* err = dlerror();
        TvnWriteLog(V4LOG_ERROR, "Load library failed: %s, %s", path, err ? err : "");
        return 0;
    }
#define RSA_SKF_BIND(name, required) m_fun##name = reinterpret_cast<dll_##name>(dlsym(m_hDllLib, #name));
    // For show_error this looks up "show_error" into m_funshow_error; being optional, it may stay
    // null after a successful load.
    RSA_SKF_ENTRIES(RSA_SKF_BIND)
#undef RSA_SKF_BIND
    bool complete = true;
#define RSA_SKF_CHECK(name, required)                                 \
    if (required && !m_fun##name) {                                  \
        printf("Load lib API function failed: %s\n", " " #name " "); \
        complete = false;                                            \
    }
    // Runs through the whole list, so every missing required entry is printed, not just the first.
    RSA_SKF_ENTRIES(RSA_SKF_CHECK)
#undef RSA_SKF_CHECK
    if (!complete) {
        FreeLib();
        return 0;
    }
    return 1;
}

void CKeySKFX::FreeLib()
{
    // Clearing afterwards leaves no pointer into the closed library and makes a second call
    // harmless, as when the destructor follows an explicit FreeLib.
    if (m_hDllLib) dlclose(m_hDllLib);
    Clear();
}
