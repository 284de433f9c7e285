// Run-time binding of an SKF library: one function pointer per entry point.
#ifndef QG_SKFSMENG_SKFLIB_H
#define QG_SKFSMENG_SKFLIB_H

#include <SkfEntries.h>
#include <skf/skfapi.h>

#include <memory>
#include <mutex>

// The entry points the engine binds, in member order; 1 marks the ones a
// library must export to be accepted. The device-management and RSA entries
// are optional here (the engine has fallbacks), and the vendor extensions
// follow the shared list.
#define SKF_ENGINE_ENTRIES(X)                                                                            \
    SKF_SHARED_ENTRIES(X, 0)                                                                             \
    X(SKFE_SetLogPara, 0) X(SKFE_SetDevicePara, 0) X(SKFE_ECCDecrypt, 0) X(SKFE_Initialize, 0)           \
    X(SKF_DecryptUpdateWithIvEx, 0) X(SKF_EncryptUpdateWithIvEx, 0) X(SKF_EncryptUpdateMultiEx, 0)       \
    X(SKF_DecryptUpdateMultiEx, 0)

#define SKFLIB_PATH_SIZE 260

// One loaded library and its entry points; no virtual operations.
class CKeySKFX {
public:
    CKeySKFX();
    ~CKeySKFX();
    CKeySKFX(const CKeySKFX&) = delete;
    CKeySKFX& operator=(const CKeySKFX&) = delete;

    void Init();
    // Loads and binds the library; a library already loaded stays.
    bool LoadLib(const char* lpczLibPath);
    void FreeLib();
    bool CheckLib();

    char libName[SKFLIB_PATH_SIZE];
    void* m_hDllLib;
#define SKFLIB_MEMBER(name, required) dll_##name m_fun##name;
    SKF_ENGINE_ENTRIES(SKFLIB_MEMBER)
#undef SKFLIB_MEMBER
};

using SkfLibRef = std::shared_ptr<CKeySKFX>;

// The process's binding. Callers hold a reference for as long as they are
// inside the library: a library that is replaced or freed is unloaded only
// when the last such caller has left it (a blocked event wait included).
class CSkfBinding {
public:
    static CSkfBinding& Instance();

    // The loaded library, or null.
    SkfLibRef Get();
    // Loads path unless a library is loaded already (that one stays).
    bool Load(const char* path);
    // Drops the process's reference.
    void Free();

private:
    std::mutex m_lock;
    SkfLibRef m_lib;
};

#endif
