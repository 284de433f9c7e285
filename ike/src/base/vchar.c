/*
 * Holds counted byte strings and computes a keyed 64-bit SipHash-2-4 over them. Strings travel by
 * value as pointer and length, so copies of the struct share one buffer and just one holder may
 * release it. The table hashes keep the low 32 bits of the MAC under one process-wide key.
 * vchar_hash_seed has to fill that key before a hash is stored, because hashes taken before and
 * after seeding do not match.
 */
#include "base/vchar.h"

#include "pal/vkr_mem.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/random.h>

const vchar_t vchar_empty = {NULL, 0};

static vkr_u8_t s_key[VCHAR_HASH_KEY_SIZE];
static vkr_bool_t s_seeded = VKR_FALSE;

vchar_t vchar_new(vkr_i32_t bytes)
{
    vchar_t v = vchar_empty;
    if (bytes <= 0) {
        return v;
    }
    v.p_data = vkr_calloc(1, (vkr_u32_t)bytes);
    /* a failed allocation yields the empty string, never a length without bytes */
    v.len = v.p_data != NULL ? (vkr_u32_t)bytes : 0;
    return v;
}

vchar_t vchar_new_data(const vkr_void_t* p_data, vkr_u32_t len)
{
    vchar_t v = vchar_empty;
    if (p_data == NULL || len == 0) {
        return v;
    }
    v.p_data = vkr_malloc(len);
    if (v.p_data != NULL) {
        memcpy(v.p_data, p_data, len);
        v.len = len;
    }
    return v;
}

vchar_t vchar_clone(vchar_t tobeclone)
{
    return vchar_new_data(tobeclone.p_data, tobeclone.len);
}

/* Clears the caller's own struct, so a second call on it does nothing more; other by-value copies
   keep the stale pointer. */
void vchar_delete(vchar_t* p_vchar)
{
    if (p_vchar == NULL) {
        return;
    }
    p_vchar->len = 0;
    if (p_vchar->p_data != NULL) {
        vkr_free(p_vchar->p_data);
        p_vchar->p_data = NULL;
    }
}

/* Tests equality only: -1 means different, not smaller, so the result cannot be used for sorting. */
vkr_i32_t vchar_cmp(vchar_t left, vchar_t right)
{
    if (left.len != right.len) {
        return -1;
    }
    if (left.len == 0) {
        return 0;
    }
    if (left.p_data == NULL || right.p_data == NULL) {
        return left.p_data == right.p_data ? 0 : -1;
    }
    return memcmp(left.p_data, right.p_data, left.len) == 0 ? 0 : -1;
}

/* Each letter of mode takes one vchar_t argument; 'm' and 's' also free its buffer. With "cm" and
   arguments of 3 and 5 bytes, result.len is 8. ptr must have room for the sum. Another letter ends
   the walk, leaving later arguments neither copied nor freed. */
vchar_t vchar_cat(vkr_void_t* ptr, const vkr_i8_t* mode, ...)
{
    vchar_t result = {ptr, 0};
    vkr_u8_t* pos = ptr;
    va_list ap;
    if (mode == NULL) {
        return result;
    }
    va_start(ap, mode);
    for (; *mode == 'c' || *mode == 'm' || *mode == 's'; mode++) {
        vchar_t arg = va_arg(ap, vchar_t);
        if (arg.len > 0 && arg.p_data != NULL) {
            memcpy(pos, arg.p_data, arg.len);
            pos += arg.len;
            result.len += arg.len;
        }
        if (*mode == 'm') {
            vkr_free(arg.p_data);
        } else if (*mode == 's') {
            vchar_delete(&arg);
        }
    }
    va_end(ap);
    return result;
}

/* The key comes from the kernel's random source: a key derived from the start
 * time would let anyone who knows it predict bucket placement. */
void vchar_hash_seed(void)
{
    size_t got = 0;
    /* A key must not change once in use: entries already stored would be looked for in the wrong
       buckets. */
    if (s_seeded) {
        return;
    }
    /* getrandom may return fewer bytes than asked for; after 10 of 16, the next round asks for the
       remaining 6. */
    while (got < sizeof(s_key)) {
        ssize_t n = getrandom(s_key + got, sizeof(s_key) - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; /* stays unseeded; a later call tries again */
        }
        got += (size_t)n;
    }
    s_seeded = VKR_TRUE;
}

/* Reads eight bytes as little-endian one at a time, so neither host byte order nor alignment of in
   matters. */
static vkr_u64_t sipget(const vkr_u8_t* in)
{
    vkr_u64_t v = 0;
    int i;
    for (i = 7; i >= 0; i--) {
        v = (v << 8) | in[i];
    }
    return v;
}

/* bits must lie between 1 and 63, since a shift by 64 is undefined. */
static vkr_u64_t siprotate(vkr_u64_t v, int bits)
{
    return (v << bits) | (v >> (64 - bits));
}

static void sipround(vkr_u64_t* v)
{
    v[0] += v[1];
    v[1] = siprotate(v[1], 13);
    v[1] ^= v[0];
    v[0] = siprotate(v[0], 32);
    v[2] += v[3];
    v[3] = siprotate(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = siprotate(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = siprotate(v[1], 17);
    v[1] ^= v[2];
    v[2] = siprotate(v[2], 32);
}

static void sipcompress(vkr_u64_t* v, vkr_u64_t m)
{
    v[3] ^= m;
    sipround(v);
    sipround(v);
    v[0] ^= m;
}

/* Packs the 0 to 7 left-over bytes under the length modulo 256. For total 10 and a tail of AA BB
   the result is 0x0A0000000000BBAA. The length keeps strings that differ only in trailing zero
   bytes apart. */
static vkr_u64_t siplast(const vkr_u8_t* tail, vkr_u32_t rest, vkr_u32_t total)
{
    vkr_u64_t b = ((vkr_u64_t)(total & 0xff)) << 56;
    vkr_u32_t i;
    for (i = 0; i < rest; i++) {
        b |= ((vkr_u64_t)tail[i]) << (8 * i);
    }
    return b;
}

vkr_u64_t vchar_mac_inc(vchar_t vchar, const vkr_u8_t* key, vkr_u64_t m)
{
    const vkr_u8_t* data = vchar.p_data;
    vkr_u32_t len = data != NULL ? vchar.len : 0;
    vkr_u64_t k0 = sipget(key);
    vkr_u64_t k1 = sipget(key + 8);
    vkr_u64_t v[4];
    vkr_u32_t off;

    v[0] = k0 ^ 0x736f6d6570736575ULL;
    v[1] = k1 ^ 0x646f72616e646f6dULL;
    v[2] = k0 ^ 0x6c7967656e657261ULL;
    v[3] = k1 ^ 0x7465646279746573ULL;
    /* A non-zero m goes in as an extra leading block; zero is skipped, which makes vchar_mac the
       plain MAC. */
    if (m != 0) {
        sipcompress(v, m);
    }
    for (off = 0; off + 8 <= len; off += 8) {
        sipcompress(v, sipget(data + off));
    }
    /* Runs even when no bytes are left over: len 16 gives rest 0, the NULL tail is not read, and
       the length block is still mixed in. */
    sipcompress(v, siplast(len > off ? data + off : NULL, len - off, len));
    v[2] ^= 0xff;
    sipround(v);
    sipround(v);
    sipround(v);
    sipround(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

vkr_u64_t vchar_mac(vchar_t vchar, const vkr_u8_t* key)
{
    return vchar_mac_inc(vchar, key, 0);
}

vkr_u32_t vchar_hash(vchar_t vchar)
{
    return (vkr_u32_t)vchar_mac(vchar, s_key);
}

vkr_u32_t vchar_hash_inc(vchar_t vchar, vkr_u32_t hash)
{
    /* Chains a previous hash into the next one: 5 becomes 0x0000000500000005. A previous hash of 0
       gives the same result as vchar_hash. */
    vkr_u64_t m = ((vkr_u64_t)hash << 32) | hash;
    return (vkr_u32_t)vchar_mac_inc(vchar, s_key, m);
}
