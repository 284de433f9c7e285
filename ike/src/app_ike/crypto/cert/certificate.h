/* Certificates, root stores and chain verification. */
#ifndef IKE_CERTIFICATE_H
#define IKE_CERTIFICATE_H

#include "base/identification.h"
#include "pal/vkr_types.h"

#include <openssl/x509.h>

VKR_BEGIN_DECLS

#define CRYPTO_CERT_TYPE_OTHER 0
#define CRYPTO_CERT_TYPE_RSA 1
#define CRYPTO_CERT_TYPE_SM2 2

X509* crypto_cert_new_from_file(const vkr_i8_t* p_path);
/* DER certificates seen before come from a small cache of parsed ones (a
 * reference of the caller's own, freed with crypto_cert_delete). */
X509* crypto_cert_new_from_blob(const vkr_u8_t* p_blob, vkr_i32_t len);
/* Drops the cached certificates (crypto_final does it). */
void crypto_cert_cache_clear(void);
void crypto_cert_delete(X509* p_x509);
vkr_i32_t crypto_cert_get_type(X509* p_x509);
identification_t* crypto_cert_get_temp_identification(X509* p_x509);
X509_STORE* crypto_cert_store_new_from_file(const vkr_i8_t* p_path);
void crypto_cert_store_delete(X509_STORE* p_store);
vkr_i32_t crypto_cert_store_get_type(X509_STORE* p_store);
vkr_result_t crypto_cert_verify(X509_STORE* p_store, X509* p_x509);
vkr_result_t crypto_cert_to_blob(X509* p_x509, vkr_u8_t* p_blob, vkr_i32_t* p_size);
void crypto_cert_enable_verify(vkr_bool_t flag);

VKR_END_DECLS

#endif
