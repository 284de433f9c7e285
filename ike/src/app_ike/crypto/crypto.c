/* The crypto factory: four lists of registered rows, object creation by
 * internal id. The lists are filled at start-up and only read afterwards, so
 * workers create objects without a lock. */
#include "app_ike/crypto/crypto.h"

#include "pal/vkr_mem.h"
#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/crypto_trace.h"

/* Keeps one process-wide factory with a list each for crypters, hashers, signers and random
   generators. crypto_init has to run first, then crypto_load_plugins fills the lists with rows
   that pair an algorithm id with a constructor. The crypto_*_new functions find the row and call
   its constructor, and the matching delete functions go through the object's own table. Lookup and
   creation take no lock, so registration and crypto_final must not overlap with them. */
static crypto_factory_t* s_p_crypto_factory = NULL;

vkr_result_t crypto_init(void)
{
    /* Zeroed memory means that all four list pointers are NULL until they are created below. */
    s_p_crypto_factory = vkr_calloc(1, sizeof(crypto_factory_t));
    if (s_p_crypto_factory == NULL) {
        CRYPTO_ERR("crypto_init calloc crypto_factory_t error");
        return -1;
    }
    s_p_crypto_factory->p_crypters = vkr_list_new(5);
    s_p_crypto_factory->p_hashers = vkr_list_new(5);
    s_p_crypto_factory->p_signers = vkr_list_new(5);
    s_p_crypto_factory->p_rngs = vkr_list_new(5);
    if (s_p_crypto_factory->p_crypters == NULL || s_p_crypto_factory->p_hashers == NULL ||
        s_p_crypto_factory->p_signers == NULL || s_p_crypto_factory->p_rngs == NULL) {
        CRYPTO_ERR("crypto_init crete vkr_list_t error");
        vkr_list_delete(s_p_crypto_factory->p_crypters);
        vkr_list_delete(s_p_crypto_factory->p_hashers);
        vkr_list_delete(s_p_crypto_factory->p_signers);
        vkr_list_delete(s_p_crypto_factory->p_rngs);
        /* The factory itself stays allocated after this failure. Clearing the pointers keeps a
           later crypto_final from deleting the lists twice; it logs each one as missing and then
           frees the factory. */
        s_p_crypto_factory->p_crypters = NULL;
        s_p_crypto_factory->p_hashers = NULL;
        s_p_crypto_factory->p_signers = NULL;
        s_p_crypto_factory->p_rngs = NULL;
        return -1;
    }
    return 0;
}

/* Takes the address of the factory's pointer so that it can clear it after the delete. A missing
   list is logged and does not stop the cleanup of the others. */
static void crypto_final_list(vkr_list_t** pp_list, const vkr_i8_t* p_what)
{
    if (*pp_list == NULL) {
        CRYPTO_ERR("crypto_final %s list is null.", p_what);
        return;
    }
    vkr_list_delete(*pp_list);
    *pp_list = NULL;
}

vkr_result_t crypto_final(void)
{
    if (s_p_crypto_factory == NULL) {
        CRYPTO_ERR("crypto_final s_p_crypto_factory is null.");
        return -1;
    }
    crypto_final_list(&s_p_crypto_factory->p_crypters, "crypters");
    crypto_final_list(&s_p_crypto_factory->p_hashers, "hashers");
    crypto_final_list(&s_p_crypto_factory->p_signers, "signers");
    crypto_final_list(&s_p_crypto_factory->p_rngs, "rngs");
    crypto_cert_cache_clear();
    vkr_free(s_p_crypto_factory);
    /* Resetting the pointer sends later calls into their NULL checks: creation returns NULL, and a
       second crypto_final returns -1. */
    s_p_crypto_factory = NULL;
    return 0;
}

/* Returns NULL both before crypto_init and for an unknown type. The registration and lookup
   functions accept that NULL, so they need no type check of their own. */
vkr_list_t* crypto_find_crypto_entry_list(crypto_type_e type)
{
    if (s_p_crypto_factory == NULL) {
        return NULL;
    }
    switch (type) {
    case CRYPTO_CRYPTER:
        return s_p_crypto_factory->p_crypters;
    case CRYPTO_HASHER:
        return s_p_crypto_factory->p_hashers;
    case CRYPTO_SIGNER:
        return s_p_crypto_factory->p_signers;
    case CRYPTO_RNG:
        return s_p_crypto_factory->p_rngs;
    default:
        return NULL;
    }
}

vkr_bool_t crypto_register_entry(crypto_entry_t* p_entry)
{
    if (s_p_crypto_factory == NULL) {
        CRYPTO_ERR("crypto_register_entry crypto_factory_t is NULL");
        return VKR_FALSE;
    }
    if (p_entry == NULL) {
        return VKR_FALSE;
    }
    vkr_list_t* p_list = crypto_find_crypto_entry_list(p_entry->type);
    if (p_list == NULL || vkr_list_append(p_list, p_entry) == NULL) {
        CRYPTO_ERR("append list error!");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

/* Registers the rows in order and stops at the first failure. Rows added before it stay
   registered, so false can mean a partly loaded plugin. */
vkr_bool_t crypto_load_plugin(crypto_plugin_t* p_plugin)
{
    if (p_plugin == NULL) {
        CRYPTO_ERR("crypto_load_plugin input is NULL");
        return VKR_FALSE;
    }
    for (vkr_i32_t i = 0; i < p_plugin->count; i++) {
        if (!crypto_register_entry(&p_plugin->p_entries[i])) {
            CRYPTO_ERR("crypto_register_entry failed.");
            return VKR_FALSE;
        }
    }
    crypto_plugin_print_all_provided_algorithms(p_plugin);
    return VKR_TRUE;
}

vkr_bool_t crypto_load_plugins(void)
{
    crypto_plugin_t* p_plugin = crypto_get_openssl_plugin();
    if (p_plugin == NULL) {
        CRYPTO_ERR("crypto_get_openssl_plugin failed.");
        return VKR_FALSE;
    }
    /* The result is held back so that the configurable algorithms are printed even when loading
       failed. */
    vkr_bool_t ok = crypto_load_plugin(p_plugin);
    crypto_print_all_configurable_algorithms();
    return ok;
}

/* Linear search in which the first match wins, so a later row with the same id in the same list is
   never chosen. NULL means no list or no such row. */
crypto_entry_t* crypto_find_crypto_entry_by_alg_id(vkr_list_t* p_list, vkr_i32_t alg)
{
    if (p_list == NULL) {
        return NULL;
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_list); it != vkr_list_end(p_list); it = vkr_list_iter_next(it)) {
        crypto_entry_t* p_entry = it->p_data;
        /* The row stores its id unsigned while callers pass a signed one; the cast makes both
           sides the same type. */
        if (p_entry != NULL && (vkr_i32_t)p_entry->alg == alg) {
            return p_entry;
        }
    }
    return NULL;
}

vkr_bool_t crypto_is_algorithm_provided(crypto_type_e type, vkr_i32_t alg)
{
    return crypto_find_crypto_entry_by_alg_id(crypto_find_crypto_entry_list(type), alg) != NULL ? VKR_TRUE
                                                                                               : VKR_FALSE;
}

/* Returns an untyped pointer so that one lookup serves all four kinds. The cast in each caller is
   right only because registration sorts rows into lists by type, so a row's type must agree with
   its constructor's signature. */
static void* crypto_find_algorithm_constructor(vkr_list_t* p_list, vkr_i32_t alg)
{
    crypto_entry_t* p_entry = crypto_find_crypto_entry_by_alg_id(p_list, alg);
    return p_entry != NULL ? p_entry->u.p_new : NULL;
}

/* An unknown algorithm and a constructor that fails both end in the same log line and NULL. The
   key size is passed on to the constructor and takes no part in the lookup. The caller releases
   the object with crypto_crypter_delete. */
crypter_t* crypto_crypter_new(encryption_algorithm_t algo, vkr_i32_t key_size)
{
    if (s_p_crypto_factory == NULL) {
        CRYPTO_ERR("crypto_crypter_new crypto_factory_t is NULL");
        return NULL;
    }
    crypter_new_cb_t p_new = (crypter_new_cb_t)crypto_find_algorithm_constructor(s_p_crypto_factory->p_crypters, algo);
    crypter_t* p_crypter = p_new != NULL ? p_new(algo, key_size) : NULL;
    if (p_crypter == NULL) {
        CRYPTO_ERR("crypto_crypter_new with algo(%d-%d) NULL", (int)algo, (int)key_size);
    }
    return p_crypter;
}

hasher_t* crypto_hasher_new(hash_algorithm_t algo)
{
    if (s_p_crypto_factory == NULL) {
        CRYPTO_ERR("crypto_hasher_new crypto_factory_t is NULL");
        return NULL;
    }
    hasher_new_cb_t p_new = (hasher_new_cb_t)crypto_find_algorithm_constructor(s_p_crypto_factory->p_hashers, algo);
    hasher_t* p_hasher = p_new != NULL ? p_new(algo) : NULL;
    if (p_hasher == NULL) {
        CRYPTO_ERR("crypto_hasher_new with algo(%d) NULL", (int)algo);
    }
    return p_hasher;
}

signer_t* crypto_signer_new(integrity_algorithm_t algo)
{
    if (s_p_crypto_factory == NULL) {
        CRYPTO_ERR("crypto_signer_new crypto_factory_t is NULL");
        return NULL;
    }
    signer_new_cb_t p_new = (signer_new_cb_t)crypto_find_algorithm_constructor(s_p_crypto_factory->p_signers, algo);
    signer_t* p_signer = p_new != NULL ? p_new(algo) : NULL;
    if (p_signer == NULL) {
        CRYPTO_ERR("crypto_signer_new with algo(%d) NULL", (int)algo);
    }
    return p_signer;
}

rng_t* crypto_rng_new(void)
{
    if (s_p_crypto_factory == NULL) {
        CRYPTO_ERR("crypto_rng_new crypto_factory_t is NULL");
        return NULL;
    }
    /* Random generators are not chosen by algorithm: the id is fixed at 0, so a generator must be
       registered with alg 0 to be found. */
    rng_new_cb_t p_new = (rng_new_cb_t)crypto_find_algorithm_constructor(s_p_crypto_factory->p_rngs, 0);
    rng_t* p_rng = p_new != NULL ? p_new() : NULL;
    if (p_rng == NULL) {
        CRYPTO_ERR("crypto_rng_new NULL");
    }
    return p_rng;
}

/* Needs only the object's own table, not the factory, and ignores NULL. The same holds for the
   three delete functions below. */
void crypto_crypter_delete(crypter_t* p_crypter)
{
    if (p_crypter != NULL) {
        p_crypter->p_interface->p_delete(p_crypter);
    }
}

void crypto_hasher_delete(hasher_t* p_hasher)
{
    if (p_hasher != NULL) {
        p_hasher->p_interface->p_delete(p_hasher);
    }
}

void crypto_signer_delete(signer_t* p_signer)
{
    if (p_signer != NULL) {
        p_signer->p_interface->p_delete(p_signer);
    }
}

void crypto_rng_delete(rng_t* p_rng)
{
    if (p_rng != NULL) {
        p_rng->p_interface->p_delete(p_rng);
    }
}
