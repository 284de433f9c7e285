// Binding of the token engine "tvn_234sdengine": as a dynamic engine and
// as a built-in one.
#include "P11Token.h"
#include "TVNVarnoltAns1Meth.h"
#include "TVNVarnoltCipher.h"
#include "TVNVarnoltCtrlCmd.h"
#include "TVNVarnoltDegestMeth.h"
#include "TVNVarnoltObjects.h"
#include "TVNVarnoltPKeyMeth.h"

#include <CertUtils.h>
#include <EngineDynamic.h>
#include <Sm2ErrTables.h>
#include <qg_export.h>

#include <openssl/err.h>

#include <cstdio>
#include <vector>

namespace {

const char* tvn_engine_id = "tvn_234sdengine";
const char* tvn_engine_name = "tvn_234sdengine";

int engine_init(ENGINE*)
{
    printf("engine_init\n");
    return 1;
}

int engine_finish(ENGINE*)
{
    printf("engine_finish!\n");
    return 1;
}

// Engines of this library alive (the dynamic and the built-in one share
// the methods and the token session).
int g_engines = 0;

int engine_destroy(ENGINE* e)
{
    P11ForgetAsn1Method(e);
    P11ForgetPkeyMethod(e);
    if (g_engines > 0) --g_engines;
    if (g_engines > 0) return 1;
    if (g_initflag && P11()) P11()->C_Finalize(nullptr);
    g_initflag = false;
    g_Session = 0;
    P11FreeMethods();
    P11FreeDigest();
    P11FreeCiphers();
    return 1;
}

int engine_pkey_meths(ENGINE* e, EVP_PKEY_METHOD** pmeth, const int** nids, int nid)
{
    static const int kNids[] = {NID_sm2};
    if (!pmeth) {
        *nids = kNids;
        return 1;
    }
    // Listed for the registration: each engine has its own (OpenSSL frees it).
    *pmeth = nid == NID_sm2 ? P11PkeyMethod(e) : nullptr;
    return *pmeth ? 1 : 0;
}

// The key of the last sign certificate: its private operations go to the token.
EVP_PKEY* LoadKey(const char* who)
{
    printf("%s start\n", who);
    std::vector<CK_OBJECT_HANDLE> certs;
    EVP_PKEY* key = nullptr;
    // Tokens mark sign certificates AT_SIGNATURE or, as the certificate
    // command reads them, CALG_ECC_SIGN.
    bool found = g_Session && FindCertificates(AT_SIGNATURE, g_szSignContainerName, certs, nullptr) == CKR_OK;
    if (found && certs.empty()) found = FindCertificates(CALG_ECC_SIGN, g_szSignContainerName, certs, nullptr) == CKR_OK;
    if (found) {
        P11Log(P11_LOG_INFO, "%s get cert!count:%d", who, static_cast<int>(certs.size()));
        for (CK_OBJECT_HANDLE h : certs) {
            std::vector<unsigned char> der;
            CK_RV rv = ReadValue(h, der);
            if (rv != CKR_OK) {
                P11Log(P11_LOG_ERROR, " %s test_object_cert failed,pC_GetAttributeValue failed. rv=0x%lx.\n", who,
                       rv);
                break;
            }
            if (der.empty()) {
                P11Log(P11_LOG_ERROR, "%s get cert value is null ", who);
                break;
            }
            EVP_PKEY_free(key);
            key = GetCertEvpPubKey(der.data(), static_cast<int>(der.size()));
        }
    }
    if (!key) P11Log(P11_LOG_ERROR, "%s get cert!pkey is NULL!", who);
    printf("%s end\n", who);
    return key;
}

EVP_PKEY* engine_load_private_key(ENGINE*, const char*, UI_METHOD*, void*)
{
    return LoadKey("engine_load_private_key");
}

EVP_PKEY* engine_load_public_key(ENGINE*, const char*, UI_METHOD*, void*)
{
    return LoadKey("engine_load_public_key");
}

// The settings both bindings make, in the same order.
int SetUp(ENGINE* e)
{
    Algorithm_init();
    Sm2ErrorLib().LoadStrings();
    EVP_PKEY_METHOD* pm = P11PkeyMethod(e);
    const EC_KEY_METHOD* ec = P11EcKeyMethod();
    // Only the key methods are registered, for SM2 keys. The EC method, the
    // SM3 digest, the SM4 ciphers and the ASN.1 method are only set: they
    // serve callers that name the engine (or register it themselves), so
    // OpenSSL's own SM3, SM4 and EC key encodings stay every other caller's,
    // and no global table keeps a pointer into an unloaded engine.
    bool ok = pm && ec && P11Sm3Digest() && ENGINE_set_id(e, tvn_engine_id) &&
              ENGINE_set_name(e, tvn_engine_name) && ENGINE_set_digests(e, engine_digests) &&
              ENGINE_set_pkey_asn1_meths(e, engine_asn1_meths) && ENGINE_set_pkey_meths(e, engine_pkey_meths) &&
              ENGINE_set_ciphers(e, engine_ciphers) && ENGINE_set_EC(e, ec) &&
              ENGINE_set_destroy_function(e, engine_destroy) && ENGINE_set_init_function(e, engine_init) &&
              ENGINE_set_finish_function(e, engine_finish) && ENGINE_set_ctrl_function(e, engine_ctrl) &&
              ENGINE_set_load_pubkey_function(e, engine_load_public_key) &&
              ENGINE_set_load_privkey_function(e, engine_load_private_key) && ENGINE_register_pkey_meths(e);
    if (ok) ++g_engines;
    return ok;
}

int bind_engine(ENGINE* e, const char* id)
{
    printf("Call tvn_varnolt_bind_fn start\n");
    if (id && strcmp(id, tvn_engine_id) != 0) return 0;
    return SetUp(e);
}

}  // namespace

QG_ENGINE_DYNAMIC_ENTRIES(bind_engine)

extern "C" QG_EXPORT void Engine_load_sm234_p11(void)
{
    ENGINE* e = ENGINE_new();
    if (!e) return;
    if (!SetUp(e) || !ENGINE_add(e)) {
        ENGINE_free(e);
        return;
    }
    ENGINE_free(e);
    ERR_clear_error();
}
