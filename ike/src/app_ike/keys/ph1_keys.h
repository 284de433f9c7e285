/* Phase-1 keys of the digital-envelope main mode: SKEYID and its children,
 * HASH_I/HASH_R, the signed data, NAT-D values, the message-5 IV, and the
 * rules that differ by product version. */
#ifndef IKE_PH1_KEYS_H
#define IKE_PH1_KEYS_H

#include "app_ike/phase1/ike_ph1.h"
#include "base/host.h"

VKR_BEGIN_DECLS

/* 0, or -1 when the prf cannot be made or a computation fails. */
vkr_i32_t ph1_calc_key(ike_ph1_t* p_ph1);
/* HASH_I (initiator 1) or HASH_R (0) into p_out (key_len bytes); 0 or -1. */
vkr_i32_t ph1_calc_hash(const ike_ph1_t* p_ph1, vkr_bool_t initiator, vchar_t id_b, vkr_u8_t* p_out);
/* What that HASH covers: the cookies (the sender's first), the SA body and
 * the identity; caller frees. */
vchar_t ph1_hash_input(const ike_ph1_t* p_ph1, vkr_bool_t initiator, vchar_t id_b);
/* Session key | nonce | ID body | 0x05 | encryption certificate; caller frees. */
vchar_t ph1_sig_data(vchar_t sk, vchar_t nonce, vchar_t id_b, vchar_t enc_cert);
/* The negotiated hash over the cookies, the host's address and port; 0 or -1. */
vkr_i32_t ph1_nat_d_value(const ike_ph1_t* p_ph1, const host_t* p_host, vkr_u8_t* p_out, vkr_u32_t* p_len);
/* What a NAT-D value hashes: CKY-I | CKY-R | address | port (at most
 * PH1_NAT_D_INPUT_MAX bytes); 0 or -1. */
#define PH1_NAT_D_INPUT_MAX (16 + 16 + 2)
vkr_i32_t ph1_nat_d_input(const ike_ph1_t* p_ph1, const host_t* p_host, vkr_u8_t* p_in, vkr_u32_t* p_len);
/* iv := first iv_len bytes of HASH(Ski | Skr); 0 or -1. */
vkr_i32_t ph1_msg5_iv(ike_ph1_t* p_ph1);
/* iv := the last iv_len bytes of a ciphertext (at least iv_len long). */
void ike_ph1_update_iv(ike_ph1_t* p_ph1, const vkr_u8_t* p_cipher, vkr_u32_t len);

/* DER envelopes (else 0x04 and the raw blob) and identity-bound digests. */
vkr_bool_t ike_conn_asn1_encoding(vkr_i32_t product_ver);
vkr_bool_t ike_conn_sign_with_id_pubkey(vkr_i32_t product_ver);
/* Whether HASH_R takes the responder's SA body rather than the initiator's. */
vkr_bool_t ike_conn_hash_r_uses_sa_r(vkr_i32_t product_ver);

/* CBC in place under the phase-1 cipher with that key and IV; 0 or -1. */
vkr_i32_t ph1_cbc(ike_ph1_t* p_ph1, vkr_bool_t encrypt, const vkr_u8_t* p_key, vkr_u32_t key_len, const vkr_u8_t* p_iv,
                  vkr_u8_t* p_data, vkr_u32_t len);

/* Pads the payload area to a multiple of 16 (room for 16 more bytes needed). */
vkr_u32_t ike_fill(vkr_u8_t* p_data, vkr_u32_t data_len);
/* Length without the padding, or -1 when the padding is not well formed. */
vkr_i32_t un_ike_fill(const vkr_u8_t* p_data, vkr_u32_t data_len);

VKR_END_DECLS

#endif
