// Binding of the soft RSA engine: identity, control, and OpenSSL's own RSA
// key method handed out for the RSA key type.
#include "SigVerfiy.h"
#include "SoftEngineSettings.h"
#include "TvnSoftCtrlCmd.h"
#include "TvnSoftEngineErr.h"

#include <EngineDynamic.h>

#include <openssl/engine.h>

#include <cstring>

namespace {

const char kEngineId[] = "tvn_softengine";
int g_nids[] = {EVP_PKEY_RSA};

int tvn_softengine_init(ENGINE*)
{
    return 1;
}

int tvn_rsa_pkey_meth(ENGINE*, EVP_PKEY_METHOD** pkey_meth, const int** nids, int nid)
{
    if (!pkey_meth) {
        *nids = g_nids;
        return 1;
    }
    if (nid == EVP_PKEY_RSA) {
        *pkey_meth = const_cast<EVP_PKEY_METHOD*>(EVP_PKEY_meth_find(EVP_PKEY_RSA));
        return *pkey_meth ? 1 : 0;
    }
    *pkey_meth = nullptr;
    return 0;
}

// The key methods are not made the process's default for RSA: under
// OpenSSL 3 that would route every RSA operation of the host (certificate
// signing, TLS) through the legacy method, which refuses the provider
// controls they send. Callers name the engine to use them.
int tvn_softengine_bind_helper(ENGINE* e)
{
    if (!ENGINE_set_id(e, kEngineId) || !ENGINE_set_name(e, kEngineId) ||
        !ENGINE_set_ctrl_function(e, tvn_softengine_ctrl) || !ENGINE_set_init_function(e, tvn_softengine_init) ||
        !ENGINE_set_pkey_meths(e, tvn_rsa_pkey_meth))
        return 0;
    if (!MakeSoftRsaMethods()) return 0;
    ERR_TSE_load_strings();
    init_global_variable();
    return 1;
}

int tvn_softengine_bind_fn(ENGINE* e, const char* id)
{
    if (id && strcmp(id, kEngineId) != 0) return 0;
    return tvn_softengine_bind_helper(e);
}

}  // namespace

QG_ENGINE_DYNAMIC_ENTRIES(tvn_softengine_bind_fn)
