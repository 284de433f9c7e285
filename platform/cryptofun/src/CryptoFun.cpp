/*
 * Passes the chain to XChainToPEM and returns its result unchanged.
 */
#include <CryptoFun.h>

extern "C" {

int ChainToPEM(STACK_OF(X509)* chain, char** pem, int* pemLen)
{
    return XChainToPEM(chain, pem, pemLen);
}

}  // extern "C"
