/* The certificate-pair library: issues, updates or revokes the signing and
 * encryption certificate pair of the security device at the certificate
 * service. One JSON request in, one JSON answer out. */
#ifndef CERTPAIR_CERTMANAGERSERVICESDK_H
#define CERTPAIR_CERTMANAGERSERVICESDK_H

#include <qg_export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Optional start-up of OpenSSL and libcurl; always 0. */
QG_EXPORT int TvnCertManagerServiceSdkInit(void);
/* Runs one request; *ppAuthResult is malloc'ed, released with
 * TvnCertManagerServiceSdkFree. 0 on success, else the error code. */
QG_EXPORT int TvnCertManagerServiceSdkRequest(const char* pAuthParams, char** ppAuthResult);
QG_EXPORT int TvnCertManagerServiceSdkFree(void* ptr);
/* Non-zero: a running request ends at once with a failure answer and new
 * ones are refused, until called again with 0 (the host stops). */
QG_EXPORT void TvnCertManagerServiceSdkCancel(int cancelled);

#ifdef __cplusplus
}
#endif

#endif
