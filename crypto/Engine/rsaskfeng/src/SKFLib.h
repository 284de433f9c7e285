// Run-time binding of the SKF library of the RSA engine: one function
// pointer per entry point, and the vendor's show_error.
#ifndef QG_RSASKFENG_SKFLIB_H
#define QG_RSASKFENG_SKFLIB_H

#include <SkfEntries.h>
#include <skf/skfapi.h>

typedef ULONG (*dll_show_error)(ULONG);

// The entry points bound; the RSA functions and the device-management
// entries the shared list leaves open are required here.
#define RSA_SKF_ENTRIES(X) SKF_SHARED_ENTRIES(X, 1) X(show_error, 0)

class CKeySKFX {
public:
    CKeySKFX();
    ~CKeySKFX();
    CKeySKFX(const CKeySKFX&) = delete;
    CKeySKFX& operator=(const CKeySKFX&) = delete;

    // 1 when loaded (a library already loaded stays); 0 otherwise.
    int LoadLib(const char* path);
    void FreeLib();
    bool CheckLib() const { return m_hDllLib != nullptr; }

    void* m_hDllLib;
#define RSA_SKF_MEMBER(name, required) dll_##name m_fun##name;
    RSA_SKF_ENTRIES(RSA_SKF_MEMBER)
#undef RSA_SKF_MEMBER

private:
    void Clear();
};

extern CKeySKFX skfx;

#endif
