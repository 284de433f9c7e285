/* The identity-authentication library: one JSON request in, one JSON
 * answer out, per call. */
#ifndef IDAUTH_TVNUASSDK_H
#define IDAUTH_TVNUASSDK_H

#include <qg_export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Once, at the host's start-up; always 0. */
QG_EXPORT int TvnUasSdkInit(void);
/* Runs one operation; *answer is malloc'ed, released with TvnUasSdkFree.
 * 0 on success, else the answer's "errcode". */
QG_EXPORT int TvnUasIdentifyAuth(const char* request, char** answer);
QG_EXPORT int TvnUasSdkFree(void* answer);
/* Non-zero: every running operation ends at once with a failure answer and
 * new ones are refused, until called again with 0 (the host stops). */
QG_EXPORT void TvnUasSdkCancel(int cancelled);

#ifdef __cplusplus
}
#endif

#endif
