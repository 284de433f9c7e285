// The algorithm methods are registered here once the engine offers them;
// until then every provider answers null and OpenSSL keeps its own.
#include "TVNVarnoltMethods.h"

const EVP_MD* TvnMethodDigest(int)
{
    return nullptr;
}

const EVP_CIPHER* TvnMethodCipher(int)
{
    return nullptr;
}

const EVP_CIPHER* TvnMethodCipherSm1Ecb()
{
    return nullptr;
}

EVP_PKEY_METHOD* TvnMethodPkey(int)
{
    return nullptr;
}

EVP_PKEY_ASN1_METHOD* TvnMethodAsn1(int)
{
    return nullptr;
}

const EC_KEY_METHOD* TvnMethodEcKey()
{
    return nullptr;
}
