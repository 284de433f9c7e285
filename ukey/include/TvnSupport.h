/* Support code of the key library: process lock, debug log, PIN cache,
 * PIN transforms, RSA block formats and two text helpers. */
#ifndef TVN_SUPPORT_H
#define TVN_SUPPORT_H

#include <stdint.h>

#include "qg_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Serialises the entries that talk to a key, between threads and processes. */
QG_EXPORT void looplook(void);
QG_EXPORT void poolunlock(void);

/* The format attribute lets GCC and Clang check the arguments against the format string at compile
   time; 1 and 2 are the positions of the string and of the first variable argument. */
QG_EXPORT void HD_TimeDataLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
QG_EXPORT void HD_TimeLog(void);
QG_EXPORT void HD_Log(const char* format, ...);
QG_EXPORT void HD_DataLog(const unsigned char* data, int length);

#define TVN_PIN_CACHE_SIZE 64

/* All four members are char arrays, so the entry has no padding: 32 + 128 + 33 + 33 = 226 bytes. */
typedef struct LocalPinEntry {
    char serial[32];
    char devicePath[128];
    /* 33 bytes hold a PIN of up to 32 characters and its terminating NUL. */
    char userPin[33];
    char soPin[33];
} LocalPinEntry;

QG_EXPORT int32_t WriteLocalPin(const char* serial, const char* devicePath, int pinKind, const char* pin);
QG_EXPORT int32_t ReadLocalPin(const char* serial, int pinKind, char* out);
QG_EXPORT int32_t ClearLocalPin(const char* serial);
QG_EXPORT int32_t ClearLocalPinByPath(const char* devicePath);

QG_EXPORT int HextoStr(const unsigned char* bytes, char* out, int count);
QG_EXPORT int Trans2BCD(const unsigned char* value, int valueLength, int outLength, unsigned char* out);

/* TVN_PrivateRsaSign passes a data length of at most modulusLength - 11 and treats any result
   other than 0 as failure. */
QG_EXPORT int Encode_PriEncryptDataEx(unsigned char* out, const unsigned char* data, int dataLength,
                                      int modulusLength);
QG_EXPORT int Decode_PriDataBlockEx(unsigned char* out, int* outLength, const unsigned char* block, int blockLength,
                                    int modulusLength);
QG_EXPORT int Encode_PubEncryptDataEx(unsigned char* out, const unsigned char* data, int dataLength,
                                      int modulusLength);
/* TVN_PrivateRsaDecrypt hands the result of this call straight to its own caller, so the return
   codes here are visible outside the library. */
QG_EXPORT int Decode_PubDataBlockEx(unsigned char* out, int* outLength, const unsigned char* block, int blockLength,
                                    int modulusLength);

QG_EXPORT void translate(const char* pin, unsigned char out[7]);
QG_EXPORT void translate16(const char* pin, unsigned char out[17]);

#ifdef __cplusplus
}
#endif

#endif
