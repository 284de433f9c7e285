// The one token session of the process and the object searches the
// commands and key methods make on it. No lock: callers must not enter the
// engine from two threads at once.
#ifndef QG_P11SMENG_TOKEN_H
#define QG_P11SMENG_TOKEN_H

#include "P11Host.h"

#include <string>
#include <vector>

extern CK_SESSION_HANDLE g_Session;
extern CK_SLOT_ID g_slotID;
extern bool g_initflag;
extern char g_szRootLocation[1024];
extern char g_szSignContainerName[256];
extern char g_szEncContainerName[256];
extern char g_szIssueName[256];

// C_Initialize once per process; the module's result (CKR_OK when done before).
CK_RV P11EnsureInitialized();
void P11CloseSession(CK_SESSION_HANDLE h, bool logout);

// Certificates, all (keyspec 0) or of a role in a container.
CK_RV FindCertificates(unsigned long keyspec, const char* container, std::vector<CK_OBJECT_HANDLE>& out,
                       const char** failedStep);
// The private key of a role in a container; 0 when none.
CK_OBJECT_HANDLE FindPrivateKey(unsigned long keyspec, const char* container, CK_RV* rv);
// CKA_VALUE of an object, length first then the bytes.
CK_RV ReadValue(CK_OBJECT_HANDLE h, std::vector<unsigned char>& out);
CK_RV ReadLocation(CK_OBJECT_HANDLE h, LOCATION_ATTR_VALUE& out);

// The token's SM2 signature of a 32-byte digest as raw r || s (64 bytes).
int TokenSign(const unsigned char* dgst, size_t len, unsigned char* rs, CK_ULONG* rsLen);
// Decryption of X || Y || C2 || C3 with the encryption key.
int TokenDecrypt(const unsigned char* in, size_t inLen, unsigned char* out, CK_ULONG* outLen);

#endif
