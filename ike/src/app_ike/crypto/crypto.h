/* The process-wide crypto factory, its registered rows and the name maps of
 * the configuration words. */
#ifndef IKE_CRYPTO_H
#define IKE_CRYPTO_H

#include "app_ike/crypto/crypter.h"
#include "app_ike/crypto/hasher.h"
#include "app_ike/crypto/rng.h"
#include "app_ike/crypto/signer.h"
#include "pal/vkr_list.h"

/* Declares the factory that turns algorithm ids into crypter, hasher, signer and generator
   objects. A plugin offers an array of rows, each naming a type, an id and a constructor; loading
   the plugin sorts the rows into the factory's lists, and the creation functions look them up
   there. The map functions relate the names and aliases of algorithms to ids. crypto_init comes
   before registration and creation. */
VKR_BEGIN_DECLS

typedef crypter_t* (*crypter_new_cb_t)(encryption_algorithm_t algo, vkr_i32_t key_size);
typedef hasher_t* (*hasher_new_cb_t)(hash_algorithm_t algo);
typedef signer_t* (*signer_new_cb_t)(integrity_algorithm_t algo);
/* Takes no algorithm id, unlike the other constructors, since generators are registered under the
   single id 0. */
typedef rng_t* (*rng_new_cb_t)(void);

/* One algorithm offered by a provider. Lookup uses the type and alg together, so the same number
   may appear under different types without a clash. */
typedef struct crypto_entry_st {
    /* Decides which list the row joins, and thereby which constructor signature its callers will
       assume. */
    crypto_type_e type;
    vkr_u32_t alg;
    const vkr_i8_t* p_alg_name;
    const vkr_i8_t* p_provider_name;
    /* All members share one pointer. A provider fills in the typed member that fits the row's
       type, and the factory reads it back through p_new and casts it to the same signature. */
    union {
        void* p_new;
        crypter_new_cb_t p_crypter_new;
        hasher_new_cb_t p_hasher_new;
        signer_new_cb_t p_signer_new;
        rng_new_cb_t p_rng_new;
    } u;
} crypto_entry_t;

typedef struct crypto_plugin_st {
    const vkr_i8_t* p_name;
    crypto_entry_t* p_entries;
    /* Number of rows in p_entries; the loader trusts it, so it must not exceed the array's length. */
    vkr_i32_t count;
} crypto_plugin_t;

/* A list pointer is NULL before it is created and after it has been deleted, and
   crypto_find_crypto_entry_list hands that NULL on to its callers. */
typedef struct crypto_factory_st {
    vkr_list_t* p_crypters;
    vkr_list_t* p_hashers;
    vkr_list_t* p_signers;
    vkr_list_t* p_rngs;
} crypto_factory_t;

typedef struct crypto_alg_map_st {
    vkr_i32_t alg;
    const vkr_i8_t* p_alg_name;
    const vkr_i8_t* p_alg_alias;
} crypto_alg_map_t;

vkr_result_t crypto_init(void);
vkr_result_t crypto_final(void);
vkr_bool_t crypto_load_plugins(void);
vkr_bool_t crypto_load_plugin(crypto_plugin_t* p_plugin);
/* Returns false without a factory, for a NULL row, for an unknown type or when the append fails.
   Duplicate ids are not rejected. */
vkr_bool_t crypto_register_entry(crypto_entry_t* p_entry);

crypter_t* crypto_crypter_new(encryption_algorithm_t algo, vkr_i32_t key_size);
hasher_t* crypto_hasher_new(hash_algorithm_t algo);
signer_t* crypto_signer_new(integrity_algorithm_t algo);
rng_t* crypto_rng_new(void);
void crypto_crypter_delete(crypter_t* p_crypter);
void crypto_hasher_delete(hasher_t* p_hasher);
void crypto_signer_delete(signer_t* p_signer);
void crypto_rng_delete(rng_t* p_rng);

vkr_list_t* crypto_find_crypto_entry_list(crypto_type_e type);
crypto_entry_t* crypto_find_crypto_entry_by_alg_id(vkr_list_t* p_list, vkr_i32_t alg);
/* Reports only that a row is registered; the constructor may still return NULL, for example for a
   key size it does not accept. */
vkr_bool_t crypto_is_algorithm_provided(crypto_type_e type, vkr_i32_t alg);

vkr_result_t crypto_algorithm_find_map(crypto_type_e type, crypto_alg_map_t** pp_map, vkr_i32_t* p_size);
vkr_i32_t crypto_algorithm_string_to_id(crypto_type_e type, const vkr_i8_t* p_string);
const vkr_i8_t* crypto_algorithm_id_to_name(crypto_type_e type, vkr_i32_t alg);
const vkr_i8_t* crypto_algorithm_id_to_alias(crypto_type_e type, vkr_i32_t alg);
/* Writes proposal `number`'s entry of a proposals text at p_buf + *p_at
 * ("建议%d-[ 加密算法: %s(%d) 哈希算法: %s(%d) ]", two blanks before all
 * but the first) and moves *p_at on; false once the buffer is full. */
vkr_bool_t crypto_proposal_entry(vkr_i8_t* p_buf, vkr_u32_t size, vkr_u32_t* p_at, vkr_i32_t number, vkr_i32_t encr,
                                 crypto_type_e hash_type, vkr_i32_t hash);
vkr_result_t crypto_get_ph1_algid(const vkr_i8_t* p_algname, vkr_i8_t ike_version, vkr_u32_t* p_algid);
vkr_result_t crypto_get_ph2_algid(const vkr_i8_t* p_algname, vkr_i8_t ike_version, vkr_u32_t* p_algid);

void crypto_plugin_print_all_provided_algorithms(crypto_plugin_t* p_plugin);
void crypto_plugin_print_provided_algorithms(crypto_plugin_t* p_plugin, crypto_type_e type);
void crypto_print_all_configurable_algorithms(void);
void crypto_print_configurable_algorithms(ike_version_e ver, ike_product_version_e prod_ver,
                                          alg_transform_type_e trans_type, crypto_type_e type);

crypto_plugin_t* crypto_get_openssl_plugin(void);

VKR_END_DECLS

#endif
