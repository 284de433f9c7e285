/*
 * Opens an SKF library, looks up its entry points by name and shares the result across the
 * process. CSkfBinding::Load publishes a CKeySKFX only after LoadLib has succeeded, so Get yields
 * null or a bound library. The lock guards just the pointer; callers work on their own shared
 * reference, and the last one released runs the destructor that unloads the library.
 */
#include "SKFLib.h"

#include <TvnLog.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

CKeySKFX::CKeySKFX()
{
    memset(libName, 0, sizeof(libName));
    Init();
}

CKeySKFX::~CKeySKFX()
{
    FreeLib();
}

void CKeySKFX::Init()
{
    m_hDllLib = nullptr;
#define SKFLIB_CLEAR(name, required) m_fun##name = nullptr;
    SKF_ENGINE_ENTRIES(SKFLIB_CLEAR)
#undef SKFLIB_CLEAR
}

bool CKeySKFX::LoadLib(const char* lpczLibPath)
{
    if (m_hDllLib) {
        TvnWriteLog(V4LOG_DEBUG, "LoadLib key Lib is exist! %s", lpczLibPath ? lpczLibPath : "");
        return true;
    }
    if (!lpczLibPath) {
        TvnWriteLog(V4LOG_ERROR, "file path invalid");
        return false;
    }
    memset(libName, 0, sizeof(libName));
    strncpy(libName, lpczLibPath, sizeof(libName) - 1);
    m_hDllLib = dlopen(lpczLibPath, RTLD_LAZY);
    if (!m_hDllLib) {
        const char* err = dlerror();
        TvnWriteLog(V4LOG_ERROR, "Load library failed: %s, %s", lpczLibPath, err ? err : "");
        return false;
    }
// An absent symbol leaves a null pointer, so callers of optional entries have to test before
// calling.
#define SKFLIB_BIND(name, required) m_fun##name = reinterpret_cast<dll_##name>(dlsym(m_hDllLib, #name));
    SKF_ENGINE_ENTRIES(SKFLIB_BIND)
#undef SKFLIB_BIND
    bool complete = true;
// Runs through the whole list instead of stopping early, so the log names each missing required
// entry.
#define SKFLIB_CHECK(name, required)                                          \
    if (required && !m_fun##name) {                                           \
        TvnWriteLog(V4LOG_ERROR, "Load lib API function failed: %s", " " #name " "); \
        complete = false;                                                     \
    }
    SKF_ENGINE_ENTRIES(SKFLIB_CHECK)
#undef SKFLIB_CHECK
    if (!complete) {
        printf("[QuillGate]::Load lib API FAILED: %s\n", lpczLibPath);
        FreeLib();
        return false;
    }
    TvnWriteLog(V4LOG_DEBUG, "Load lib API: %s", lpczLibPath);
    return true;
}

void CKeySKFX::FreeLib()
{
    if (!m_hDllLib) {
        TvnWriteLog(V4LOG_DEBUG, "Free CKeySKFX lib is NULL");
        Init();
        return;
    }
    TvnWriteLog(V4LOG_DEBUG, "Free CKeySKFX lib %s begin!", libName);
    dlclose(m_hDllLib);
    m_hDllLib = nullptr;
    TvnWriteLog(V4LOG_DEBUG, "Free CKeySKFX lib %s end!", libName);
    // The entry pointers would otherwise lead into unloaded code.
    Init();
}

bool CKeySKFX::CheckLib()
{
    bool loaded = m_hDllLib != nullptr;
    printf(loaded ? "[QuillGate]::SKF has load\n" : "[QuillGate]::SKF lib NOT load\n");
    return loaded;
}

CSkfBinding& CSkfBinding::Instance()
{
    // Destroyed when the engine is unloaded or the process ends.
    static CSkfBinding self;
    return self;
}

SkfLibRef CSkfBinding::Get()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_lib;
}

bool CSkfBinding::Load(const char* path)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_lib) {
        TvnWriteLog(V4LOG_DEBUG, "LoadLib key Lib is exist! %s", path ? path : "");
        return true;
    }
    auto lib = std::make_shared<CKeySKFX>();
    if (!lib->LoadLib(path)) return false;
    m_lib = lib;
    return true;
}

void CSkfBinding::Free()
{
    // Declared outside the locked block, so a final unload runs after m_lock is released and does
    // not hold up Get or Load.
    SkfLibRef old;
    {
        std::lock_guard<std::mutex> g(m_lock);
        old.swap(m_lib);
    }
    if (!old) TvnWriteLog(V4LOG_DEBUG, "Free CKeySKFX lib is NULL");
    // old's destructor unloads the library unless a caller still holds it.
}
