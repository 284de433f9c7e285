// Base64 with the standard alphabet, "=" padding and a CR LF after every 76
// characters and at the end of the text. Stored data and peers rely on the
// line breaks and on decoding stopping at the first padded group.
#ifndef QG_BASE64_H
#define QG_BASE64_H

#include <qg_export.h>

// The alphabet followed by a zero byte (65 bytes).
QG_EXPORT extern const char g_aBase64Tab[65];

// Encodes len bytes of in into out, zero-terminated; *outLen gets the number
// of characters without the zero. 1, or 0 (nothing written) for bad
// arguments or when outSize cannot hold the text, its line breaks and the
// zero (Base64EncodeBufferSize always can).
QG_EXPORT int EncodeBase64(const char* in, int len, char* out, int outSize, int* outLen);

// Decodes len characters of in, dropping those outside the alphabet, up to
// and including the first padded group; writes the bytes and a zero byte
// after them; *outLen gets the byte count. 1, or 0 (nothing written) for bad
// arguments, when out has no room for the bytes and the zero, or when the
// working copy cannot be allocated.
QG_EXPORT int DecodeBase64(const char* in, int len, char* out, int outSize, int* outLen);

// Room for the encoded text of n bytes with its line breaks and the zero.
QG_EXPORT int Base64EncodeBufferSize(int n);
// n * 0.75, truncated.
QG_EXPORT int Base64DecodeBufferSize(int n);

// Index of the first c in s, or -1.
QG_EXPORT long CharPos(char* s, char c);
// True for the alphabet, "=" and the zero byte.
QG_EXPORT bool chkBase64Char(char c);

#endif
