/*
 * Releases what a main-mode negotiation holds: either the exchange's own certificates, nonces and
 * SA bodies, leaving the negotiated objects and keys in place, or everything, ending with a wiped
 * record.
 */
#include "app_ike/phase1/ike_ph1.h"

#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/crypto.h"

#include <openssl/crypto.h>

static void ph1_forget(vchar_t* p_v)
{
    /* Nonces and session keys must not linger in freed memory. */
    if (p_v->p_data != NULL) {
        OPENSSL_cleanse(p_v->p_data, p_v->len);
    }
    vchar_delete(p_v);
}

void ike_ph1_delete_temp_data(ike_ph1_t* p_ph1)
{
    if (p_ph1 == NULL) {
        return;
    }
    crypto_cert_delete(p_ph1->p_remote_sign_cert);
    crypto_cert_delete(p_ph1->p_remote_encr_cert);
    /* Nulled because ike_ph1_clear runs this function again and would otherwise delete the same
       certificates twice. */
    p_ph1->p_remote_sign_cert = NULL;
    p_ph1->p_remote_encr_cert = NULL;
    vchar_delete(&p_ph1->enc_crt);
    ph1_forget(&p_ph1->vnonce_i);
    ph1_forget(&p_ph1->vnonce_r);
    ph1_forget(&p_ph1->vsk_i);
    ph1_forget(&p_ph1->vsk_r);
    vchar_delete(&p_ph1->sa_i_b);
    vchar_delete(&p_ph1->sa_r_b);
}

void ike_ph1_clear(ike_ph1_t* p_ph1)
{
    if (p_ph1 == NULL) {
        return;
    }
    identification_delete(p_ph1->p_id_rm);
    ike_ph1_delete_temp_data(p_ph1);
    crypto_hasher_delete(p_ph1->p_hasher);
    crypto_signer_delete(p_ph1->p_signer);
    crypto_crypter_delete(p_ph1->p_crypter);
    packet_delete(p_ph1->p_last_packet);
    /* Wipes the keys and IVs stored inline. It must come last, since the deletes above still read
       their pointers from the record. */
    OPENSSL_cleanse(p_ph1, sizeof(*p_ph1));
}

const vkr_i8_t* ike_ph1_log(const ike_ph1_t* p_ph1)
{
    return (p_ph1 != NULL && p_ph1->p_log != NULL) ? p_ph1->p_log : "";
}
