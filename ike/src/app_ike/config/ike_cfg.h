/* Phase-1 configuration of one gateway entry: how to reach the gateway and run main mode. */
#ifndef IKE_IKE_CFG_H
#define IKE_IKE_CFG_H

#include "app_ike/crypto/crypto_ids.h"
#include "pal/vkr_types.h"

/* Holds one gateway's phase-1 settings in a plain record and declares the functions that create,
   fill, compare, share and read it. The setters take their values as text, while the getters hand
   back typed fields or a single proposal set. The gateway registry also reads the record directly:
   the name serves as a lookup key, the two address texts decide merging and matching, and the
   version filters searches. Changing those members on a registered record therefore affects how it
   is found. */
VKR_BEGIN_DECLS

#define IKE_CFG_NAME_SIZE 32
#define IKE_CFG_ADDR_SIZE 48
#define IKE_CFG_PROP_MAX 5

/* IKE_ANY is not among the crypto maps' versions; the record keeps a plain number. */
enum { IKE_ANY = 0 };

/* Zero is the ANY value here, so a zero-filled record reads as ACCESS_TYPE_ANY until a type is
   stored. */
typedef enum access_type_en {
    ACCESS_TYPE_ANY = 0,
    ACCESS_TYPE_IP = 1,
    ACCESS_TYPE_IF = 2,
    ACCESS_TYPE_DNS = 3,
    ACCESS_TYPE_DVPN = 4
} access_type_e;

typedef enum auth_method_en { AUTH_ANY = 0, AUTH_PSK = 1, AUTH_CERT_SING = 2, AUTH_CERT_DB = 3 } auth_method_e;

/* The record keeps this choice in a vkr_u8_t rather than in the enum type, so an added value has
   to fit in 0 to 255. */
typedef enum lifetime_policy_en {
    USE_INITIATOR_LIFETIME = 0,
    USE_MIN_LIFETIME = 1,
    USE_MATCH_LIFETIME = 2
} lifetime_policy_e;

typedef enum access_platform_en {
    PLATFORM_UNKNOWN = 0,
    PLATFORM_DEVICE = 1,
    PLATFORM_WINDOWS = 2,
    PLATFORM_ANDROID = 3,
    PLATFORM_LINUX = 4,
    PLATFORM_IOS = 5
} access_platform_e;

/* One phase-1 proposal. The algorithms are signed plain numbers and the lifetime is unsigned; the
   registry's dump prints them in the order encryption, authentication, lifetime. */
typedef struct ike_prop_set_st {
    vkr_i32_t enc_alg;
    vkr_i32_t auth_alg;
    vkr_u32_t lifetime;
} ike_prop_set_t;

typedef struct ike_cfg_st {
    /* Room for 32 characters plus the terminating zero. The registry's name table points at this
       array instead of copying it, so the text must stay unchanged while the record is registered. */
    vkr_i8_t name[IKE_CFG_NAME_SIZE + 1];
    /* IKE_ANY (0) lets the record match a search for whichever version; a search for 2 skips a
       record holding 1 but accepts one holding 0. */
    vkr_i32_t version;
    vkr_u8_t local_prod_ver;
    vkr_u8_t remote_prod_ver;
    access_type_e local_type;
    access_type_e remote_type;
    /* Both address texts must be set before the record is registered, because the registry passes
       them to strcmp when it looks for an entry with the same pair. */
    vkr_i8_t* p_local;
    vkr_i8_t* p_remote;
    auth_method_e auth;
    ike_prop_set_t ike_prop_set[IKE_CFG_PROP_MAX];
    /* Number of leading elements of ike_prop_set in use. It must not exceed IKE_CFG_PROP_MAX (5),
       since readers loop up to it with no other bound. */
    vkr_u32_t ike_prop_set_cnt;
    vkr_u32_t rekey_window;
    vkr_u32_t rekey_jitter;
    vkr_bool_t dpd_flag;
    vkr_bool_t nat_detected_flag;
    vkr_u32_t dpd_interval;
    vkr_u32_t dpd_timeout;
    vkr_u32_t nat_keepalive;
    vkr_bool_t force_encap;
    vkr_bool_t initial_contact;
    vkr_u32_t refcount;
    vkr_u8_t lifetime_policy;
    access_platform_e local_platform;
} ike_cfg_t;

ike_cfg_t* ike_cfg_new(void);
void ike_cfg_delete(ike_cfg_t* p_cfg);
vkr_u32_t ike_cfg_get_ref(ike_cfg_t* p_cfg);
vkr_bool_t ike_cfg_put_ref(ike_cfg_t* p_cfg);
vkr_u32_t ike_cfg_get_cur(ike_cfg_t* p_cfg);
vkr_bool_t ike_cfg_equals(const ike_cfg_t* p_a, const ike_cfg_t* p_b);
/* An address text that is unspecified (all zeros) or no address at all. */
vkr_bool_t ike_cfg_addr_is_zero(const vkr_i8_t* p_text);

/* Setters of the file's phase-1 keys: (value text, record). */
vkr_i32_t ike_cfg_set_name(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_version(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
/* The third argument sets this apart from the (value text, record) setters, so it needs a wrapper
   wherever that common signature is expected. */
vkr_i32_t ike_cfg_set_product_version(const vkr_i8_t* p_value, ike_cfg_t* p_cfg, vkr_bool_t local);
vkr_i32_t ike_cfg_set_localaddr(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_remoteaddr(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_auth(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_encrypt(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_hash(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_lifetime(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_rekey_window(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_rekey_jitter(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_dpdflag(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_dpd_interval(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_dpd_timeout(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_nat_keepalive(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_force_encap_flag(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_initial_contact(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_lifetime_policy(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_platform(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_set_natflag(const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
/* Takes no value text, so it cannot be called through the signature the other setters share. */
vkr_i32_t ike_cfg_set_propset(ike_cfg_t* p_cfg);
/* The reader's pending pair; the pending lifetime survives a new record. */
void ike_cfg_reset_pending_lifetime(void);

const vkr_i8_t* ike_cfg_get_name(const ike_cfg_t* p_cfg);
vkr_i32_t ike_cfg_get_version(const ike_cfg_t* p_cfg);
access_type_e ike_cfg_get_localtype(const ike_cfg_t* p_cfg);
access_type_e ike_cfg_get_remotetype(const ike_cfg_t* p_cfg);
auth_method_e ike_cfg_get_auth(const ike_cfg_t* p_cfg);
vkr_bool_t ike_cfg_get_natflag(const ike_cfg_t* p_cfg);
vkr_bool_t ike_cfg_get_force_encap_flag(const ike_cfg_t* p_cfg);
vkr_bool_t ike_cfg_get_initial_contact(const ike_cfg_t* p_cfg);
vkr_bool_t ike_cfg_get_dpdflag(const ike_cfg_t* p_cfg);
/* The returned pointer is not const even though the other getters mostly protect the record;
   writing through it changes the set itself. */
ike_prop_set_t* ike_cfg_get_propset(ike_cfg_t* p_cfg, vkr_u32_t index);
vkr_u32_t ike_cfg_get_propset_cnt(const ike_cfg_t* p_cfg);
vkr_u32_t ike_cfg_get_propset_lifetime(const ike_prop_set_t* p_set);
/* Needs the IKE version and product version besides the set, so a caller has to know both before
   it can ask for the algorithm. */
vkr_i32_t ike_cfg_get_propset_enc(const ike_prop_set_t* p_set, vkr_i32_t version, vkr_i32_t prod_ver);
vkr_i32_t ike_cfg_get_propset_auth(const ike_prop_set_t* p_set, vkr_i32_t version, vkr_i32_t prod_ver);
const vkr_i8_t* ike_cfg_get_localaddr(const ike_cfg_t* p_cfg);
const vkr_i8_t* ike_cfg_get_remoteaddr(const ike_cfg_t* p_cfg);
vkr_u32_t ike_cfg_get_rekey_window(const ike_cfg_t* p_cfg);
vkr_u32_t ike_cfg_get_rekey_jitter(const ike_cfg_t* p_cfg);
vkr_u32_t ike_cfg_get_dpd_interval(const ike_cfg_t* p_cfg);
vkr_u32_t ike_cfg_get_dpd_timeout(const ike_cfg_t* p_cfg);
vkr_u32_t ike_cfg_get_nat_keepalive(const ike_cfg_t* p_cfg);
vkr_u8_t ike_cfg_get_lifetime_policy(const ike_cfg_t* p_cfg);

VKR_END_DECLS

#endif
