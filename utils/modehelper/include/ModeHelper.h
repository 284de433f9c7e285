/* The terminal's work mode, kept in the 80-byte work-mode file whose mode
 * block is enciphered (SM4) and whose content is covered by an SM3 digest,
 * both keyed with the caller's key (the terminal identifier). */
#ifndef QG_MODEHELPER_H
#define QG_MODEHELPER_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _QG_WORRK_MODE {
    QG_WM_NORMAL = 0,
    QG_WM_STRENGTHEN = 1,
    QG_WM_ISOLATION = 2
} QG_WORRK_MODE;

#define QG_WORK_MODE_FILE "/opt/velmar/bin/.mode"

/* The saved mode (and makes it the current mode); -1 no file, an old 32-byte
 * file or a key shorter than 8 bytes, -2 wrong size, -3 wrong magic, -4
 * digest mismatch. */
int WM_GetWorkMode(const char* key, unsigned long keyLen);

/* The mode the service works in by the saved file: the saved mode, or
 * isolation when the file is missing, damaged or names no known mode. */
int WM_GetModeInForce(const char* key, unsigned long keyLen);

/* Sets the mode; the enhanced mode is kept in memory only and an unchanged
 * mode writes nothing. 0, or -1 when the file cannot be written (or the mode
 * or key is unusable). */
int WM_ChgAndSaveMode(int mode, const char* key, unsigned long keyLen);

#ifdef __cplusplus
bool WM_IsModeNormal(void);
bool WM_IsModeEnhance(void);
bool WM_IsModeIsolation(void);
#else
_Bool WM_IsModeNormal(void);
_Bool WM_IsModeEnhance(void);
_Bool WM_IsModeIsolation(void);
#endif

/* SM3 of len bytes into 32 bytes; 0. */
int sm3_hash(const char* data, int len, char* digest);

/* SM4-ECB with a 16-byte key over len bytes (whole blocks); *outLen = len.
 * 0, or -1 when the key cannot be expanded. */
int sm4_enc(int encrypt, const char* key, const char* in, unsigned long len, char* out, unsigned long* outLen);

/* SM4-ECB under the file key made of the 4-byte words a and b and the first
 * 8 bytes of key. 0, or -1 for a key shorter than 8 bytes. */
int enc_mode_data(const char* a, unsigned long aLen, const char* b, unsigned long bLen, const char* key,
                  unsigned long keyLen, const char* in, unsigned long len, char* out, unsigned long* outLen);
int dec_mode_data(const char* a, unsigned long aLen, const char* b, unsigned long bLen, const char* key,
                  unsigned long keyLen, const char* in, unsigned long len, char* out, unsigned long* outLen);

FILE* qg_fopen(const char* path, const char* mode);

#ifdef __cplusplus
}
#endif

#endif
