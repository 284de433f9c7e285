// The engine's algorithm methods. They are offered through the engine only
// (ENGINE_get_digest, ENGINE_get_cipher, ENGINE_get_pkey_asn1_meth, engine
// keys): the engine is never registered as the process's default for any
// algorithm or key type, so OpenSSL's own EC and SM2 keys keep their methods.
#include "TVNVarnoltMethods.h"

#include "TVNVarnoltCipherMeth.h"
#include "TVNVarnoltDegestMeth.h"
#include "TVNVarnoltPkeyMeth.h"

#include <EngineOwnedMethods.h>
#include <Sm2Asn1Method.h>

const EVP_MD* TvnMethodDigest(int nid)
{
    return TvnSm3Digest(nid);
}

const EVP_CIPHER* TvnMethodCipher(int nid)
{
    return TvnCipherRecord(nid);
}

const EVP_CIPHER* TvnMethodCipherSm1Ecb()
{
    return nullptr;
}

EVP_PKEY_METHOD* TvnMethodPkey(int nid)
{
    return TvnSm2PkeyMethod(nid);
}

namespace {

EVP_PKEY_ASN1_METHOD* NewAsn1()
{
    return NewSm2Asn1Method(Sm2PrivateForm::BareOrSec1);
}

CEngineOwnedMethods<EVP_PKEY_ASN1_METHOD> g_asn1(NewAsn1);

}  // namespace

EVP_PKEY_ASN1_METHOD* TvnMethodAsn1(ENGINE* e, int nid)
{
    return nid == NID_sm2 ? g_asn1.Get(e) : nullptr;
}

void TvnForgetAsn1(ENGINE* e)
{
    g_asn1.Forget(e);
}

const EC_KEY_METHOD* TvnMethodEcKey()
{
    return TvnSm2EcKeyMethod();
}
