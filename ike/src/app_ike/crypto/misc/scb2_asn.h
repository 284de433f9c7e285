/* SM2 ciphertexts and signatures between the raw layout and their DER
 * structures (SM2Cipher, SM2Signature).
 *
 * Raw ciphertext: X(32) Y(32) C3(32) C2-length(4, host order) C2.
 * Raw signature: r(32) s(32). */
#ifndef IKE_SCB2_ASN_H
#define IKE_SCB2_ASN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM2_RAW_HEADER_LEN 100
/* one-octet element lengths bound the wire forms */
#define SM2_ASN_MAX_C2_LEN 127
#define SM2_ASN_MAX_CIPHER_LEN 236
#define SM2_ASN_MAX_SIGN_LEN 72

uint8_t cipher_to_asn(const uint8_t* _cipher, uint8_t* _asn1, uint32_t* cip_len, uint32_t plain_len);
uint8_t asn_to_cipher(const uint8_t* _asn1, uint32_t asn1_len, uint8_t* _cipher, uint8_t* cip_len);
void sign_to_asn(const uint8_t* _sign, uint8_t* _asn1, uint32_t* sign_len);
uint8_t asn_to_verify(const uint8_t* _asn1, uint32_t asn1_len, uint8_t* _verify);
void data_to_asn(const uint8_t* data, uint32_t data_len, uint8_t* asn1, uint32_t* asn1_len, uint8_t tag);
uint8_t asn_to_data(const uint8_t* asn1, uint32_t asn1_len, uint8_t* data, uint32_t data_len, uint8_t tag);
int asn1_set_tag(void* pp, uint32_t len, int tag);
void buffer_dump(const char* tip, const unsigned char* buf, int len);

#ifdef __cplusplus
}
#endif

#endif
