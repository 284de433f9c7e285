/*
 * Keeps products in a hash under their own names and builds them on demand through the callbacks
 * in the ops table. vkr_factory_product_get looks a name up and, on a miss, creates and stores the
 * product; the other lookups only search. The factory owns its name copy, the hash and the
 * products, while the ops table is only pointed to and must outlive it. No locking is done here,
 * so sharing a factory between threads is up to the callers.
 */
#include "pal/vkr_factory.h"

#include "pal/vkr_mem.h"

vkr_factory_t* vkr_factory_new(const vkr_i8_t* name, const vkr_factory_ops_t* ops)
{
    vkr_factory_t* factory;
    if (name == NULL || ops == NULL) {
        return NULL;
    }
    factory = vkr_calloc(1, sizeof(*factory));
    if (factory == NULL) {
        return NULL;
    }
    factory->p_name = vkr_strdup(name);
    factory->p_hash = vkr_hash_new(50, NULL);
    if (factory->p_name == NULL || factory->p_hash == NULL) {
        vkr_hash_delete(factory->p_hash);
        vkr_free(factory->p_name);
        vkr_free(factory);
        return NULL;
    }
    factory->p_ops = ops;
    return factory;
}

/* Products are released before the hash, which is the only way to reach them. Without a fac_delete
   callback they are left alone. */
void vkr_factory_delete(vkr_factory_t* factory)
{
    vkr_hash_iter_t* entry;
    if (factory == NULL || factory->p_ops == NULL) {
        return;
    }
    if (factory->p_ops->fac_delete != NULL) {
        for (entry = vkr_hash_begin(factory->p_hash); entry != NULL; entry = vkr_hash_iter_next(entry)) {
            factory->p_ops->fac_delete(entry->p_data);
        }
    }
    vkr_hash_delete(factory->p_hash);
    vkr_free(factory->p_name);
    vkr_free(factory);
}

void* vkr_factory_product_get(vkr_factory_t* factory, const vkr_i8_t* name)
{
    vkr_hash_iter_t* entry;
    vkr_factory_product_t* product;
    if (factory == NULL || name == NULL) {
        return NULL;
    }
    entry = vkr_hash_lookup(factory->p_hash, name);
    if (entry != NULL) {
        return entry->p_data;
    }
    /* With no constructor the call is a plain lookup. */
    if (factory->p_ops->fac_new == NULL) {
        return NULL;
    }
    product = factory->p_ops->fac_new(name);
    if (product == NULL) {
        return NULL;
    }
    /* Stored under the product's own name, not the requested one. fac_new therefore has to set
       p_pr_name to match, or the next request would miss it and build a second product. */
    if (vkr_hash_add(factory->p_hash, product->p_pr_name, product) == NULL) {
        if (factory->p_ops->fac_delete != NULL) {
            /* A product that could not be stored would be unreachable, so it is released here. */
            factory->p_ops->fac_delete(product);
        }
        return NULL;
    }
    return product;
}

void* vkr_factory_product_get_only(const vkr_factory_t* factory, const vkr_i8_t* name)
{
    vkr_hash_iter_t* entry = factory != NULL ? vkr_hash_lookup(factory->p_hash, name) : NULL;
    return entry != NULL ? entry->p_data : NULL;
}

vkr_bool_t vkr_factory_product_exist(const vkr_factory_t* factory, const vkr_i8_t* name)
{
    return vkr_factory_product_get_only(factory, name) != NULL ? VKR_TRUE : VKR_FALSE;
}

void vkr_factory_product_destroy(vkr_factory_t* factory, const vkr_i8_t* name)
{
    vkr_factory_product_t* product = vkr_factory_product_get_only(factory, name);
    if (product == NULL) {
        return;
    }
    /* The entry goes first, because the key passed here lives in the product that fac_delete is
       about to release. */
    vkr_hash_del(factory->p_hash, product->p_pr_name);
    if (factory->p_ops->fac_delete != NULL) {
        factory->p_ops->fac_delete(product);
    }
}

void vkr_factory_print(const vkr_factory_t* factory, FILE* stream)
{
    vkr_hash_iter_t* entry;
    if (factory == NULL || factory->p_ops->fac_print == NULL) {
        return;
    }
    for (entry = vkr_hash_begin(factory->p_hash); entry != NULL; entry = vkr_hash_iter_next(entry)) {
        factory->p_ops->fac_print(entry->p_data, stream);
    }
}

void vkr_factory_product_print(const vkr_factory_t* factory, const vkr_i8_t* name, FILE* stream)
{
    void* product = vkr_factory_product_get_only(factory, name);
    /* A non-NULL product implies a non-NULL factory, so p_ops can be read without another check. */
    if (product != NULL && factory->p_ops->fac_print != NULL) {
        factory->p_ops->fac_print(product, stream);
    }
}

/* Returns the number of products, not the number stored: with 5 products and nitems 3 it fills 3
   slots and returns 5, which tells the caller that the array was too small. */
vkr_i32_t vkr_factory_list(const vkr_factory_t* factory, void** items, vkr_i32_t nitems)
{
    vkr_hash_iter_t* entry;
    vkr_i32_t count = 0;
    if (factory == NULL || items == NULL || nitems <= 0) {
        return -1;
    }
    for (entry = vkr_hash_begin(factory->p_hash); entry != NULL; entry = vkr_hash_iter_next(entry)) {
        if (count < nitems) {
            items[count] = entry->p_data;
        }
        count++;
    }
    return count;
}

/* Hands out the live hash, not a copy, so changes made through it change the factory. */
vkr_hash_t* vkr_factory_get_hash(const vkr_factory_t* factory)
{
    return factory != NULL ? factory->p_hash : NULL;
}
