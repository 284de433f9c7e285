/* String and number-text routines of the platform layer. */
#ifndef VKR_STRING_H
#define VKR_STRING_H

#include "pal/vkr_types.h"

/* Lengths and sizes count bytes, also for UTF-16 input. */
VKR_BEGIN_DECLS

/* Text encodings of the number parsers. */
enum {
    /* The values are consecutive because the parsers check enc against the first and the last. */
    VKR_TEXT_BYTE = 1,    /* one byte per character */
    VKR_TEXT_UTF16LE = 2, /* two bytes, low byte first */
    VKR_TEXT_UTF16BE = 3  /* two bytes, high byte first */
};

/* Returns the characters copied, whereas vkr_strlcat returns the length it wanted to build. */
vkr_u32_t vkr_strlcpy(vkr_i8_t* dst, const vkr_i8_t* src, vkr_u32_t max_len);
vkr_size_t vkr_strlcat(vkr_i8_t* dst, const vkr_i8_t* src, vkr_size_t size);
/* Unbounded; use vkr_strncat when the size of result is known. */
vkr_i8_t* vkr_strcat(vkr_i8_t* result, const vkr_i8_t* s1, const vkr_i8_t* s2);
vkr_i8_t* vkr_strncat(vkr_i8_t* result, vkr_u32_t len, const vkr_i8_t* s1, const vkr_i8_t* s2);
vkr_i32_t vkr_stricmp(const vkr_i8_t* s1, const vkr_i8_t* s2);
vkr_i32_t vkr_strnicmp(const vkr_i8_t* s1, const vkr_i8_t* s2, vkr_u32_t len);
vkr_i8_t* vkr_strupper(vkr_i8_t* s);
vkr_i8_t* vkr_strlower(vkr_i8_t* s);
vkr_i8_t* vkr_strtrim(vkr_i8_t* s);
vkr_i8_t* vkr_strdot(vkr_i8_t* s);
/* Who owns the result depends on the second letter of mode. */
vkr_i8_t* vkr_strreplace(const vkr_i8_t* mode, vkr_i8_t* src, const vkr_i8_t* tokens, const vkr_i8_t* word);
vkr_i8_t* vkr_skipspace(const vkr_i8_t* s);
const vkr_i8_t* vkr_findsubitem(const vkr_i8_t* items, const vkr_i8_t* item);

/* Accepts trailing text after the digits; vkr_atoi64 does not. */
vkr_i32_t vkr_atoi32(const vkr_i8_t* text, vkr_i32_t* out);
vkr_i32_t vkr_atoi64(const vkr_i8_t* text, vkr_i64_t* out, vkr_i32_t length, vkr_i32_t enc);
/* Success is 1 here, not 0 as in the integer parsers. */
vkr_i32_t vkr_atof(const vkr_i8_t* text, vkr_f64_t* out, vkr_i32_t length, vkr_i32_t enc);
/* Gives mantissa * 10^exp10 with the sign applied; a zero mantissa keeps its sign as well. */
vkr_f64_t vkr_do_atof(vkr_u32_t mantissa, vkr_i32_t exp10, vkr_bool_t negative);
vkr_i32_t vkr_atomac(const vkr_i8_t* text, vkr_u8_t out[6]);
vkr_u32_t vkr_atoip(const vkr_i8_t* text);
/* The caller provides the buffer: 12 bytes here, 11 for vkr_u32toa. */
vkr_i32_t vkr_i32toa(vkr_i32_t value, vkr_i8_t* buf);
vkr_i32_t vkr_u32toa(vkr_u32_t value, vkr_i8_t* buf);
/* Returns the number of bytes written, half the digit count rounded up, or -1 for a NULL argument. */
vkr_i32_t vkr_str2bcd(const vkr_i8_t* digits, vkr_u8_t* out);
vkr_i32_t vkr_bcd2str(const vkr_u8_t* bcd, vkr_u32_t len, vkr_i8_t* out);

VKR_END_DECLS

#endif
