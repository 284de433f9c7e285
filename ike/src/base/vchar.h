/* Byte strings passed by value, and the keyed hash the connection tables use. */
#ifndef IKE_VCHAR_H
#define IKE_VCHAR_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

typedef struct vchar_st {
    /* Nothing here records who owns the buffer or ends it with a zero byte, so holders must track
       ownership themselves and go by len. */
    vkr_void_t* p_data;
    vkr_u32_t len;
} vchar_t;

typedef vchar_t chunk_t;

extern const vchar_t vchar_empty;

/* vchar_mac_inc reads two 64-bit words, from bytes 0 and 8, so a key passed to it needs this many
   bytes. */
#define VCHAR_HASH_KEY_SIZE 16

vchar_t vchar_new(vkr_i32_t bytes);
vchar_t vchar_new_data(const vkr_void_t* p_data, vkr_u32_t len);
vchar_t vchar_clone(vchar_t tobeclone);
void vchar_delete(vchar_t* p_vchar);
vkr_i32_t vchar_cmp(vchar_t left, vchar_t right);
vchar_t vchar_cat(vkr_void_t* ptr, const vkr_i8_t* mode, ...);

void vchar_hash_seed(void);
vkr_u32_t vchar_hash(vchar_t vchar);
vkr_u32_t vchar_hash_inc(vchar_t vchar, vkr_u32_t hash);
vkr_u64_t vchar_mac(vchar_t vchar, const vkr_u8_t* key);
vkr_u64_t vchar_mac_inc(vchar_t vchar, const vkr_u8_t* key, vkr_u64_t m);

VKR_END_DECLS

#endif
