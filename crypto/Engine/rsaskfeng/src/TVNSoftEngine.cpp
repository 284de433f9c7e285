// Binding, context and key loading of the RSA device engine.
#include "SKFLib.h"
#include "SigVerfiy.h"
#include "TvnSoftCtrlCmd.h"
#include "TvnSoftDefine.h"
#include "TvnSoftEngineErr.h"

#include <CertUtils.h>
#include <TvnLog.h>

#include <EngineDynamic.h>

#include <openssl/engine.h>

#include <cstdlib>
#include <cstring>
#include <vector>

SKFAPI_CTX* g_pstSKFCtx = nullptr;
ENGINE* global_Engine = nullptr;

namespace {

const char kEngineId[] = "TvnRsaSKFEngine";
int g_exIndex = -1;

int engine_ctx_init(ENGINE* e)
{
    if (g_pstSKFCtx) return 0;
    if (g_exIndex < 0) g_exIndex = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (g_exIndex < 0) return -1;
    auto* ctx = static_cast<SKFAPI_CTX*>(calloc(1, sizeof(SKFAPI_CTX)));
    if (!ctx) return -1;
    skfapi_ctx_init_conf(ctx);
    ENGINE_set_ex_data(e, g_exIndex, ctx);
    ctx->iSKFApiIdx = g_exIndex;
    g_pstSKFCtx = ctx;
    return 0;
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
    if (LoadConfiguredLibrary(ctx)) {
        ctx->bLoaddll = true;
        engine_ctx_check(ctx);
        int rc = engine_open_skfcontainer(ctx);
        if (rc != 0) TvnWriteLog(V4LOG_ERROR, "engine init open_skfcontainer failed ,nRet=%d", rc);
    } else {
        TvnWriteLog(V4LOG_ERROR, "LoadLibKeySKF %s error \n", ctx->szDllPath);
        ctx->bLoaddll = false;
    }
    ENGINE_set_ex_data(e, g_exIndex, ctx);
    global_Engine = e;
    TvnWriteLog(V4LOG_DEBUG, "skf engine  init end!");
    return 1;
}

int engine_finish(ENGINE* e)
{
    auto* ctx = g_exIndex >= 0 ? static_cast<SKFAPI_CTX*>(ENGINE_get_ex_data(e, g_exIndex)) : nullptr;
    if (!ctx) ctx = g_pstSKFCtx;
    if (ctx) {
        CloseHandles(ctx);
        OPENSSL_cleanse(ctx, sizeof(*ctx));
        free(ctx);
    }
    if (g_exIndex >= 0) ENGINE_set_ex_data(e, g_exIndex, nullptr);
    g_pstSKFCtx = nullptr;
    global_Engine = nullptr;
    return 1;
}

int engine_destroy(ENGINE*)
{
    return 1;
}

// No list: OpenSSL frees every listed key method when it frees an engine,
// while this one belongs to the library and is freed when it unloads. Keys
// this engine loads carry it and ask for their type directly.
int tvn_rsa_pkey_meth(ENGINE*, EVP_PKEY_METHOD** pmeth, const int** nids, int nid)
{
    if (!pmeth) {
        *nids = nullptr;
        return 0;
    }
    if (nid == EVP_PKEY_RSA) {
        *pmeth = TvnRsaPkeyMethod();
        return 1;
    }
    *pmeth = nullptr;
    return 0;
}

// The public key of a device certificate, as a key whose private-key
// operations go to the device through this engine.
EVP_PKEY* LoadKey(ENGINE* e, const char* keyId, bool privateCallback)
{
    const char* who = privateCallback ? "engine_load_private_key" : "engine_load_public_key";
    SKFAPI_CTX* ctx = g_pstSKFCtx;
    if (!ctx || !ctx->hCont) {
        TvnWriteLog(V4LOG_ERROR, privateCallback ? "%s ctx is null" : "%s invalid para", who);
        return nullptr;
    }
    if (!ctx->bLoaddll || !skfx.CheckLib()) {
        TvnWriteLog(V4LOG_ERROR, "%s usbkey/tf dll not load", who);
        return nullptr;
    }
    bool sign = (keyId && strstr(keyId, "user verify")) || (privateCallback && ctx->certMode == E_CERT_MODE_SINGLE);
    if (!privateCallback)
        TvnWriteLog(V4LOG_DEBUG, sign ? "%s try to get sign cert" : "%s try to get enc cert", who);
    std::vector<BYTE> cert(2048);
    ULONG len = static_cast<ULONG>(cert.size());
    ULONG rc = skfx.m_funSKF_ExportCertificate(ctx->hCont, sign ? TRUE : FALSE, cert.data(), &len);
    if (rc != SAR_OK || len > cert.size()) {
        TvnWriteLog(V4LOG_ERROR, "%s export %s cert failed,errcode %0x", who, sign ? "sig" : "enc", rc);
        qg_handle_errcode(ctx, rc);
        return nullptr;
    }
    EVP_PKEY* pub = GetCertEvpPubKey(cert.data(), static_cast<int>(len));
    RSA* rsa = pub ? EVP_PKEY_get1_RSA(pub) : nullptr;
    EVP_PKEY_free(pub);
    if (!rsa) return nullptr;
    EVP_PKEY* key = EVP_PKEY_new();
    if (!key || RSA_set_method(rsa, RSA_tvn_SSLeay()) != 1 || EVP_PKEY_assign_RSA(key, rsa) != 1) {
        RSA_free(rsa);
        EVP_PKEY_free(key);
        return nullptr;
    }
    // Operations on the key reach the device through this engine.
    EVP_PKEY_set1_engine(key, e);
    return key;
}

EVP_PKEY* tvn_load_private_key(ENGINE* e, const char* key_id, UI_METHOD*, void*)
{
    return LoadKey(e, key_id, true);
}

EVP_PKEY* tvn_load_public_key(ENGINE* e, const char* key_id, UI_METHOD*, void*)
{
    return LoadKey(e, key_id, false);
}

// The key methods are not made the process's default for RSA: under
// OpenSSL 3 that would send every RSA key of the host to the device. Keys
// this engine loads carry the engine instead.
int bind_helper(ENGINE* e, const char* id)
{
    if (id && strcmp(id, kEngineId) != 0) return 0;
    ERR_TSE_load_strings();
    if (!MakeRsaSkfMethods()) return 0;
    if (!ENGINE_set_id(e, kEngineId) || !ENGINE_set_name(e, kEngineId) ||
        !ENGINE_set_init_function(e, engine_init) || !ENGINE_set_finish_function(e, engine_finish) ||
        !ENGINE_set_destroy_function(e, engine_destroy) || !ENGINE_set_ctrl_function(e, engine_ctrl) ||
        !ENGINE_set_RSA(e, RSA_tvn_SSLeay()) || !ENGINE_set_pkey_meths(e, tvn_rsa_pkey_meth) ||
        !ENGINE_set_load_privkey_function(e, tvn_load_private_key) ||
        !ENGINE_set_load_pubkey_function(e, tvn_load_public_key))
        return 0;
    ERR_TSE_load_strings();
    return 1;
}

}  // namespace

QG_ENGINE_DYNAMIC_ENTRIES(bind_helper)
