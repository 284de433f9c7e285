/* Named registry of named products, created on first request. */
#ifndef VKR_FACTORY_H
#define VKR_FACTORY_H

#include "pal/vkr_hash.h"

#include <stdio.h>

VKR_BEGIN_DECLS

typedef struct vkr_factory_ops {
    /* Must return an object that begins with vkr_factory_product_t and has its name set, or NULL
       on failure. May be NULL itself; requests then only find existing products. */
    void* (*fac_new)(const vkr_i8_t* name);
    /* Optional. Called after the product's entry is removed, or while the whole factory is being
       torn down. */
    void (*fac_delete)(void* product);
    void (*fac_print)(void* product, FILE* stream);
} vkr_factory_ops_t;

/* Every product starts with a pointer to its own name, its key. */
typedef struct vkr_factory_product {
    /* Has to stay valid as long as the product is stored, since removal reads it. */
    vkr_i8_t* p_pr_name;
} vkr_factory_product_t;

typedef struct vkr_factory {
    vkr_i8_t* p_name;
    /* Borrowed, never freed by the factory. */
    const vkr_factory_ops_t* p_ops;
    vkr_hash_t* p_hash;
} vkr_factory_t;

vkr_factory_t* vkr_factory_new(const vkr_i8_t* name, const vkr_factory_ops_t* ops);
void vkr_factory_delete(vkr_factory_t* factory);
void* vkr_factory_product_get(vkr_factory_t* factory, const vkr_i8_t* name);
/* Unlike vkr_factory_product_get, never creates anything. */
void* vkr_factory_product_get_only(const vkr_factory_t* factory, const vkr_i8_t* name);
vkr_bool_t vkr_factory_product_exist(const vkr_factory_t* factory, const vkr_i8_t* name);
void vkr_factory_product_destroy(vkr_factory_t* factory, const vkr_i8_t* name);
void vkr_factory_print(const vkr_factory_t* factory, FILE* stream);
void vkr_factory_product_print(const vkr_factory_t* factory, const vkr_i8_t* name, FILE* stream);
vkr_i32_t vkr_factory_list(const vkr_factory_t* factory, void** items, vkr_i32_t nitems);
vkr_hash_t* vkr_factory_get_hash(const vkr_factory_t* factory);

VKR_END_DECLS

#endif
