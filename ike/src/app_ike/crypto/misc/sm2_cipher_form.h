/* OpenSSL's SM2 ciphertext (SM2Cipher DER, any length) to and from the raw
 * layout the library works on. */
#ifndef IKE_SM2_CIPHER_FORM_H
#define IKE_SM2_CIPHER_FORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success, -1 when the input is malformed or the output too small. */
int sm2_cipher_der_to_raw(const uint8_t* der, size_t der_len, uint8_t* raw, size_t raw_cap, size_t* raw_len);
int sm2_cipher_raw_to_der(const uint8_t* raw, size_t raw_len, uint8_t* der, size_t der_cap, size_t* der_len);

#ifdef __cplusplus
}
#endif

#endif
