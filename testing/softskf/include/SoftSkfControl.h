/* Test controls of the software security device: the tests set up devices,
 * applications, containers, keys and certificates, raise insertion and
 * removal events and make any entry point fail with a chosen result code.
 * Test-only; the device is never installed. */
#ifndef QG_SOFTSKF_CONTROL_H
#define QG_SOFTSKF_CONTROL_H

#include <skf/skfapi.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every device, handle, event, injection and call count. */
SKF_API void SoftSkf_Reset(void);
/* Inserts a device (queued event 1); 0, or -1 when it is already present. */
SKF_API int SoftSkf_AddDevice(const char* dev);
/* Removes a device (queued event 2); its handles turn invalid. 0 or -1. */
SKF_API int SoftSkf_RemoveDevice(const char* dev);
/* Queues a raw event of any type for a device name (present or not). */
SKF_API void SoftSkf_RaiseEvent(const char* dev, ULONG event);
SKF_API int SoftSkf_AddApplication(const char* dev, const char* app, const char* adminPin, ULONG adminRetry,
                                   const char* userPin, ULONG userRetry);
SKF_API int SoftSkf_AddContainer(const char* dev, const char* app, const char* cont);
/* A PKCS#8 DER SM2 private key for the sign (sign != 0) or encryption key. */
SKF_API int SoftSkf_SetKey(const char* dev, const char* app, const char* cont, int sign, const BYTE* der,
                           ULONG len);
SKF_API int SoftSkf_SetCertificate(const char* dev, const char* app, const char* cont, int sign,
                                   const BYTE* der, ULONG len);
/* The next count calls of entry (-1: every call) return code at once. */
SKF_API void SoftSkf_InjectError(const char* entry, ULONG code, int count);
/* The next successful call of a cipher entry (SKF_EncryptUpdate and the
 * like) reports bytes fewer output bytes than it wrote: a device that
 * answers short. */
SKF_API void SoftSkf_ShortenOutput(const char* entry, ULONG bytes);
/* Calls of an entry since the last reset. */
SKF_API int SoftSkf_CallCount(const char* entry);
/* SKF_ConnectDev calls that named no present device. */
SKF_API int SoftSkf_ConnectMisses(void);
/* Threads blocked in SKF_WaitForDevEvent now. */
SKF_API int SoftSkf_WaiterCount(void);
/* 1 when the user (type 1) or administrator (type 0) PIN is verified. */
SKF_API int SoftSkf_IsLoggedIn(const char* dev, const char* app, int type);
/* Remaining tries of a PIN, or -1 for an unknown application. */
SKF_API int SoftSkf_PinRetries(const char* dev, const char* app, int type);
/* The device-authentication key (16 bytes) the device expects. */
SKF_API void SoftSkf_SetDevAuthKey(const char* dev, const BYTE key[16]);
/* Soft-card extension calls seen: the last work folder, log record and
 * device record given, as text "workdir|logpath|level|class|libpath". */
SKF_API void SoftSkf_VendorState(char* out, ULONG size);

/* The key of the last key agreement; its length in *len (0: none). */
SKF_API void SoftSkf_LastAgreedKey(BYTE* out, ULONG* len);
/* The algorithm id given to the last SKF_SetSymmKey (0: none). SM1 ids
 * (SGD_SM1_ECB, SGD_SM1_CBC) run a stand-in, not SM1: SM4 in that mode
 * under the key with every byte XORed with 0x5A. */
SKF_API ULONG SoftSkf_LastSymmAlg(void);

#ifdef __cplusplus
}
#endif

#endif
