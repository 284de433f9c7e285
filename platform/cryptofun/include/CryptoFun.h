/* The crypto function library's certificate conversions. CertToX509 and
 * X509ToPEM are the certificate layer's own; ChainToPEM writes a chain.
 * Texts are allocated by the library: release them with FreeCFData. */
#ifndef QG_CRYPTOFUN_H
#define QG_CRYPTOFUN_H

#include <CertUtils.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTOFUN_API __attribute__((visibility("default")))

/* Every certificate of the chain as PEM text; 0 on success, negative with
 * *pem null on failure (an empty chain included). */
CRYPTOFUN_API int ChainToPEM(STACK_OF(X509)* chain, char** pem, int* pemLen);

#ifdef __cplusplus
}
#endif

#endif
