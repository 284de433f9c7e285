/* Allocation wrappers: every heap block of the library passes through them. */
#ifndef VKR_MEM_H
#define VKR_MEM_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

void* vkr_malloc(vkr_u32_t size);
void* vkr_calloc(vkr_u32_t count, vkr_u32_t size);
void* vkr_realloc(void* p, vkr_u32_t size);
void vkr_free(void* p);
vkr_i8_t* vkr_strdup(const vkr_i8_t* s);
vkr_i8_t* vkr_strndup(const vkr_i8_t* s, vkr_u32_t len);

VKR_END_DECLS

#endif
