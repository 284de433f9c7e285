// The engine's algorithm methods. They are offered through the engine only
// (ENGINE_get_digest, ENGINE_get_cipher, engine keys): the engine is never
// registered as the process's default for any algorithm or key type.
#include "TVNVarnoltMethods.h"

#include "TVNVarnoltCipherMeth.h"
#include "TVNVarnoltDegestMeth.h"
#include "TVNVarnoltPkeyMeth.h"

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

EVP_PKEY_ASN1_METHOD* TvnMethodAsn1(int)
{
    return nullptr;
}

const EC_KEY_METHOD* TvnMethodEcKey()
{
    return TvnSm2EcKeyMethod();
}
