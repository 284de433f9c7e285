/* The local credentials: root store, both certificates and keys, their DER forms and the own identity. */
#ifndef IKE_CREDENTIALS_H
#define IKE_CREDENTIALS_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/config/ike_cfg.h"
#include "base/identification.h"
#include "base/vchar.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

VKR_BEGIN_DECLS

typedef struct crt_cfg_st {
    X509_STORE* p_ca_store;
    X509* p_encr_cert;
    X509* p_sign_cert;
    EVP_PKEY* p_encr_pub_key;
    EVP_PKEY* p_encr_priv_key;
    EVP_PKEY* p_sign_pub_key;
    EVP_PKEY* p_sign_priv_key;
    vchar_t encr_cert;
    vchar_t sign_cert;
    identification_t* id_lc;
    vkr_u8_t asym_alg;
} crt_cfg_t;

/* Read-only after start-up. */
extern crt_cfg_t crt_cfg;

/* Loads the credentials from the configured paths or their default names; 0 or -1. */
vkr_result_t ike_cred_init(void);
/* Safe on a partly filled or empty record and when called twice. */
void ike_cred_final(void);

/* Texts of proposal sets and modes; the set texts stop before an entry that would not fit. */
#define PROP_SET_STR_SIZE 124
#define MODE_STR_SIZE 16
vkr_i8_t* prop_set_to_str_ph1(const ike_prop_set_t* p_prop_set, vkr_u8_t prop_set_count, vkr_i8_t* p_buf);
vkr_i8_t* prop_set_to_str_ph2(vkr_u8_t proto_id, const child_prop_set_t* p_prop_set, vkr_u8_t count,
                              vkr_i8_t* p_buf);
vkr_i8_t* get_mode_str(vkr_u8_t id, vkr_i8_t* p_buf);

VKR_END_DECLS

#endif
