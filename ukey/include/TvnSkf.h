/* The SKF interface of the key library: the shared declarations plus the
 * library's own extensions. */
#ifndef TVN_SKF_H
#define TVN_SKF_H

#include "skfapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Set while a device-event wait polls. */
SKF_API extern int bWait;

/* Same as SKF_GetContainerType, under the name callers of this library use. */
SKF_API ULONG SKF_GetContianerProperty(HCONTAINER hContainer, ULONG* pulContainerType);
/* A temporary SM2 pair as raw bytes: X || Y and the private scalar. The
 * lengths give the room of the buffers and receive the lengths written. */
SKF_API ULONG SKF_GenExtEccKey(DEVHANDLE hDev, BYTE* pbPubKey, ULONG* pulPubLen, BYTE* pbPriKey, ULONG* pulPriLen);
/* The session key's 16 bytes SM2-encrypted to pPubKey. */
SKF_API ULONG SKFE_WrapKey(HANDLE hKey, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pCipher);

#ifdef __cplusplus
}
#endif

#endif
