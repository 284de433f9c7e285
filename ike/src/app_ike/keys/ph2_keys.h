/* Phase-2 keying material: KEYMAT from SKEYID_d for each SA direction. */
#ifndef IKE_PH2_KEYS_H
#define IKE_PH2_KEYS_H

#include "app_ike/conn/child_conn.h"
#include "app_ike/crypto/signer.h"

VKR_BEGIN_DECLS

/* The largest KEYMAT any cipher and integrity pair takes. */
#define PH2_KEYMAT_MAX (2 * CHILD_CONN_KEY_MAX)

/* KEYMAT = K1 | K2 | ... until `need` bytes stand, K1 = prf(seed) and
 * Kn = prf(Kn-1 | seed), with a prf already keyed with SKEYID_d; the seed is
 * protocol | SPI | Ni_b | Nr_b. 0, or -1 when the prf fails. */
vkr_i32_t ph2_keymat(signer_t* p_prf, vchar_t seed, vkr_u8_t* p_out, vkr_u32_t need);
/* Fills the inbound and outbound ESP keys of the child from its phase-1
 * connection's SKEYID_d and prf and the nonces; 0 or -1. */
vkr_i32_t ph2_calc_key(child_conn_t* p_child);

VKR_END_DECLS

#endif
