/*
 * Passes requests straight to the C library heap, adding only a NULL check before strings are
 * copied; the caller owns each block returned and releases it with vkr_free.
 */
#include "pal/vkr_mem.h"

#include <stdlib.h>
#include <string.h>

void* vkr_malloc(vkr_u32_t size)
{
    return malloc(size);
}

void* vkr_calloc(vkr_u32_t count, vkr_u32_t size)
{
    return calloc(count, size);
}

void* vkr_realloc(void* p, vkr_u32_t size)
{
    return realloc(p, size);
}

void vkr_free(void* p)
{
    free(p);
}

vkr_i8_t* vkr_strdup(const vkr_i8_t* s)
{
    if (s == NULL) {
        return NULL;
    }
    return strdup(s);
}

vkr_i8_t* vkr_strndup(const vkr_i8_t* s, vkr_u32_t len)
{
    if (s == NULL) {
        return NULL;
    }
    return strndup(s, len);
}
