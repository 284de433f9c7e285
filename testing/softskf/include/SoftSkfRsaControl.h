/* Test control of the software device's RSA containers. */
#ifndef QG_SOFTSKF_RSA_CONTROL_H
#define QG_SOFTSKF_RSA_CONTROL_H

#include <skf/skfapi.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A PKCS#8 DER private key (RSA or SM2) for the sign (sign != 0) or
 * encryption role, decoded before the device's lock is taken: OpenSSL's
 * own locks are never taken while the device's is held. 0 or -1. */
SKF_API int SoftSkf_SetKeyDer(const char* dev, const char* app, const char* cont, int sign, const BYTE* der,
                              ULONG len);

#ifdef __cplusplus
}
#endif

#endif
