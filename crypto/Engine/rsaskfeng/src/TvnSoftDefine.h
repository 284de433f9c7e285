// The RSA engine's device context and the discovery of its device,
// application and container.
#ifndef QG_RSASKFENG_DEFINE_H
#define QG_RSASKFENG_DEFINE_H

#include <skf/skfapi.h>

#include <openssl/engine.h>

#define E_CERT_MODE_DOUBLE 0
#define E_CERT_MODE_SINGLE 1

struct SKFAPI_CTX_st {
    int iSKFApiIdx;
    char szDllPath[260];
    char szDevName[260];
    char szAppName[48];
    char szContName[48];
    char szIssuer[48];
    DEVHANDLE hDev;
    HAPPLICATION hApp;
    HCONTAINER hCont;
    int certMode;
    bool bLogin;
    bool bLoaddll;
    bool bHardAlg;
    int nSoftCardFlag;
    char szPass[48];
    int nPassLen;
    char szSoftCardPath[260];
    char szSoftCardLogPath[260];
    int nSoftCardLogLevel;
};
typedef SKFAPI_CTX_st SKFAPI_CTX;

extern SKFAPI_CTX* g_pstSKFCtx;
extern ENGINE* global_Engine;

// Fills the context from the SKF module settings; -1 for a null context.
int skfapi_ctx_init_conf(SKFAPI_CTX* ctx);
// Loads the configured library under the loading rules; true when loaded.
bool LoadConfiguredLibrary(SKFAPI_CTX* ctx);

bool IsMatchRule(const char* strNameTemplate, const char* strName);
// Probes the devices and adopts the first matching container: 0; -2
// library not loaded; -303 nothing usable.
int engine_ctx_check(SKFAPI_CTX* ctx);
int open_dev_container(SKFAPI_CTX* ctx, const char* szDev, DEVHANDLE* phDev, HAPPLICATION* phApp,
                       HCONTAINER* phContainer);
int open_container(SKFAPI_CTX* ctx, DEVHANDLE* hDev, HAPPLICATION* hApp, HCONTAINER* hContainer);
// Opens device, application and container unless all three are open.
int engine_open_skfcontainer(SKFAPI_CTX* ctx);
// Closes the handles and clears the login; -1 without a library.
int qg_key_logout(SKFAPI_CTX* ctx);
// An invalid-handle code logs the session out.
void qg_handle_errcode(SKFAPI_CTX* ctx, ULONG code);
// Closes container, application and device where open.
void CloseHandles(SKFAPI_CTX* ctx);

#endif
