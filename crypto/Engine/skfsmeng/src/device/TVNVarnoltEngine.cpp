/*
 * Binds the engine's callbacks to OpenSSL, keeps the one device context and turns device
 * certificates into keys. bind_tvn_engine only installs functions; the context is created and the
 * SKF library loaded when engine_init runs, and engine_finish closes the handles and frees the
 * context. In between, engine_open_skfcontainer fills the context's handles, and LoadKey reads
 * certificates from the open container. LoadKey and engine_finish hold m_cmdLock while they use
 * the handles, whereas engine_open_skfcontainer takes no lock itself.
 */
#include "TVNVarnoltEngine.h"

#include "EngineSettings.h"
#include "SKFLib.h"
#include "TVNVarnoltCtrlCmd.h"
#include "TVNVarnoltDefine.h"
#include "TVNVarnoltKeyConv.h"
#include "TVNVarnoltMethods.h"
#include "TVNVarnoltObjects.h"

#include <CertUtils.h>
#include <QGConfig.h>
#include <Sm2ErrTables.h>
#include <TvnLog.h>
#include <Waiter.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// Set by engine_ctx_init and null again after engine_finish, so users have to test it on each
// call.
SKFAPI_CTX* g_pstSKFCtx = nullptr;
// The engine last initialised. No reference is taken for it, and engine_finish clears it only when
// that same engine finishes.
ENGINE* global_Engine = nullptr;

namespace {

// Certificates are read whole; the device reports the length it wrote.
const ULONG kCertRoom = 16384;

// OpenSSL's tables keep the engine for the NIDs it registered for; an engine
// freed without a finish must leave them, or the next SM3 user reaches
// freed memory.
int engine_destroy(ENGINE* e)
{
    ENGINE_unregister_digests(e);
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_ciphers(e);
    TvnForgetAsn1(e);
    return 1;
}

}  // namespace

void SafeCopy(char* dst, size_t size, const char* src, size_t srcSize)
{
    if (!dst || size == 0) return;
    // One byte is kept back for the terminator: a full 260-byte source copied into a 64-byte field
    // gives n = 63. A null source gives 0.
    size_t n = src ? strnlen(src, std::min(size - 1, srcSize)) : 0;
    if (n) memcpy(dst, src, n);
    // The whole tail is zeroed, not just one byte, so nothing of a longer earlier value remains.
    // "softCard" in a 260-byte field is 8 bytes of text and 252 zeros.
    memset(dst + n, 0, size - n);
}

// Writes the defaults first and then lays the configuration over them, so the order of the two
// halves matters.
int skfapi_ctx_init_conf(SKFAPI_CTX* ctx)
{
    if (!ctx) return -1;
    ctx->bHardAlg = false;
    ctx->bLoaddll = false;
    ctx->ulCipherBlockLen = SKF_DEFAULT_CIPHER_BLOCK_LEN;
    const char* libDir = GetLibraryDirPath();
    // The file name is appended without a separator, so the directory has to end with one. The
    // null test is needed because std::string cannot be built from a null pointer.
    std::string devPath = std::string(libDir ? libDir : "") + "libkestrelsdk.so";
    SafeCopy(ctx->szPelkDevPath, sizeof(ctx->szPelkDevPath), devPath.c_str());
    SafeCopy(ctx->szPelkWorkDir, sizeof(ctx->szPelkWorkDir), libDir);
    SafeCopy(ctx->szPelkLogDir, sizeof(ctx->szPelkLogDir), GetLogDirPath());
    SafeCopy(ctx->szPelkDevClass, sizeof(ctx->szPelkDevClass), "softCard");
    TvnWriteLog(V4LOG_INFO, "PelkWorkDir=%s", ctx->szPelkWorkDir);
    TvnWriteLog(V4LOG_INFO, "SoftCardPath=%s", ctx->szPelkDevPath);
    TvnWriteLog(V4LOG_INFO, "SoftCardLogPath=%s", ctx->szPelkLogDir);
    ctx->nPelkLogLevel = 3;

    QG_SKFModuleInfo conf;
    memset(&conf, 0, sizeof(conf));
    GetSkfEngineConfInfo(&conf);
    // With no configured module the defaults stand, and that still counts as success. The memset
    // above makes a lookup that fills in nothing end here too.
    if (conf.bFlags == 0) return 0;
    // These five fields are copied even when empty. An empty name or issuer means "any" to
    // IsMatchRule, unlike the Pelk fields below, where an empty value keeps the default.
    SafeCopy(ctx->szDllPath, sizeof(ctx->szDllPath), conf.strSKFFileName, sizeof(conf.strSKFFileName));
    SafeCopy(ctx->szIssuer, sizeof(ctx->szIssuer), conf.strIssuerName, sizeof(conf.strIssuerName));
    SafeCopy(ctx->szDevName, sizeof(ctx->szDevName), conf.strDevName, sizeof(conf.strDevName));
    SafeCopy(ctx->szAppName, sizeof(ctx->szAppName), conf.strAppName, sizeof(conf.strAppName));
    SafeCopy(ctx->szContName, sizeof(ctx->szContName), conf.strContainerName, sizeof(conf.strContainerName));
    ctx->bHardAlg = conf.nUseHardAlog != 0;
    // Any value other than the single mode falls back to double.
    ctx->certMode = conf.nCertMode == E_CERT_MODE_SIGNLE ? E_CERT_MODE_SIGNLE : E_CERT_MODE_DOUBLE;
    if (conf.ulCipherBlockLen != 0) ctx->ulCipherBlockLen = static_cast<ULONG>(conf.ulCipherBlockLen);
    TvnWriteLog(V4LOG_DEBUG, "SKF Engine SKFModule Info  %s devName:%s app:%s container:%s issuer:%s %d %d",
                ctx->szDllPath, ctx->szDevName, ctx->szAppName, ctx->szContName, ctx->szIssuer,
                static_cast<int>(ctx->certMode), ctx->bHardAlg ? 1 : 0);
    if (conf.nPelkLogLevel > 0) ctx->nPelkLogLevel = conf.nPelkLogLevel;
    if (conf.szPelkWorkDir[0])
        SafeCopy(ctx->szPelkWorkDir, sizeof(ctx->szPelkWorkDir), conf.szPelkWorkDir, sizeof(conf.szPelkWorkDir));
    if (conf.szPelkLogDir[0])
        SafeCopy(ctx->szPelkLogDir, sizeof(ctx->szPelkLogDir), conf.szPelkLogDir, sizeof(conf.szPelkLogDir));
    if (conf.szPelkDevPath[0])
        SafeCopy(ctx->szPelkDevPath, sizeof(ctx->szPelkDevPath), conf.szPelkDevPath, sizeof(conf.szPelkDevPath));
    if (conf.szPelkDevClass[0])
        SafeCopy(ctx->szPelkDevClass, sizeof(ctx->szPelkDevClass), conf.szPelkDevClass, sizeof(conf.szPelkDevClass));
    return 0;
}

int engine_ctx_init(ENGINE* e)
{
    // A second call keeps the existing context, and with it the open handles and the login state.
    if (g_pstSKFCtx) return 0;
    int index = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (index < 0) return -1;
    // The parentheses zero the whole object first. skfapi_ctx_init_conf does not set the handles,
    // the login flag or, without a configuration, the rule fields, and relies on this.
    auto* ctx = new (std::nothrow) SKFAPI_CTX();
    if (!ctx) return -1;
    skfapi_ctx_init_conf(ctx);
    ctx->pCancelDevEvent = new CWaiter();
    ENGINE_set_ex_data(e, index, ctx);
    g_pstSKFCtx = ctx;
    ctx->iSKFApiIdx = index;
    return 0;
}

bool engine_load_skf_library(SKFAPI_CTX* ctx)
{
    CSkfEngineSettings settings;
    settings.Load();
    std::string reason;
    // An empty path means the library was refused, with the cause in reason. Nothing is loaded
    // then, and bLoaddll stays false so that the device functions turn callers away.
    std::string path = ResolveSkfLibraryPath(ctx->szDllPath, settings, &reason);
    if (path.empty()) {
        TvnWriteLog(V4LOG_ERROR, "SKF library %s refused: %s", ctx->szDllPath, reason.c_str());
        ctx->bLoaddll = false;
        return false;
    }
    ctx->bLoaddll = CSkfBinding::Instance().Load(path.c_str());
    return ctx->bLoaddll;
}

int engine_init(ENGINE* e)
{
    TvnWriteLog(V4LOG_DEBUG, "skf engine  init begin!");
    if (!g_pstSKFCtx) engine_ctx_init(e);
    SKFAPI_CTX* ctx = g_pstSKFCtx;
    if (!ctx) {
        TvnWriteLog(V4LOG_DEBUG, "skf engine  init end!");
        return 0;
    }
    TvnWriteLog(V4LOG_INFO, "LoadLibKeySKF %s ", ctx->szDllPath);
    // A failed load does not fail the init: the engine still answers 1, the software algorithms
    // keep working, and device calls such as engine_open_skfcontainer return -316.
    if (!engine_load_skf_library(ctx)) TvnWriteLog(V4LOG_ERROR, "LoadLibKeySKF %s error \n", ctx->szDllPath);
    // Repeated here because the context may already have existed, in which case engine_ctx_init
    // returned without attaching it to this engine.
    ENGINE_set_ex_data(e, ctx->iSKFApiIdx, ctx);
    global_Engine = e;
    TvnWriteLog(V4LOG_DEBUG, "skf engine  init end!");
    return 1;
}

int engine_finish(ENGINE* e)
{
    SKFAPI_CTX* ctx = g_pstSKFCtx;
    if (!ctx) return 1;
    ENGINE_unregister_digests(e);
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_set_ex_data(e, ctx->iSKFApiIdx, nullptr);
    {
        // The mutex is a member of ctx, so this block has to end and release it before ctx is
        // deleted below.
        std::lock_guard<std::recursive_mutex> g(ctx->m_cmdLock);
        SkfLibRef skf = CSkfBinding::Instance().Get();
        if (skf) {
            if (ctx->hCont) skf->m_funSKF_CloseContainer(ctx->hCont);
            if (ctx->hApp) skf->m_funSKF_CloseApplication(ctx->hApp);
            if (ctx->hDev) skf->m_funSKF_DisConnectDev(ctx->hDev);
        }
        ctx->hCont = ctx->hApp = ctx->hDev = nullptr;
    }
    // Cleared before the delete, so that the global never points at freed memory and a later
    // engine_init builds a new context.
    g_pstSKFCtx = nullptr;
    if (global_Engine == e) global_Engine = nullptr;
    delete ctx->pCancelDevEvent;
    delete ctx;
    return 1;
}

int engine_open_skfcontainer(SKFAPI_CTX* ctx)
{
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "engine_open_skfcontainer: ctx is null");
        return -1;
    }
    if (!ctx->bLoaddll) {
        TvnWriteLog(V4LOG_ERROR, "engine_open_skfcontainer: usbkey/tf dll not load");
        return -316;
    }
    // A complete session is reused without asking the device again.
    if (ctx->hDev && ctx->hApp && ctx->hCont) return 0;
    // The search writes to locals, so a failed one leaves the context's handles unchanged.
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cont = nullptr;
    int rc = open_container(ctx, &dev, &app, &cont);
    if (rc == 0) {
        ctx->hDev = dev;
        ctx->hApp = app;
        ctx->hCont = cont;
        return 0;
    }
    TvnWriteLog(V4LOG_ERROR, "engine_open_skfcontainer open_container fail, nRet:%d", rc);
    return rc;
}

namespace {

// Both loaders share this path and differ only in what they make of the certificate. The caller
// gets a new key or null and has to free it.
EVP_PKEY* LoadKey(ENGINE* e, const char* key_id, bool publicLoader)
{
    SKFAPI_CTX* ctx = g_pstSKFCtx;
    if (!ctx) return nullptr;
    std::lock_guard<std::recursive_mutex> g(ctx->m_cmdLock);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, publicLoader ? "engine_load_public_key usbkey/tf dll not load"
                                              : "engine_load_private_key usbkey/tf library is not load");
        return nullptr;
    }
    // Picks the certificate: the signing one if the id contains "user verify" or the container
    // works in single mode, else the encryption one. A null key_id in double mode therefore
    // selects the encryption certificate.
    bool sign = (key_id && strstr(key_id, "user verify")) || ctx->certMode == E_CERT_MODE_SIGNLE;
    bool signId = key_id && strstr(key_id, "user verify");
    if (publicLoader)
        TvnWriteLog(V4LOG_DEBUG, signId ? "engine_load_public_key try to get sign cert"
                                        : "engine_load_public_key try to get enc cert");
    std::vector<BYTE> cert(kCertRoom);
    ULONG len = kCertRoom;
    ULONG rc = skf->m_funSKF_ExportCertificate(ctx->hCont, sign ? TRUE : FALSE, cert.data(), &len);
    if (rc != SAR_OK || len > kCertRoom) {
        if (publicLoader)
            TvnWriteLog(V4LOG_ERROR, signId ? "engine_load_public_key export sign cert failed :%0X"
                                            : "engine_load_public_key export enc cert failed :%0X", rc);
        else
            TvnWriteLog(V4LOG_ERROR, signId ? "engine_load_private_key export sig cert failed,errcode %0x"
                                            : "engine_load_private_key export enc cert failed,errcode %0x", rc);
        // If the device was pulled and the handle is invalid, this logs the session out, so the
        // next open starts clean.
        qg_handle_errcode(ctx, rc);
        return nullptr;
    }
    EVP_PKEY* certKey = GetCertEvpPubKey(cert.data(), static_cast<int>(len));
    // The public loader is done here. A certificate that could not be parsed gives null to either
    // loader.
    if (publicLoader || !certKey) return certKey;
    // The private key stays on the device: its EVP_PKEY is the certificate's
    // point on the engine's path, so that signing and decryption reach the
    // device and never OpenSSL's own SM2.
    unsigned char xy[64];
    int xyLen = 0;
    EVP_PKEY* key = SKFPubKey_eay2ref(certKey, xy, &xyLen) == 1 ? NewEngineSm2Key(xy, e) : nullptr;
    // Freed whether or not the new key was made, since only the point copied into xy is passed on.
    EVP_PKEY_free(certKey);
    return key;
}

}  // namespace

EVP_PKEY* engine_load_private_key(ENGINE* e, const char* key_id, UI_METHOD*, void*)
{
    return LoadKey(e, key_id, false);
}

EVP_PKEY* engine_load_public_key(ENGINE* e, const char* key_id, UI_METHOD*, void*)
{
    return LoadKey(e, key_id, true);
}

int bind_tvn_engine(ENGINE* e, const char* id)
{
    // A null id is accepted; only a different name is refused.
    if (id && strcmp(id, TVN_ENGINE_ID) != 0) return 0;
    Algorithm_init();
    Sm2ErrorLib().LoadStrings();
    if (!ENGINE_set_id(e, TVN_ENGINE_ID) || !ENGINE_set_name(e, TVN_ENGINE_NAME)) return 0;
    if (!ENGINE_set_digests(e, engine_digests) || !ENGINE_set_pkey_asn1_meths(e, engine_ans1_meths) ||
        !ENGINE_set_pkey_meths(e, engine_pkey_meths))
        return 0;
    // Digests and ciphers are reached through the engine, not through
    // OpenSSL's global name tables (OpenSSL's own SM3 and SM4 keep them).
    if (!ENGINE_set_ciphers(e, engine_ciphers)) return 0;
    // Keys the engine makes use this method; it is never every EC key's default.
    if (const EC_KEY_METHOD* m = TvnMethodEcKey())
        if (!ENGINE_set_EC(e, m)) return 0;
    // Finish ends the engine's working state, while destroy runs when the structure itself is
    // freed, which can happen without any init before it.
    if (!ENGINE_set_destroy_function(e, engine_destroy) || !ENGINE_set_init_function(e, engine_init) ||
        !ENGINE_set_finish_function(e, engine_finish))
        return 0;
    if (!ENGINE_set_ctrl_function(e, engine_ctrl) || !ENGINE_set_load_pubkey_function(e, engine_load_public_key) ||
        !ENGINE_set_load_privkey_function(e, engine_load_private_key))
        return 0;
    // No registration as a default: OpenSSL's own SM2 and SM3 users (X509_sign
    // included) never reach the engine and take no references to it.
    return 1;
}
