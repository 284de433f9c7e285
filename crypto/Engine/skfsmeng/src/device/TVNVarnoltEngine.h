// The engine's one device context per process, its start-up and key loading.
#ifndef QG_SKFSMENG_ENGINE_H
#define QG_SKFSMENG_ENGINE_H

#include <qg_export.h>
#include <skf/skfapi.h>

#include <openssl/engine.h>

#include <atomic>
#include <mutex>

class CWaiter;

#define TVN_ENGINE_ID "Tvn234SKFEngine"
#define TVN_ENGINE_NAME "Tvn234SKFEngine"

typedef enum E_CERT_MODE_ { E_CERT_MODE_DOUBLE = 0, E_CERT_MODE_SIGNLE = 1 } E_CERT_MODE;

#define SKFCTX_PATH_SIZE 260
#define SKFCTX_RULE_SIZE 64
#define SKF_DEFAULT_CIPHER_BLOCK_LEN 1920

typedef struct SKFAPI_CTX_st {
    int iSKFApiIdx;
    char szDllPath[SKFCTX_PATH_SIZE];
    char szDevName[SKFCTX_PATH_SIZE];
    char szAppName[SKFCTX_RULE_SIZE];
    char szContName[SKFCTX_RULE_SIZE];
    char szIssuer[SKFCTX_RULE_SIZE];
    DEVHANDLE hDev;
    HAPPLICATION hApp;
    HCONTAINER hCont;
    E_CERT_MODE certMode;
    std::atomic<bool> bLogin;
    std::atomic<bool> bLoaddll;
    bool bHardAlg;
    std::atomic<bool> bEnableCheckDevEvent;
    int nSoftCardFlag;
    ULONG ulCipherBlockLen;
    CWaiter* pCancelDevEvent;
    char szPass[48];  // kept empty: the PIN is not held after login
    int nPassLen;
    int nPelkLogLevel;
    char szPelkWorkDir[SKFCTX_PATH_SIZE];
    char szPelkLogDir[SKFCTX_PATH_SIZE];
    char szPelkDevPath[SKFCTX_PATH_SIZE];
    char szPelkDevClass[SKFCTX_PATH_SIZE];
    // Serialises the commands that open or close the handles; a device-event
    // wait does not hold it while it blocks.
    std::recursive_mutex m_cmdLock;
} SKFAPI_CTX;

extern SKFAPI_CTX* g_pstSKFCtx;
extern ENGINE* global_Engine;

int engine_init(ENGINE* e);
int engine_finish(ENGINE* e);
int engine_ctx_init(ENGINE* e);
int skfapi_ctx_init_conf(SKFAPI_CTX* ctx);
int engine_open_skfcontainer(SKFAPI_CTX* ctx);
// Loads the configured library through the safe-path rules; sets bLoaddll.
bool engine_load_skf_library(SKFAPI_CTX* ctx);
EVP_PKEY* engine_load_private_key(ENGINE* e, const char* key_id, UI_METHOD* ui_method, void* callback_data);
EVP_PKEY* engine_load_public_key(ENGINE* e, const char* key_id, UI_METHOD* ui_method, void* callback_data);
// Binds the engine's callbacks, objects and tables to e; 1 or 0.
int bind_tvn_engine(ENGINE* e, const char* id);

// Copies text into a fixed field: at most size - 1 bytes, always ended.
// srcSize bounds the read when the source is itself a fixed field, which
// may be full with no terminator.
void SafeCopy(char* dst, size_t size, const char* src, size_t srcSize = static_cast<size_t>(-1));

#endif
