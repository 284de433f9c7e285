// Plain functions for a program that runs the service code in its own
// process: configuration, device information and a tunnel descriptor in,
// one JSON command run synchronously, an SM3 digest and a PKCS#10 request.
// Results are 0 or a negative service error number.
#ifndef RUNTIME_HOSTENTRY_H
#define RUNTIME_HOSTENTRY_H

#include <qg_export.h>

#include <stddef.h>

extern "C" {
QG_EXPORT int SetTunFD(int fd, const char* virtualIp);
QG_EXPORT int CloseTunFD();
QG_EXPORT int resetTunFD();
QG_EXPORT int UpdateConfig(const char* json);
QG_EXPORT int SetServerInfo(int operation, const char* json);
QG_EXPORT int SetServerSpecialConfInfo(const char* serverId, const char* json);
QG_EXPORT int SetAPPDataPath(const char* packageName);
QG_EXPORT int SetDeviceInfo(const char* json);
QG_EXPORT void GetOauth2Code(const char* json, char* out, int* outLen);
// The SM3 digest of "Input" as Base64 text, written only when it fits
// *outLen with its terminator.
QG_EXPORT void CalcInputData(const char* json, char* out, int* outLen);
QG_EXPORT int HandleUICommandDirect(const char* json, char* out, size_t outLen);
QG_EXPORT int createPKCS10(const char* json, char* out, unsigned long* outLen);
QG_EXPORT int UpdateServerStateToSuccess(const char* json);
QG_EXPORT int ResetVNICFunC(const char* json);
QG_EXPORT void NativeLibraryCrashedCallback();
}

#endif
