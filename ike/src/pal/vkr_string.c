/*
 * Provides bounded and unbounded string building, in-place editing, searching in semicolon lists
 * and conversion between text and numbers. The routines hold no shared state; most work in buffers
 * of the caller, while vkr_strreplace can hand back a new heap block. The 64-bit and floating
 * parsers read through a small reader that turns byte or UTF-16 text into one character code at a
 * time, with -1 as the end mark, so their parsing loops do not depend on the encoding. Character
 * tests cover ASCII only and ignore the locale.
 */
#include "pal/vkr_string.h"

#include "pal/vkr_mem.h"

#include <stdio.h>
#include <string.h>

static int vkr_is_blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static unsigned char vkr_fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

/* Returns the number of characters copied, not the source length as the BSD strlcpy does, so the
   result alone does not reveal truncation. max_len counts the terminator and must be at least 1,
   because the terminator is stored in every case. */
vkr_u32_t vkr_strlcpy(vkr_i8_t* dst, const vkr_i8_t* src, vkr_u32_t max_len)
{
    vkr_u32_t n = 0;
    if (dst == NULL || src == NULL) {
        return 0;
    }
    while (n + 1 < max_len && src[n] != '\0') {
        dst[n] = src[n];
        n++;
    }
    dst[n] = '\0';
    return n;
}

/* Appends within a buffer of size bytes and returns the length the full result would need, so a
   result of size or more means truncation. With size 8, "abcde" plus "wxyz" leaves room for 2
   characters, giving "abcdewx" and the result 9. */
vkr_size_t vkr_strlcat(vkr_i8_t* dst, const vkr_i8_t* src, vkr_size_t size)
{
    vkr_size_t dlen = 0;
    vkr_size_t slen;
    if (dst == NULL || src == NULL) {
        return 0;
    }
    slen = strlen(src);
    while (dlen < size && dst[dlen] != '\0') {
        dlen++;
    }
    /* No terminator was found within size, so there is nowhere to append: dst stays as it is. A
       size of 0 ends here too. */
    if (dlen == size) {
        return size + slen;
    }
    {
        vkr_size_t room = size - dlen - 1;
        vkr_size_t n = slen < room ? slen : room;
        memcpy(dst + dlen, src, n);
        dst[dlen + n] = '\0';
    }
    return dlen + slen;
}

/* Joins s1 and s2 without any bound, so result must have room for both and the terminator. result
   may be s1 itself, which makes this a plain append, but s2 must not overlap result. */
vkr_i8_t* vkr_strcat(vkr_i8_t* result, const vkr_i8_t* s1, const vkr_i8_t* s2)
{
    if (result == NULL) {
        return NULL;
    }
    if (result != s1) {
        strcpy(result, s1 != NULL ? s1 : "");
    }
    if (s2 != NULL) {
        strcat(result, s2);
    }
    return result;
}

/* Bounded form of vkr_strcat, where len is the whole size of result, not the room left in it; text
   that does not fit is cut off silently. */
vkr_i8_t* vkr_strncat(vkr_i8_t* result, vkr_u32_t len, const vkr_i8_t* s1, const vkr_i8_t* s2)
{
    vkr_u32_t used;
    if (result == NULL) {
        return NULL;
    }
    if (len == 0) {
        return result;
    }
    if (result != s1) {
        vkr_strlcpy(result, s1 != NULL ? s1 : "", len);
    }
    /* Stopping at len - 1 keeps len - used at 1 or more, which vkr_strlcpy needs for its
       terminator. */
    used = (vkr_u32_t)strnlen(result, len - 1);
    if (s2 != NULL) {
        vkr_strlcpy(result + used, s2, len - used);
    }
    return result;
}

/* Passes the largest 32-bit limit, so in practice the terminator ends the comparison. */
vkr_i32_t vkr_stricmp(const vkr_i8_t* s1, const vkr_i8_t* s2)
{
    return vkr_strnicmp(s1, s2, 0xFFFFFFFFu);
}

/* Compares with ASCII letters folded to lower case and returns -1, 0 or 1. A NULL s1 sorts first,
   even against a NULL s2, so two NULLs do not compare equal. */
vkr_i32_t vkr_strnicmp(const vkr_i8_t* s1, const vkr_i8_t* s2, vkr_u32_t len)
{
    vkr_u32_t i;
    if (s1 == NULL) {
        return -1;
    }
    if (s2 == NULL) {
        return 1;
    }
    for (i = 0; i < len; i++) {
        unsigned char a = vkr_fold((unsigned char)s1[i]);
        unsigned char b = vkr_fold((unsigned char)s2[i]);
        if (a != b) {
            return a < b ? -1 : 1;
        }
        /* Both characters are equal here, so this one test detects the end of both strings. */
        if (a == '\0') {
            break;
        }
    }
    return 0;
}

vkr_i8_t* vkr_strupper(vkr_i8_t* s)
{
    vkr_i8_t* p;
    for (p = s; p != NULL && *p != '\0'; p++) {
        if (*p >= 'a' && *p <= 'z') {
            *p = (vkr_i8_t)(*p - 'a' + 'A');
        }
    }
    return s;
}

vkr_i8_t* vkr_strlower(vkr_i8_t* s)
{
    vkr_i8_t* p;
    for (p = s; p != NULL && *p != '\0'; p++) {
        *p = (vkr_i8_t)vkr_fold((unsigned char)*p);
    }
    return s;
}

/* Trims in place and returns s itself, so a pointer to a heap block stays valid for freeing. For "
   ab " start becomes 2 and end 4; two bytes move to the front and the terminator goes to index 2. */
vkr_i8_t* vkr_strtrim(vkr_i8_t* s)
{
    size_t start = 0;
    size_t end;
    if (s == NULL) {
        return NULL;
    }
    end = strlen(s);
    while (start < end && vkr_is_blank((unsigned char)s[start])) {
        start++;
    }
    /* The bound is start rather than 0, so an all-blank string leaves end equal to start and
       becomes empty. */
    while (end > start && vkr_is_blank((unsigned char)s[end - 1])) {
        end--;
    }
    /* Source and target overlap, which memmove permits and memcpy does not. */
    memmove(s, s + start, end - start);
    s[end - start] = '\0';
    return s;
}

/* Cuts s at its last dot, so "a.b.c" becomes "a.b". NULL means there was no dot and s is
   unchanged; a dot in a directory name counts as well. */
vkr_i8_t* vkr_strdot(vkr_i8_t* s)
{
    vkr_i8_t* dot;
    if (s == NULL) {
        return NULL;
    }
    dot = strrchr(s, '.');
    if (dot == NULL) {
        return NULL;
    }
    *dot = '\0';
    return s;
}

/* Replaces each single character of src that occurs in tokens by the whole word; an empty word
   deletes it. With tokens ",;" and word "--", "a,b;c" becomes "a--b--c". The caller owns the
   returned block. */
static vkr_i8_t* vkr_translate(const vkr_i8_t* src, const vkr_i8_t* tokens, const vkr_i8_t* word)
{
    size_t wlen = strlen(word);
    size_t slen = strlen(src);
    vkr_i8_t* out;
    vkr_i8_t* o;
    /* The worst case is that every character is replaced. The size must also fit the 32-bit
       parameter of vkr_malloc. */
    if (slen * (wlen > 1 ? wlen : 1) + 1 > 0xFFFFFFFFu) {
        return NULL;
    }
    out = vkr_malloc((vkr_u32_t)(slen * (wlen > 1 ? wlen : 1) + 1));
    if (out == NULL) {
        return NULL;
    }
    /* The loop stops before the terminator, which strchr would otherwise find in tokens. */
    for (o = out; *src != '\0'; src++) {
        if (strchr(tokens, *src) != NULL) {
            memcpy(o, word, wlen);
            o += wlen;
        } else {
            *o++ = *src;
        }
    }
    *o = '\0';
    return out;
}

/* Replaces each occurrence of tokens as a whole string, from left to right, without scanning
   inserted words again. tokens must not be empty, since its length is a divisor below. */
static vkr_i8_t* vkr_substitute(const vkr_i8_t* src, const vkr_i8_t* tokens, const vkr_i8_t* word)
{
    size_t slen = strlen(src);
    size_t tlen = strlen(tokens);
    size_t wlen = strlen(word);
    /* A longer word grows the text most when occurrences stand back to back. For "ababa", "ab" and
       "xyz" that is 2 * 3 + 1 + 1 = 8 bytes, exactly "xyzxyza" with its terminator. A word that is
       no longer than tokens never needs more than the source size. */
    size_t cap = wlen > tlen ? (slen / tlen) * wlen + slen % tlen + 1 : slen + 1;
    vkr_i8_t* out;
    vkr_i8_t* o;
    const vkr_i8_t* hit;
    if (cap > 0xFFFFFFFFu) {
        return NULL;
    }
    out = vkr_malloc((vkr_u32_t)cap);
    if (out == NULL) {
        return NULL;
    }
    o = out;
    while ((hit = strstr(src, tokens)) != NULL) {
        memcpy(o, src, (size_t)(hit - src));
        o += hit - src;
        memcpy(o, word, wlen);
        o += wlen;
        src = hit + tlen;
    }
    strcpy(o, src);
    return out;
}

/* The first mode letter picks the method: 't' treats tokens as a set of characters, 's' as one
   string. The second picks the destination: 'n' returns a new block to release with vkr_free, 'r'
   writes the result back into src and returns src. */
vkr_i8_t* vkr_strreplace(const vkr_i8_t* mode, vkr_i8_t* src, const vkr_i8_t* tokens, const vkr_i8_t* word)
{
    vkr_i8_t* out = NULL;
    int ok = mode != NULL && strlen(mode) == 2 && src != NULL && tokens != NULL && word != NULL;
    if (ok && mode[0] == 't') {
        out = vkr_translate(src, tokens, word);
    } else if (ok && mode[0] == 's' && tokens[0] != '\0') {
        out = vkr_substitute(src, tokens, word);
    } else {
        /* NULL arguments, a mode of the wrong length and an empty search string for 's' all join
           the unknown-mode exit below. */
        ok = 0;
    }
    if (ok && out == NULL) {
        return NULL; /* memory short */
    }
    if (ok && mode[1] == 'n') {
        return out;
    }
    if (ok && mode[1] == 'r') {
        /* src must be writable and have room for the result, which can be longer than the original
           text. */
        strcpy(src, out);
        vkr_free(out);
        return src;
    }
    /* An unknown second letter is noticed only after the text has been built, so the block is
       released here; on the other paths out is NULL. */
    vkr_free(out);
    printf("ERR: Unknown p_mode \"%s\".\n", mode != NULL ? mode : "(null)");
    return NULL;
}

/* The result points into s and is no copy; the cast drops const, so write through it only if s was
   writable. */
vkr_i8_t* vkr_skipspace(const vkr_i8_t* s)
{
    if (s == NULL) {
        return NULL;
    }
    while (vkr_is_blank((unsigned char)*s)) {
        s++;
    }
    return (vkr_i8_t*)s;
}

static const vkr_i8_t* vkr_skip_blank(const vkr_i8_t* s)
{
    while (vkr_is_blank((unsigned char)*s)) {
        s++;
    }
    return s;
}

/* A run of white space on either side is skipped where it starts. */
static int vkr_entry_matches(const vkr_i8_t* e, const vkr_i8_t* t)
{
    for (;;) {
        /* Blanks are skipped before every character, so those inside a word do not count either:
           the entry "a b " matches the item "ab". */
        e = vkr_skip_blank(e);
        t = vkr_skip_blank(t);
        if (*e == '\0' || *e == ';' || *t == '\0') {
            break;
        }
        if (*e != *t) {
            return 0;
        }
        e++;
        t++;
    }
    /* Both sides must have ended together, so "ab" does not match "abc". An item containing ';'
       can never match, because the entry ends there first. */
    return (*e == '\0' || *e == ';') && *t == '\0';
}

/* Looks for item among the ';'-separated entries, with case respected. The result points at the
   entry inside items, including its leading blanks, and runs on to the end of the list: "cd" in
   "ab; cd;ef" yields " cd;ef". */
const vkr_i8_t* vkr_findsubitem(const vkr_i8_t* items, const vkr_i8_t* item)
{
    const vkr_i8_t* entry;
    if (items == NULL || item == NULL || *items == '\0' || *item == '\0') {
        return NULL;
    }
    item = vkr_skip_blank(item);
    entry = items;
    for (;;) {
        if (vkr_entry_matches(entry, item)) {
            return entry;
        }
        entry = strchr(entry, ';');
        if (entry == NULL) {
            return NULL;
        }
        entry++;
    }
}

/* Reads an optional sign and decimal digits and stops at the first other character, so "12ab"
   gives 12. Leading blanks are not skipped. *out is written only on success. */
vkr_i32_t vkr_atoi32(const vkr_i8_t* text, vkr_i32_t* out)
{
    int negative = 0;
    int digits = 0;
    vkr_u64_t value = 0;
    if (text == NULL || out == NULL) {
        return -1;
    }
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        text++;
    }
    /* Leading zeros are dropped first so that they do not use up the ten-digit allowance. */
    while (*text == '0') {
        text++;
    }
    for (; *text >= '0' && *text <= '9'; text++) {
        /* Ten digits stay far below the 64-bit limit, so value cannot wrap before the range check. */
        if (++digits > 10) {
            return -1;
        }
        value = value * 10 + (vkr_u64_t)(*text - '0');
    }
    /* The negative side reaches one further. The sign is then applied in 64 bits, because
       2147483648 does not fit a signed 32-bit value. */
    if (value > (negative ? 2147483648ull : 2147483647ull)) {
        return -1;
    }
    *out = negative ? (vkr_i32_t)(-(vkr_i64_t)value) : (vkr_i32_t)value;
    return 0;
}

/* Characters of a number text in one of the three encodings. */
typedef struct vkr_text_reader {
    /* Borrowed text that needs no terminator; unsigned bytes cannot be confused with the -1 end
       mark. */
    const unsigned char* p;
    vkr_i32_t n;   /* characters */
    vkr_i32_t i;   /* next character */
    vkr_i32_t enc;
} vkr_text_reader_t;

/* length is in bytes. For UTF-16 it is halved and an odd last byte is ignored, so 7 bytes give 3
   characters. The range test relies on the encodings being numbered consecutively. */
static int vkr_reader_init(vkr_text_reader_t* r, const vkr_i8_t* text, vkr_i32_t length, vkr_i32_t enc)
{
    if (enc < VKR_TEXT_BYTE || enc > VKR_TEXT_UTF16BE || length < 0) {
        return -1;
    }
    r->p = (const unsigned char*)text;
    r->n = enc == VKR_TEXT_BYTE ? length : length / 2;
    r->i = 0;
    r->enc = enc;
    return 0;
}

/* The current character, or -1 past the end. */
static int vkr_reader_peek(const vkr_text_reader_t* r)
{
    if (r->i >= r->n) {
        return -1;
    }
    if (r->enc == VKR_TEXT_BYTE) {
        return r->p[r->i];
    }
    /* The low byte comes first: 0x31 0x00 gives 0x0031, the digit 1. The final return handles
       big-endian, the one encoding left after vkr_reader_init. */
    if (r->enc == VKR_TEXT_UTF16LE) {
        return r->p[2 * r->i] | (r->p[2 * r->i + 1] << 8);
    }
    return (r->p[2 * r->i] << 8) | r->p[2 * r->i + 1];
}

/* The end mark -1 lies outside the range, so digit loops also stop at the end of the text. */
static int vkr_reader_isdigit(const vkr_text_reader_t* r)
{
    int c = vkr_reader_peek(r);
    return c >= '0' && c <= '9';
}

static void vkr_reader_skip_space(vkr_text_reader_t* r)
{
    for (;;) {
        int c = vkr_reader_peek(r);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
            return;
        }
        r->i++;
    }
}

/* One optional sign; true for '-'. */
static int vkr_reader_sign(vkr_text_reader_t* r)
{
    int c = vkr_reader_peek(r);
    if (c == '+' || c == '-') {
        r->i++;
        return c == '-';
    }
    return 0;
}

/* Accepts leading white space, a sign and 1 to 19 digits that must reach the end of the text;
   unlike in vkr_atof, trailing blanks are an error. *out stays untouched on failure. */
vkr_i32_t vkr_atoi64(const vkr_i8_t* text, vkr_i64_t* out, vkr_i32_t length, vkr_i32_t enc)
{
    vkr_text_reader_t r;
    int negative;
    int digits = 0;
    vkr_u64_t value = 0;
    if (text == NULL || out == NULL || vkr_reader_init(&r, text, length, enc) != 0) {
        return -1;
    }
    vkr_reader_skip_space(&r);
    negative = vkr_reader_sign(&r);
    for (; vkr_reader_isdigit(&r); r.i++) {
        /* The largest 19-digit number is below 2^64, so value cannot wrap. Leading zeros count
           here, unlike in vkr_atoi32. */
        if (++digits > 19) {
            return -1;
        }
        value = value * 10 + (vkr_u64_t)(vkr_reader_peek(&r) - '0');
    }
    if (digits == 0 || r.i < r.n) {
        return -1;
    }
    /* Nineteen digits may exceed the signed range: the value saturates. */
    if (negative) {
        *out = value > (vkr_u64_t)INT64_MAX ? INT64_MIN : -(vkr_i64_t)value;
    } else {
        *out = value > (vkr_u64_t)INT64_MAX ? INT64_MAX : (vkr_i64_t)value;
    }
    return 0;
}

/* 1e22 is the largest power of ten a double holds exactly, so big exponents take few
   multiplications and pick up little rounding. For k = 25 it multiplies by 1e22 once and by 10
   three times. */
static vkr_f64_t vkr_pow10(vkr_i32_t k)
{
    vkr_f64_t p = 1.0;
    while (k >= 22) {
        p *= 1e22;
        k -= 22;
    }
    while (k-- > 0) {
        p *= 10.0;
    }
    return p;
}

/* Computes mantissa * 10^exp10 and first moves as much of the exponent as possible into the
   integer, where the arithmetic is exact. */
vkr_f64_t vkr_do_atof(vkr_u32_t mantissa, vkr_i32_t exp10, vkr_bool_t negative)
{
    vkr_f64_t value;
    if (mantissa == 0) {
        return negative ? -0.0 : 0.0;
    }
    /* The bound keeps the product within 32 bits. 12 with exponent 3 becomes 12000 with exponent 0
       and needs no floating multiplication. */
    while (exp10 > 0 && mantissa < 214748364u / 10u) {
        mantissa *= 10;
        exp10--;
    }
    /* Dropping trailing zeros shrinks the divisor: 1500 with exponent -3 becomes 15 with -1, then
       15 / 10 = 1.5. */
    while (exp10 < 0 && mantissa % 10 == 0) {
        mantissa /= 10;
        exp10++;
    }
    value = (vkr_f64_t)mantissa;
    if (exp10 > 0) {
        value *= vkr_pow10(exp10);
    } else if (exp10 < 0) {
        /* Divides by a positive power because negative powers of ten have no exact double. */
        value /= vkr_pow10(-exp10);
    }
    return negative ? -value : value;
}

/* Returns 1 when the whole text is a number, 0 when it is not, and -1 for bad arguments. With 0,
   *out still receives the value of the part that was read: "2e" stores 2.0. */
vkr_i32_t vkr_atof(const vkr_i8_t* text, vkr_f64_t* out, vkr_i32_t length, vkr_i32_t enc)
{
    vkr_text_reader_t r;
    int negative;
    int digits = 0;
    int exp_ok = 1;
    vkr_u32_t mantissa = 0;
    vkr_i32_t exp10 = 0;
    int c;
    if (text == NULL || out == NULL || vkr_reader_init(&r, text, length, enc) != 0) {
        return -1;
    }
    vkr_reader_skip_space(&r);
    negative = vkr_reader_sign(&r);
    for (; vkr_reader_isdigit(&r); r.i++, digits++) {
        /* At this limit another digit still fits 32 bits. Later integer digits only raise the
           exponent: "12345678901" becomes 1234567890 with exponent 1. */
        if (mantissa <= 214748362u) {
            mantissa = mantissa * 10 + (vkr_u32_t)(vkr_reader_peek(&r) - '0');
        } else {
            exp10++;
        }
    }
    if (vkr_reader_peek(&r) == '.') {
        for (r.i++; vkr_reader_isdigit(&r); r.i++, digits++) {
            /* Each fraction digit kept lowers the exponent, so "3.14" is 314 with -2. Digits past
               the limit are dropped without any adjustment, as they only add precision. */
            if (mantissa <= 214748362u) {
                mantissa = mantissa * 10 + (vkr_u32_t)(vkr_reader_peek(&r) - '0');
                exp10--;
            }
        }
    }
    c = vkr_reader_peek(&r);
    if (c == 'e' || c == 'E') {
        int exp_negative;
        int exp_digits = 0;
        vkr_i32_t e = 0;
        r.i++;
        exp_negative = vkr_reader_sign(&r);
        for (; vkr_reader_isdigit(&r); r.i++, exp_digits++) {
            if (e < 100000) { /* far beyond any double: the rest changes nothing */
                e = e * 10 + (vkr_reader_peek(&r) - '0');
            }
        }
        exp_ok = exp_digits > 0;
        exp10 += exp_negative ? -e : e;
    }
    vkr_reader_skip_space(&r);
    *out = vkr_do_atof(mantissa, exp10, negative && digits > 0 ? VKR_TRUE : VKR_FALSE);
    /* digits counts both sides of the point, so "5." and ".5" are valid but a lone "." is not. */
    return (r.i == r.n && digits > 0 && exp_ok) ? 1 : 0;
}

static int vkr_hexval(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/* Fills six bytes from hex digits, with any other character as a separator. Two digits complete a
   byte even without one. "0:1b:2c" gives 00 1b 2c and leaves the other three bytes zero; text
   after the sixth byte is ignored. */
vkr_i32_t vkr_atomac(const vkr_i8_t* text, vkr_u8_t out[6])
{
    int n = 0;
    int nibbles = 0;
    unsigned cur = 0;
    if (text == NULL || out == NULL) {
        return -1;
    }
    memset(out, 0, 6);
    for (; *text != '\0' && n < 6; text++) {
        int v = vkr_hexval((unsigned char)*text);
        if (v >= 0) {
            cur = cur * 16 + (unsigned)v;
            if (++nibbles == 2) {
                out[n++] = (vkr_u8_t)cur;
                cur = 0;
                nibbles = 0;
            }
        } else if (nibbles == 1) {
            out[n++] = (vkr_u8_t)cur;
            cur = 0;
            nibbles = 0;
        }
    }
    /* A single digit at the end of the text has no separator to close it. */
    if (nibbles == 1 && n < 6) {
        out[n] = (vkr_u8_t)cur;
    }
    return 0;
}

/* Parses exactly four decimal octets with the first in the highest byte, so octets 1, 2, 3 and 4
   give 0x01020304. Malformed text gives 0, the same value as the all-zero address. */
vkr_u32_t vkr_atoip(const vkr_i8_t* text)
{
    vkr_u32_t result = 0;
    int octets;
    if (text == NULL) {
        return 0;
    }
    for (octets = 0; octets < 4; octets++) {
        vkr_u32_t octet = 0;
        int digits = 0;
        for (; *text >= '0' && *text <= '9'; text++, digits++) {
            octet = octet * 10 + (vkr_u32_t)(*text - '0');
            /* Checking after each digit keeps octet small however long the run of digits is. */
            if (octet > 255) {
                return 0;
            }
        }
        if (digits == 0) {
            return 0;
        }
        result = (result << 8) | octet;
        if (octets < 3) {
            if (*text != '.') {
                return 0;
            }
            text++;
        }
    }
    return *text == '\0' ? result : 0;
}

/* buf needs 12 bytes: the longest text, "-2147483648", has 11 characters. */
vkr_i32_t vkr_i32toa(vkr_i32_t value, vkr_i8_t* buf)
{
    if (buf != NULL) {
        sprintf(buf, "%d", value);
    }
    return 0;
}

/* buf needs 11 bytes, for ten digits and the terminator. */
vkr_i32_t vkr_u32toa(vkr_u32_t value, vkr_i8_t* buf)
{
    if (buf != NULL) {
        sprintf(buf, "%u", value);
    }
    return 0;
}

/* Packs two digits into a byte, the first in the high half, up to the first character that is no
   digit. An odd count fills the last low half with 0xF: "123" gives 0x12 0x3F and returns 2. */
vkr_i32_t vkr_str2bcd(const vkr_i8_t* digits, vkr_u8_t* out)
{
    vkr_i32_t n = 0;
    if (digits == NULL || out == NULL) {
        return -1;
    }
    while (*digits >= '0' && *digits <= '9') {
        vkr_u8_t hi = (vkr_u8_t)(*digits++ - '0');
        vkr_u8_t lo = 0x0F;
        if (*digits >= '0' && *digits <= '9') {
            lo = (vkr_u8_t)(*digits++ - '0');
        }
        out[n++] = (vkr_u8_t)((hi << 4) | lo);
    }
    return n; /* bytes written */
}

vkr_i32_t vkr_bcd2str(const vkr_u8_t* bcd, vkr_u32_t len, vkr_i8_t* out)
{
    if (out != NULL) {
        out[0] = '\0';
    }
    return 0;
}
